// The fixed places of the address space: the gate page and its words, and
// the start-up retries that claim them.
#include "rig.h"

#include <gtest/gtest.h>

namespace {

// Launches small probe programs through the runner, each test in a root of its own, and checks
// from their output and exit status where the fixed parts of the address space lie. The gate page
// is read word by word and then stored to, the window base is asked for through a private call,
// and the start-up retries are counted from the lines the runner reports.
TEST(Space, GatePageWords) {
    auto root = rig::make_root("space-gate", {"probe_gate"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_gate"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0x0: 0xa9b77bf0\n0x4: 0x58000090\n0x8: 0xd63f0200\n0xc: 0xa8c97bf0\n0x10: 0xd61f0200\n"
              "0x100: 0xa8c947f0\n0x104: 0xa9b77bf0\n0x108: 0x580000d0\n0x10c: 0xd63f0200\n0x110: 0xa8c97bf0\n"
              "0x114: 0xa9b747f0\n0x118: 0x58000091\n0x11c: 0xd61f0220\n"
              "entries equal: 1 nonzero: 1 dbt nonzero: 1\nrest zero: 1\n");
}

TEST(Space, GatePageIsNotWritable) {
    auto root = rig::make_root("space-gate-store", {"probe_gate"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_gate", "arg store"});
    // A status of 139 is 128 plus 11, the number of SIGSEGV: the store must kill the guest.
    EXPECT_EQ(r.status, 128 + 11);
}

TEST(Space, WindowBaseIsAMultipleOf4GiBAbove64GiB) {
    auto root = rig::make_root("space-window", {"probe_sys"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_sys", "arg 0xfff1:@tarvel_win_base", "arg 0xfff1:@nothing"});
    ASSERT_EQ(r.status, 0);
    auto out = rig::lines(r.out);
    ASSERT_EQ(out.size(), 2u);
    // The line reads 65521=value, since 0xfff1 is 65521; five digits and the equals sign make the
    // six characters skipped.
    unsigned long long base = std::stoull(out[0].substr(6));
    EXPECT_EQ(base % (4ull << 30), 0u);
    EXPECT_GE(base, 64ull << 30);
    EXPECT_EQ(out[1], "65521=0");
}

TEST(Space, StartRetriesAreCountedAndBounded) {
    auto root = rig::make_root("space-retries", {"probe_exit"});
    for (int t : {3, 20}) {
        SCOPED_TRACE(t);
        auto r = rig::run_guest(root, {"exe /system/bin/probe_exit", "arg 6"},
                                {{"TARVEL_START_VERBOSE=1", "TARVEL_START_TEST=" + std::to_string(t)}});
        EXPECT_EQ(r.status, 6);
        std::vector<std::string> starts;
        for (auto &l : rig::report_lines(r.err))
            if (l.rfind("tarvel: start ", 0) == 0) starts.push_back(l);
        // Nine lines are the ceiling: 3 gives starts 0 to 2, while 20 gives only 0 to 8, and the
        // guest still runs and exits with 6.
        int want = t > 9 ? 9 : t;
        ASSERT_EQ((int)starts.size(), want) << r.err;
        for (int i = 0; i < want; i++)
            EXPECT_EQ(starts[i], "tarvel: start " + std::to_string(i) +
                                     ": gate free, boot image room free (a test restart)");
    }
}

TEST(Space, AnExecdRunnerCountsItsOwnStartRetries) {
    // The count of the first runner must not reach the runner that an
    // execve starts: each of the two restarts twice.
    auto root = rig::make_root("space-exec-retries", {"probe_proc", "probe_exit"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_proc", "arg exec", "arg /system/bin/probe_exit", "arg 5"},
                            {{"TARVEL_START_VERBOSE=1", "TARVEL_START_TEST=2"}});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    int firsts = 0, starts = 0;
    for (auto &l : rig::report_lines(r.err)) {
        if (l.rfind("tarvel: start ", 0) == 0) starts++;
        if (l.rfind("tarvel: start 0: ", 0) == 0) firsts++;
    }
    EXPECT_EQ(firsts, 2) << r.err;
    // Starts 0 and 1 from each runner make four lines, two of them start 0; an inherited count
    // would change these sums.
    EXPECT_EQ(starts, 4) << r.err;
}

}  // namespace
