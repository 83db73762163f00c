// The host's name resolver, answering in the numbering of the target host's
// resolver errors (the BSD numbering, which the guest's C library shares).
#pragma once
#include <netdb.h>

// getaddrinfo with the host's flags and families in hints; returns 0 or a
// resolver error in the BSD numbering (EAI_NONAME is 8).
int tarvel_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);

// The BSD number of a host resolver error (EAI_* of this host), 4 (failure)
// for one the table does not know.
int tarvel_eai_bsd(int host_error);
