// Guest processes: fork from any thread, vfork, the wait calls and their
// status encoding.
#include "rig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace {

// The root is named after the running test, which keeps the files of different tests apart. Each
// argument becomes one "arg" line, the first of them naming the probe's case.
rig::result proc_probe(const std::vector<std::string> &args, const rig::opts &o = {}) {
    auto root = rig::make_root(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               {"probe_proc", "probe_info"});
    std::vector<std::string> spec = {"exe /system/bin/probe_proc"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec, o);
}

// The wait status holds the exit code in its second byte, so exit code 3 reads 3 << 8 = 0x300.
TEST(Fork, ChildStatusReachesTheParent) {
    auto r = proc_probe({"fork", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "child=same status=0x300\n");
}

TEST(Fork, FromASecondThreadTheChildIsThatThread) {
    auto r = proc_probe({"fork-thread"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "child=same status=0x400\n");
}

// A function-local static with a run-time initialiser is guarded: a fork
// child of a runner whose other thread was inside the initialiser waits for
// the guard for good (a child's first stat did, while another thread was
// first to read the runner's own host user). The runner keeps such values in
// tarvel_lazy, which has no guard.
TEST(Fork, NoFirstUseInTheRunnerWaitsForAnotherThread) {
    const std::string nm = "/usr/bin/aarch64-linux-gnu-nm";
    // Looks at the runner's symbol table instead of trying to hit the race. -C demangles the
    // names, which turns a static's guard into the text "guard variable for ...".
    auto r = rig::run({nm, "-C", "--defined-only", rig::runner()});
    ASSERT_EQ(r.status, 0) << nm << " (binutils-aarch64-linux-gnu) listed no symbols of the runner: " << r.err;
    // A runner without symbols would list no guards and pass for nothing, so a function known to
    // be in it must be found first.
    ASSERT_NE(r.out.find(" tarvel_fork("), std::string::npos) << "the runner's symbols are missing";
    std::string guarded;
    for (const auto &l : rig::lines(r.out))
        if (l.find(" guard variable for ") != std::string::npos) guarded += l + "\n";
    EXPECT_EQ(guarded, "") << "function-local statics with a run-time initialiser; use tarvel_lazy";
}

// The pid given for a vfork child is at least 4190000, and waiting on it still works. Once it has
// been reaped, a second wait gives -10, ECHILD.
TEST(Vfork, ChildExitResumesTheParentWithAMadeUpPid) {
    auto r = proc_probe({"vfork-exit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pid>=4190000:1 waited=same status=0x300 again=-10\n");
}

// While the child runs, the wait returns 0 and leaves the status at its preset -1. A death by
// signal puts the signal number in the low bits, so SIGKILL reads 0x9, not 0x900.
TEST(Wait, NoHangWithARunningChildThenItsKill) {
    auto r = proc_probe({"nohang"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nohang=0 status=-1\nkill=0\nthen=same status=0x9\n");
}

// The first wait only looks, so the same child can still be reaped by the second; a third finds
// nothing and gives ECHILD. waitid reports the plain exit code 5, not a shifted one, with code 1
// for an exit and 2 for a kill. signo 17 is SIGCHLD, and it stays 0 when there is nothing to
// report.
TEST(Wait, WaitidThroughAPidfd) {
    auto r = proc_probe({"waitid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "nowait=0 signo=17 code=1 status=5 pid=same uid=own\n"
              "reaped=0 code=1 status=5\n"
              "again=-10 unknown=-9\n"
              "nohang=0 signo=0\n"
              "killed=0 code=2 status=9\n");
}

TEST(Fork, ParentDeathSignal) {
    auto r = proc_probe({"pdeath-kill"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "grandchild: gone with its parent\n");
}

}  // namespace

namespace {

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    // The byte has to be unsigned: as a signed char, values from 0x80 up would give a negative
    // index. A newline becomes "0a".
    for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
    return h;
}

// Runs probe_proc's exec case: execve of path, with path as argv[0] and then
// the arguments.
rig::result exec_probe(const rig::root &root, const std::string &path, const std::vector<std::string> &args,
                       const rig::opts &o = {}) {
    // Arguments travel as hex because one of them may hold a newline, which a line of the spec
    // could not carry. The uid and A=1 are what the new program has to show after the exec.
    std::vector<std::string> spec = {"exe /system/bin/probe_proc", "arg exec", "argx " + hex(path), "uid 1234",
                                     "env A=1"};
    for (auto &a : args) spec.push_back("argx " + hex(a));
    return rig::run_guest(root, spec, o);
}

rig::root exec_root() {
    auto root = rig::make_root(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               {"probe_proc", "probe_info"});
    // Three files for three outcomes: s.sh is an executable script whose first line passes an
    // option, plain is a script that is not given the execute bit here, and text is executable but
    // no program.
    rig::write_file(root.host("/data/s.sh"), "#!/system/bin/probe_info -x\n");
    rig::write_file(root.host("/data/plain"), "#!/system/bin/probe_info\n");
    rig::write_file(root.host("/data/text"), "hello, no program\n");
    chmod(root.host("/data/s.sh").c_str(), 0755);
    chmod(root.host("/data/text").c_str(), 0755);
    return root;
}

TEST(Execve, NewProgramSeesItsArgumentsEnvironmentAndIds) {
    auto root = exec_root();
    // FOO=1 comes from GUEST_FOO, which reaches the guest without its prefix. envc=2 shows that
    // TARVEL_EXECLOG does not reach it at all. The log prints the newline inside "b\nc" as it is,
    // while the probe's own output escapes it.
    auto r = exec_probe(root, "/system/bin/probe_info", {"a", "b\nc"},
                        {{"GUEST_FOO=1", "TARVEL_EXECLOG=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = rig::lines(r.out);
    auto has = [&](const std::string &l) { return std::find(out.begin(), out.end(), l) != out.end(); };
    for (const char *l : {"argc=3", "argv[0]=/system/bin/probe_info", "argv[1]=a", "argv[2]=b\\x0ac", "env[0]=A=1",
                          "env[1]=FOO=1", "envc=2", "uid=1234 euid=1234 gid=1234 egid=1234"})
        EXPECT_TRUE(has(l)) << l << "\n" << r.out;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(tarvel: exec /system/bin/probe_info a b\nc -> this process \d+\n)")))
        << r.err;
}

TEST(Execve, ScriptRunsItsInterpreter) {
    auto root = exec_root();
    auto r = exec_probe(root, "/data/s.sh", {"a", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The interpreter and its option come first, then the script's path in place of the caller's
    // argv[0], then the caller's arguments: 1 + 1 + 1 + 2 = 5.
    EXPECT_NE(r.out.find("argc=5\nargv[0]=/system/bin/probe_info\nargv[1]=-x\nargv[2]=/data/s.sh\nargv[3]=a\nargv[4]=b\n"),
              std::string::npos)
        << r.out;
}

TEST(Execve, Errors) {
    auto root = exec_root();
    // Negative errno values: -2 is ENOENT, also for the empty path; -13 is EACCES, for a directory
    // and for a script without the execute bit; -8 is ENOEXEC.
    struct {
        std::string path;
        int err;
    } cases[] = {
        {"/system/bin/missing", -2}, {"/system", -13},          {"/data/plain", -13},
        {"/data/text", -8},          {"/system/bin/pro\nbe", -2}, {"", -2},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.path);
        auto r = exec_probe(root, k.path, {});
        // A failed execve returns to the probe, which prints the error and still ends with 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "execve=" + std::to_string(k.err) + "\n");
    }
}

TEST(Execve, RunnerSettingsThatStayBehind) {
    auto root = exec_root();
    // The trace and the statistics stop at the exec; the start counter
    // starts from 0 again; the parent-death signal stays.
    auto r = exec_probe(root, "/system/bin/probe_proc", {"pdeath"},
                        {{"TARVEL_TRACE=1", "TARVEL_STATS=1", "TARVEL_START_TEST=2", "TARVEL_START_VERBOSE=1",
                          "TARVEL_PDEATHSIG=9", "TARVEL_EXECLOG=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pdeathsig=9\n");
    size_t exec_line = r.err.find("tarvel: exec /system/bin/probe_proc pdeath -> this process");
    ASSERT_NE(exec_line, std::string::npos) << r.err;
    // Searches only from the exec line on, since the first program is traced and may have written
    // such lines before it.
    EXPECT_EQ(r.err.find("[sys]", exec_line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[tarvel] exit="), std::string::npos) << r.err;
    int starts = 0;
    for (auto &l : rig::lines(r.err)) starts += l.rfind("tarvel: start 0:", 0) == 0;
    // One line for each program. A counter carried over the exec would not give the second one the
    // number 0 again.
    EXPECT_EQ(starts, 2) << r.err;
}

TEST(Vfork, ExecPassesTheChildsViewOfTheDescriptors) {
    auto r = proc_probe({"vfork-exec"}, {{"TARVEL_EXECLOG=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The parent prints what the new program wrote into the pipe, and then its exit status.
    EXPECT_EQ(r.out, "child said: 1:open 7:closed 8:open \nwaited=same status=0x0\n");
    // 1 and 8 are the child's pipe, 7 is not passed; 0, 2 and whatever the
    // test harness left open pass as they are.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(tarvel: exec /system/bin/probe_proc fds -> pid \d+; descriptors: 0p 1p 2p( \S+)* 8p( \S+)*\n)")))
        << r.err;
}

// The new program has to run with the ids the vfork child set, while the parent keeps its own.
// Each row gives the starting uid and gid as a spec line, followed by the lines wanted from the
// child, the program and the parent.
TEST(Vfork, IdsTheChildSetsReachTheProgramItExecs) {
    struct {
        const char *uid, *child, *program, *parent;
    } cases[] = {
        {"uid 0 0", "child: setgid=0 setuid=0", "uid=1000 euid=1000 gid=2000 egid=2000", "parent: uid=0 gid=0 status=0x0"},
        // Without the capabilities the child gets no ids the process could not take.
        {"uid 1234 1234", "child: setgid=-1 setuid=-1", "uid=1234 euid=1234 gid=1234 egid=1234",
         "parent: uid=1234 gid=1234 status=0x0"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.uid);
        auto root = rig::make_root(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                   {"probe_proc", "probe_info"});
        auto r = rig::run_guest(root, {"exe /system/bin/probe_proc", "arg vfork-ids", "arg 1000", "arg 2000", k.uid});
        ASSERT_EQ(r.status, 0) << r.err;
        // Each line is looked for by itself, so their order in the output does not matter.
        for (const char *l : {k.child, k.program, k.parent}) EXPECT_TRUE(rig::has_line(r.out, l)) << l << "\n" << r.out;
    }
}

// After the failed exec the child carries on and exits with 5, which the parent sees as 0x500. The
// log gives the error as a positive number, 2 for ENOENT.
TEST(Vfork, FailedExecLeavesTheChildRunning) {
    auto r = proc_probe({"vfork-missing"}, {{"TARVEL_EXECLOG=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "waited=same status=0x500\n");
    EXPECT_TRUE(rig::has_line(r.err, "tarvel: exec /system/bin/missing: error 2")) << r.err;
}

}  // namespace
