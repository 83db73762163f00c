// The network state in a network namespace of the test's own: a veth pair
// en0/en1 with addresses and a default route; the blocks sent when they
// change, and the overrides.
#include "hw_rig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The dns line the host's resolver file gives ("" when it names none).
std::string dns_line() {
    std::string out;
    for (const auto &l : rig::lines(rig::read_file("/etc/resolv.conf"))) {
        char word[32], addr[128];
        if (sscanf(l.c_str(), "%31s %127s", word, addr) == 2 && std::string(word) == "nameserver")
            out += (out.empty() ? "" : " ") + std::string(addr);
    }
    return out.empty() ? "" : "dns " + out + "\n";
}

// Reads one whole block (up to "end\n").
std::string next_block(int fd, double timeout_s = 5) {
    std::string b;
    double end = hwt::now() + timeout_s;
    while (b.size() < 4 || b.compare(b.size() - 4, 4, "end\n") != 0) {
        std::string c = hwt::read_n(fd, 1, end - hwt::now());
        if (c.empty()) break;
        b += c;
    }
    return b;
}

void in_ns(pid_t pid, const std::string &cmd) {
    auto r = rig::run({"/usr/bin/nsenter", "-t", std::to_string(pid), "-n", "/bin/sh", "-c", cmd});
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
}

hwt::daemon start_in_ns(const rig::root &root, std::vector<std::string> args = {}) {
    const std::string setup = "ip link add en0 type veth peer name en1 && ip link set en1 up && "
                              "ip addr add 169.254.3.3/16 dev en0 && ip addr add 10.9.0.5/24 dev en0 && "
                              "ip link set en0 up && ip route add default via 10.9.0.1 && exec \"$@\"";
    return hwt::start(root, {args, {}, {"/usr/bin/unshare", "-n", "/bin/sh", "-c", setup, "sh"}});
}

TEST(HwNet, StateOfTheInterfacesAndItsChanges) {
    auto root = hwt::make_root("net");
    auto d = start_in_ns(root);
    ASSERT_TRUE(d.wait_for("serving at", 30)) << d.text();
    const std::string dns = dns_line();
    int a = hwt::open_channel(d, "net\n");
    // The link-local address is passed over.
    EXPECT_EQ(next_block(a), "type ethernet\nmetered 0\naddr 10.9.0.5/24\ngateway 10.9.0.1\n" + dns + "end\n");
    EXPECT_TRUE(d.wait_for("a network agent came")) << d.text();

    in_ns(d.pid, "ip addr del 10.9.0.5/24 dev en0");
    EXPECT_EQ(next_block(a), "type ethernet\nmetered 0\n" + dns + "end\n");
    EXPECT_TRUE(d.wait_for("network: ethernet, not metered, sent to 1 agents")) << d.text();
    in_ns(d.pid, "ip addr add 10.7.0.9/16 dev en0");
    EXPECT_EQ(next_block(a), "type ethernet\nmetered 0\naddr 10.7.0.9/16\n" + dns + "end\n");
    // A gateway outside the interface's subnet is not its gateway.
    in_ns(d.pid, "ip route add 10.9.0.0/24 dev en0 && ip route replace default via 10.9.0.1");
    in_ns(d.pid, "ip route replace default via 10.7.0.1");
    EXPECT_EQ(next_block(a), "type ethernet\nmetered 0\naddr 10.7.0.9/16\ngateway 10.7.0.1\n" + dns + "end\n");
    close(a);
    EXPECT_TRUE(d.wait_for("the network agent left")) << d.text();
}

TEST(HwNet, Overrides) {
    auto root = hwt::make_root("net-set");
    auto d = start_in_ns(root);
    ASSERT_TRUE(d.wait_for("serving at", 30)) << d.text();
    const std::string computed = "type ethernet\nmetered 0\naddr 10.9.0.5/24\ngateway 10.9.0.1\n" + dns_line() + "end\n";
    int a = hwt::open_channel(d, "net\n");
    EXPECT_EQ(next_block(a), computed);

    const struct {
        const char *words;
        std::string block; // "" : the computed one
        const char *log;
    } cases[] = {
        {"type wifi metered 1 ssid Home", "type wifi\nmetered 1\naddr 10.9.0.5/24\ngateway 10.9.0.1\n" + dns_line() +
                                    "ssid Home\nend\n",
         "network: wifi, metered (overridden), sent to 1 agents"},
        {"clear", "", "network: ethernet, not metered, sent to 1 agents"},
        // After "clear" the words go on in pairs; a lone last word and keys
        // outside the block change nothing that shows.
        {"clear addr 10.1.1.1/8 colour blue dns", "type ethernet\nmetered 0\naddr 10.1.1.1/8\ngateway 10.9.0.1\n" +
                                                      dns_line() + "end\n",
         "network: ethernet, not metered (overridden), sent to 1 agents"},
        {"clear", "", "network: ethernet, not metered, sent to 1 agents"},
        // The kind and the metered flag are read from their lines as the
        // block has them: a type that begins with "wifi", a flag that begins
        // with 1.
        {"type wifi-direct metered 10", "type wifi-direct\nmetered 10\naddr 10.9.0.5/24\ngateway 10.9.0.1\n" +
                                            dns_line() + "end\n",
         "network: wifi, metered (overridden), sent to 1 agents"},
        {"clear", "", "network: ethernet, not metered, sent to 1 agents"},
    };
    for (auto &c : cases) {
        int logged = d.count(c.log);
        int s = hwt::open_channel(d, std::string("net-set ") + c.words + "\n");
        EXPECT_EQ(hwt::read_all(s), "ok\n") << c.words;
        close(s);
        EXPECT_EQ(next_block(a), c.block.empty() ? computed : c.block) << c.words;
        EXPECT_TRUE(hwt::eventually([&] { return d.count(c.log) > logged; })) << c.words << "\n" << d.text();
    }
    // A second client gets the last block at once, though nothing changed.
    int b = hwt::open_channel(d, "net\n");
    EXPECT_EQ(next_block(b, 2), computed);
    close(a);
    close(b);
}

TEST(HwNet, OverridesFromTheCommandLine) {
    auto root = hwt::make_root("net-cmdline");
    auto d = hwt::start(root, {{"--net-type", "wifi", "--net-metered", "3"}});
    ASSERT_TRUE(d.wait_for("network: wifi, metered (overridden), sent to 0 agents")) << d.text();
    int a = hwt::open_channel(d, "net\n");
    std::string b = next_block(a);
    EXPECT_EQ(b.rfind("type wifi\nmetered 1\n", 0), 0u) << b;
    close(a);
}

} // namespace
