// The service's command line, its socket and the first line of every
// connection, with the real program; and a runner's guest reaching it by its
// abstract name.
#include "hw_rig.h"

#include "common/sockdir.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>

namespace {

rig::result run_hw(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {rig::host_program("hw/tarvel_hw")};
    argv.insert(argv.end(), args.begin(), args.end());
    rig::opts o;
    o.timeout_s = 30;
    o.unset = {"TARVEL_SOCKDIR", "TARVEL_TMP"};
    return rig::run(argv, o);
}

TEST(HwServer, CommandLine) {
    auto r = run_hw({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: " + rig::host_program("hw/tarvel_hw") +
                         " <guest root> [--fix <lat>,<lon>[,<alt>]] [--camera-test] [--seconds <n>]\n");
    r = run_hw({"/nonexistent/root"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvel_hw: /nonexistent/root: No such file or directory\n");

    // Unknown words and an option left without its value are passed over;
    // --seconds, counted from the ready file, ends the run with 0 and takes
    // the socket file with it. The ready file comes after the log line, once
    // the device choices are watched.
    auto root = hwt::make_root("cmdline");
    std::string ready = root.path + "/../ready";
    auto d = hwt::start(root, {{"--bogus", "--ready", ready, "--seconds", "3", "--fix"}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    EXPECT_TRUE(hwt::eventually([&] { return rig::exists(ready); })) << d.text();
    EXPECT_TRUE(rig::exists(d.socket));
    EXPECT_EQ(d.count("(a fixed position)"), 0) << d.text();
    EXPECT_EQ(d.wait_exit(20), 0) << d.text();
    EXPECT_FALSE(rig::exists(d.socket));
}

TEST(HwServer, FirstLines) {
    auto root = hwt::make_root("lines");
    auto d = hwt::start(root);
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();

    // Nothing is trimmed: "gps" with a carriage return is not served, and the
    // connection stays until the client closes it.
    int cr = hwt::open_channel(d, "gps\r\n");
    EXPECT_TRUE(d.wait_for("a client of gps\r (not served)")) << d.text();
    EXPECT_FALSE(hwt::closed_by_peer(cr, 0.5));
    close(cr);

    int bad = hwt::open_channel(d, "\xff\xfe\n");
    EXPECT_TRUE(d.wait_for("a client of  (not served)")) << d.text();
    close(bad);

    // 300 bytes without a newline: dropped.
    int longline = hwt::open_channel(d, std::string(300, 'x'));
    EXPECT_TRUE(hwt::closed_by_peer(longline));
    close(longline);

    // A first line in two pieces is one line.
    int net = hwt::open_channel(d, "ne");
    hwt::nap();
    hwt::send_all(net, "t\n");
    std::string block = hwt::read_n(net, 4096, 1);
    EXPECT_NE(block.find("type "), std::string::npos) << block;
    EXPECT_EQ(block.substr(block.size() - 4), "end\n") << block;
    close(net);

    int set = hwt::open_channel(d, "net-set clear\n");
    EXPECT_EQ(hwt::read_all(set), "ok\n");
    close(set);
}

// The socket inodes of a process.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string t(target, n);
        if (t.rfind("socket:[", 0) == 0) out.insert(t.substr(8, t.size() - 9));
    }
    if (d) closedir(d);
    return out;
}

TEST(HwServer, ServesOnlyItsOwnSocketFileAndNoNetworkAddress) {
    auto root = hwt::make_root("own");
    auto d = hwt::start(root, {{"--fix", "1,2"}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    std::set<std::string> mine = socket_inodes(d.pid);
    ASSERT_FALSE(mine.empty());
    for (const char *table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
        std::ifstream f(std::string("/proc/") + std::to_string(d.pid) + "/net/" + table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string field;
            for (int i = 0; i < 10 && in >> field;) i++;
            EXPECT_EQ(mine.count(field), 0u) << table << ": " << line;
        }
    }
    struct stat st;
    std::string dir = d.socket.substr(0, d.socket.rfind('/'));
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    d.stop();

    // A socket directory that others may enter is not used.
    chmod(dir.c_str(), 0755);
    rig::opts o;
    o.unset = {"TARVEL_SOCKDIR", "TARVEL_TMP"};
    auto r = rig::run({rig::host_program("hw/tarvel_hw"), root.path, "--seconds", "5"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no socket directory for"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    chmod(dir.c_str(), 0700);
}

// A network client that stops reading gets its blocks queued, whole, up to a
// bound, and is then let go; a client that reads gets every block meanwhile.
TEST(HwServer, ASlowReaderIsLetGoAndStallsNoOne) {
    auto root = hwt::make_root("slow");
    auto d = hwt::start(root);
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    int slow = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", d.socket.c_str());
    ASSERT_EQ(connect(slow, (sockaddr *)&sa, sizeof sa), 0);
    hwt::send_all(slow, "net\n");
    int quick = hwt::open_channel(d, "net\n");
    std::string got = hwt::read_for(quick, 0.3);
    const std::string value(400, 'v');
    int sent = 0;
    for (; sent < 400 && d.count("a client that does not read was let go") == 0; sent++) {
        int set = hwt::open_channel(d, "net-set type " + value + std::to_string(sent) + "\n");
        EXPECT_EQ(hwt::read_all(set), "ok\n");
        close(set);
        got += hwt::read_for(quick, 0.01);
    }
    EXPECT_TRUE(d.wait_for("a client that does not read was let go")) << d.text();
    got += hwt::read_for(quick, 0.5);
    EXPECT_NE(got.find("type " + value + std::to_string(sent - 1) + "\n"), std::string::npos);
    // The one let go finds its blocks so far, then the end of the stream.
    std::string old = hwt::read_all(slow, 2);
    EXPECT_GT(old.size(), 4096u);
    EXPECT_TRUE(hwt::closed_by_peer(slow, 1));
    close(slow);
    close(quick);
}

// Debian's perl under the runner connects to the abstract name and gets
// the network state: the runner maps the name to the service's socket file.
TEST(HwServer, GuestReachesTheAbstractName) {
    auto root = rig::make_deb_root("hw-guest");
    auto d = hwt::start(root, {{"--net-type", "ethernet"}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    std::string script =
        "use Socket; socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die \"socket: $!\"; "
        "connect($s, pack_sockaddr_un(\"\\0tarvel-hw\")) or die \"connect: $!\"; syswrite($s, \"net\\n\"); "
        "my $b = ''; while ($b !~ /end\\n/) { sysread($s, my $x, 4096) or last; $b .= $x; } print $b;";
    rig::opts o;
    o.timeout_s = 120;
    auto r = rig::run_guest(root, {"exe /usr/bin/perl", "arg -e", "arg " + script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("type ethernet\nmetered 0\n", 0), 0u) << r.out << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() >= 4 ? r.out.size() - 4 : 0), "end\n") << r.out;
    EXPECT_TRUE(d.wait_for("a network agent came")) << d.text();
}

} // namespace
