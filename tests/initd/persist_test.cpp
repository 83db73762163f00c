// Persistent properties: the file's exact bytes, rewrites only on change,
// loading at the next start, damaged files and the table's limit.
#include "area_format.h"
#include "initd_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

using namespace initd;
namespace fs = std::filesystem;

namespace {
std::string varint(size_t v) {
    std::string s;
    while (v >= 0x80) s += (char)(v | 0x80), v >>= 7;
    return s + (char)v;
}
std::string field(int num, const std::string &bytes) {
    return std::string(1, (char)(num << 3 | 2)) + varint(bytes.size()) + bytes;
}
std::string record(const std::string &name, const std::string &value) {
    return field(1, field(1, name) + field(2, value));
}
std::string file_of(const guest &g) {
    return g.root.host("/data/property/persistent_properties");
}
ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
} // namespace

TEST(Persist, WrittenExactlyRewrittenOnChangeLoadedAtStart) {
    guest g = make_guest("persist");
    {
        running d = start(g);
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "1"), 0);
        EXPECT_EQ(rig::read_file(file_of(g)), std::string("\x0a\x0e\x0a\x09persist.a\x12\x01"
                                                          "1",
                                                          16));
        ino_t first = inode_of(file_of(g));
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "1"), 0);
        EXPECT_EQ(inode_of(file_of(g)), first) << "the same value does not rewrite the file";
        ASSERT_EQ(setprop(d.sockdir, "persist.b", "two"), 0);
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "3"), 0);
        EXPECT_EQ(rig::read_file(file_of(g)), record("persist.a", "3") + record("persist.b", "two"));
        EXPECT_FALSE(rig::exists(file_of(g) + ".tmp"));
    }
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] persistent properties: 2 from " + file_of(g)));
    area::view v = area::read(g.area());
    EXPECT_EQ(v.find("persist.a").value, "3");
    EXPECT_EQ(v.find("persist.b").value, "two");
    // Loaded before the ready flag: the records were made first.
    EXPECT_LT(v.find("persist.b").offset, v.find("ro.persistent_properties.ready").offset);
    EXPECT_EQ(v.find("ro.persistent_properties.ready").value, "true");
}

TEST(Persist, DamagedFileLoadsWhatCameBefore) {
    guest g = make_guest("persist-damaged");
    std::string good =
        record("persist.one", "1") + record("other.name", "2") +
        record("persist." + std::string(125, 'n'), "long name") + "\x08\x96\x01" + // a varint field
        field(7, "skipped") + record("persist.two", std::string(92, 'v')) + record("persist.three", "3");
    std::string damaged = std::string("\x0a\x50", 2) + "\x0a\x03"
                                                       "abc"; // a record longer than the file
    rig::write_file(file_of(g), good + damaged + record("persist.after", "x"));
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] persistent properties: 3 from "));
    struct row {
        const char *name, *value;
    } rows[] = {{"persist.one", "1"},
                {"other.name", ""},
                {"persist.two", ""},
                {"persist.three", "3"},
                {"persist.after", ""}};
    area::view v = area::read(g.area());
    for (const row &r : rows) EXPECT_EQ(v.find(r.name).value, r.value) << r.name;
    EXPECT_EQ(v.find("persist.two").offset != 0, true) << "a value of 92 bytes or more is read as empty";
}

TEST(Persist, TableHoldsAtMost512) {
    guest g = make_guest("persist-512");
    std::string file;
    for (int i = 0; i < 512; i++) file += record("persist.p" + std::to_string(i), "v");
    rig::write_file(file_of(g), file);
    running d = start(g);
    EXPECT_TRUE(d.wait_for("[initd] persistent properties: 512 from "));
    ASSERT_EQ(setprop(d.sockdir, "persist.p512", "v"), 0);
    EXPECT_TRUE(d.wait_for("[initd] too many persistent properties: persist.p512 not kept"));
    EXPECT_EQ(area::read(g.area()).find("persist.p512").value, "v");
    EXPECT_EQ(rig::read_file(file_of(g)), file);
    ASSERT_EQ(setprop(d.sockdir, "persist.p7", "changed"), 0);
    EXPECT_NE(rig::read_file(file_of(g)).find(record("persist.p7", "changed")), std::string::npos);
    // The name in that line is the guest's: escaped.
    ASSERT_EQ(setprop(d.sockdir, "persist.line\nbreak", "v"), 0);
    EXPECT_TRUE(d.wait_for("[initd] too many persistent properties: persist.line\\nbreak not kept"));
    EXPECT_EQ(d.count("break not kept"), 1);
}

// A persistent set is answered only once the file holds it: the daemon
// killed the moment the answer arrives keeps every answered value, in a
// burst of sets too.
TEST(Persist, AnsweredValueSurvivesAKillRightAfterTheAnswer) {
    guest g = make_guest("persist-kill");
    for (int round = 0; round < 6; round++) {
        running d = start(g);
        std::string last;
        for (int i = 0; i <= round; i++) {
            last = "r" + std::to_string(round) + "-" + std::to_string(i);
            int fd = connect_to(d.sockdir, 'p', "/dev/socket/property_service");
            std::string name = "persist.burst";
            std::string a = ask(
                fd, u32(0x20001) + u32((uint32_t)name.size()) + name + u32((uint32_t)last.size()) + last, 4);
            if (i == round) kill(d.pid, SIGKILL);
            close(fd);
            ASSERT_EQ(a, u32(0)) << last;
        }
        d.wait_exit();
        running again = start(g);
        EXPECT_EQ(area::read(g.area()).find("persist.burst").value, last) << "round " << round;
    }
}

// On a full disk a persistent set is answered as failed and changes
// nothing: the table keeps what the file has, so the same set later, with
// room again, is stored, and no older value comes back after a restart.
TEST(Persist, FullDiskAnswersTheSetAsFailed) {
    guest g = make_guest("persist-full");
    std::string dir = g.root.host("/data/property");
    fs::create_directories(dir);
    // A small file system of the test's own, seen only by this process and
    // its children where the test may make a mount namespace.
    bool ns = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (mount("tarvel-test", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs mount here (" << strerror(errno) << "): needs root";
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } guard{dir};
    (void)ns;
    std::string filler = dir + "/filler";
    {
        running d = start(g);
        ASSERT_EQ(setprop(d.sockdir, "persist.a", "1"), 0);
        std::string before = rig::read_file(file_of(g));
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
        EXPECT_EQ(setprop(d.sockdir, "persist.a", "2"), 0x24);
        EXPECT_EQ(setprop(d.sockdir, "persist.b", "new"), 0x24);
        EXPECT_TRUE(d.wait_for("[initd] persistent properties: No space left on device"));
        EXPECT_TRUE(
            d.wait_for("[initd] pid " + std::to_string(getpid()) + " setprop persist.a=2 -> error 0x24"));
        EXPECT_EQ(rig::read_file(file_of(g)), before);
        area::view v = area::read(g.area());
        EXPECT_EQ(v.find("persist.a").value, "1") << "a failed set changes nothing";
        EXPECT_EQ(v.find("persist.b").offset, 0u);
        EXPECT_FALSE(rig::exists(file_of(g) + ".tmp"));
        unlink(filler.c_str());
        EXPECT_EQ(setprop(d.sockdir, "persist.a", "2"), 0);
        EXPECT_EQ(rig::read_file(file_of(g)), record("persist.a", "2"));
    }
    running d = start(g);
    EXPECT_EQ(area::read(g.area()).find("persist.a").value, "2");
}
