// The service's command line, its socket and the first line of every
// connection, with the real program; and a runner's guest reaching it by its
// abstract name.
#include "hw_rig.h"

#include "common/sockdir.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    EXPECT_TRUE(d.wait_for("a client of gps\\r (not served)")) << d.text();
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

// A network client that stops reading (a guest stopped by the idle pause)
// misses the blocks its socket cannot take, each write tried once, and stays
// a client: once it reads again it gets the next block, whole. A client that
// reads gets every block meanwhile.
TEST(HwServer, AClientThatStopsReadingStaysAndStallsNoOne) {
    auto root = hwt::make_root("slow");
    auto d = hwt::start(root);
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    int slow = hwt::open_channel(d, "net\n");
    int quick = hwt::open_channel(d, "net\n");
    ASSERT_TRUE(hwt::eventually([&] { return d.count("a network agent came") == 2; })) << d.text();
    std::string got = hwt::read_for(quick, 0.3);
    const std::string value(200, 'v');
    int sent = 0;
    for (; sent < 3000 && d.count("network: a client did not take the state") < 3; sent++) {
        int set = hwt::open_channel(d, "net-set type " + value + std::to_string(sent) + "\n");
        EXPECT_EQ(hwt::read_all(set), "ok\n");
        close(set);
        got += hwt::read_for(quick, 0.002);
    }
    ASSERT_GE(d.count("network: a client did not take the state"), 3) << d.text();
    got += hwt::read_for(quick, 0.5);
    EXPECT_NE(got.find("type " + value + std::to_string(sent - 1) + "\n"), std::string::npos);
    EXPECT_EQ(d.count("the network agent left"), 0) << d.text();

    // What the stalled client finds is whole blocks, then nothing torn; the
    // next change reaches it.
    std::string old = hwt::read_for(slow, 1);
    EXPECT_GT(old.size(), 20000u);
    EXPECT_EQ(old.rfind("type ", 0), 0u);
    EXPECT_EQ(old.substr(old.size() - 4), "end\n");
    size_t blocks = 0;
    for (size_t at = 0; (at = old.find("end\n", at)) != std::string::npos; at += 4) blocks++;
    size_t starts = 0;
    for (size_t at = 0; (at = old.find("type ", at)) != std::string::npos; at += 5) starts++;
    EXPECT_EQ(blocks, starts);
    int set = hwt::open_channel(d, "net-set type after\n");
    EXPECT_EQ(hwt::read_all(set), "ok\n");
    close(set);
    std::string next = hwt::read_for(slow, 1);
    EXPECT_EQ(next.rfind("type after\n", 0), 0u) << next.substr(0, 300);
    EXPECT_FALSE(hwt::closed_by_peer(slow, 0.2));
    close(slow);
    close(quick);
}

// CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
    std::string stat = rig::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return (double)(ut + st) / sysconf(_SC_CLK_TCK);
}

int threads_of(pid_t pid) {
    for (const auto &l : rig::lines(rig::read_file("/proc/" + std::to_string(pid) + "/status")))
        if (l.rfind("Threads:", 0) == 0) return atoi(l.c_str() + 8);
    return -1;
}

// A connection with its first line, given up after timeout_s when the
// service does not accept it; -1 then.
int open_within(const hwt::daemon &d, const std::string &first_line, int timeout_s) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval t = {timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", d.socket.c_str());
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0 || !hwt::send_all(fd, first_line)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A child process that opens n connections with the first line (none when
// empty) and holds them until it is killed, or ends at once when hold is
// false. Each connect gives up after a second.
pid_t connect_many(const hwt::daemon &d, int n, const std::string &first_line, bool hold) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval t = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", d.socket.c_str());
        if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0 && !first_line.empty())
            (void)!send(fd, first_line.data(), first_line.size(), MSG_NOSIGNAL);
    }
    if (hold) pause();
    _exit(0);
}

