// Fault-safe copies: a side that cannot be read or written gives false and
// leaves nothing behind for the next copy.
#include "platform/vm.h"

#include <sys/mman.h>

#include <cstring>
#include <gtest/gtest.h>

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

}  // namespace
