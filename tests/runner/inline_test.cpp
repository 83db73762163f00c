// The calls answered in a few lines, as one table of the probe's lines.
#include "platform/fd.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Inline, MachinePictureLimitsAndSmallCalls) {
    auto root = rig::make_root("inline", {"probe_inline"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_inline"}, {{"TARVEL_THREADS=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The guest's descriptors end where the runner's own begin, which the
    // host's limit places (as the runner raises it).
    tarvel_fd_raise_limit(40960);
    // Read only after the limit is raised, or the number could differ from the runner's. It fills
    // both nofile lines below: setting the limit answers 0, yet the guest reads the same value
    // afterwards.
    const std::string fds = std::to_string(tarvel_fd_private_base());
    // Some values are in the raw system call's form: getpriority gives 20 minus the nice value, so
    // 20 is nice 0; getcwd counts the closing zero, so "/" is 2, and -34 is ERANGE; umask prints
    // in decimal, 63 being 077 and 18 being 022.
    const std::string expected[] = {
        "uname: release=6.6.66-android15-8-g8c41a2f7d3b9-ab13154628 domain=[] machine=aarch64",
        "sysinfo: 0 uptime=1000 totalram=8589934592 freeram=4294967296 procs=1 unit=1",
        "getrlimit stack: 8388608 0xffffffffffffffff",
        "getrlimit nofile: " + fds + " " + fds,
        "prlimit64 set: 0",
        "getrlimit nofile after: " + fds,
        "getrlimit other: 0xffffffffffffffff 0xffffffffffffffff",
        "sched_getaffinity: -22 8 cpu0=1 tail_kept=1",
        "sched_priority: max 99 99 0 min 1 0",
        "getpriority: 20",
        "capget v1: -22 header=0x20080522",
        "capget v3: 0 0xffffffff 0xffffffff 0x0 0xffffffff",
        "prctl set_name: 0",
        "prctl get_name: 0 tarvel",
        "prctl seccomp: -14 0 -22",
        "prctl other: dumpable=1 unknown=-22 keepcaps=0 then 1",
        "getcwd: -34 2 /",
        "inotify: fd_ok=1 watch=1 watch=2 rm=0",
        "ioctl: 0x1234=-25 tcgets_on_inotify=-25 badfd=-9",
        "fadvise64: 0 -9",
        "getrandom: 0 300",
        "getcpu: 0 0 0 0",
        "umask: 63 18",
        "getrusage: 0 0",
    };
    auto out = rig::lines(r.out);
    // Has to stop the test on a mismatch, because the loop below indexes the table by the output's
    // length and would run past its end.
    ASSERT_EQ(out.size(), sizeof expected / sizeof expected[0]) << r.out;
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], expected[i]);
    // Fifteen letters are the longest thread name Linux keeps: 16 bytes with the closing zero.
    EXPECT_NE(r.err.find(" is \"abcdefghijklmno\""), std::string::npos) << r.err;
}

}  // namespace
