// Fault-safe copies: a side that cannot be read or written gives false and
// leaves nothing behind for the next copy; a fork child copies on its own.
#include "platform/vm.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

TEST(SafeCopy, RefusesWhatCannotBeReadOrWrittenAndStaysClean) {
    const long page = 16384;
    auto *none = (char *)mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto *ro = (char *)mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    ASSERT_NE(ro, MAP_FAILED);
    memset(ro, 'r', page);
    mprotect(ro, page, PROT_READ);
    char src[300], dst[300];
    memset(src, 's', sizeof src);
    memset(dst, 0, sizeof dst);

    EXPECT_FALSE(tarvel_vm_safe_read(dst, none, sizeof dst));
    EXPECT_FALSE(tarvel_vm_safe_write(ro, src, sizeof src));
    EXPECT_EQ(ro[0], 'r');
    // Nothing of the refused copies is left to come out of the next one.
    ASSERT_TRUE(tarvel_vm_safe_read(dst, ro, sizeof dst));
    EXPECT_EQ(std::string(dst, sizeof dst), std::string(sizeof dst, 'r'));
    ASSERT_TRUE(tarvel_vm_safe_write(dst, src, sizeof src));
    EXPECT_EQ(std::string(dst, sizeof dst), std::string(sizeof src, 's'));
    munmap(none, page);
    munmap(ro, page);
}

// Forks while another thread copies all the time: each child's own copies
// end, and bring their own bytes, not the parent's.
TEST(SafeCopy, AForkChildCopiesOnItsOwn) {
    std::string from(1 << 20, 'p'), to(from.size(), 0);
    std::atomic<bool> stop{false};
    std::thread copier([&] {
        while (!stop) tarvel_vm_safe_read(to.data(), from.data(), from.size());
    });
    int i = 0, st = 0;
    for (; i < 10; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            std::string mine(100000, 'c'), got(mine.size(), 0);
            _exit(tarvel_vm_safe_read(got.data(), mine.data(), mine.size()) && got == mine ? 0 : 1);
        }
        if (pid < 0 || waitpid(pid, &st, 0) != pid || st != 0) break;
    }
    stop = true;
    copier.join();
    EXPECT_EQ(i, 10) << "child " << i << ": status " << st << " (14: killed by its alarm, the copy waited)";
    EXPECT_EQ(to, from);
}

}  // namespace
