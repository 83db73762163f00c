// Clocks through the vDSO and the system calls, against the host's clocks.
#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Widening the seconds to 64 bits before the multiplication keeps the product from overflowing: 2
// s and 5 ns give 2000000005. One integer per reading lets the tests order readings with plain
// comparisons.
int64_t host_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Both values come from one output line and keep that line's unit: nanoseconds for a clock line,
// microseconds for tod.
struct reading {
    int64_t vdso = -1, call = -1;  // -1: none
};

// A lone dash is the probe's mark for a path it did not use. Other text must start with a number,
// or stoll throws and the test fails.
int64_t field(const std::string &s) { return s == "-" ? -1 : std::stoll(s); }

// Keys are "clock <id>" and "tod", so "clock 1 500 620" becomes m["clock 1"] = {500, 620}. Lines
// of another kind are skipped, and a repeated key keeps the last line.
std::map<std::string, reading> parse(const std::string &out) {
    std::map<std::string, reading> m;
    for (auto &l : rig::lines(out)) {
        std::istringstream in(l);
        std::string kind, id, a, b;
        in >> kind >> id >> a >> b;
        if (kind == "clock") m["clock " + id] = {field(a), field(b)};
        // A tod line has no id column, so its two values sit one word earlier: the word read as id
        // is the vDSO value and a is the system call's.
        if (kind == "tod") m["tod"] = {field(id), field(a)};
    }
    return m;
}

// The readings are held in a chain: host before the run, vDSO, system call, host after the run. A
// path that reads the wrong clock or scales it wrongly falls outside the host's two readings.
TEST(Clocks, EachGuestClockIsItsHostClockThroughBothPaths) {
    auto root = rig::make_root("clocks", {"probe_clock"});
    // The index is the guest's clock number, the value the host clock it must follow. Guest 4 and
    // 6 (raw and coarse monotonic on Linux) are held to CLOCK_MONOTONIC, and 11 (TAI) to
    // CLOCK_REALTIME. The entries of -1 have no host counterpart to compare with.
    const clockid_t host_of[12] = {CLOCK_REALTIME,  CLOCK_MONOTONIC, -1,      -1,
                                   CLOCK_MONOTONIC, CLOCK_REALTIME,  CLOCK_MONOTONIC, CLOCK_BOOTTIME,
                                   CLOCK_REALTIME,  CLOCK_BOOTTIME,  CLOCK_REALTIME,  CLOCK_REALTIME};
    std::map<clockid_t, int64_t> before, after;
    for (clockid_t c : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME}) before[c] = host_ns(c);
    auto r = rig::run_guest(root, {"exe /system/bin/probe_clock"});
    for (clockid_t c : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME}) after[c] = host_ns(c);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "vdso=linux-vdso.so.1")) << r.out;
    auto m = parse(r.out);
    for (int id = 0; id < 12; id++) {
        SCOPED_TRACE(id);
        // An id the probe never printed gets a default reading here, whose -1 fails the next
        // assertion instead of slipping through.
        reading g = m["clock " + std::to_string(id)];
        ASSERT_GT(g.vdso, 0);
        EXPECT_LE(g.vdso, g.call);
        if (host_of[id] < 0) continue;  // CPU time: only that it is counted
        EXPECT_LE(before[host_of[id]], g.vdso);
        EXPECT_LE(g.call, after[host_of[id]]);
    }
    reading tod = m["tod"];
    // Host nanoseconds are cut to microseconds as the guest's value is, so the bounds still hold
    // within one microsecond: 1999 ns becomes 1 on either side.
    EXPECT_LE(before[CLOCK_REALTIME] / 1000, tod.vdso);
    EXPECT_LE(tod.vdso, tod.call);
    EXPECT_LE(tod.call, after[CLOCK_REALTIME] / 1000);
    EXPECT_TRUE(rig::has_line(r.out, "res 0 0.1 0.1"));
    EXPECT_TRUE(rig::has_line(r.out, "res 11 0.1 0.1"));
}

