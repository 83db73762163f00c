// How a runner ends from outside: SIGTERM ends it within a second whatever
// its threads are doing, a fork child stuck for good included; a fork child
// whose parent runner is killed goes on with its work and ends, as on Linux.
#include "rig.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Starts guest_proc_static with these arguments under the runner, its
// standard output and error read through p.
void start_guest(spawn::proc &p, const std::vector<std::string> &args) {
    auto root = rig::make_glibc_root(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                     {"guest_proc_static"});
    std::vector<std::string> lines = {"exe /system/bin/guest_proc_static"};
    for (auto &a : args) lines.push_back("arg " + a);
    spawn::start(p, {rig::runner(), root.path, rig::spec(root, "spec", lines)}, {});
}

// Kills what is left of a guest's process group at the end of a test.
struct group_end {
    pid_t pgid;
    ~group_end() { kill(-pgid, SIGKILL); }
};

// Reaps p's runner, waiting at most limit_s: its wait status, or -1 when it
// is still there.
int reap(spawn::proc &p, double limit_s) {
    for (double end = now_s() + limit_s; now_s() < end; usleep(5000)) {
        int st = 0;
        if (waitpid(p.pid, &st, WNOHANG) == p.pid) {
            p.pid = -1;
            return st;
        }
    }
    return -1;
}

// Whether the process pid has ended (gone, or a zombie its parent has yet to
// reap).
bool ended(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Ends, SigtermEndsARunnerWhoseThreadsSpin) {
    spawn::proc p;
    start_guest(p, {"spin"});
    group_end g{p.pid};
    ASSERT_TRUE(p.wait_for("spinning\n", 120)) << p.text;
    double sent = now_s();
    ASSERT_EQ(kill(p.pid, SIGTERM), 0);
    int st = reap(p, 60);
    double took = now_s() - sent;
    ASSERT_NE(st, -1) << "the runner is still there a minute after SIGTERM\n" << p.text;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "status " << st;
    EXPECT_LT(took, 1.0) << "SIGTERM took " << took << " s";
}

TEST(Ends, SigtermEndsAStuckForkChild) {
    spawn::proc p;
    start_guest(p, {"stuck-child"});
    group_end g{p.pid};
    ASSERT_TRUE(p.wait_for(" stuck\n", 120)) << p.text;
    int child = 0;
    size_t at = p.text.find("child ");
    ASSERT_NE(at, std::string::npos) << p.text;
    ASSERT_EQ(sscanf(p.text.c_str() + at, "child %d stuck", &child), 1) << p.text;
    // Stuck for good: it is still there after a while.
    usleep(300000);
    ASSERT_FALSE(ended(child)) << p.text;
    double sent = now_s();
    ASSERT_EQ(kill(child, SIGTERM), 0);
    double took = 60;
    for (double end = sent + 60; now_s() < end;) {
        if (ended(child)) {
            took = now_s() - sent;
            break;
        }
        usleep(5000);
    }
    EXPECT_LT(took, 1.0) << "SIGTERM took " << took << " s";
    EXPECT_TRUE(p.wait_for("stuck child: killed by signal 15\n", 60)) << p.text;
    int st = reap(p, 60);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << p.text;
}

// The parent is killed while its threads signal and start; the child, forked
// meanwhile, is left to itself: nothing of the parent's keeps it waiting.
TEST(Ends, AForkChildGoesOnWhenItsParentIsKilled) {
    spawn::proc p;
    start_guest(p, {"orphan", "/system/bin/guest_proc_static"});
    group_end g{p.pid};
    ASSERT_TRUE(p.wait_for("child waits\n", 120)) << p.text;
    ASSERT_EQ(kill(p.pid, SIGKILL), 0);
    int st = reap(p, 60);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    // The orphan holds the output until it ends.
    EXPECT_TRUE(p.wait_for("orphan: signal handled\n", 120)) << p.text;
    EXPECT_FALSE(p.wait_for("no such text", 120));
    EXPECT_LT(p.out, 0) << "the orphan has not ended\n" << p.text;
    for (const char *l : {"orphan: thread joined\n", "orphan: posix_spawn, exit 3: exited 3\n"})
        EXPECT_NE(p.text.find(l), std::string::npos) << l << p.text;
}

}  // namespace
