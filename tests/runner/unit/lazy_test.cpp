// Values worked out on first use: a fork child gets its own whatever the
// parent's other threads were doing with the value at the fork.
#include "runner/linux/state.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

TEST(Lazy, AForkChildDoesNotWaitForAThreadOfTheParent) {
    // Another thread is inside the first working out when the main thread
    // forks; the child has no such thread.
    static constinit tarvel_lazy<int> value;
    int inside[2], go[2];
    ASSERT_EQ(pipe(inside), 0);
    ASSERT_EQ(pipe(go), 0);
    std::thread worker([&] {
        int v = value.get([&] {
            char b = 0;
            EXPECT_EQ(write(inside[1], &b, 1), 1);
            EXPECT_EQ(read(go[0], &b, 1), 1);
            return 7;
        });
        EXPECT_EQ(v, 7);
    });
    char b = 0;
    ASSERT_EQ(read(inside[0], &b, 1), 1);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a child that waits for good ends here
        bool ok = value.get([] { return 7; }) == 7 && value.get([] { return 8; }) == 7;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(write(go[1], &b, 1), 1);
    worker.join();
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << (WIFSIGNALED(st) ? "the child was killed by signal " + std::to_string(WTERMSIG(st)) : "the child failed");
    EXPECT_EQ(value.get([] { return 9; }), 7);
    for (int fd : {inside[0], inside[1], go[0], go[1]}) close(fd);

    // A child forked while another thread was keeping its result finds the
    // value half kept: it works the value out each time and never waits.
    tarvel_lazy<int> half;
    half.state.store(1);
    EXPECT_EQ(half.get([] { return 5; }), 5);
    EXPECT_EQ(half.get([] { return 6; }), 6);
}

}  // namespace
