// The runner's diagnostics of a guest: exit statistics, backtraces through
// frame records and on a written text, the crash report of an unhandled
// fault with its stack histogram and the probes of a jump to a null pointer,
// the log recovered when the guest has replaced descriptor 2, the dumps of
// SIGUSR1, of TARVEL_ABORT_DUMP and of a thread a fatal signal was sent to,
// and the reports of closes and of the Java stacks at exit.
#include "rig.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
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
                             "tarvel: fault address 0x", "  pc is in executable at vaddr 0x", "  guest stack:",
                             "    #0 executable+0x", "    #2 /lib/libc.so.6+0x"})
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
// TARVEL_DUMP_ALL every other thread too, with what a blocked one waits for
// (a futex word, an epoll queue's registrations); with TARVEL_MAPSTATS the
// mapping statistics instead.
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
    EXPECT_TRUE(p.wait_for("udata 0x1234 | now not readable, 0 bytes; pipe (inode ", 30)) << p.text;
    static const std::regex epoll(R"(  in system call 22\n  epoll \d+: fd \d+ read, flags \w+, kernel status 0 data 0, )");
    EXPECT_TRUE(std::regex_search(p.text, epoll)) << p.text;
    EXPECT_EQ(p.text.find("CHANGED"), std::string::npos) << p.text;
    // Host signals that bring no guest signal (the dump's, a kick that came
    // late) end no guest sleep or wait.
    for (auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/task"))
        syscall(SYS_tgkill, p.pid, std::stoi(task.path().filename()), SIGUSR2);
    EXPECT_FALSE(p.wait_for("ended early", 1)) << p.text;
    p.stop();

    // With the mapping statistics kept, SIGUSR1 writes them instead.
    spawn::proc q;
    spawn::start(q, {rig::runner(), root.path, spec}, {"TARVEL_MAPSTATS=1"});
    ASSERT_TRUE(q.wait_for("ready\n", 120)) << q.text;
    usleep(500000);
    kill(q.pid, SIGUSR1);
    EXPECT_TRUE(q.wait_for("tarvel: [mapstats]", 60)) << q.text;
    q.wait_for("no more", 2);
    EXPECT_EQ(q.text.find("[dump]"), std::string::npos) << q.text;
    q.stop();

    auto r = diag(root, {"abortdump"}, {{"TARVEL_ABORT_DUMP=1"}});
    EXPECT_EQ(r.status, 134);
    static const std::regex other(R"(tarvel: thread \d+ "[^"]*" is at 0x[0-9a-f]+ \([^)]*\))");
    EXPECT_TRUE(std::regex_search(r.err, other)) << r.err;
    EXPECT_NE(r.err.find("    futex WAIT at 0x"), std::string::npos) << r.err;
    auto plain = diag(root, {"abortdump"});
    EXPECT_EQ(plain.err.find("    futex WAIT"), std::string::npos) << plain.err;
}

// A fault next to sp counts the address-like words of the stack; a span
// over 64 MiB is not read at all. A stack that runs out at a system call is
// said to.
TEST(Diag, StackHistogramOfAFaultAtTheStacksEnd) {
    auto root = diag_root("diag-histo");
    static const std::regex head(R"(tarvel: stack 0x[0-9a-f]+\.\.0x[0-9a-f]+ \((\d+) KB\), most frequent values:\n)");
    static const std::regex first(R"(most frequent values:\n +(\d+) x 0x[0-9a-f]+ \(executable\+0x[0-9a-f]+\)\n)");
    const std::string ran_out = "tarvel: the guest's stack ran out at a system call (the register frame goes on it)";
    struct histo_case {
        std::vector<std::string> args;
        bool written, at_call;
    };
    for (const histo_case &c : {histo_case{{"stackfault", "1"}, true, false},
                                histo_case{{"stackfault", "100"}, false, false},
                                histo_case{{"stackfault", "1", "svc"}, true, true}}) {
        auto r = diag(root, c.args);
        std::string name = c.args[1] + (c.at_call ? " svc" : "");
        EXPECT_EQ(r.status, 128 + SIGSEGV) << name << "\n" << r.err;
        EXPECT_EQ(r.err.find(ran_out) != std::string::npos, c.at_call) << name << "\n" << r.err;
        if (c.at_call)
            EXPECT_NE(r.err.find("tarvel: this thread was given 0 faults so far; the last one:"), std::string::npos);
        else
            EXPECT_NE(r.err.find("and the guest has no SIGSEGV handler"), std::string::npos) << r.err;
        std::smatch m;
        ASSERT_EQ(std::regex_search(r.err, m, head), c.written) << name << "\n" << r.err;
        if (!c.written) continue;
        EXPECT_GT(std::stoul(m[1]), 900u) << r.err;
        ASSERT_TRUE(std::regex_search(r.err, m, first)) << r.err;
        EXPECT_GE(std::stoul(m[1]), 256u) << r.err;
    }
}

