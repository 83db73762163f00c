// Fault-safe copies: a side that cannot be read or written gives false and
// leaves nothing behind for the next copy; a fork child copies on its own.
#include "platform/vm.h"

#include <pthread.h>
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

// A signal handler copies while its thread is in a copy of its own: both
// copies end with their bytes.
std::atomic<int> g_handler_copies, g_handler_wrong;

void copy_in_handler(int) {
    char mine[100], got[100] = {};
    memset(mine, 'h', sizeof mine);
    if (!tarvel_vm_safe_read(got, mine, sizeof got) || memcmp(got, mine, sizeof got) != 0) g_handler_wrong++;
    g_handler_copies++;
}

TEST(SafeCopy, AHandlerCopiesWhileItsThreadCopies) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        signal(SIGUSR1, copy_in_handler);
        pthread_t main_thread = pthread_self();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                pthread_kill(main_thread, SIGUSR1);
                usleep(200);
            }
        });
        std::string from(1 << 16, 'm'), to(from.size(), 0);
        bool same = true;
        while (g_handler_copies < 300) {
            same &= tarvel_vm_safe_read(to.data(), from.data(), from.size()) && to == from;
            to.assign(to.size(), 0);
        }
        stop = true;
        sender.join();
        _exit(same && g_handler_wrong == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "status " << st << " (14: killed by its alarm, a copy waited for good)";
}

}  // namespace
