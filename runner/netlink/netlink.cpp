// No netlink yet: a netlink socket is refused, as the kernel refuses a
// protocol the caller may not use, so nothing else here sees one.
#include "runner/netlink/netlink.h"

#include "runner/linux/syscall.h"

int64_t tarvel_nl_socket(int) { return -LX_EACCES; }
