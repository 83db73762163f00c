// Written on /proc/net/route, whose columns are the interface, destination,
// gateway and flags in hexadecimal, addresses in network byte order as read
// from memory.
#include "platform/netroute.h"

#include <cstdio>

int tarvel_default_gateways(uint32_t *out, int max) {
    FILE *f = fopen("/proc/net/route", "re");
    if (!f) return 0;
    char line[256];
    int n = 0;
    constexpr unsigned RTF_GATEWAY = 2;
    if (!fgets(line, sizeof line, f)) n = -1;  // the column names
    while (n >= 0 && n < max && fgets(line, sizeof line, f)) {
        char dev[32];
        unsigned dst, gw, flags;
        if (sscanf(line, "%31s %x %x %x", dev, &dst, &gw, &flags) != 4) continue;
        if (dst == 0 && (flags & RTF_GATEWAY) && gw) out[n++] = gw;
    }
    fclose(f);
    return n < 0 ? 0 : n;
}
