// Netlink sockets (Linux domain 16).
#pragma once
#include <cstdint>

// A netlink socket of the routing protocol, or minus a Linux errno.
int64_t tarvel_nl_socket(int type_flags);
