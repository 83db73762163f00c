// Scripts: Debian's arm64 bash and perl run scripts of processes,
// signals and waiting under the runner, and print what they print when run
// directly under the emulator.
#include "rig.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs a script twice from one Debian root, first as a guest of the runner and then directly, and
// compares the two. Each case gives the interpreter, the script, the output and the exit status.
// The direct run is held to the written text and the runner to the direct run, so a failure shows
// which side departed.
struct script_case {
    std::string interpreter, script, expected;
    int status;
};

void same_as_directly(const script_case &k) {
    auto root = rig::make_deb_root(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string script = std::string(TARVEL_SOURCE_DIR) + "/tests/runner/scripts/" + k.script;
    std::filesystem::create_directories(root.host("/data"));
    // copy_file without options refuses an existing target, so the root must not already hold this
    // script.
    std::filesystem::copy_file(script, root.host("/data/" + k.script));
    auto under = rig::run_guest(root, {"exe " + k.interpreter, "arg /data/" + k.script, "arg a", "arg b"},
                                {.timeout_s = 120});
    // The direct run comes second in the same root and gets the script's host path, so a script
    // must not print its own path or depend on files an earlier run left.
    auto direct = rig::run_direct(root, {k.interpreter, root.host("/data/" + k.script), "a", "b"}, {.timeout_s = 120});
    EXPECT_EQ(direct.out, k.expected) << "directly: " << direct.err;
    EXPECT_EQ(direct.status, k.status);
    EXPECT_EQ(under.out, direct.out) << under.err;
    EXPECT_EQ(under.status, direct.status) << under.err;
}

// 143 is 128 + 15, bash's status for a child ended by SIGTERM.
TEST(Scripts, BashJobsTrapsAndPipes) {
    same_as_directly({"/bin/bash", "jobs.sh",
                      "args: 2 a b\n"
                      "pipe: <one><two><three>\n"
                      "subshell: 3\n"
                      "in: inner\n"
                      "out: outer\n"
                      "trap: USR1\n"
                      "trap: USR2\n"
                      "wait: 5\n"
                      "child says: ready\n"
                      "trapped child: 7\n"
                      "default child: 143\n"
                      "gone\n"
                      "exit trap\n",
                      4});
}

// waitpid gives -1 once no child is left to reap.
TEST(Scripts, PerlForkWaitpidKillAndAlarm) {
    same_as_directly({"/usr/bin/perl", "procs.pl",
                      "start\n"
                      "child exit: 3\n"
                      "trapped child: 7\n"
                      "killed child: signal 9\n"
                      "reaped: -1\n"
                      "busy loop ended by: alarm\n"
                      "usr1 to self: 1\n",
                      0});
}

}  // namespace
