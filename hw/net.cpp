// The host's network state for "net" clients: a block of keys computed
// afresh from the interface list, the routing table and the resolver's
// servers, with the overrides laid over it, sent again on every change. Route
// and address changes come from a route netlink socket, resolver changes from
// an inotify watch on the directory of the resolver file.
#include "hw/hw.h"

#include "common/hwproto.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <net/route.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

std::set<int> g_clients;
std::map<std::string, std::string> g_over;
std::string g_last;
bool g_sent_once;
// Expensive or constrained: no such notion reaches this host's programs, so
// only the overrides make a network metered.
bool g_expensive, g_constrained;

constexpr char RESOLV_DIR[] = "/etc", RESOLV_NAME[] = "resolv.conf";

// Wired interfaces are named en* (predictable names) or eth*, Wi-Fi ones wl*.
bool candidate_name(const char *n) { return !strncmp(n, "en", 2) || !strncmp(n, "eth", 3) || !strncmp(n, "wl", 2); }

bool is_wifi(const char *name) {
    struct stat st;
    std::string base = std::string("/sys/class/net/") + name;
    return stat((base + "/wireless").c_str(), &st) == 0 || stat((base + "/phy80211").c_str(), &st) == 0;
}

// The network name a Wi-Fi interface is joined to, or "".
std::string wifi_ssid(const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq req = {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    req.u.essid.pointer = essid;
    req.u.essid.length = sizeof essid - 1;
    bool ok = ioctl(s, SIOCGIWESSID, &req) == 0;
    close(s);
    return ok ? std::string(essid, strnlen(essid, req.u.essid.length)) : "";
}

// The first default route through a gateway in the subnet (addr, mask), all
// in network order; 0 when there is none.
uint32_t default_gateway(uint32_t addr, uint32_t mask) {
    FILE *f = fopen("/proc/net/route", "re");
    if (!f) return 0;
    char line[256];
    uint32_t found = 0;
    if (fgets(line, sizeof line, f)) { // the heading
        while (!found && fgets(line, sizeof line, f)) {
            char ifname[64];
            unsigned dest, gw, flags, refcnt, use, metric, rmask;
            if (sscanf(line, "%63s %x %x %x %u %u %u %x", ifname, &dest, &gw, &flags, &refcnt, &use, &metric,
                       &rmask) != 8)
                continue;
            if ((flags & RTF_UP) && (flags & RTF_GATEWAY) && dest == 0 && ((gw ^ addr) & mask) == 0) found = gw;
        }
    }
    fclose(f);
    return found;
}

std::string dns_servers() {
    std::string path = std::string(RESOLV_DIR) + "/" + RESOLV_NAME;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return "";
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char word[32], addr[128];
        if (sscanf(line, "%31s %127s", word, addr) == 2 && !strcmp(word, "nameserver"))
            out += (out.empty() ? "" : " ") + std::string(addr);
    }
    fclose(f);
    return out;
}

std::string dotted(uint32_t a) {
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

void write_block(int fd, const std::string &block) {
    if (!hw_put(fd, block.data(), block.size())) hw_log("network: a client did not take the state\n");
}

// Whether the block has a line that begins with text: the kind and the
// metered flag are read from their own lines, never from inside another
// key's value (a network name may hold "type wifi").
bool has_line(const std::string &block, const char *text) {
    return block.compare(0, strlen(text), text) == 0 || block.find(std::string("\n") + text) != std::string::npos;
}

void watch_changes() {
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (nl >= 0 && bind(nl, (sockaddr *)&sa, sizeof sa) == 0) {
        loop_watch(nl, [nl] {
            char buf[8192];
            while (recv(nl, buf, sizeof buf, 0) > 0) {
            }
            net_changed();
        });
    } else {
        hw_log("network: changes not watched: %s\n", strerror(errno));
        if (nl >= 0) close(nl);
    }
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in >= 0 && inotify_add_watch(in, RESOLV_DIR, IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) >= 0) {
        loop_watch(in, [in] {
            alignas(inotify_event) char buf[4096];
            bool ours = false;
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0)
                for (char *p = buf; p < buf + n; p += sizeof(inotify_event) + ((inotify_event *)p)->len) {
                    auto *e = (inotify_event *)p;
                    if (e->len && !strcmp(e->name, RESOLV_NAME)) ours = true;
                }
            if (ours) net_changed();
        });
    } else if (in >= 0) {
        close(in);
    }
}

} // namespace

std::string net_state() {
    std::map<std::string, std::string> v;
    ifaddrs *list = nullptr;
    const ifaddrs *pick = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs *i = list; i && !pick; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask || !candidate_name(i->ifa_name))
                continue;
            if ((i->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
            uint32_t a = ntohl(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
            if ((a >> 16) == 0xa9fe) continue; // 169.254/16: a link-local address
            pick = i;
        }
    }
    v["type"] = pick && is_wifi(pick->ifa_name) ? "wifi" : "ethernet";
    if (v["type"] == "wifi") {
        std::string ssid = wifi_ssid(pick->ifa_name);
        if (!ssid.empty() && ssid.find_first_of("\r\n") == std::string::npos) v["ssid"] = ssid;
    }
    v["metered"] = g_expensive || g_constrained ? "1" : "0";
    if (pick) {
        uint32_t a = ((sockaddr_in *)pick->ifa_addr)->sin_addr.s_addr;
        uint32_t m = ((sockaddr_in *)pick->ifa_netmask)->sin_addr.s_addr;
        v["addr"] = dotted(a) + "/" + std::to_string(__builtin_popcount(m));
        uint32_t gw = default_gateway(a, m);
        if (gw) v["gateway"] = dotted(gw);
    }
    if (list) freeifaddrs(list);
    std::string dns = dns_servers();
    if (!dns.empty()) v["dns"] = dns;
    for (auto &o : g_over) v[o.first] = o.second;
    std::string block;
    for (const char *k : HW_NET_KEYS) {
        auto it = v.find(k);
        if (it != v.end()) block += std::string(k) + " " + it->second + "\n";
    }
    return block + HW_NET_END;
}

void net_start(const char *type_override, long metered_override) {
    if (type_override) g_over["type"] = type_override;
    if (metered_override >= 0) g_over["metered"] = metered_override ? "1" : "0";
    watch_changes();
    net_changed();
}

void net_changed() {
    std::string block = net_state();
    if (g_sent_once && block == g_last) return;
    g_last = block;
    g_sent_once = true;
    for (int fd : g_clients) write_block(fd, block);
    hw_log("network: %s, %s%s, sent to %zu agents\n", has_line(block, "type wifi") ? "wifi" : "ethernet",
           has_line(block, "metered 1") ? "metered" : "not metered", g_over.empty() ? "" : " (overridden)",
           g_clients.size());
}

void net_add_client(int fd) {
    g_clients.insert(fd);
    if (!g_sent_once) {
        g_last = net_state();
        g_sent_once = true;
    }
    write_block(fd, g_last);
    hw_log("a network agent came\n");
}

void net_remove_client(int fd) {
    if (g_clients.erase(fd)) hw_log("the network agent left\n");
}

// "clear" empties the overrides; the words after it, and every other text,
// are key and value pairs (a last word without a partner is ignored).
void net_set(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    size_t i = 0;
    if (!w.empty() && w[0] == HW_NET_SET_CLEAR) {
        g_over.clear();
        i = 1;
    }
    for (; i + 1 < w.size(); i += 2) g_over[w[i]] = w[i + 1];
    net_changed();
}
