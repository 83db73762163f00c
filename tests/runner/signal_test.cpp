// Guest signals and faults: the handler's frame and registers, masks, the
// alternate stack, default actions, waiting for signals, interrupted calls,
// faults handed to guest handlers, and signals between runner processes.
#include "rig.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Runs the signal probe as a guest with uid 1234, in a root named for the current test; the first
// argument picks the scenario. The tests then compare the probe's output, its exit status and the
// runner's own lines on stderr. Negative results in the output are Linux error numbers, and masks
// hold signal n in bit n - 1. A guest ended by a signal makes the runner exit with 128 plus its
// number, whereas the child statuses the probe prints are raw wait words.
rig::result sig_probe(const std::vector<std::string> &args, const rig::opts &o = {}) {
    auto root = rig::make_root(::testing::UnitTest::GetInstance()->current_test_info()->name(), {"probe_signal"});
    std::vector<std::string> spec = {"exe /system/bin/probe_signal", "uid 1234"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec, o);
}

// True if one whole line matches: regex_match is anchored at both ends, so a pattern for a line
// with a varying tail has to end in ".*".
bool has_match(const std::string &text, const std::string &re) {
    std::regex r(re);
    for (auto &l : rig::lines(text))
        if (std::regex_match(l, r)) return true;
    return false;
}

