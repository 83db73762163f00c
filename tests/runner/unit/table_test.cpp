// The call table agrees with the routing the runner promises, number by
// number, and the host error table with the target host's numbering.
#include "platform/errno.h"
#include "runner/linux/calls.h"
#include "../routing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Table, EveryNumberHasItsClass) {
    for (int n = 0; n <= 520; n++) {
        SCOPED_TRACE(n);
        const lx_entry *e = tarvel_call_entry(n);
        if (routing::quiet.count(n)) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->cls, LX_QUIET);
        } else if (routing::accepted.count(n)) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->cls, LX_ACCEPT);
        } else if (routing::handled.count(n)) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->cls, LX_HANDLED);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        if (e) {
            EXPECT_EQ(e->nr, n);
        }
    }
}

TEST(Table, NamesFollowTheKernelNumbering) {
    const struct {
        int nr;
        const char *name;
    } known[] = {{5, "setxattr"},     {56, "openat"},        {63, "read"},     {79, "newfstatat"},
                 {93, "exit"},        {160, "uname"},        {214, "brk"},     {220, "clone"},
                 {222, "mmap"},       {293, "rseq"},         {434, "pidfd_open"}, {441, "epoll_pwait2"}};
    for (auto &k : known) EXPECT_STREQ(tarvel_call_entry(k.nr)->name, k.name);
}

TEST(Errno, IdentityOnThisHost) {
    for (int e = 1; e < 134; e++) EXPECT_EQ(tarvel_lx_errno(e), e);
}

TEST(Errno, TargetHostTable) {
    const struct {
        int mac, linux_;
    } cases[] = {{1, 1},    {2, 2},    {34, 34},  {11, 35},  {35, 11},  {36, 115}, {62, 40},
                 {63, 36},  {66, 39},  {78, 38},  {93, 5},   {96, 5},   {101, 5},  {102, 95},
                 {100, 71}, {69, 122}, {150, 5},  {45, 95},  {94, 74},  {84, 75}};
    for (auto &c : cases) EXPECT_EQ(tarvel_mac_lx_errno(c.mac), c.linux_) << c.mac;
    EXPECT_EQ(tarvel_mac_errno_count, 45);
}

}  // namespace
