// The records of operations behind the descriptor kinds: each kind reaches
// its own record, a marked descriptor its kind's with its value, and the
// end of a descriptor its kind's close.
#include "runner/linux/fdtable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(FdKinds, EachKindReachesItsOwnRecord) {
    for (int k = TARVEL_FD_PLAIN; k <= TARVEL_FD_PIDFD; k++) {
        const tarvel_fd_ops *ops = tarvel_fd_kind_ops((tarvel_fd_kind)k);
        bool own = k != TARVEL_FD_PLAIN && k != TARVEL_FD_PIDFD;  // a pidfd is the host's
        ASSERT_EQ(ops != nullptr, own) << k;
        if (ops) {
            EXPECT_EQ(ops->kind, k);
        }
    }
    EXPECT_EQ(tarvel_fd_kind_ops((tarvel_fd_kind)(TARVEL_FD_PIDFD + 1)), nullptr);
}

TEST(FdKinds, AMarkedDescriptorReachesItsRecordWithItsValue) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int32_t v = 7;
    EXPECT_EQ(tarvel_fd_ops_of(p[0], &v), nullptr);
    EXPECT_EQ(v, 0);
    tarvel_fd_set(p[0], TARVEL_FD_SNDCTL, 5);
    EXPECT_EQ(tarvel_fd_ops_of(p[0], &v), &tarvel_sndctl_fd_ops);
    EXPECT_EQ(v, 5);
    tarvel_fd_clear(p[0]);
    EXPECT_EQ(tarvel_fd_ops_of(p[0], &v), nullptr);
    for (int fd : {-1, TARVEL_FD_TABLE}) {
        v = 7;
        EXPECT_EQ(tarvel_fd_ops_of(fd, &v), nullptr);
        EXPECT_EQ(v, 0);
    }
    close(p[0]);
    close(p[1]);
}

// An eventfd's hidden write end goes when the descriptor is forgotten, and
// the entry with it.
TEST(FdKinds, ForgettingADescriptorRunsItsKindsClose) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    tarvel_fd_set(p[0], TARVEL_FD_EVENTFD, p[1] + 1);
    tarvel_fd_forget(p[0]);
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
    int32_t v;
    EXPECT_EQ(tarvel_fd_ops_of(p[0], &v), nullptr);
    close(p[0]);
}

}  // namespace