// The proof is an absence in the trace, so the test first shows that the probe read the clock and
// that the trace records calls at all.
TEST(Clocks, VdsoCallsMakeNoSystemCall) {
    auto root = rig::make_root("clocks-vdso", {"probe_clock"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_clock", "arg vdso-only"}, {{"TARVEL_TRACE=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The dash in the last column shows that the probe left out its system call path, which would
    // otherwise put clock calls in the trace.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(clock 1 \d+ -)"))) << r.out;
    // Call 64 is write in the arm64 Linux table, which the probe needs for its output. The spaces
    // before the number and the bracket after it keep 164 or 640 from matching.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ +64\()"))) << "the trace is on";
    // These are clock_gettime, clock_getres and gettimeofday in the same table.
    EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ +(113|114|169)\()"))) << r.err;
}

TEST(Clocks, NoVdsoWhenSwitchedOff) {
    auto root = rig::make_root("clocks-novdso", {"probe_clock"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_clock"}, {{"TARVEL_NO_VDSO=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig::has_line(r.out, "vdso=none"));
    // The columns are the reverse of the vdso-only case: a dash for the vDSO, a number from the
    // system call.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(clock 1 - \d+)"))) << r.out;
}

}  // namespace

namespace {

TEST(Waits, SleepsAndFutexCallsOfOneThread) {
    auto root = rig::make_root("waits", {"probe_wait"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_wait"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Failures are Linux errno values negated, written as numbers so that the host's own errno
    // constants play no part: 22 is EINVAL, 110 ETIMEDOUT, 35 EDEADLK, 38 ENOSYS. Elapsed times
    // appear only as the probe's verdict t=ok, which keeps the text the same from run to run.
    const char *expected[] = {
        "nanosleep-bad-0=-22", "clock_nanosleep-bad-0=-22", "nanosleep-bad-1=-22", "clock_nanosleep-bad-1=-22",
        "nanosleep-bad-2=-22", "clock_nanosleep-bad-2=-22", "nanosleep-zero=0 t=ok", "nanosleep-2ms=0 t=ok",
        "clock_nanosleep-abs-past=0 t=ok", "clock_nanosleep-abs-realtime=0 t=ok",
        "clock_nanosleep-abs-monotonic=0 t=ok", "clock_nanosleep-abs-boottime=0 t=ok",
        "clock_nanosleep-rel-2ms=0 t=ok",
        // futex: a word that changed, timeouts relative and absolute on both clocks
        "futex-eagain=-11", "futex-wait-1ms=-110 t=ok", "futex-wait-shared-1ms=-110 t=ok",
        "futex-bitset-past=-110 t=ok", "futex-bitset-past-rt=-110 t=ok", "futex-bitset-2ms=-110 t=ok",
        "futex-bitset-rt-2ms=-110 t=ok", "futex-bad-timespec=-22", "futex-bitset-bad-timespec=-22",
        "futex-wake-none=0", "futex-wake-shared-none=0", "futex-requeue-none=0", "futex-cmp-requeue-none=0",
        // priority-inheritance words kept by the runner
        "futex-lock-pi=0", "futex-lock-pi-holds-tid=1", "futex-lock-pi-own=-35", "futex-trylock-pi-own=-35",
        "futex-unlock-pi=0", "futex-unlock-pi-clears=1", "futex-trylock-pi-free=0", "futex-trylock-pi-word-is-tid=1",
        "futex-unlock-pi-other=-1", "futex-trylock-pi-other=-11", "futex-lock-pi-timeout=-110 t=ok",
        "futex-lock-pi-sets-waiters=1", "futex-lock-pi2-timeout=-110 t=ok",
        "futex-cmd-2=-38", "futex-cmd-5=-38", "futex-cmd-11=-38", "futex-cmd-12=-38", "futex-cmd-14=-38"};
    // Comparing one joined string also catches a line that is extra, missing or out of order.
    std::string want;
    for (const char *e : expected) want += std::string(e) + "\n";
    EXPECT_EQ(r.out, want);
}

}  // namespace

namespace {

TEST(IntervalTimers, SettingsAndReadings) {
    auto root = rig::make_root("itimer", {"probe_itimer"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_itimer"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Remaining times differ between runs, so the probe prints them as verdicts such as
    // armed-left-ok=1, while settings that must read back unchanged, such as virtual-kept=1.2 3.4,
    // are printed exactly.
    EXPECT_EQ(r.out,
              "which-3=-22\nget-which-3=-22\nusec-1e6=-22\nnegative=-22\narm=0\narmed-left-ok=1 interval=0.0\n"
              "rearm=0 old-left-ok=1\nshort=0.20000 left-below-150ms=1\ndisarmed=0.0 0.0\nvirtual=0\n"
              "virtual-kept=1.2 3.4\nprof-unset=0.0 0.0\n");
}

TEST(IntervalTimers, AlarmWithTheDefaultActionEndsTheProcess) {
    auto root = rig::make_root("itimer-alarm", {"probe_itimer"});
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    auto r = rig::run_guest(root, {"exe /system/bin/probe_itimer", "arg alarm"});
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // A guest ended by a signal is reported as 128 plus its number, so SIGALRM, 14, gives 142. The
    // empty output below shows that the probe did not get as far as printing.
    EXPECT_EQ(r.status, 128 + SIGALRM) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Fractions of a second are dropped, so a passing run took less than 20 s, and one of a little
    // over 19 s may already fail.
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 20);
}

TEST(IntervalTimers, AlarmGoesToTheMainThreadAsDirectly) {
    // The main thread takes the alarm when it does not block it, even with a
    // second thread in sigwait for it; when it blocks it, the second thread
    // takes it.
    auto root = rig::make_glibc_root("itimer-main", {"guest_alarm_static"});
    // The direct run checks the expected text itself: if it differs there, the expectation is
    // wrong for this host and not the runner.
    auto direct = rig::run_direct(root, {"/system/bin/guest_alarm_static"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const std::string want =
        "main sleep, second sigwait: main's handler\n"
        "main sleep, second sleep: main's handler\n"
        "main blocked, second sleep: second's handler\n"
        "main blocked, second sigwait: second's sigwait\n"
        "main sigwait, second sleep: main's sigwait\n"
        "main sigwait, second sigwait: main's sigwait\n";
    EXPECT_EQ(direct.out, want);
    auto r = rig::run_guest(root, {"exe /system/bin/guest_alarm_static", "uid 10057"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, direct.out);
}

}  // namespace

namespace {

// Two runner processes map one file shared: a futex wait in one is woken by
// the other's wake, unless both calls are marked private.
TEST(Futexes, SharedFileWordWakesAcrossRunners) {
    auto root = rig::make_root("futex-shared", {"probe_shared"});
    std::string file = rig::scratch("futex-shared-file") + "/word";
    // The word's file must have its full size before a guest maps it, since touching a mapped page
    // past the end of a file raises SIGBUS.
    rig::write_file(file, std::string(16384, '\0'));
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The probe is given no path, so both sides rely on this fixed number. dup2 leaves
    // close-on-exec off on the copy, which lets it pass through exec.
    ASSERT_EQ(dup2(fd, 50), 50);  // inherited by both runners
    close(fd);
    for (std::string flag : {"", "private"}) {
        SCOPED_TRACE(flag);
        // This must come before either runner starts, or the waker could take the last round's
        // mark for a waiter that is not there yet. Descriptor 50 stays on the file opened above,
        // so the reset has to write that file in place.
        rig::write_file(file, std::string(16384, '\0'));  // the waiter's ready mark cleared
        std::string wait = rig::spec(root, "wait.spec", {"exe /system/bin/probe_shared", "arg wait", "arg " + flag});
        std::string wake = rig::spec(root, "wake.spec", {"exe /system/bin/probe_shared", "arg wake", "arg " + flag});
        rig::result waiter, waker;
        // rig::run returns only when its guest has ended, so the waiter needs a thread of its own
        // to overlap with the waker. Its result may be read only after the join.
        std::thread t([&] { waiter = rig::run({rig::runner(), root.path, wait}); });
        waker = rig::run({rig::runner(), root.path, wake});
        t.join();
        // A private futex is keyed by the process's own address space, so the wake finds nobody
        // and returns 0, and the wait runs into its timeout, -110. Shared, the wake counts one
        // waiter and the wait returns 0.
        EXPECT_EQ(waiter.out, flag.empty() ? "wait=0\n" : "wait=-110\n") << waiter.err;
        EXPECT_EQ(waker.out, flag.empty() ? "woke=1\n" : "woke=0\n") << waker.err;
    }
    close(50);
}

}  // namespace

namespace {

// The runner's own lines of a traced run.
std::string reports(const std::string &err) {
    // A trace holds a line for each system call, which would bury the runner's messages in a
    // failure report.
    std::string out;
    for (auto &l : rig::lines(err))
        if (l.rfind("tarvel:", 0) == 0) out += l + "\n";
    return out;
}

// glibc's own clock, sleep and event calls: the same output under the runner
// as directly, and its clock reads go through the vDSO without a system call.
TEST(Glibc, TimeAndEventsAsOnLinux) {
    auto root = rig::make_glibc_root("glibc-time", {"guest_time", "guest_time_static"});
    // Only the static build is run directly; its output is the measure for both builds under the
    // runner.
    auto direct = rig::run({rig::guest("guest_time_static")});
    ASSERT_EQ(direct.status, 0);
    EXPECT_EQ(direct.out, "realtime-agrees=1 time-agrees=1\nres=0.000000001\nslept=1\nsemaphore=3\nepoll-ticks=3\n"
                          "poll=1\nselect=2\n");
    for (const char *prog : {"guest_time_static", "guest_time"}) {
        SCOPED_TRACE(prog);
        auto r = rig::run_guest(root, {std::string("exe /system/bin/") + prog});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, direct.out);
        r = rig::run_guest(root, {std::string("exe /system/bin/") + prog, "arg clocks"}, {{"TARVEL_TRACE=1"}});
        EXPECT_EQ(r.out, "clocks backwards=0\n") << reports(r.err);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ +64\()"))) << "the trace is on";
        EXPECT_FALSE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ +(113|169)\()"))) << "no clock call";
        // The counter-check: with the vDSO off, the same program must show call 113, which proves
        // that the search above would have found a clock call.
        r = rig::run_guest(root, {std::string("exe /system/bin/") + prog, "arg clocks"},
                           {{"TARVEL_TRACE=1", "TARVEL_NO_VDSO=1"}});
        EXPECT_EQ(r.out, "clocks backwards=0\n") << reports(r.err);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[sys\] \d+ +113\()"))) << "calls without it";
    }
}

}  // namespace

namespace {

TEST(Glibc, ThreadsMeetThroughFutexes) {
    auto root = rig::make_glibc_root("glibc-sync", {"guest_sync", "guest_sync_static"});
    // The totals do not depend on scheduling, so a lost update or a broken lock shows as a
    // different number.
    const std::string want = "mutex count=32000 pi count=32000\nqueue sum right=1 left=0\nbarrier phase errors=0\n"
                             "semaphore taken=16000 left=0\n";
    auto direct = rig::run({rig::guest("guest_sync_static")});
    EXPECT_EQ(direct.out, want);
    for (const char *prog : {"guest_sync_static", "guest_sync"}) {
        auto r = rig::run_guest(root, {std::string("exe /system/bin/") + prog});
        EXPECT_EQ(r.status, 0) << prog << "\n" << reports(r.err);
        EXPECT_EQ(r.out, want) << prog;
    }
}

}  // namespace
