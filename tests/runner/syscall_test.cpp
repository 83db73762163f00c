// The system-call entry and the dispatcher: registers across a call, private
// calls, tracing, the EFAULT guard and the routing of every number.
#include "rig.h"
#include "routing.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Drives the system-call path with a probe that makes the calls named in its arguments and prints
// a number=result line for the numbered ones. sys writes the calls into a launch spec, one arg
// line apiece and in order, so results can be matched with calls by position. The tests then
// compare what the guest got with what the runner writes to its error stream: trace lines starting
// with [sys], and reports. Calls may be given in hexadecimal, while the numbers come back in
// decimal.
rig::result sys(const rig::root &root, const std::vector<std::string> &calls, const rig::opts &o = {}) {
    std::vector<std::string> spec = {"exe /system/bin/probe_sys"};
    for (auto &c : calls) spec.push_back("arg " + c);
    return rig::run_guest(root, spec, o);
}

// Counts lines that begin with the prefix; the same text further along a line does not count.
int count_lines(const std::string &text, const std::string &prefix) {
    int n = 0;
    for (auto &l : rig::lines(text)) n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST(Entry, OnlyX0ChangesAcrossACall) {
    auto root = rig::make_root("entry-regs", {"probe_regs"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_regs"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "x0 is pid: 1\nregs ok\n");
}

TEST(Entry, PrivateCallsAreNeitherTracedNorRouted) {
    auto root = rig::make_root("entry-private", {"probe_sys"});
    // 0xfff0 flushes a line and returns 0; 0xfff1 of a name nobody has is 0;
    // 0xfff6 is an ordinary (unimplemented) number: traced, not reported.
    auto r = sys(root, {"0xfff0:0x1234", "0xfff1:0x10", "0xfff6"}, {{"TARVEL_TRACE=1"}});
    ASSERT_EQ(r.status, 0);
    // In decimal the three calls are 65520, 65521 and 65526. The last returns -38, ENOSYS, which
    // the trace shows as an unsigned 64-bit value ending in da.
    EXPECT_EQ(r.out, "65520=0\n65521=0\n65526=-38\n");
    EXPECT_EQ(r.err.find("65520"), std::string::npos);
    EXPECT_EQ(r.err.find("unimplemented linux syscall 65526"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ 65526\(0, 0, 0, 0, 0, 0\) = 0xffffffffffffffda)")))
        << r.err;
}

TEST(Entry, PrivateCallNamePointerIsGuarded) {
    auto root = rig::make_root("entry-private-guard", {"probe_sys"});
    // A name pointer into an unmapped window page: 0, not a crash.
    auto r = sys(root, {"0xfff1:0x30000000", "0xfff1:0x100"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "65521=0\n65521=0\n");
}

TEST(Entry, TraceLinesAndLimit) {
    auto root = rig::make_root("entry-trace", {"probe_sys"});
    auto r = sys(root, {"172", "173", "174", "175", "176"}, {{"TARVEL_TRACE=1", "TARVEL_TRACE_MAX=3"}});
    ASSERT_EQ(r.status, 0);
    // The notice itself starts with [sys], which is why one is taken off the count below.
    EXPECT_EQ(count_lines(r.err, "[sys] trace limit of 3 calls reached; tracing off"), 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ 172\(0, 0, 0, 0, 0, 0\) = 0x[0-9a-f]+\n)")));
    EXPECT_EQ(r.err.find(" 175("), std::string::npos);
    // Three traced calls (the probe's own writes among them), then nothing.
    EXPECT_EQ(count_lines(r.err, "[sys] ") - 1, 3);

    // The entry work lets the thread called worker through, so an entry need not be the whole
    // name; other matches neither work nor zz.
    r = sys(root, {"name=other", "172", "name=worker", "173"}, {{"TARVEL_TRACE=1", "TARVEL_TRACE_THREADS=work,zz"}});
    EXPECT_EQ(r.err.find(" 172("), std::string::npos);
    EXPECT_NE(r.err.find(" 173("), std::string::npos);

    r = sys(root, {"172"}, {{"TARVEL_TRACE=1", "TARVEL_TRACE_THREADS="}});
    EXPECT_EQ(count_lines(r.err, "[sys] "), 0);

    std::string gate = rig::scratch("entry-trace-gate") + "/on";
    // Nothing exists at the gate path yet, so nothing is traced; the next run finds the file and
    // traces.
    r = sys(root, {"172"}, {{"TARVEL_TRACE=1", "TARVEL_TRACE_GATE=" + gate}});
    EXPECT_EQ(count_lines(r.err, "[sys] "), 0);
    rig::write_file(gate, "");
    r = sys(root, {"172"}, {{"TARVEL_TRACE=1", "TARVEL_TRACE_GATE=" + gate, "TARVEL_TRACE_TIME=1"}});
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ \d{3}\.\d{6} 172\(.*\) = 0x[0-9a-f]+ \+\d+us)")))
        << r.err;
}

TEST(Entry, CallsThatMayNotReturnAreTracedBefore) {
    auto root = rig::make_root("entry-trace-exit", {"probe_exit"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_exit", "arg 5"}, {{"TARVEL_TRACE=1"}});
    EXPECT_EQ(r.status, 5);
    // Call 94 is exit_group, which has no result to show: dots stand where the result would be,
    // and 0x5 is the exit status passed.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+  94\(0x5, 0, 0, 0, 0, 0\) \.\.\.)"))) << r.err;
}

TEST(Entry, RunnerFaultOnGuestMemoryIsEfault) {
    auto root = rig::make_root("entry-efault", {"probe_efault"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_efault"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "uname=-14\nuname=-14\nuname=-14\nuname=-14\nuname=-14\nuname=-14\nread=-14\nlow=-14\n");
    // Names call 160, uname, alone, so a report about the failing read would not be counted. Of
    // the six uname calls that return -14, EFAULT, five are expected to be reported.
    std::regex line(R"(tarvel: system call 160 from executable\+0x[0-9a-f]+ touched 0x[0-9a-f]+, which the guest cannot access: EFAULT)");
    int n = 0;
    for (auto &l : rig::report_lines(r.err)) n += std::regex_match(l, line);
    EXPECT_EQ(n, 5) << r.err;
}

TEST(Dispatch, UnimplementedReportedThreeTimes) {
    auto root = rig::make_root("dispatch-unimpl", {"probe_sys"});
    // The fourth call of 0 still fails with -38 but is no longer reported, and 600 leaves no
    // report at all.
    auto r = sys(root, {"0", "0", "0", "0", "600:1:2:3"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0=-38\n0=-38\n0=-38\n0=-38\n600=-38\n");
    EXPECT_EQ(rig::report_lines(r.err),
              (std::vector<std::string>{"tarvel: unimplemented linux syscall 0 (0, 0, 0)",
                                        "tarvel: unimplemented linux syscall 0 (0, 0, 0)",
                                        "tarvel: unimplemented linux syscall 0 (0, 0, 0) [further reports suppressed]"}));
}

TEST(Dispatch, EveryUnhandledNumberAnswersByItsClass) {
    auto root = rig::make_root("dispatch-sweep", {"probe_sys"});
    std::vector<int> nums;
    for (int n = 0; n <= 450; n++)
        if (!routing::handled.count(n)) nums.push_back(n);
    // A launch spec holds at most 254 arguments: the sweep takes two runs.
    for (size_t from = 0; from < nums.size(); from += 200) {
        std::vector<std::string> calls;
        std::vector<int> part(nums.begin() + from, nums.begin() + std::min(nums.size(), from + 200));
        for (int n : part) calls.push_back(std::to_string(n) + ":0x1234");
        auto r = sys(root, calls);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = rig::lines(r.out);
        // Each call prints one line, so this must hold before out[i] can be matched with part[i].
        ASSERT_EQ(out.size(), part.size());
        for (size_t i = 0; i < part.size(); i++) {
            int n = part[i];
            SCOPED_TRACE(n);
            // The closing newline lets only the plain form match, without the note on suppressed
            // reports; each number is called just once.
            std::string report = "tarvel: unimplemented linux syscall " + std::to_string(n) + " (0x1234, 0, 0)\n";
            bool reported = r.err.find(report) != std::string::npos;
            // Three classes: accepted numbers return 0 without a report, quiet ones return -38
            // without one, and the rest return -38 and must be reported.
            if (routing::accepted.count(n)) {
                EXPECT_EQ(out[i], std::to_string(n) + "=0");
                EXPECT_FALSE(reported);
            } else {
                EXPECT_EQ(out[i], std::to_string(n) + "=-38");
                EXPECT_EQ(reported, !routing::quiet.count(n));
            }
        }
    }
}

}  // namespace
