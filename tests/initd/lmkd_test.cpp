// The low-memory killer: its protocol from a host client posing as the
// guest's activity manager, and its kill policy driven by thresholds that
// the host's free memory is always above or always below.
#include "initd_rig.h"
#include "platform/memstatus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

using namespace initd;

namespace {
std::string words(std::initializer_list<uint32_t> w) {
    std::string s;
    for (uint32_t v : w) s += be32(v);
    return s;
}

int lmkd(const running &d) {
    return connect_to(d.sockdir, 'p', "/dev/socket/lmkd");
}

void put(int fd, const std::string &s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
}

// A host process standing in for a guest app: it holds mb megabytes of
// touched memory and waits; with an id file it counts as a runner of the guest.
struct victim {
    pid_t pid = -1;
    victim(const running &d, int mb, bool guest = true) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            if (mb)
                memset(mmap(nullptr, (size_t)mb << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0),
                       1, (size_t)mb << 20);
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
        if (guest) pose(d.sockdir, pid, 10000);
    }
    // Killed by the daemon (reaped here).
    bool killed(double timeout_s) {
        return eventually(
            [&] {
                int st;
                return waitpid(pid, &st, WNOHANG) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
            },
            timeout_s);
    }
    ~victim() {
        if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
};

std::string procprio(pid_t pid, int prio) {
    return words({1, (uint32_t)pid, 10000, (uint32_t)prio, 0, 0});
}
} // namespace

TEST(Lmkd, ProtocolAndReplies) {
    guest g = make_guest("lmkd-protocol");
    running d = start(g, {.env = {"TARVEL_LMKD_VERBOSE=1", "TARVEL_LMKD_FREE=0 0 0"}});
    EXPECT_TRUE(d.wait_for("[initd] lmkd: kills below 0%, 0%, 0% free (TARVEL_LMKD_FREE)"));
    pose(d.sockdir, getpid(), 10000);
    int refused = lmkd(d);
    EXPECT_TRUE(closed_by_peer(refused));
    close(refused);
    pose(d.sockdir, getpid(), 1000);
    int fd = lmkd(d);
    EXPECT_TRUE(d.wait_for("[initd] lmkd: client connected"));
    struct row {
        std::string sent;
        std::string reply;
    } rows[] = {
        {words({7}), words({7, 0})},
        {words({10}), words({10, 0})},
        {words({4, 0, 1000}), words({4, 0})},
        // TARGET takes its pairs; the next command is read after them.
        {words({0, 18432, 0, 23040, 100, 7}), words({7, 0})},
        {words({5, 1, 9, 3, 7}), words({7, 0})},
    };
    for (const row &r : rows) EXPECT_EQ(ask(fd, r.sent, r.reply.size()), r.reply);
    // A PROCPRIO in two pieces is applied once, after the second.
    std::string pp = procprio(4242, 900);
    put(fd, pp.substr(0, 12));
    usleep(100000);
    EXPECT_EQ(d.count("(pid 4242"), 0);
    put(fd, pp.substr(12));
    EXPECT_TRUE(d.wait_for("[initd] lmkd: ? (pid 4242, uid 10000): priority 900"));
    put(fd, words({11, 4243, 1, 901, 0, 0, 4244, 2, 902, 0, 0}) + words({2, 4242}));
    EXPECT_TRUE(d.wait_for("[initd] lmkd: ? (pid 4244, uid 2): priority 902"));
    EXPECT_TRUE(d.wait_for("[initd] lmkd: ? (pid 4242) removed"));
    EXPECT_EQ(d.count("(pid 4242, uid"), 1);
    // An unknown command drops what came with it; the message is said ten times at most.
    for (int i = 0; i < 12; i++) {
        put(fd, words({6, 7}));
        usleep(20000);
    }
    EXPECT_EQ(read_n(fd, 1, 0.3), "");
    EXPECT_EQ(ask(fd, words({7}), 8), words({7, 0}));
    EXPECT_EQ(d.count("[initd] lmkd: unknown command 6 (8 bytes): the rest of this read dropped"), 10);
    // Four clients at most.
    std::vector<int> more;
    for (int i = 0; i < 3; i++) more.push_back(lmkd(d));
    int fifth = lmkd(d);
    EXPECT_TRUE(closed_by_peer(fifth));
    for (int m : more) {
        EXPECT_EQ(ask(m, words({7}), 8), words({7, 0}));
        close(m);
    }
    close(fifth);
    close(fd);
}

struct policy_row {
    const char *thresholds;
    int min; // the priority logged as the least that may go, 0 for no kills
    std::vector<int> prios;
    int killed; // index into prios, -1 for none
};

void PrintTo(const policy_row &r, std::ostream *os) {
    *os << r.thresholds;
}

class LmkdPolicy : public ::testing::TestWithParam<policy_row> {};

