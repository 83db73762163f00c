// Guest processes: fork from any thread, vfork, the wait calls and their
// status encoding.
#include "rig.h"

#include <gtest/gtest.h>

namespace {

rig::result proc_probe(const std::vector<std::string> &args, const rig::opts &o = {}) {
    auto root = rig::make_root(::testing::UnitTest::GetInstance()->current_test_info()->name(), {"probe_proc"});
    std::vector<std::string> spec = {"exe /system/bin/probe_proc"};
    for (auto &a : args) spec.push_back("arg " + a);
    return rig::run_guest(root, spec, o);
}

TEST(Fork, ChildStatusReachesTheParent) {
    auto r = proc_probe({"fork", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "child=same status=0x300\n");
}

TEST(Fork, FromASecondThreadTheChildIsThatThread) {
    auto r = proc_probe({"fork-thread"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "child=same status=0x400\n");
}

TEST(Vfork, ChildExitResumesTheParentWithAMadeUpPid) {
    auto r = proc_probe({"vfork-exit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pid>=4190000:1 waited=same status=0x300 again=-10\n");
}

TEST(Wait, NoHangWithARunningChildThenItsKill) {
    auto r = proc_probe({"nohang"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nohang=0 status=-1\nkill=0\nthen=same status=0x9\n");
}

}  // namespace
