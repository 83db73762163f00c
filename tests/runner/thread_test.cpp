// Guest threads: clone with the flags a threads library uses, many threads
// at once, and how the exits of the main thread and the last thread end the
// process.
#include "rig.h"

#include <gtest/gtest.h>

namespace {

rig::result thread_probe(const std::vector<std::string> &args) {
    auto root = rig::make_root(::testing::UnitTest::GetInstance()->current_test_info()->name(), {"probe_thread"});
    std::vector<std::string> spec = {"exe /system/bin/probe_thread"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec);
}

TEST(Threads, CloneGivesNextIdsAndClearsTheChildWord) {
    auto r = thread_probe({"basic"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clone=pid+1 ptid=tid seen=tid settid=tid main_settid=pid\nsecond=pid+2\n");
}

TEST(Threads, ReadOnlyChildWordIsLeftAlone) {
    auto r = thread_probe({"readonly-word"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "word=-1\n");
}

TEST(Threads, SixtyFourAtOnce) {
    auto r = thread_probe({"many", "64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "counted=64 distinct=1\n");
}

TEST(Threads, SharedMemoryWithoutThreadIsRefused) {
    auto r = thread_probe({"vm-only"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clone=-38\n");
    EXPECT_TRUE(rig::has_line(r.err, "tarvel: clone with CLONE_VM but without CLONE_THREAD is not supported, flags=0x100"))
        << r.err;
}

TEST(Threads, ExitOfTheMainThreadLeavesTheOthersRunning) {
    struct {
        const char *mode, *out;
        int status;
    } cases[] = {
        {"main-exits", "thread ends the process\n", 7},
        {"last-exits", "thread runs on\n", 5},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.mode);
        auto r = thread_probe({k.mode});
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.out, k.out);
    }
}

}  // namespace

namespace {

// A glibc program's threads, signals and processes under the runner, static
// and dynamic, against the same program run directly.
void glibc_as_directly(const std::vector<std::string> &args, const std::string &out,
                       const std::vector<const char *> &programs = {"guest_proc_static", "guest_proc"},
                       const rig::opts &o = {}) {
    auto root = rig::make_glibc_root(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                     {"guest_proc", "guest_proc_static"});
    std::vector<std::string> argv = {rig::guest("guest_proc_static")};
    for (auto &a : args) argv.push_back(a == "/system/bin/guest_proc_static" ? rig::guest("guest_proc_static") : a);
    auto direct = rig::run(argv, o);
    EXPECT_EQ(direct.out, out) << "directly";
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        std::vector<std::string> spec = {std::string("exe /system/bin/") + prog};
        for (auto &a : args) spec.push_back("arg " + a);
        auto r = rig::run_guest(root, spec, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out) << r.err;
    }
}

TEST(GlibcPrograms, TwoHundredThreads) {
    glibc_as_directly({"threads", "200"}, "threads=200 counted=2000 own-values=kept\n");
}

TEST(GlibcPrograms, Signals) {
    glibc_as_directly({"signals"}, "raise: handled=1 info=1\nblocked: handled=1\nunblocked: handled=2\n"
                                   "pthread_kill: handled=3\npthread_kill at creation: 0 handled=4\nsigwait: 12\nalarm: 1\nfault: caught\n");
}

// A hundred children, four at a time, each execs a small program. Each exec
// starts a runner anew, which takes half a minute to a minute of processor
// time in all: on a busy machine, two minutes and more.
TEST(GlibcPrograms, AHundredChildrenExec) {
    rig::opts slow;
    slow.timeout_s = 240;
    glibc_as_directly({"spawn", "100", "/system/bin/guest_proc_static", "4"}, "spawned=100 sum=right\n",
                      {"guest_proc_static"}, slow);
    glibc_as_directly({"spawn", "10", "/system/bin/guest_proc_static", "2"}, "spawned=10 sum=right\n",
                      {"guest_proc"});
}

// A signal sent to a child at any moment of its start, while its runner
// starts or starts again for the program it execs, ends it as on Linux: a
// kill at once after posix_spawn found no guest process, and a posted
// signal that came while the new runner had no handler yet ended it by the
// carrier signal instead.
TEST(GlibcPrograms, ASignalReachesAChildThatIsStarting) {
    rig::opts slow;
    slow.timeout_s = 280;
    std::string out;
    for (const char *way : {"posix_spawn", "vfork+exec", "fork+exec"})
        for (const char *sig : {"Killed", "Terminated"}) out += std::string(way) + ", " + sig + ": 20 of 20 ended by it\n";
    glibc_as_directly({"kill-starting", "/system/bin/guest_proc_static", "20"}, out, {"guest_proc_static"}, slow);
}

// Children that change the protection of 4 KiB pieces of their own pages
// and take the faults leave every other mapping as it was: their counts in a
// mapping shared with the parent are the ones they made. Left by their
// parent, they end by their parent-death signal: nothing holds the output
// open after the run.
TEST(GlibcPrograms, ProtectionChangesOfChildrenKeepTheSharedCounts) {
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        glibc_as_directly({"protect-share", "6", "2"}, "6 children: 0 counts wrong, 0 made no change\n",
                          {"guest_proc_static"});
    }
    glibc_as_directly({"protect-share", "6", "1", "leave"}, "the parent leaves\n", {"guest_proc_static"});
}

// Forks while other threads signal the forking thread and start threads of
// their own: every child can start a thread and signal, and ends. Only under
// the runner: run directly, the emulator leaves a child whose fork came
// during a thread start or exit waiting for good in its own first thread
// start.
TEST(GlibcPrograms, ForksWhileThreadsSignalAndStart) {
    auto root = rig::make_glibc_root("fork-busy", {"guest_proc_static"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_proc_static", "arg fork-busy", "arg 20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forked=20 stuck=0\n") << r.err;
}

// Children started by posix_spawn and vfork (the child on a stack of its own
// or on the parent's) run until they exec or exit, and their exit codes
// reach waitpid; children that die of a fault or of abort are seen killed by
// that signal, as on Linux.
TEST(GlibcPrograms, ChildrenEndAsOnLinux) {
    glibc_as_directly({"children", "/system/bin/guest_proc_static"},
                      "posix_spawn, exit 3: exited 3\n"
                      "posix_spawn, SIGSEGV: killed by signal 11\n"
                      "posix_spawn, abort: killed by signal 6\n"
                      "vfork+exec, exit 4: exited 4\n"
                      "vfork, _exit 5: exited 5\n"
                      "fork, SIGSEGV: killed by signal 11\n"
                      "fork, abort: killed by signal 6\n");
    // The child's failed exec reaches posix_spawn through the memory the two
    // share, as on Linux (run directly, the emulator makes the child a copy).
    auto root = rig::make_glibc_root("spawn-missing", {"guest_proc_static"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_proc_static", "arg spawn-missing"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "posix_spawn exit: No such file or directory\n");
}

}  // namespace
