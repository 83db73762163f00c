// Event descriptors and polling, run by a probe on descriptors the test hands
// it: a pipe, a connected socket pair and the host's null device.
#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace {

// Descriptors 60 to 64 for the runner to inherit, closed again at the end.
struct handed_fds {
    handed_fds() {
        int p[2], s[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        int null = open("/dev/null", O_RDWR);
        int from[] = {p[0], p[1], s[0], s[1], null};
        for (int i = 0; i < 5; i++) {
            dup2(from[i], 60 + i);
            close(from[i]);
        }
    }
    ~handed_fds() {
        for (int i = 60; i <= 64; i++) close(i);
    }
};

TEST(Events, OneThreadSeesLinuxAnswers) {
    auto root = rig::make_root("events", {"probe_events"});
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
        "epoll-maxevents-0=-22", "epoll-bad-epfd=-9", "epoll-socket-writable=1 4:7", "epoll-socket-both=2 1:7 4:7",
        "epoll-after-del=0", "epoll-eventfd-quiet=0", "epoll-eventfd-readable=1 1:1", "epoll-eventfd-writable=1 4:2",
        "epoll-eventfd-closed=0", "epoll-timerfd=1 1:3", "epoll-edge-first=1 1:4", "epoll-edge-again=0",
        "epoll-edge-new-data=1 1:4", "epoll-oneshot-first=1 1:5", "epoll-oneshot-again=0",
        "epoll-oneshot-rearmed=1 1:6", "epoll-timeout-5ms=0", "epoll-timeout-waited=1", "epoll-pwait2=0 waited=1",
        "epoll-pwait2-bad=-22", "epoll-at-most-64=64",
        // ppoll and pselect6
        "ppoll-null-device=1 1", "ppoll-private-range=1 20", "ppoll-closed=1 20", "ppoll-eventfd-writable=1 4",
        "ppoll-300us=0 waited=1", "ppoll-huge-timeout=1 1 waited=1", "ppoll-bad-timeout=-22", "pselect-4097=-22",
        "pselect-closed=-9", "pselect-ready=3 read=1 write=1,1", "pselect-timeout=0 set=0 timeout=0.0"};
    std::string want;
    for (const char *e : expected) want += std::string(e) + "\n";
    EXPECT_EQ(r.out, want);
}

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
