/*
 * Lookups go straight to the host, and a nonzero result is swapped for its partner in a table of
 * number pairs.
 */
#include "platform/resolver.h"

namespace {
struct eai_pair {
    int host, bsd;
};
const eai_pair g_eai[] = {
    {EAI_ADDRFAMILY, 1}, {EAI_AGAIN, 2},     {EAI_BADFLAGS, 3}, {EAI_FAIL, 4},
    {EAI_FAMILY, 5},     {EAI_MEMORY, 6},    {EAI_NODATA, 7},   {EAI_NONAME, 8},
    {EAI_SERVICE, 9},    {EAI_SOCKTYPE, 10}, {EAI_SYSTEM, 11},  {EAI_OVERFLOW, 14},
};
} // namespace

int tarvel_eai_bsd(int host_error) {
    for (const eai_pair &p : g_eai)
        if (p.host == host_error) return p.bsd;
    // EAI_FAIL also gives 4, so callers cannot tell an unlisted error from it.
    return 4;
}

int tarvel_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res) {
    int r = getaddrinfo(host, service, hints, res);
    return r == 0 ? 0 : tarvel_eai_bsd(r);
}
