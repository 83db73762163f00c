// The event queue on epoll: read and write filters on one descriptor, one-shot
// and clear modes, end of file, user events, nanosecond timers, process exit,
// regular files, descriptors closed under a queue, and fork.
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/kq.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

tarvel_kevent ev(uint64_t ident, int16_t filter, uint16_t flags, uint64_t udata = 0, int64_t data = 0) {
    return {ident, filter, flags, 0, data, udata};
}

struct queue {
    int fd = tarvel_kq_open(true);
    ~queue() { tarvel_kq_close(fd); }
    int add(const tarvel_kevent &e) { return tarvel_kq_ctl(fd, &e, 1); }
    // The events of one wait, as "filter:ident:udata[:eof]" texts in order.
    std::vector<std::string> wait(int64_t timeout_ns, int n = 16) {
        tarvel_kevent out[16];
        int r = tarvel_kq_wait(fd, out, n, timeout_ns);
        std::vector<std::string> v;
        for (int i = 0; i < r; i++)
            v.push_back(std::to_string(out[i].filter) + ":" + std::to_string(out[i].ident) + ":" +
                        std::to_string(out[i].udata) + (out[i].flags & TARVEL_KQ_EOF ? ":eof" : ""));
        std::sort(v.begin(), v.end());
        return v;
    }
};

std::string rd(int fd, uint64_t u) { return "1:" + std::to_string(fd) + ":" + std::to_string(u); }
std::string wr(int fd, uint64_t u) { return "2:" + std::to_string(fd) + ":" + std::to_string(u); }

TEST(Kq, ReadAndWriteAreSeparateRegistrations) {
    queue q;
    ASSERT_GE(q.fd, tarvel_fd_private_base());
    EXPECT_TRUE(tarvel_kq_is(q.fd));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(q.add(ev(sv[0], TARVEL_KQ_READ, TARVEL_KQ_ADD, 11)), 0);
    ASSERT_EQ(q.add(ev(sv[0], TARVEL_KQ_WRITE, TARVEL_KQ_ADD, 12)), 0);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{wr(sv[0], 12)});
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(q.wait(0), (std::vector<std::string>{rd(sv[0], 11), wr(sv[0], 12)}));
    // Room for one: the other comes with the next wait.
    EXPECT_EQ(q.wait(0, 1).size(), 1u);
    EXPECT_EQ(q.wait(0, 1).size(), 1u);

    tarvel_kevent list[4];
    EXPECT_EQ(tarvel_kq_list(q.fd, list, 4), 2);
    ASSERT_EQ(q.add(ev(sv[0], TARVEL_KQ_WRITE, TARVEL_KQ_DELETE)), 0);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{rd(sv[0], 11)});
    EXPECT_EQ(q.add(ev(sv[0], TARVEL_KQ_WRITE, TARVEL_KQ_DELETE)), -1);
    EXPECT_EQ(errno, ENOENT);
    close(sv[1]);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{rd(sv[0], 11) + ":eof"});
    close(sv[0]);
}

TEST(Kq, OneShotAndClear) {
    queue q;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // One-shot on the read side only: fires once, the write side stays.
    ASSERT_EQ(q.add(ev(p[0], TARVEL_KQ_READ, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 1)), 0);
    ASSERT_EQ(q.add(ev(p[1], TARVEL_KQ_WRITE, TARVEL_KQ_ADD, 2)), 0);
    EXPECT_EQ(q.wait(0), (std::vector<std::string>{rd(p[0], 1), wr(p[1], 2)}));
    EXPECT_EQ(q.wait(0), std::vector<std::string>{wr(p[1], 2)});
    // Both filters of one descriptor one-shot: each fires once.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(q.add(ev(sv[0], TARVEL_KQ_READ, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 3)), 0);
    ASSERT_EQ(q.add(ev(sv[0], TARVEL_KQ_WRITE, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 4)), 0);
    ASSERT_EQ(q.add(ev(p[1], TARVEL_KQ_WRITE, TARVEL_KQ_DELETE)), 0);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{wr(sv[0], 4)});
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{rd(sv[0], 3)});
    EXPECT_EQ(q.wait(0), std::vector<std::string>{});
    // Clear: once per arrival of data.
    ASSERT_EQ(q.add(ev(p[0], TARVEL_KQ_READ, TARVEL_KQ_ADD | TARVEL_KQ_CLEAR, 5)), 0);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{rd(p[0], 5)});
    EXPECT_EQ(q.wait(0), std::vector<std::string>{});
    ASSERT_EQ(write(p[1], "y", 1), 1);
    EXPECT_EQ(q.wait(1000000000), std::vector<std::string>{rd(p[0], 5)});
    for (int fd : {p[0], p[1], sv[0], sv[1]}) close(fd);
}

