// The interface ioctls on any socket: the same two interfaces the netlink
// kernel thread reports, lo and eth0.
#include "runner/linux/syscall.h"
#include "runner/netlink/netlink.h"
#include "runner/netlink/nlabi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

namespace {

// Answers interface queries made by ioctl on a socket, for lo and eth0. A command is first
// screened by number, then the list and index-to-name requests are served apart because they carry
// no interface name to look up. The others copy the guest's record, turn its name into an index,
// fill the union and copy back just that union. A return of 1 means the command was not handled
// here.
const uint8_t ETH0_MAC[6] = {0x02, 0x54, 0x41, 0x52, 0x45, 0x01};

// 1 lo, 2 eth0, 0 neither: "lo" exactly, "eth0" within the 16 bytes.
int index_of(const char *name) {
    // Three bytes include the terminator, so "lo0" does not match.
    if (memcmp(name, "lo", 3) == 0) return 1;
    if (strncmp(name, "eth0", 16) == 0) return 2;
    return 0;
}

void put_in(linux_ifreq &r, uint32_t addr) {
    r.u.in.family = 2;
    r.u.in.addr = addr;
}

}  // namespace

int64_t tarvel_nl_ifioctl(int fd, uint32_t cmd, uint64_t arg) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -LX_EBADF;
    if (!S_ISSOCK(st.st_mode) || cmd < 0x8910 || cmd > 0x8933) return 1;
    if (cmd == 0x8912) {  // SIOCGIFCONF
        auto *c = tarvel_gptr<linux_ifconf>(arg);
        if (!c->buf) {
            // Without a buffer the guest is asking for the size needed: two records of 40 bytes.
            c->len = 80;
            return 0;
        }
        int32_t room = c->len;
        int32_t n = 0;
        uint32_t addrs[2] = {htonl(INADDR_LOOPBACK), 0};
        const char *names[2] = {"lo", "eth0"};
        // Only whole records are written: room for 79 bytes yields lo alone and a length of 40,
        // and a negative room yields none.
        for (int i = 0; i < 2 && room - n >= (int32_t)sizeof(linux_ifreq); i++) {
            if (i == 1) addrs[1] = tarvel_host_net().address;
            linux_ifreq r = {};
            strcpy(r.name, names[i]);
            put_in(r, addrs[i]);
            memcpy(tarvel_gptr<uint8_t>(c->buf) + n, &r, sizeof r);
            n += (int32_t)sizeof r;
        }
        c->len = n;
        return 0;
    }
    auto *g = tarvel_gptr<linux_ifreq>(arg);
    linux_ifreq r;
    memcpy(&r, g, sizeof r);
    if (cmd == 0x8910) {  // SIOCGIFNAME
        if (r.u.ivalue != 1 && r.u.ivalue != 2) return -LX_ENODEV;
        memset(g->name, 0, sizeof g->name);
        strcpy(g->name, r.u.ivalue == 1 ? "lo" : "eth0");
        return 0;
    }
    int index;
    switch (cmd) {
    case 0x8913: case 0x8915: case 0x8919: case 0x891b: case 0x8921: case 0x8927: case 0x8933:
        index = index_of(r.name);
        if (!index) return -LX_ENODEV;
        break;
    default:
        return 1;
    }
    bool lo = index == 1;
    // The request's value is already used up; clearing it keeps stale bytes out of the reply and
    // leaves the hardware address of lo as zeros.
    memset(&r.u, 0, sizeof r.u);
    host_net net = {};
    // The host is queried only for the commands that need its address or netmask.
    if (!lo && (cmd == 0x8915 || cmd == 0x8919 || cmd == 0x891b)) net = tarvel_host_net();
    switch (cmd) {
    case 0x8913: r.u.ivalue = lo ? 0x49 : 0x1043; break;  // SIOCGIFFLAGS
    case 0x8915: put_in(r, lo ? htonl(INADDR_LOOPBACK) : net.address); break;
    case 0x8919: put_in(r, lo ? 0 : net.address | ~net.netmask); break;
    case 0x891b: put_in(r, lo ? htonl(0xff000000) : net.netmask); break;
    case 0x8921: r.u.ivalue = lo ? 65536 : 1500; break;  // SIOCGIFMTU
    case 0x8927:  // SIOCGIFHWADDR
        r.u.hw.family = lo ? 772 : 1;
        if (!lo) memcpy(r.u.hw.data, ETH0_MAC, 6);
        break;
    case 0x8933: r.u.ivalue = index; break;  // SIOCGIFINDEX
    }
    memcpy(&g->u, &r.u, sizeof r.u);
    return 0;
}
