// The futex call with several threads and two processes: what one thread's
// call does to another's wait.
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/space.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t PRIV = 128;

int64_t futex(void *w, uint64_t op, uint64_t val, const linux_timespec *ts = nullptr) {
    lx_call c{98, {(uint64_t)(uintptr_t)w, op, val, (uint64_t)(uintptr_t)ts, 0, 0}, nullptr, nullptr};
    return lx_futex(c);
}

// Threads that each wait once on w (op) and count themselves out.
struct waiters {
    std::vector<std::thread> ts;
    std::atomic<int> out{0};
    waiters(std::atomic<uint32_t> &w, uint64_t op, int n) {
        for (int i = 0; i < n; i++)
            ts.emplace_back([&, op] {
                while (futex(&w, op, 0) != 0) {
                }
                out++;
            });
    }
    ~waiters() {
        for (auto &t : ts) t.join();
    }
};

// Wakes with (op, val) until `total` waiters came out; the counts returned
// stay within val and add up.
int wake_until(std::atomic<uint32_t> &w, uint64_t op, int64_t val, int total) {
    int woken = 0;
    for (int tries = 0; woken < total && tries < 5000; tries++) {
        int64_t r = futex(&w, op, val);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, val);
        woken += (int)r;
        if (!r) usleep(1000);
    }
    return woken;
}

TEST(Futex, WakeReturnsHowManyItWoke) {
    const struct {
        uint64_t wait_op, wake_op;
        int64_t val;
    } cases[] = {
        {0 | PRIV, 1 | PRIV, 1},
        {0 | PRIV, 1 | PRIV, 3},
        {0, 1, 2},          // neither private: the word is not shared memory, so both wait privately
        {0 | PRIV, 1, 2},   // a wake not marked private reaches private waiters
        {9 | PRIV, 10 | PRIV, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.wake_op * 100 + c.val);
        std::atomic<uint32_t> w{0};
        waiters ws(w, c.wait_op, 6);
        EXPECT_EQ(wake_until(w, c.wake_op, c.val, 6), 6);
    }
}

TEST(Futex, RequeueWakesEveryWaiter) {
    for (uint64_t op : {3 | PRIV, 4 | PRIV}) {
        std::atomic<uint32_t> w{0};
        waiters ws(w, 0 | PRIV, 4);
        EXPECT_EQ(wake_until(w, op, 1 << 30, 4), 4) << op;
    }
}

TEST(Futex, TimedWaitWokenEarlyIsNoTimeout) {
    std::atomic<uint32_t> w{0};
    std::atomic<int64_t> r{1};
    linux_timespec ts = {1, 0};
    std::thread t([&] { r = futex(&w, 0 | PRIV, 0, &ts); });
    while (futex(&w, 1 | PRIV, 1) == 0) usleep(1000);
    t.join();
    EXPECT_EQ(r, 0);
}

TEST(Futex, PriorityInheritanceLockKeepsCountsRight) {
    std::atomic<uint32_t> w{0};
    int64_t count = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            tarvel_thread self = {};
            self.tid = 1000 + i;
            t_self = &self;
            for (int k = 0; k < 2000; k++) {
                ASSERT_EQ(futex(&w, 6 | PRIV, 0), 0);
                count++;
                ASSERT_EQ(futex(&w, 7 | PRIV, 0), 0);
            }
            t_self = nullptr;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(count, 8000);
    EXPECT_EQ(w.load(), 0u);
}

// A word of a shared mapping, waited on by another process: a wake not marked
// private reaches it; with the private flag on both sides it does not (that
// wait ends by its time, half a second). The wait that a wake is to end has
// ten seconds, which a busy machine that holds up the waker cannot outlast.
TEST(Futex, SharedMappingWordsWakeAcrossProcesses) {
    auto *w = (std::atomic<uint32_t> *)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(w, MAP_FAILED);
    uint64_t h = (uint64_t)(uintptr_t)w;
    g_book.lock.lock();
    g_book.map(h, h + 16384, BK_SHARED, 0);
    g_book.lock.unlock();
    for (uint64_t flag : {(uint64_t)0, PRIV}) {
        w->store(0);
        pid_t pid = fork();
        if (pid == 0) {
            linux_timespec ts = {flag ? 0 : 10, flag ? 500000000 : 0};
            _exit(futex(w, 0 | flag, 0, &ts) == 0 ? 0 : 1);
        }
        int64_t woke = 0;
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            woke += futex(w, 1 | flag, 1);
            usleep(2000);
        }
        EXPECT_EQ(woke, flag ? 0 : 1) << flag;
        EXPECT_EQ(WEXITSTATUS(st), flag ? 1 : 0) << flag;
    }
    g_book.lock.lock();
    g_book.unmap(h, h + 16384);
    g_book.lock.unlock();
    munmap(w, 16384);
}

}  // namespace