TEST_P(LmkdPolicy, KillsTheRightOne) {
    const policy_row &r = GetParam();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    guest g = make_guest("lmkd-policy-" + name.substr(name.find('/') + 1));
    running d = start(g, {.env = {std::string("TARVEL_LMKD_FREE=") + r.thresholds}});
    pose(d.sockdir, getpid(), 1000);
    int fd = lmkd(d);
    std::vector<std::unique_ptr<victim>> v;
    for (int p : r.prios) {
        v.emplace_back(new victim(d, 0));
        put(fd, procprio(v.back()->pid, p));
    }
    if (r.min) {
        EXPECT_TRUE(d.wait_for("processes of priority " + std::to_string(r.min) + " and up may go"));
    }
    for (size_t i = 0; i < v.size(); i++) {
        bool k = v[i]->killed((int)i == r.killed ? 5 : 0);
        EXPECT_EQ(k, (int)i == r.killed) << "priority " << r.prios[i];
    }
    // Past the quiet period the others are still there.
    usleep(2600000);
    for (size_t i = 0; i < v.size(); i++)
        if ((int)i != r.killed) {
            EXPECT_FALSE(v[i]->killed(0)) << "priority " << r.prios[i];
        }
    if (r.killed >= 0) {
        EXPECT_TRUE(d.wait_for("[initd] lmkd: killed ? (pid " + std::to_string(v[r.killed]->pid) +
                               ", uid 10000, priority " + std::to_string(r.prios[r.killed]) + ", "));
    }
    EXPECT_EQ(d.count("lmkd: killed"), r.killed >= 0 ? 1 : 0);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, LmkdPolicy,
                         ::testing::Values(policy_row{"101 101 101", 300, {299, 300, 1001}, 1},
                                           policy_row{"101 101 000", 700, {699, 700, 1001}, 1},
                                           policy_row{"101 000 000", 900, {1000}, -1}, // too young
                                           policy_row{"000 000 000", 0, {1000}, -1}),
                         [](const ::testing::TestParamInfo<policy_row> &i) {
                             std::string n = std::string("free_") + i.param.thresholds;
                             for (char &c : n) c = c == ' ' ? '_' : c;
                             return n;
                         });

TEST(Lmkd, FootprintBreaksTiesAndOnlyGuestRunnersGo) {
    guest g = make_guest("lmkd-ties");
    running d = start(g, {.env = {"TARVEL_LMKD_FREE=101 101 101"}});
    pose(d.sockdir, getpid(), 1000);
    int fd = lmkd(d);
    victim host_process(d, 0, false);
    victim small(d, 1), big(d, 100);
    put(fd, procprio(host_process.pid, 1000) + procprio(small.pid, 900) + procprio(big.pid, 900));
    EXPECT_TRUE(big.killed(5));
    EXPECT_TRUE(d.wait_for("MB): memory "));
    EXPECT_TRUE(d.wait_for(", priority 900, 10")); // about 100 MB
    usleep(1000000);
    EXPECT_FALSE(small.killed(0)) << "nothing else within the quiet period";
    EXPECT_TRUE(small.killed(5));
    victim low(d, 0);
    put(fd, procprio(low.pid, 300));
    EXPECT_TRUE(low.killed(5));
    EXPECT_EQ(ask(fd, words({4, 900, 1000}), 8), words({4, 2}));
    EXPECT_TRUE(d.wait_for("(3 kills so far)"));
    EXPECT_FALSE(host_process.killed(0)) << "a process that is no runner of the guest is never killed";
    close(fd);
}

// A process the daemon reaps leaves the table at once, so that its pid,
// when the host gives it out again, is not killed in its name.
TEST(Lmkd, ReapedAppsLeaveTheTable) {
    guest g = make_guest("lmkd-reaped", {{"ro.build.version.release", "14"}}, {"probe_loop"});
    rig::write_file(g.specdir + "/zygote-child.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    running d = start(g, {.env = {"TARVEL_LMKD_VERBOSE=1", "TARVEL_LMKD_FREE=0 0 0"}, .runner = true});
    pose(d.sockdir, getpid(), 1000);
    int z = connect_to(d.sockdir, 'p', "/dev/socket/zygote");
    std::string a = ask(z, "2\n--runtime-args\n--nice-name=spinner\n", 5, 30);
    pid_t app = (pid_t)get_be32(a, 0);
    ASSERT_GT(app, 0);
    int fd = lmkd(d);
    put(fd, procprio(app, 900));
    std::string p = std::to_string(app);
    EXPECT_TRUE(d.wait_for("[initd] lmkd: spinner (pid " + p + ", uid 10000): priority 900"));
    kill(app, SIGKILL);
    EXPECT_TRUE(d.wait_for("[initd] lmkd: spinner (pid " + p + ") removed"));
    EXPECT_TRUE(d.wait_for("[initd] zygote: process " + p + " exited, status 0x9"));
    close(fd);
    close(z);
}

// A host whose memory pressure cannot be read gives pressure -1, in the
// policy and in its log line: the test hides the kernel's pressure file in a
// mount namespace of its own.
TEST(Lmkd, UnreadablePressureIsMinusOne) {
    guest g = make_guest("lmkd-no-pressure");
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tarvel-test", "/proc/pressure", "tmpfs", 0, nullptr) != 0)
            _exit(77);
        if (tarvel_mem_pressure_level() != -1) _exit(2);
        running d = start(g, {.env = {"TARVEL_LMKD_FREE=101 101 101"}});
        bool seen = d.wait_for("[initd] lmkd: memory ", 5) &&
                    d.wait_for("% free (pressure -1): processes of priority 300 and up may go", 5);
        d.stop();
        _exit(seen ? 0 : 3);
    }
    int st = 0;
    waitpid(child, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace here: needs root";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "status " << st << " (2: the level, 3: the log line)";
}