// A call through a null pointer is reported with where it came from; with
// TARVEL_DART_PEEK the memory at x28 and at the frames is probed.
TEST(Diag, JumpToNullWithTheDartProbes) {
    auto root = diag_root("diag-jump");
    struct jump_case {
        const char *x28;
        std::vector<std::string> want;
    };
    const std::string hex = "0x[0-9a-f]+";
    for (const jump_case &c :
         {jump_case{"mapped",
                    {"  x28 " + hex + ": in " + hex + R"(\.\.)" + hex +
                         R"( prot 3 share mode [1-4] resident \d+ dirty \d+ \(anonymous\)\n)",
                     "  x28 at " + hex + ":\n" +
                         R"(    \+00 64 61 72 74 20 68 65 61 70 20 77 6f 72 64 73 00  dart heap words\.\n)"}},
          jump_case{"unmapped", {"  x28 " + hex + ": not mapped\n  x28 at " + hex + ": unreadable\n"}}}) {
        auto r = diag(root, {"jump0", c.x28}, {{"TARVEL_DART_PEEK=1"}});
        EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
        std::vector<std::string> always = {
            "tarvel: guest jumped to 0; lr=" + hex + R"( \(executable\+0x[0-9a-f]+\)\n)",
            R"(tarvel: in guest thread \d+ )",
            R"(  guest stack:\n    #0 0\n    #1 executable\+)",
            "tarvel: dart peek: x28 " + hex + ", fp " + hex + "\n",
            "tarvel: dart peek: frame 0 at fp " + hex + " returns to [^\n]+\n  fp " + hex + ": in ",
            "  fp-32 at " + hex + R"(:\n(    \+[0-3]0 ([0-9a-f]{2} ){16} .{16}\n){4})"};
        for (const auto &w : always) EXPECT_TRUE(std::regex_search(r.err, std::regex(w))) << w << "\n" << r.err;
        for (const auto &w : c.want) EXPECT_TRUE(std::regex_search(r.err, std::regex(w))) << w << "\n" << r.err;
    }
    EXPECT_EQ(diag(root, {"jump0", "mapped"}).err.find("dart peek"), std::string::npos);
}

// A fatal signal sent to another thread ends the process from the sender,
// with the target dumped: blocked in a call, or running code that makes none.
TEST(Diag, FatalSignalToAnotherThreadDumpsIt) {
    auto root = diag_root("diag-killthread");
    struct kill_case {
        const char *target, *sig;
        int status;
        std::string ends, dump;
    };
    for (const kill_case &c :
         {kill_case{"block", "15", 128 + SIGTERM, "ends its process with signal 15 (syscall 131)",
                    "    futex WAIT at 0x"},
          kill_case{"spin", "6", 128 + SIGABRT, "raised signal 6 (syscall 131)",
                    "is running guest code (no system-call frame to read)"}}) {
        auto r = diag(root, {"killthread", c.target, c.sig}, {{}, {}, "", 60});
        EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.err;
        EXPECT_NE(r.err.find(c.ends), std::string::npos) << r.err;
        static const std::regex target(R"(tarvel: thread \d+ (is|"[^"]*" is) )");
        EXPECT_TRUE(std::regex_search(r.err, target)) << r.err;
        EXPECT_NE(r.err.find(c.dump), std::string::npos) << c.dump << "\n" << r.err;
    }
}

// TARVEL_BT_CLOSE reports the close of the descriptor it names, or of a
// Binder device only; TARVEL_BT_STALE backtraces the first three closes of a
// descriptor that is not open.
TEST(Diag, CloseReports) {
    auto root = diag_root("diag-close");
    auto plain = diag(root, {"closes"});
    int file = -1, binder = -1;
    ASSERT_EQ(sscanf(plain.out.c_str(), "fds %d %d", &file, &binder), 2) << plain.out;
    struct close_case {
        std::string env;
        std::vector<std::string> closes;  // what each report says after the thread
        size_t stacks;
    };
    const std::string f = std::to_string(file), b = std::to_string(binder);
    for (const close_case &c : {close_case{"TARVEL_BT_CLOSE=binder", {"closes descriptor " + b + " (a Binder device)"}, 1},
                                close_case{"TARVEL_BT_CLOSE=" + f, {"closes descriptor " + f}, 1},
                                close_case{"TARVEL_BT_STALE=1", {}, 3}, close_case{"TARVEL_NOTHING=1", {}, 0}}) {
        auto r = diag(root, {"closes"}, {{c.env}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
        std::vector<std::string> closes;
        size_t stacks = 0;
        static const std::regex report(R"(tarvel: thread \d+ "[^"]*" (closes .*))");
        for (const auto &l : rig::lines(r.err)) {
            std::smatch m;
            if (std::regex_match(l, m, report)) closes.push_back(m[1]);
            stacks += l == "  guest stack:";
        }
        EXPECT_EQ(closes, c.closes) << c.env << "\n" << r.err;
        EXPECT_EQ(stacks, c.stacks) << c.env << "\n" << r.err;
    }
}

// A TARVEL_BT_ON hit under TARVEL_BT_ON_JAVA asks for the Java stacks at
// exit_group: a thread waiting for SIGQUIT gets it before the process ends.
TEST(Diag, JavaStacksAskedForAtExitAfterAHit) {
    auto root = diag_root("diag-java");
    struct java_case {
        std::vector<std::string> env;
        bool asked;
    };
    for (const java_case &c : {java_case{{"TARVEL_BT_ON=needle", "TARVEL_BT_ON_JAVA=0.5"}, true},
                               java_case{{"TARVEL_BT_ON=needle"}, false},
                               java_case{{"TARVEL_BT_ON=straw", "TARVEL_BT_ON_JAVA=0.5"}, false}}) {
        auto r = diag(root, {"needlejava"}, {c.env});
        EXPECT_EQ(r.status, 0) << r.err;
        bool said = r.err.find("tarvel: the Java stacks before exit_group (TARVEL_BT_ON_JAVA)\n") != std::string::npos;
        EXPECT_EQ(said, c.asked) << c.env[0] << "\n" << r.err;
        EXPECT_EQ(r.out.find("quit 3\n") != std::string::npos, c.asked) << r.out;
    }
}

}  // namespace
