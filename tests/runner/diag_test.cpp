// The runner's diagnostics of a guest: exit statistics, backtraces through
// frame records and on a written text, the crash report of an unhandled
// fault, the log recovered when the guest has replaced descriptor 2, and the
// dumps of SIGUSR1 and of TARVEL_ABORT_DUMP.
#include "rig.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>

namespace {

rig::root diag_root(const char *name) { return rig::make_glibc_root(name, {"guest_diag"}); }

rig::result diag(const rig::root &root, std::vector<std::string> args, const rig::opts &o = {}) {
    std::vector<std::string> spec = {"exe /system/bin/guest_diag"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec, o);
}

// The frames of the first backtrace in a report: "#n" lines after "guest stack:".
std::vector<std::string> frames(const std::string &err) {
    std::vector<std::string> v;
    bool in = false;
    for (const auto &l : rig::lines(err)) {
        if (l == "  guest stack:") {
            if (in) break;
            in = true;
            continue;
        }
        if (in && l.rfind("    #", 0) == 0) v.push_back(l);
        else if (in) break;
    }
    return v;
}

TEST(Diag, ExitStatistics) {
    auto root = diag_root("diag-stats");
    auto quiet = diag(root, {"exit", "3"}, {{}, {"TARVEL_STATS"}});
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err.find("[tarvel]"), std::string::npos) << quiet.err;
    auto r = diag(root, {"exit", "3"}, {{"TARVEL_STATS=1"}});
    EXPECT_EQ(r.status, 3);
    std::vector<std::string> stats;
    for (const auto &l : rig::lines(r.err))
        if (l.rfind("[tarvel]", 0) == 0) stats.push_back(l);
    ASSERT_GE(stats.size(), 4u) << r.err;
    EXPECT_EQ(stats[0].rfind("[tarvel] exit=3 syscalls=", 0), 0u) << stats[0];
    EXPECT_EQ(stats[1].rfind("[tarvel] translator: entered", 0), 0u) << stats[1];
    EXPECT_EQ(stats[2].rfind("[tarvel] writable+executable pages:", 0), 0u) << stats[2];
    EXPECT_EQ(stats.back(), "[tarvel] threads started natively by a translated creator: 0");
}

// Backtraces follow frame records while they are readable and grow; each
// address is a module and offset.
TEST(Diag, BacktracesWalkFrameRecords) {
    auto root = diag_root("diag-bt");
    struct bt_case {
        std::vector<std::string> args;
        size_t frames;  // lines #0.. written
    };
    for (const bt_case &c : {bt_case{{"chain", "100"}, 40}, bt_case{{"chain", "5"}, 7}, bt_case{{"loop"}, 4},
                             bt_case{{"fp0"}, 2}, bt_case{{"odd"}, 2}, bt_case{{"unmapped"}, 2}}) {
        auto r = diag(root, c.args);
        EXPECT_EQ(r.status, 134) << c.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("raised signal 6 (syscall 129)"), std::string::npos) << r.err;
        auto f = frames(r.err);
        ASSERT_EQ(f.size(), c.frames) << c.args[0] << "\n" << r.err;
        for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f[i].rfind("    #" + std::to_string(i) + " ", 0), 0u) << f[i];
        if (c.frames > 2) {
            static const std::regex in_module(R"(    #2 executable\+0x[0-9a-f]+)");
            EXPECT_TRUE(std::regex_match(f[2], in_module)) << f[2];
        }
    }
}

// TARVEL_BT_ON: the write holding the text, and only it, gets a backtrace.
TEST(Diag, BacktraceOnAWrittenText) {
    auto root = diag_root("diag-needle");
    auto r = diag(root, {"needle"}, {{"TARVEL_BT_ON=needle"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hay\nxxneedlexx\n");
    static const std::regex hit(R"(tarvel: guest thread \d+ "[^"]*" wrote "needle"\n  guest stack:\n    #0 )");
    EXPECT_TRUE(std::regex_search(r.err, hit)) << r.err;
    size_t hits = 0;
    for (const auto &l : rig::lines(r.err)) hits += l.find("wrote \"needle\"") != std::string::npos;
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(diag(root, {"needle"}).err.find("wrote"), std::string::npos);
}

TEST(Diag, UnhandledFaultIsReported) {
    auto root = diag_root("diag-segv");
    auto r = diag(root, {"segv"});
    EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
    for (const char *want : {"tarvel: in guest thread", "and the guest has no SIGSEGV handler",
                             "tarvel: fault address 0x", "  guest stack:", "    #0 executable+0x", "    #2 /lib/libc.so.6+0x"})
        EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
}

// With descriptor 2 replaced by a pipe, the report still reaches the log the
// process started with.
TEST(Diag, ReportGoesToTheLogAfterStderrIsReplaced) {
    auto root = diag_root("diag-stderr");
    std::string log = root.path + "/../log";
    std::string spec = rig::spec(root, "spec", {"exe /system/bin/guest_diag", "arg stderr"});
    auto r = rig::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" 2>>\"$3\"", rig::runner(), root.path, spec, log});
    EXPECT_EQ(r.status, 134);
    std::string text = rig::read_file(log);
    size_t note = text.find(
        "tarvel: (descriptor 2 was no longer the log this process started with: the report goes to the log)");
    size_t report = text.find("raised signal 6");
    ASSERT_NE(note, std::string::npos) << text;
    EXPECT_GT(report, note) << text;
    EXPECT_NE(text.find("  guest stack:", report), std::string::npos) << text;
}

// SIGUSR1 dumps the main thread from where the signal found it; with
// TARVEL_DUMP_ALL every other thread too, with what a blocked one waits for.
// TARVEL_ABORT_DUMP dumps the other threads of an aborting process.
TEST(Diag, DumpsOfThreads) {
    auto root = diag_root("diag-dump");
    std::string spec = rig::spec(root, "spec", {"exe /system/bin/guest_diag", "arg block"});
    spawn::proc p;
    spawn::start(p, {rig::runner(), root.path, spec}, {"TARVEL_DUMP_ALL=1"});
    ASSERT_TRUE(p.wait_for("ready\n", 120)) << p.text;
    usleep(500000);  // past the write of "ready", into the sleep
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(p.wait_for("tarvel: [dump] translator:", 60)) << p.text;
    EXPECT_TRUE(p.wait_for("waits while it is 0, it is 0 now", 30)) << p.text;
    for (const char *want : {"(signalled)", "  in system call 115", "  guest stack:", "  in system call 98",
                             "    futex WAIT at 0x"})
        EXPECT_NE(p.text.find(want), std::string::npos) << want << "\n" << p.text;
    EXPECT_EQ(p.text.find("CHANGED"), std::string::npos) << p.text;
    p.stop();

    auto r = diag(root, {"abortdump"}, {{"TARVEL_ABORT_DUMP=1"}});
    EXPECT_EQ(r.status, 134);
    static const std::regex other(R"(tarvel: thread \d+ "[^"]*" is at 0x[0-9a-f]+ \([^)]*\))");
    EXPECT_TRUE(std::regex_search(r.err, other)) << r.err;
    EXPECT_NE(r.err.find("    futex WAIT at 0x"), std::string::npos) << r.err;
    auto plain = diag(root, {"abortdump"});
    EXPECT_EQ(plain.err.find("    futex WAIT"), std::string::npos) << plain.err;
}

}  // namespace
