// The network seen from guests: rtnetlink dumps and requests, the interface
// ioctls and getifaddrs (a probe), and Debian's ip, each in a network
// namespace of the test's own, so that the host facts behind eth0 are known.
#include "rig.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// A namespace with one interface en0 at 10.9.8.7/16 and a default route via
// 10.9.0.1; or, with bare, only a loopback that is down.
const char *k_en0 =
    "ip link set lo up && ip link add en0 type veth peer name vp0 && ip link set vp0 up && "
    "ip addr add 10.9.8.7/16 dev en0 && ip link set en0 up && ip route add default via 10.9.0.1";

// Whether this machine lets us make network namespaces at all; the set-up's
// own commands (iproute2's ip) are then the test's, and fail it when missing.
bool netns_works() {
    static int works = -1;
    if (works < 0) works = rig::run({"/usr/bin/unshare", "-n", "/bin/true"}).status == 0;
    return works;
}

// argv run in a fresh namespace set up by the script.
rig::result in_netns(const std::string &setup, const std::vector<std::string> &argv) {
    std::vector<std::string> av = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                   (setup.empty() ? "" : setup + " && ") + "exec \"$0\" \"$@\""};
    av.insert(av.end(), argv.begin(), argv.end());
    return rig::run(av);
}

rig::result guest_in_netns(const rig::root &root, const std::string &setup, const std::vector<std::string> &spec) {
    return in_netns(setup, {rig::runner(), root.path, rig::spec(root, "spec", spec)});
}

