// The address wait and wake: counts, private against shared, timeouts,
// interruption, and the semaphore built on it.
#include "platform/clock.h"
#include "platform/futex.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Wakes with count n until every one of `total` waiters is out; each answer
// stays within n and the answers add up.
void wake_all_in_steps(std::atomic<uint32_t> &word, bool shared, int total, int n) {
    int woken = 0;
    int64_t end = tarvel_deadline_now() + 10000000000;
    while (woken < total && tarvel_deadline_now() < end) {
        int r = tarvel_addr_wake(&word, shared, n);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, n);
        woken += r;
        if (!r) usleep(1000);
    }
    EXPECT_EQ(woken, total);
}

TEST(AddrWait, WakeCountsTheWaitersItWoke) {
    std::atomic<uint32_t> word{0};
    std::atomic<int> out{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 5; i++)
        ts.emplace_back([&] {
            while (tarvel_addr_wait(&word, 0, false) != 0) {
            }
            out++;
        });
    wake_all_in_steps(word, false, 5, 2);
    for (auto &t : ts) t.join();
    EXPECT_EQ(out, 5);
    EXPECT_EQ(tarvel_addr_wake(&word, false, TARVEL_WAKE_ALL), 0);
}

TEST(AddrWait, ValueAndTimeout) {
    uint32_t word = 7;
    EXPECT_EQ(tarvel_addr_wait(&word, 8, false), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Every wait lasts its time; the shortest of three (a busy machine may
    // hold up any one) not much more.
    for (int64_t ns : {0ll, 1500000ll}) {
        int64_t shortest = INT64_MAX;
        for (int i = 0; i < 3; i++) {
            int64_t t0 = tarvel_deadline_now();
            EXPECT_EQ(tarvel_addr_wait_for(&word, 7, false, ns), -1);
            EXPECT_EQ(errno, ETIMEDOUT);
            int64_t took = tarvel_deadline_now() - t0;
            EXPECT_GE(took, ns);
            shortest = std::min(shortest, took);
        }
        EXPECT_LT(shortest, ns + 200000000);
    }
}

TEST(AddrWait, PrivateAndSharedAreWokenApart) {
    auto *word = (std::atomic<uint32_t> *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(word, MAP_FAILED);
    // Another process waits shared on the page: a private wake never reaches
    // it, a shared one does (it goes back to waiting while the word is 0).
    pid_t pid = fork();
    if (pid == 0) {
        while (word->load() == 0) tarvel_addr_wait(word, 0, true);
        _exit(0);
    }
    int64_t end = tarvel_deadline_now() + 10000000000;
    int r = 0;
    while (r == 0 && tarvel_deadline_now() < end) {
        EXPECT_EQ(tarvel_addr_wake(word, false, TARVEL_WAKE_ALL), 0);
        r = tarvel_addr_wake(word, true, TARVEL_WAKE_ALL);
        if (!r) usleep(1000);
    }
    EXPECT_EQ(r, 1);
    word->store(1);
    tarvel_addr_wake(word, true, TARVEL_WAKE_ALL);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    munmap(word, 4096);
}

void on_usr2(int) {}

TEST(AddrWait, HostSignalInterrupts) {
    struct sigaction sa = {}, old;
    sa.sa_handler = on_usr2;
    sigaction(SIGUSR2, &sa, &old);
    uint32_t word = 0;
    std::atomic<int> result{1}, err{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        result = tarvel_addr_wait_for(&word, 0, false, 5000000000);
        err = errno;
        done = true;
    });
    // A signal that lands before the wait begins is lost to it, as on Linux:
    // the signal goes again until the wait has ended.
    while (!done) {
        pthread_kill(t.native_handle(), SIGUSR2);
        usleep(20000);
    }
    t.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINTR);
}

TEST(Sem, CountsEverySignal) {
    tarvel_sem s = {};
    tarvel_sem_signal(&s);
    EXPECT_EQ(tarvel_sem_wait(&s), 0);
    EXPECT_EQ(tarvel_sem_wait_for(&s, 2000000), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        for (int i = 0; i < 2000; i++)
            if (tarvel_sem_wait(&s) == 0) taken++;
    });
    for (int i = 0; i < 2000; i++) tarvel_sem_signal(&s);
    consumer.join();
    EXPECT_EQ(taken, 2000);
    EXPECT_EQ(s.count, 0u);
}

}  // namespace