TEST(Kq, UserEvents) {
    queue q;
    ASSERT_EQ(q.add(ev(1, TARVEL_KQ_USER, TARVEL_KQ_ADD | TARVEL_KQ_CLEAR, 7)), 0);
    ASSERT_EQ(q.add(ev(2, TARVEL_KQ_USER, TARVEL_KQ_ADD, 8)), 0);
    EXPECT_EQ(q.wait(0), std::vector<std::string>{});
    ASSERT_EQ(q.add(ev(1, TARVEL_KQ_USER, TARVEL_KQ_TRIGGER)), 0);
    ASSERT_EQ(q.add(ev(2, TARVEL_KQ_USER, TARVEL_KQ_TRIGGER)), 0);
    EXPECT_EQ(q.wait(0), (std::vector<std::string>{"3:1:7", "3:2:8"}));
    EXPECT_EQ(q.wait(0), std::vector<std::string>{"3:2:8"});  // without clear it stays set
    EXPECT_EQ(q.add(ev(3, TARVEL_KQ_USER, TARVEL_KQ_TRIGGER)), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Kq, NanosecondTimersAndTimeouts) {
    queue q;
    // A wait's timeout is kept to the microsecond, not rounded to milliseconds:
    // every wait lasts its time, and the shortest of three (a busy machine
    // may hold up any one) not much more.
    for (int64_t ns : {300000ll, 1500000ll}) {
        int64_t shortest = INT64_MAX;
        for (int i = 0; i < 3; i++) {
            int64_t t0 = tarvel_deadline_now();
            EXPECT_EQ(q.wait(ns), std::vector<std::string>{});
            int64_t took = tarvel_deadline_now() - t0;
            EXPECT_GE(took, ns);
            shortest = std::min(shortest, took);
        }
        EXPECT_LT(shortest, ns + 100000000);
    }
    // Measured from before the timer is set, so that a pause after setting it
    // cannot make it look early.
    int64_t t0 = tarvel_deadline_now();
    ASSERT_EQ(q.add(ev(1, TARVEL_KQ_TIMER, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 9, 700000)), 0);
    EXPECT_EQ(q.wait(-1), std::vector<std::string>{"4:1:9"});
    EXPECT_GE(tarvel_deadline_now() - t0, 700000);
    EXPECT_EQ(q.wait(5000000), std::vector<std::string>{});
    tarvel_kevent list[2];
    EXPECT_EQ(tarvel_kq_list(q.fd, list, 2), 0);

    // A stopped timer stays registered and fires only when added again.
    ASSERT_EQ(q.add(ev(3, TARVEL_KQ_TIMER, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 11, 1000000)), 0);
    ASSERT_EQ(q.add(ev(3, TARVEL_KQ_TIMER, TARVEL_KQ_DISABLE)), 0);
    EXPECT_EQ(q.wait(5000000), std::vector<std::string>{});
    EXPECT_EQ(tarvel_kq_list(q.fd, list, 2), 1);
    ASSERT_EQ(q.add(ev(3, TARVEL_KQ_TIMER, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 11, 1000000)), 0);
    EXPECT_EQ(q.wait(1000000000), std::vector<std::string>{"4:3:11"});

    // A periodic timer counts the periods that passed.
    ASSERT_EQ(q.add(ev(2, TARVEL_KQ_TIMER, TARVEL_KQ_ADD, 10, 2000000)), 0);
    usleep(30000);
    tarvel_kevent out[2];
    ASSERT_EQ(tarvel_kq_wait(q.fd, out, 2, -1), 1);
    EXPECT_GE(out[0].data, 10);
    EXPECT_EQ(out[0].udata, 10u);
}

TEST(Kq, ProcessExit) {
    queue q;
    pid_t pid = fork();
    if (pid == 0) {
        usleep(20000);
        _exit(3);
    }
    ASSERT_EQ(q.add(ev(pid, TARVEL_KQ_PROC, TARVEL_KQ_ADD, 5)), 0);
    EXPECT_EQ(q.wait(10000000000), std::vector<std::string>{"5:" + std::to_string(pid) + ":5:eof"});
    tarvel_kevent list[2];
    EXPECT_EQ(tarvel_kq_list(q.fd, list, 2), 0);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(q.add(ev(pid, TARVEL_KQ_PROC, TARVEL_KQ_ADD)), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Kq, RegularFilesAreAlwaysReady) {
    queue q;
    char path[] = "/tmp/kq-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    lseek(fd, 1, SEEK_SET);
    ASSERT_EQ(q.add(ev(fd, TARVEL_KQ_READ, TARVEL_KQ_ADD, 1)), 0);
    tarvel_kevent out[2];
    ASSERT_EQ(tarvel_kq_wait(q.fd, out, 2, -1), 1);
    EXPECT_EQ(out[0].data, 4);
    close(fd);
}

TEST(Kq, ClosingForgets) {
    queue q, other;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(q.add(ev(p[1], TARVEL_KQ_WRITE, TARVEL_KQ_ADD, 1)), 0);
    ASSERT_EQ(other.add(ev(p[1], TARVEL_KQ_WRITE, TARVEL_KQ_ADD, 2)), 0);
    tarvel_kq_forget_fd(p[1]);
    close(p[1]);
    tarvel_kevent list[2];
    EXPECT_EQ(tarvel_kq_list(q.fd, list, 2), 0);
    EXPECT_EQ(tarvel_kq_list(other.fd, list, 2), 0);
    // A queue closed at its number is no queue any more.
    int fd = tarvel_kq_open(false);
    ASSERT_GE(fd, 0);
    tarvel_kq_forget_fd(fd);
    close(fd);
    EXPECT_FALSE(tarvel_kq_is(fd));
    EXPECT_EQ(tarvel_kq_wait(fd, list, 2, 0), -1);
    EXPECT_EQ(errno, EBADF);
    close(p[0]);
}

TEST(Kq, NotInheritedByAForkChild) {
    queue q;
    ASSERT_EQ(q.add(ev(1, TARVEL_KQ_USER, TARVEL_KQ_ADD)), 0);
    EXPECT_EQ(fcntl(q.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        bool gone = !tarvel_kq_is(q.fd) && fcntl(q.fd, F_GETFD) < 0 && errno == EBADF;
        int fresh = tarvel_kq_open(true);
        _exit(gone && fresh >= 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(tarvel_kq_is(q.fd));
}

}  // namespace