TEST(Net, NetlinkRequestsIoctlsAndGetifaddrs) {
    if (!netns_works()) GTEST_SKIP() << "no network namespaces here";
    auto root = rig::make_glibc_root("net-probe", {"guest_net"});
    auto r = guest_in_netns(root, k_en0, {"exe /system/bin/guest_net"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("bad sender"), std::string::npos) << r.out;
    for (const char *want : {
             "bind=0", "name=0 16 len=12 own=1", "setsockopt=0",
             // One datagram with both links, then NLMSG_DONE alone.
             "links: 220 bytes",
             "  type=16 flags=2 seq=7 own=1 link type=772 index=1 flags=0x10049 l3=lo l13=1000 l16=6 l17=0 "
             "l4=65536 l6=noqueue l1=000000000000 l2=000000000000",
             "  type=16 flags=2 seq=7 own=1 link type=1 index=2 flags=0x11043 l3=eth0 l13=1000 l16=6 l17=0 "
             "l4=1500 l6=noqueue l1=025441524501 l2=ffffffffffff",
             "peek=220", "links-end: 20 bytes", "  type=3 flags=2 seq=7 own=1 done len=20",
             "addr6: 52 bytes",
             "  type=20 flags=2 seq=8 own=1 addr family=10 prefix=128 scope=254 index=1 "
             "a1=00000000000000000000000000000001 a8=128",
             "addr6-end: 20 bytes",
             "addrs: 176 bytes",
             // 10.9.8.7 and its broadcast 10.9.255.255, as the u32 of memory.
             "  type=20 flags=2 seq=9 own=1 addr family=2 prefix=16 scope=0 index=2 a1=117967114 a2=117967114 "
             "a4=4294904074 a3=eth0 a8=128",
             "  type=24 flags=2 seq=10 own=1 route dst_len=0 protocol=3 scope=0 r15=254 r5=16779530 r4=2",
             "  type=24 flags=2 seq=10 own=1 route dst_len=16 protocol=2 scope=253 r15=254 r1=2314 r7=117967114 "
             "r4=2",
             "  type=2 flags=0 seq=11 own=1 error=-19 len=36 of=18",
             "  type=16 flags=0 seq=12 own=1 link type=1 index=2 flags=0x11043 l3=eth0 l13=1000 l16=6 l17=0 "
             "l4=1500 l6=noqueue l1=025441524501 l2=ffffffffffff",
             "  type=2 flags=0 seq=13 own=1 error=-95 len=36 of=24",
             // Malformed requests: an attribute longer than its message, a
             // request without its ifinfomsg; a message shorter than a header,
             // or longer than its datagram, gets nothing, and the socket still
             // answers the next.
             "  type=2 flags=0 seq=14 own=1 error=-22 len=36 of=18",
             "  type=2 flags=0 seq=15 own=1 error=-22 len=36 of=18", "after-bad: seq=18",
             "ifconf60=0 len=40 lo", "ifconf=80 lo eth0", "ifconf-null=0 len=80", "ifname=0 eth0", "ifname3=-19",
             "notty=-25", "index(eth0)=0 int=2 family=2 addr=0.0.0.0", "index(eth1)=-19",
             "index(lo)=0 int=1 family=1 addr=0.0.0.0", "flags(lo)=0 int=73 family=73 addr=0.0.0.0",
             "flags(eth0)=0 int=4163 family=4163 addr=0.0.0.0", "mtu(eth0)=0 int=1500 family=1500 addr=0.0.0.0",
             "addr(lo)=0 int=2 family=2 addr=127.0.0.1", "addr(eth0)=0 int=2 family=2 addr=10.9.8.7",
             "mask(eth0)=0 int=2 family=2 addr=255.255.0.0", "brd(eth0)=0 int=2 family=2 addr=10.9.255.255",
             "hw(eth0)=0 int=1409417217 family=1 addr=65.82.69.1",
             "ifaddr lo family=2 flags=0x10049 addr=127.0.0.1 mask=255.0.0.0",
             "ifaddr eth0 family=2 flags=0x11043 addr=10.9.8.7 mask=255.255.0.0",
             "ifaddr lo family=10 flags=0x10049 addr=::1 mask=-",
         })
        EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;

    // A host with no network: eth0 is 10.0.2.15/24 behind 10.0.2.1.
    auto bare = guest_in_netns(root, "", {"exe /system/bin/guest_net"});
    ASSERT_EQ(bare.status, 0) << bare.out << bare.err;
    for (const char *want : {"addr(eth0)=0 int=2 family=2 addr=10.0.2.15", "mask(eth0)=0 int=2 family=2 addr=255.255.255.0",
                             "  type=24 flags=2 seq=10 own=1 route dst_len=0 protocol=3 scope=0 r15=254 r5=16908298 r4=2"})
        EXPECT_TRUE(rig::has_line(bare.out, want)) << want << "\n" << bare.out;
}

// Debian's ip under the runner prints what it prints on a kernel with these
// interfaces: the routes as ip on the namespace's own kernel (its en0 being
// the guest's eth0), the links and addresses with their flags and numbers.
TEST(Net, IpShowsLinksAddressesAndRoutes) {
    if (!netns_works()) GTEST_SKIP() << "no network namespaces here";
    auto root = rig::make_deb_root("net-ip");
    auto ip = [&](std::vector<std::string> args) {
        std::vector<std::string> spec = {"exe /sbin/ip"};
        for (auto &a : args) spec.push_back("arg " + a);
        return guest_in_netns(root, k_en0, spec);
    };
    auto route = ip({"route"});
    ASSERT_EQ(route.status, 0) << route.err;
    auto direct = in_netns(k_en0, {"/usr/bin/env", "QEMU_LD_PREFIX=" + root.path, root.path + "/sbin/ip", "route"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(route.out, std::regex_replace(direct.out, std::regex("en0"), "eth0"));
    EXPECT_EQ(route.out, "default via 10.9.0.1 dev eth0 \n10.9.0.0/16 dev eth0 proto kernel scope link src 10.9.8.7 \n");

    auto addr = ip({"addr"});
    ASSERT_EQ(addr.status, 0) << addr.err;
    EXPECT_EQ(addr.out,
              "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UP qlen 1000\n"
              "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
              "    inet 127.0.0.1/8 scope host lo\n"
              "    inet6 ::1/128 scope host \n"
              "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP qlen 1000\n"
              "    link/ether 02:54:41:52:45:01 brd ff:ff:ff:ff:ff:ff\n"
              "    inet 10.9.8.7/16 brd 10.9.255.255 scope global eth0\n");
    auto link = ip({"link"});
    ASSERT_EQ(link.status, 0) << link.err;
    EXPECT_EQ(link.out,
              "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UP mode DEFAULT qlen 1000\n"
              "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
              "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode DEFAULT qlen 1000\n"
              "    link/ether 02:54:41:52:45:01 brd ff:ff:ff:ff:ff:ff\n");
    auto one = ip({"link", "show", "dev", "eth0"});
    EXPECT_EQ(one.out, link.out.substr(link.out.find("2: eth0")));
    auto none = ip({"link", "show", "dev", "wlan0"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("Device \"wlan0\" does not exist."), std::string::npos) << none.err;
}

}  // namespace

namespace {

TEST(Net, BpfMaps) {
    auto root = rig::make_glibc_root("bpf", {"guest_bpf"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_bpf"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *want : {
             "hash=1", "update1=0", "update2=0", "update3=-7", "noexist=-17", "exist-missing=-2", "lookup1=0 11",
             "first=0 1", "next=0 2", "last=-2", "delete1=0 again=-2", "lookup-deleted=-2", "array-update=0 -2",
             "array-lookup=0 -2", "array-delete=-22 -2", "array-next=0 1",
             "bad-key=-22 bad-value=-22 bad-max=-22 short=-22", "not-a-map=-9",
             "ring-epoll=0 wait=0 ring-lookup=-22", "info=0 1 4 8 2 cleared=1 kept=1", "parent-sees=0 77",
             "child-sees=0 88", "ro-lookup=0 22 ro-next=0 ro-update=-1 ro-delete=-1", "after-header=0", "after-truncate=-22",
         })
        EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;
    size_t reports = 0;
    for (const auto &l : rig::lines(r.err)) reports += l == "tarvel: bpf command 5 is not emulated";
    EXPECT_EQ(reports, 6u) << r.err;
    EXPECT_EQ(r.out.find("not refused"), std::string::npos) << r.out;
}

}  // namespace
