// Information about other processes, the memory status and the resolver's
// error numbering, as the init daemon reads them.
#include "platform/memstatus.h"
#include "platform/proc.h"
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {
int64_t real_us() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

// A child that touches mb megabytes, says so on the pipe and waits.
pid_t child(int mb, int fd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (mb)
            memset(
                mmap(nullptr, (size_t)mb << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                1, (size_t)mb << 20);
        (void)!write(fd, "r", 1);
        for (;;) pause();
    }
    char c;
    (void)!read(fd - 1, &c, 1);
    return pid;
}
} // namespace

TEST(Proc, StartTimeAndFootprintOfAnotherProcess) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int64_t before = real_us();
    pid_t small = child(0, p[1]), big = child(64, p[1]);
    int64_t after = real_us();
    // Start times are known to a clock tick.
    EXPECT_GE(tarvel_proc_start_us(small), before - 20000);
    EXPECT_LE(tarvel_proc_start_us(big), after + 20000);
    // Each reading takes the clocks' offset anew, which may move by a few
    // microseconds; much less than a tick.
    EXPECT_LE(tarvel_proc_start_us(small), tarvel_proc_start_us(big) + 1000);
    EXPECT_GT(tarvel_proc_footprint(big) - tarvel_proc_footprint(small), 60ll << 20);
    for (pid_t c : {small, big}) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
    }
    EXPECT_EQ(tarvel_proc_start_us(small), -1);
    EXPECT_EQ(tarvel_proc_footprint(big), -1);
    close(p[0]);
    close(p[1]);
}

TEST(Proc, PeerOfAConnection) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(tarvel_peer_pid(sv[0]), getpid());
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(tarvel_peer_pid(0x7000), -1);
}

TEST(Proc, MemoryStatusInRange) {
    int free_pct = tarvel_mem_free_percent();
    EXPECT_GE(free_pct, 0);
    EXPECT_LE(free_pct, 100);
    int level = tarvel_mem_pressure_level();
    EXPECT_TRUE(level == 1 || level == 2 || level == 4) << level;
}

// The guest's C library numbers resolver errors as the BSD systems do.
TEST(Resolver, ErrorsInTheGuestNumbering) {
    struct row {
        int host, bsd;
    } rows[] = {{EAI_AGAIN, 2},  {EAI_BADFLAGS, 3}, {EAI_FAIL, 4},      {EAI_FAMILY, 5},  {EAI_MEMORY, 6},
                {EAI_NONAME, 8}, {EAI_SERVICE, 9},  {EAI_SOCKTYPE, 10}, {EAI_SYSTEM, 11}, {12345, 4}};
    for (const row &r : rows) EXPECT_EQ(tarvel_eai_bsd(r.host), r.bsd) << r.host;
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    EXPECT_EQ(tarvel_getaddrinfo("not-a-number", nullptr, &hints, &res), 8);
    EXPECT_EQ(tarvel_getaddrinfo("127.0.0.1", "80", &hints, &res), 0);
    freeaddrinfo(res);
}
