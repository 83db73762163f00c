// The host's IPv4 facts behind eth0: its address and netmask from the
// interface list, its gateway from the routing table, with fallbacks that
// give a working picture on a host with no network at all.
#include "platform/netroute.h"
#include "runner/netlink/netlink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

uint32_t v4(const sockaddr *sa) { return ((const sockaddr_in *)sa)->sin_addr.s_addr; }
bool is_v4(const sockaddr *sa) { return sa && sa->sa_family == AF_INET; }
bool link_local(uint32_t a) { return (ntohl(a) >> 16) == 0xa9fe; }

// The local address a UDP socket connected towards a documentation address
// is given; connecting sends nothing.
uint32_t routed_address() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    sockaddr_in me = {};
    socklen_t n = sizeof me;
    uint32_t a = 0;
    if (connect(s, (sockaddr *)&to, sizeof to) == 0 && getsockname(s, (sockaddr *)&me, &n) == 0)
        a = me.sin_addr.s_addr;
    close(s);
    return a;
}

}  // namespace

host_net tarvel_host_net() {
    host_net n = {0, 0, 0};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) list = nullptr;
    for (ifaddrs *i = list; i && !n.address; i = i->ifa_next) {
        unsigned up = IFF_UP | IFF_RUNNING;
        if (!is_v4(i->ifa_addr) || strncmp(i->ifa_name, "en", 2) != 0 || (i->ifa_flags & up) != up) continue;
        if (link_local(v4(i->ifa_addr))) continue;
        n.address = v4(i->ifa_addr);
        if (is_v4(i->ifa_netmask)) n.netmask = v4(i->ifa_netmask);
    }
    if (!n.address) n.address = routed_address();
    for (ifaddrs *i = list; i && !n.netmask; i = i->ifa_next) {
        if (!is_v4(i->ifa_addr) || !is_v4(i->ifa_netmask)) continue;
        bool fits = n.address ? v4(i->ifa_addr) == n.address
                              : (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK);
        if (fits) n.netmask = v4(i->ifa_netmask);
    }
    if (list) freeifaddrs(list);
    if (!n.address) inet_pton(AF_INET, "10.0.2.15", &n.address);
    if (!n.netmask) n.netmask = htonl(0xffffff00);
    uint32_t gw[16];
    int count = tarvel_default_gateways(gw, 16);
    for (int i = 0; i < count && !n.gateway; i++)
        if ((gw[i] & n.netmask) == (n.address & n.netmask)) n.gateway = gw[i];
    if (!n.gateway) n.gateway = (n.address & n.netmask) | htonl(1);
    return n;
}
