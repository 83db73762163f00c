// Locks that calls take in a process that has never used their area
// otherwise: a fork child is not left holding one that another thread of
// the parent had at the fork.
#include "runner/iosurf/iosurf.h"
#include "runner/linux/calls.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// munmap and mmap ask whether a range is a surface's, under the surface
// tables' locks, though no surface was ever made here.
bool surface_checks() {
    return !tarvel_iosurface_unmap(0x10000, 4096) && !tarvel_iosurface_overlaps(0x10000, 0x11000);
}

// getitimer with no timer ever set.
bool itimer_read() {
    uint64_t v[4] = {1, 1, 1, 1};
    lx_call c{LX_NR_getitimer, {0, (uint64_t)(uintptr_t)v}, nullptr, tarvel_self()};
    return lx_getitimer(c) == 0 && v[2] == 0 && v[3] == 0;
}

// timerfd_gettime of a number that is no timerfd, none ever made.
bool timerfd_read() {
    uint64_t v[4];
    lx_call c{LX_NR_timerfd_gettime, {999, (uint64_t)(uintptr_t)v}, nullptr, tarvel_self()};
    return lx_timerfd_gettime(c) == -LX_EINVAL;
}

struct area {
    const char *name;
    bool (*call)();
};

TEST(ForkLocks, AForkChildGetsThroughCallsAnotherThreadWasIn) {
    for (const area &a : {area{"surface checks", surface_checks}, area{"getitimer", itimer_read},
                          area{"timerfd_gettime", timerfd_read}}) {
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            while (!stop.load(std::memory_order_relaxed)) a.call();
        });
        int hung = 0;
        for (int i = 0; i < 40 && !hung; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                alarm(20);  // a child that waits for good ends here
                _exit(a.call() ? 0 : 1);
            }
            ASSERT_GT(pid, 0);
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) hung = i + 1;
        }
        stop = true;
        busy.join();
        EXPECT_EQ(hung, 0) << a.name << ": fork " << hung << "'s child did not get through";
    }
}

}  // namespace