// At the descriptor limit the service keeps serving, a new client is still
// served, and nothing spins: the connections that are not served are bounded
// per guest process, and the greediest one's oldest goes first.
TEST(HwServer, AtTheDescriptorLimitOthersAreStillServed) {
    auto root = hwt::make_root("fd-limit");
    auto d = hwt::start(root, {{"--fix", "1,2"}, {}, {"/bin/sh", "-c", "ulimit -n 128 && exec \"$@\"", "sh"}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    int before = hwt::open_channel(d, "gps\n");
    ASSERT_FALSE(hwt::read_for(before, 1.5).empty());
    struct hogs {
        std::vector<pid_t> pids;
        ~hogs() {
            for (pid_t p : pids) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
    } hogs;
    for (int i = 0; i < 5; i++) hogs.pids.push_back(connect_many(d, 40, "", true));
    EXPECT_TRUE(d.wait_for("connections that are not served: the oldest let go (at the descriptor limit)", 15))
        << d.text();
    EXPECT_TRUE(d.wait_for("connections that are not served: the oldest let go (too many)")) << d.text();
    sleep(1);
    double cpu0 = cpu_seconds(d.pid), t0 = hwt::now();
    int after = open_within(d, "gps\n", 2);
    ASSERT_GE(after, 0) << d.text();
    std::string s = hwt::read_for(after, 2.5);
    EXPECT_NE(s.find("$GPGGA,"), std::string::npos) << d.text();
    EXPECT_NE(hwt::read_for(before, 0.5).find("$GPRMC,"), std::string::npos);
    double used = cpu_seconds(d.pid) - cpu0, span = hwt::now() - t0;
    EXPECT_LT(used / span, 0.2) << used << " s of CPU in " << span << " s";
    close(before);
    close(after);
}

// A sound check's thread ends with its client, and there are only so many
// at once: 2,000 checks of an hour from a process that then ends leave no
// thread behind, and the ones past the cap are refused with one line.
TEST(HwServer, SoundChecksEndWithTheirClients) {
    auto root = hwt::make_root("checks");
    auto d = hwt::start(root);
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    int base = threads_of(d.pid);
    pid_t p = connect_many(d, 2000, "sound-check 3600\n", false);
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(hwt::eventually([&] { return threads_of(d.pid) <= base; }, 10))
        << threads_of(d.pid) << " threads, " << base << " before";
    EXPECT_EQ(d.count("16 sound checks at once: a client refused"), 1) << d.text();
    double cpu0 = cpu_seconds(d.pid);
    sleep(1);
    EXPECT_LT(cpu_seconds(d.pid) - cpu0, 0.05);
    // A check whose client stays is still reported.
    int check = hwt::open_channel(d, "sound-check 1\n");
    EXPECT_NE(hwt::read_all(check, 5).find("bytes of sound in 1.0 s"), std::string::npos);
    close(check);
}

// Guest text in a log line (first lines, camera queries) keeps its control
// characters escaped: it never makes a line of its own.
TEST(HwServer, GuestTextMakesNoLogLineOfItsOwn) {
    auto root = hwt::make_root("log-text");
    auto d = hwt::start(root, {{"--camera-test"}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    const struct {
        std::string first, query, logged;
    } cases[] = {
        {"hello\rtarvel_hw: forged\x1b[2J\n", "", "a client of hello\\rtarvel_hw: forged\\x1b[2J (not served)"},
        {"audio playback 48000 2 12\x0btarvel_hw: forged\n", "",
         "sound: not understood: audio playback 48000 2 12\\x0btarvel_hw: forged"},
        {"camera name=x\rtarvel_hw: forged\n", "", "a camera client came (camera name=x\\rtarvel_hw: forged)"},
        {"camera\n", "q\ntarvel_hw: forged\r", "camera: unknown query 'q\\ntarvel_hw: forged\\r'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.logged);
        int fd = hwt::open_channel(d, c.first + c.query + (c.query.empty() ? "" : std::string(1, '\0')));
        EXPECT_TRUE(d.wait_for(c.logged)) << d.text();
        close(fd);
    }
    EXPECT_TRUE(d.wait_for("the camera client left (camera name=x\\rtarvel_hw: forged, 0 frames sent)"))
        << d.text();
    for (const auto &l : rig::lines(d.text())) {
        EXPECT_EQ(l.rfind("tarvel_hw: ", 0), 0u) << l;
        EXPECT_EQ(l.find_first_of("\r\x0b\x1b"), std::string::npos) << l;
    }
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
