// Event descriptors and polling, run by a probe on descriptors the test hands
// it: a pipe, a connected socket pair and the host's null device.
#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace {

// Descriptors 60 to 64 for the runner to inherit, closed again at the end.
struct handed_fds {
    // Lays the descriptors out by number, since the probe can only know them that way: 60 and 61
    // are the pipe's read and write ends, 62 and 63 the two ends of the socket pair, 64 the null
    // device. The checks are EXPECT because gtest's fatal ASSERT cannot be used in a constructor.
    handed_fds() {
        int p[2], s[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        int null = open("/dev/null", O_RDWR);
        int from[] = {p[0], p[1], s[0], s[1], null};
        for (int i = 0; i < 5; i++) {
            // The copy dup2 makes has close-on-exec clear, which is what lets it pass through an
            // exec into the runner.
            dup2(from[i], 60 + i);
            // The originals are inheritable too, so each goes once its copy exists; a second open
            // write end, for one, would keep the pipe from ever reporting its end.
            close(from[i]);
        }
    }
    ~handed_fds() {
        for (int i = 60; i <= 64; i++) close(i);
    }
};

TEST(Events, OneThreadSeesLinuxAnswers) {
    auto root = rig::make_root("events", {"probe_events"});
    // Must be built before the guest starts and live until it has ended. The destructor also
    // closes the five when an ASSERT below returns early.
    handed_fds fds;
    auto r = rig::run_guest(root, {"exe /system/bin/probe_events"});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *expected[] = {
        // eventfd: the counter, its limits, and the semaphore mode one by one
        "eventfd-bad-flag=-22", "eventfd-init=8 5", "eventfd-sum=8 7", "eventfd-empty=-11",
        "eventfd-short-read=-22", "eventfd-short-write=-22", "eventfd-write-max=-22", "eventfd-write-zero=8",
        "eventfd-poll-after-zero=1 revents=4", "eventfd-many=8 100000", "semaphore-0=8 1", "semaphore-1=8 1",
        "semaphore-2=8 1", "semaphore-3=-11 0", "semaphore-after-write=8 1 then -11", "eventfd-fionbio=-11",
        // timerfd
        "timerfd-unarmed-read=-11", "timerfd-unarmed-get=0.0 0.0", "timerfd-bad-0=-22", "timerfd-bad-1=-22",
        "timerfd-bad-2=-22", "timerfd-settime-not-timerfd=-22", "timerfd-oneshot-poll=1", "timerfd-oneshot=8 1",
        "timerfd-oneshot-after=0.0 0.0", "timerfd-periodic=8 about-ten=1", "timerfd-old-interval=0.10000000 left-ok=1",
        "timerfd-abs-past=1 8 1 fast=1", "timerfd-blocking=8 1 waited=1",
        // epoll
        "epoll-maxevents-0=-22", "epoll-bad-epfd=-22", "epoll-socket-writable=1 4:7", "epoll-socket-both=1 5:7",
        "epoll-after-del=0",
        "epoll-null-device=1 5:8", "epoll-eventfd-quiet=0", "epoll-eventfd-readable=1 1:1", "epoll-eventfd-writable=1 4:2",
        "epoll-eventfd-closed=0", "epoll-timerfd=1 1:3", "epoll-edge-first=1 1:4", "epoll-edge-again=0",
        "epoll-edge-new-data=1 1:4", "epoll-oneshot-first=1 1:5", "epoll-oneshot-again=0",
        "epoll-oneshot-rearmed=1 1:6", "epoll-timeout-5ms=0", "epoll-timeout-waited=1", "epoll-pwait2=0 waited=1",
        "epoll-pwait2-bad=-22", "epoll-at-most-64=64",
        // ppoll and pselect6
        "ppoll-null-device=1 1", "ppoll-private-range=1 20", "ppoll-closed=1 20", "ppoll-eventfd-writable=1 4",
        "ppoll-300us=0 waited=1", "ppoll-huge-timeout=1 1 waited=1", "ppoll-bad-timeout=-22", "pselect-4097=-22",
        "pselect-closed=-9", "pselect-ready=3 read=1 write=1,1", "pselect-timeout=0 set=0 timeout=0.0"};
    // The table is joined into one text, so a missing, extra or reordered line fails the
    // comparison as surely as a wrong value.
    std::string want;
    for (const char *e : expected) want += std::string(e) + "\n";
    EXPECT_EQ(r.out, want);
}

// Looks for one line in the runner's trace: a relative timer (flags 0) of 5 ms that fires once
// (interval 0). The thread number, descriptor and clock reading change from run to run, so the
// pattern takes any digits there.
TEST(Events, TimerfdSettimeIsTraced) {
    auto root = rig::make_root("events-trace", {"probe_events"});
    handed_fds fds;
    auto r = rig::run_guest(root, {"exe /system/bin/probe_events", "arg timerfds"}, {{"TARVEL_TRACE=1"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(\[sys\] \d+ timerfd_settime\(\d+\): flags 0 value 0\.005000000 interval 0\.000000000; monotonic now \d+\n)")))
        << r.err.substr(0, 2000);
}

}  // namespace

namespace {

// -4 is EINTR: a handled signal must end the wait instead of letting it run on or restart. The
// first four calls take a temporary signal mask, so their lines also report on the mask; the
// sleeps report on the time left.
TEST(Events, GuestSignalsEndWaits) {
    auto root = rig::make_root("events-signals", {"probe_sigwait"});
    // A wait that no signal ends could block for good, so the run gets a limit of its own.
    auto r = rig::run_guest(root, {"exe /system/bin/probe_sigwait"}, {.timeout_s = 60});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ppoll=-4 handled=1 fast=1 mask-kept=1\n"
              "pselect6=-4 handled=1 fast=1 mask-kept=1\n"
              "epoll_pwait=-4 handled=1 fast=1 mask-kept=1\n"
              "epoll_pwait2=-4 handled=1 fast=1 mask-kept=1\n"
              "epoll_pwait-bad-size=-22\n"
              "eventfd-read=-4 alarmed=1\n"
              "timerfd-read=-4 alarmed=1\n"
              "nanosleep=-4 alarmed=1 rem-ok=1\n"
              "clock_nanosleep=-4 alarmed=1 rem-ok=1\n"
              "periodic-about-20=1\n");
}

}  // namespace

namespace {

// Debian's perl waiting in select with timeouts, on a pipe from a child it
// forked, and in a select that its alarm ends: the same lines as the host's
// own perl prints for the script.
const char *k_select_script = R"($| = 1;
pipe(my $r, my $w) or die "pipe: $!";
pipe(my $go_r, my $go_w) or die "pipe: $!";
my $pid = fork();
die "fork: $!" unless defined $pid;
if ($pid == 0) {
    close $r;
    close $go_w;
    # The child writes only once the parent has looked at an empty pipe.
    sysread($go_r, my $go, 1);
    syswrite($w, "a line from the child\n");
    exit 3;
}
close $w;
close $go_r;
my $rin = '';
vec($rin, fileno($r), 1) = 1;
my $n = select(my $rout = $rin, undef, undef, 0.05);
print "before the child writes: $n ready\n";
syswrite($go_w, "g");
$n = select($rout = $rin, undef, undef, 10);
print "after: $n ready\n";
sysread($r, my $buf, 100);
print "read: $buf";
$n = select($rout = $rin, undef, undef, 10);
print "at the end of the pipe: $n ready, ", sysread($r, $buf, 100), " bytes\n";
waitpid($pid, 0);
print "child exit status: ", $? >> 8, "\n";
my $alarms = 0;
$SIG{ALRM} = sub { $alarms++ };
alarm 1;
my $t0 = time;
$n = select(undef, undef, undef, 4);
print "select ended by the alarm: ", (time - $t0 < 4 ? "yes" : "no"), ", $alarms alarm\n";
)";

// Runs one script under the host's perl and then under the guest's, and wants the same text from
// both. The host's text is checked against a literal first, which tells a bad script or host perl
// from a fault in the runner.
TEST(Events, PerlSelectAlarmAndAChildsPipe) {
    auto root = rig::make_glibc_root("events-perl", {});
    // The root already has files in it; without overwrite_existing the copy would throw on the
    // first one found in both trees.
    std::filesystem::copy(TARVEL_DEBS_ROOT, root.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    rig::write_file(root.host("/select.pl"), k_select_script);
    auto host = rig::run({"/usr/bin/perl", root.host("/select.pl")});
    ASSERT_EQ(host.status, 0) << host.err;
    // The child blocks on the second pipe until it gets "g", so the first select has to time out
    // with 0. Once the child exits, no write end is left, and end of file counts as ready with 0
    // bytes to read. Its exit 3 arrives as status 768, and 768 >> 8 is 3.
    EXPECT_EQ(host.out, "before the child writes: 0 ready\nafter: 1 ready\nread: a line from the child\n"
                        "at the end of the pipe: 1 ready, 0 bytes\nchild exit status: 3\n"
                        "select ended by the alarm: yes, 1 alarm\n");
    auto r = rig::run_guest(root, {"exe /usr/bin/perl", "arg /select.pl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, host.out);
}

}  // namespace

namespace {

TEST(Events, AcrossThreadsAndFork) {
    auto root = rig::make_glibc_root("events-fork", {"guest_fork_events"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_fork_events"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The child's epoll_wait is expected to fail with EBADF while its eventfd and timerfd still
    // deliver 7 and 1, and the parent's epoll works on after the fork. Interval timers are not
    // inherited by a fork, so the child reads zero where the parent's is still armed.
    EXPECT_EQ(r.out,
              "read while closed: -1 EBADF\n"
              "woken by another thread: 1 data=9\n"
              "child epoll_wait: -1 EBADF\n"
              "child eventfd: 7\n"
              "child timerfd: 1\n"
              "child interval timer: 0.000000\n"
              "parent epoll on the child's pidfd: 1 data=11\n"
              "parent epoll_wait: 1\n"
              "parent interval timer armed: 1\n");
}

}  // namespace
