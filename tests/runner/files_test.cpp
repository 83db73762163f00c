// The file calls seen from a guest: descriptors and their flags, reads and
// writes, the Linux records, listing, links, path calls, copies, locks and
// sealed memory files, as one table of the probe's lines.
#include "rig.h"

#include <filesystem>
#include <cstdio>
#include <regex>
#include <gtest/gtest.h>

namespace {

int count(const std::string &text, const std::string &prefix) {
    int n = 0;
    for (auto &l : rig::lines(text)) n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST(Files, EveryCallAnswersAsLinux) {
    auto root = rig::make_root("files", {"probe_files"});
    std::filesystem::create_directories(root.host("/data/local/tmp"));
    auto r = rig::run_guest(root, {"exe /system/bin/probe_files", "uid 0"}, {{"TARVEL_LOCKS=1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const char *expected[] = {
        "open lowest: 1",
        "getfl: 0x20c01",
        "setfl: 0 0x20001",
        "getfd: 0 1",
        "dup3 same: -22",
        "dup3 flags: -22",
        "dup3: 9 cloexec=1",
        "dupfd: 20 30",
        "fcntl other: -22 -22",
        "bad fd: -9 -9 -9",
        "private: 0",
        "close: 0 -9 0",
        "excl: 1 -17",
        "write lseek read: 11 6 5 world",
        "pwrite pread: 1 11 Wello world pos=11",
        "writev readv: 6 6 abcdef",
        "readv 1025: -22, 1024: 11",
        "lseek bad: -22",
        "pipe2: 0",
        "pipe rw: 2 2 cloexec=1",
        "pipe link: 1 in_range=1",
        "stat: 0 mode=0x8180 nlink=1 uid=0 gid=0 size=5 blksize=4096",
        "fstat: 0 same_ino=1",
        "statx: 0 mask=0xfff mode=0x8180 size=5 same_ino=1 btime=1 same_dev=1",
        "statx empty path: 0 size=5",
        "statfs: 0 type=0xef53 namelen=255 frsize_is_bsize=1",
        "statfs proc: 0 type=0x9fa0 bsize=4096",
        "stat missing: -2",
        "stat trailing slash: -20",
        // A buffer too small for one entry is an error, not the end.
        "getdents tiny: -22",
        "getdents: entries=4 aligned=1 one=1 two=1 next=0",
        "getdents again: 1",
        "fd listing: 1 highest_below_1000=1",
        "mkdir: 0 -17",
        "unlink dir: -21 rmdir full: -39",
        "unlink slash: -20",
        "symlink: 0 0 -17",
        "readlink: 11 /etc/target short=4",
        // renameat2's flags are honoured, never turned into a replacing rename.
        "rename noreplace: -17 A B",
        "rename exchange: 0 B A",
        "rename flags: -22 -22",
        "rename: 0 B",
        "truncate: 0 0 size=2",
        "fallocate: 0 size=100 keep=0 size=100 punch=0 1111 collapse=-95",
        "utimensat: 0 atime=1000000.5 mtime=2000000.7",
        "0 0 0 0 mounted",
        "getcwd: 2 /",
        "sendfile offset: 4 off=6 pos=0",
        "sendfile: 3 pos=3 dst=cdefabc",
        "copy_file_range: 5 ioff=10 dst=cdefabcfghij flags=-22",
        // Bytes read but not taken by the output are given back to the input.
        "sendfile short: moved_matches_pos=1",
        "flock and record lock: 0 0 unlock=0",
        "ofd setlk: 0 getlk: 0 type=1 start=0 len=0",
        "flock conflict: -11 unlock=0 again=0",
        "flock bad: -22",
        "lock bad type: -22",
        "renamed dirs: one (none) two one three four three",
        "memfd: /memfd:x (deleted) seals=1 add=-1",
        "memfd flags: -22 -22",
        // Seals hold for writes, truncation and every copy of the descriptor.
        "seals: 4 0 -1 1 -1 -1 0 -1 -1 seals=0xe",
    };
    auto out = rig::lines(r.out);
    ASSERT_EQ(out.size(), std::size(expected)) << r.out;
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], expected[i]);
    EXPECT_EQ(count(r.err, "tarvel: thread "), 1) << r.err;
    EXPECT_NE(r.err.find("closed descriptor 20, which was not open (a double close?)"), std::string::npos);
    EXPECT_EQ(count(r.err, "tarvel: mount src on /mnt/x accepted, not done"), 3);
    // The lock trace: each set before and after, with the path inside the root.
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(tarvel: \[lock\] tid \d+ fcntl fd \d+ op 11 /lk \.\.\.\n)")));
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(tarvel: \[lock\] tid \d+ fcntl fd \d+ op 111 /lk -> 0\n)")));
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(tarvel: \[lock\] tid \d+ flock fd \d+ op 6 /lk -> -11\n)")));
}

// Forks while other threads walk paths: each child still resolves paths
// (nothing the gone threads held in the walk is left held in the child).
TEST(Files, ForksWhileThreadsResolvePaths) {
    auto root = rig::make_glibc_root("files-fork", {"guest_files_static"});
    for (int i = 0; i < 20; i++) {
        char name[32];
        snprintf(name, sizeof name, "/data/t/f%05d", i);
        rig::write_file(root.host(name), "x");
    }
    // Forty forks take a while on a busy machine.
    rig::opts slow;
    slow.timeout_s = 300;
    auto r = rig::run_guest(root, {"exe /system/bin/guest_files_static", "arg forkstat", "arg /data/t", "arg 20",
                                   "arg 40"},
                            slow);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forkstat: 40 ok, 0 failed, 0 hung\n") << r.err;
}

}  // namespace