// 0xa04 holds signals 3, 10 and 12: 3 was blocked before and is all that stays after (0x4), 10 is
// the signal being handled, and 12 comes from the action's mask.
TEST(Signals, HandlerRunsAtTheExitOfTheSendingCall) {
    auto r = sig_probe({"raise"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The handler's mask adds the action's mask and the signal; the old one is back after.
    EXPECT_EQ(r.out,
              "tgkill=0 hits=1\n"
              "signo=10 code=0 pid=self uid=1234\n"
              "aligned=1 below=1 ucontext=+128\n"
              "mask in handler=0xa04 after=0x4\n");
}

// The line without a handler is the control: a register changed there would not be the handler's
// doing.
TEST(Signals, EveryRegisterComesBackAfterTheHandler) {
    auto r = sig_probe({"regs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "without a handler changed=0x0\nchanged=0x0\n");
}

// Flags 2 is SS_DISABLE, no alternate stack set before; 1 is SS_ONSTACK, reported while running on
// it.
TEST(Signals, AlternateStackAndANestedSignal) {
    auto r = sig_probe({"altstack"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "old flags=2 hits=2 first=top-4688 flags=0,1 nested-below=1\n");
}

// The last step ends the guest on purpose, so the status is checked against 128 + 10 and not
// against 0.
TEST(Signals, BlockedSignalsAreNeitherLostNorDroppedWhenUnblocked) {
    auto r = sig_probe({"block"});
    EXPECT_EQ(r.out, "blocked hits=0\nunblocked hits=1\nboth hits=3\npending default\n");
    EXPECT_EQ(r.status, 128 + 10);
    // Call 135 is rt_sigprocmask on arm64: the pending signal, at its default action, ends the
    // process in the call that unblocks it.
    EXPECT_TRUE(has_match(r.err, R"(tarvel: guest thread \d+ "" raised signal 10 \(syscall 135\); .*)")) << r.err;
}

// -22 is EINVAL and -3 is ESRCH. Signal numbers run from 1 to 64, SIGKILL and SIGSTOP accept no
// action, and signal 0 only asks whether the target exists.
TEST(Signals, RefusedAsLinuxRefuses) {
    auto r = sig_probe({"refused"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "sigaction0=-22 sigaction65=-22 sigkill=-22 sigstop=-22\n"
              "kill65=-22 tgkill33=-3 unknown-tid=-3 how5=-22\n"
              "mask=0x200\n"
              "kill0-self=0 kill0-other=-3\n");
}

// Calls 129 and 131 are kill and tgkill. With SA_RESETHAND the first signal runs the handler and
// puts the default action back, so the second one ends the process after "first hits=1".
TEST(Signals, DefaultActions) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"kill", "15"}, 128 + 15, "", R"(tarvel: guest thread \d+ "" ends its process with signal 15 \(syscall 129\))"},
        {{"kill", "10"}, 128 + 10, "", R"(tarvel: guest thread \d+ "" raised signal 10 \(syscall 129\); .*)"},
        {{"ignored"}, 0, "chld=0 cont=0 winch=0 urg=0\nignored term=0\n", ""},
        {{"resethand"}, 128 + 10, "first hits=1\n", R"(tarvel: guest thread \d+ "" raised signal 10 \(syscall 131\); .*)"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.args[0]);
        auto r = sig_probe(k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.out, k.out);
        // An empty pattern means stderr is not checked; as a regex it would match only an empty
        // line.
        if (!k.err.empty()) {
            EXPECT_TRUE(has_match(r.err, k.err)) << r.err;
        }
    }
}

TEST(Signals, AbortListsTheOpenDescriptorsIntoTheNamedFile) {
    auto root = rig::make_root("abort-lsof", {"probe_signal"});
    // A name no shell would take as it stands; a shell would make "gone" in
    // the runner's working directory, the root.
    std::string to = root.path + "/it's; touch gone";
    // The braces fill the first field of the options, the environment to set.
    auto r = rig::run_guest(root, {"exe /system/bin/probe_signal", "arg kill", "arg 6"}, {{"TARVEL_ABORT_LSOF=" + to}});
    EXPECT_EQ(r.status, 128 + 6) << r.err;
    EXPECT_TRUE(has_match(r.err, R"(tarvel: guest thread \d+ "" raised signal 6 \(syscall 129\); .*)")) << r.err;
    std::string list = rig::read_file(to);
    // rfind from position 0 can only match at the very start, so this asks that the list begin
    // with lsof's heading.
    EXPECT_EQ(list.rfind("COMMAND", 0), 0u) << list;
    EXPECT_FALSE(rig::exists(root.host("/gone")));
}

// -11 is EAGAIN, a wait that ran out. The one after "taken" shows that the wait consumed the
// signal. sigsuspend returns -4, EINTR, and the old mask, signal 10 alone, is back afterwards.
TEST(Signals, TimedWaitAndSuspend) {
    auto r = sig_probe({"timedwait"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "zero=-11 short=-11\ntaken=10 signo=10 pending after=-11\n");
    r = sig_probe({"suspend"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sigsuspend=-4 hits=1 mask=0x200\n");
}

// Without SA_RESTART the read fails with EINTR (-4); with it the read goes on after the handler
// and returns the one byte written.
TEST(Signals, BlockingCallInterruptedOrRestarted) {
    auto r = sig_probe({"interrupt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "plain: read before the write=-4, result=-4\n"
              "SA_RESTART: read before the write=99, result=1\n"
              "hits=2\n");
}

// A loop without calls has no call exit at which a signal could be delivered, so it has to be
// interrupted where it runs. Status 0xf is an end by signal 15.
TEST(Signals, ReachCodeThatMakesNoSystemCalls) {
    auto r = sig_probe({"busy"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "spinning thread stopped=1\nspinning child status=0xf\n");
}

TEST(Signals, ReachChildrenSpinningInStubs) {
    // The signal lands in a stub more often than not: it must still be taken.
    auto r = sig_probe({"stubspin", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ended by their signal: 12 of 12\n") << r.err;
}

TEST(Signals, SigchldWhenAChildEnds) {
    auto r = sig_probe({"chld"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sigchld hits=1 wait=child\n");
}

// In a wait word the low seven bits name the ending signal and the next byte holds the exit code:
// 0xf is killed by 15, 0x700 is exit code 7. 0x137f is stopped by signal 19 (0x13), and 0xffff is
// continued.
TEST(Signals, ToAnotherRunnerProcess) {
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"other", "default", "15"}, "kill=0 wait=child status=0xf\n"},
        {{"other", "handler", "15"}, "kill=0 wait=child status=0x700\n"},
        {{"other", "handler", "1"}, "kill=0 wait=child status=0x700\n"},
        {{"other", "wait", "3"}, "kill=0 wait=child status=0x300\n"},
        {{"other", "default", "9"}, "kill=0 wait=child status=0x9\n"},
        {{"other", "stop", "9"}, "stop=0 stopped=0x137f cont=0 continued=0xffff\nkill=0 wait=child status=0x9\n"},
    };
    for (auto &k : cases) {
        // The first argument is "other" in each case, so the next two tell the cases apart.
        SCOPED_TRACE(k.args[1] + " " + k.args[2]);
        auto r = sig_probe(k.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, k.out);
    }
}

TEST(Faults, HandlerSeesTheAddressAndCode) {
    auto r = sig_probe({"fault"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = rig::lines(r.out);
    // Stops here on a wrong count, as the lines below index into the output.
    ASSERT_EQ(out.size(), 3u) << r.out;
    // Only the first 15 characters are compared, the length of the expected text; what follows on
    // that line is left open. Code 1 is SEGV_MAPERR, an unmapped address.
    EXPECT_EQ(out[0].substr(0, 15), "signo=11 code=1");
    EXPECT_EQ(out[1], "si_addr=0x5000 fault_address=0x5000");
    EXPECT_EQ(out[2], "after the jump: pc=0x0 si_addr=0x0 hits=2");
    EXPECT_TRUE(has_match(r.err, R"(tarvel: guest jumped to 0; lr=0x[0-9a-f]+ \(executable\+0x[0-9a-f]+\))")) << r.err;
}

// For the first two the reported address and the pc are both the faulting instruction itself. Code
// 2 with signal 7 is BUS_ADRERR. The count of 3 is one handler run for each fault.
TEST(Faults, IllegalInstructionBreakpointAndBusError) {
    auto r = sig_probe({"insn-faults"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ill: signo=4 code=1 addr=insn pc=insn mark=kept\n"
              "trap: signo=5 code=1 addr=insn pc=insn mark=kept\n"
              "bus: signo=7 code=2 addr=beyond the end hits=3\n");
}

// Both runs must end with 128 + 11 = 139, the status of a SIGSEGV.
TEST(Faults, WithoutAHandlerOrRoomTheProcessEnds) {
    auto r = sig_probe({"crash"});
    EXPECT_EQ(r.status, 128 + 11);
    EXPECT_TRUE(has_match(r.err, R"(tarvel: guest fault at pc=0x[0-9a-f]+ addr=0x5000 and the guest has no SIGSEGV handler)"))
        << r.err;
    EXPECT_TRUE(has_match(r.err, R"(tarvel: fatal signal 11 at pc=0x[0-9a-f]+ fault addr=0x5000)")) << r.err;
    // Here the frame does not fit on the thread's stack. A handler cannot start without its frame,
    // so the process ends.
    r = sig_probe({"noroom"});
    EXPECT_EQ(r.status, 128 + 11);
    EXPECT_TRUE(has_match(r.err, R"(tarvel: thread \d+ "": no room on its stack for the frame of signal 11 \(sp 0x[0-9a-f]+\): the process ends, as on Linux)"))
        << r.err;
}

}  // namespace
