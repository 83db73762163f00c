// The socket directory rule and its golden values, the same on both
// architectures.
#include "common/fnv1a.h"
#include "common/sockdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The hash of empty text is the FNV-1a starting value, as no byte has been mixed in. The last two
// hashes appear again as entry names in the next test.
TEST(Sockdir, Fnv1aGoldenValues) {
    const struct {
        const char *text;
        uint64_t hash;
    } cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"tarvel-hw", 0x9f3e774b67f57f9full},
        {"/dev/socket/zygote", 0x1e3e90ce8e344938ull},
    };
    for (auto &c : cases) EXPECT_EQ(tarvel_fnv1a64(c.text, strlen(c.text)), c.hash) << c.text;
}

// An entry is the directory, the kind letter and the 64-bit hash as 16 hex digits, so its length
// does not depend on the name. The name goes in with an explicit length, 9 and 18 here, without
// its terminator.
TEST(Sockdir, EntryNames) {
    char out[128];
    ASSERT_EQ(tarvel_sockdir_entry("/d", 'a', "tarvel-hw", 9, out, sizeof out), 0);
    EXPECT_STREQ(out, "/d/a9f3e774b67f57f9f");
    ASSERT_EQ(tarvel_sockdir_entry("/d", 'p', "/dev/socket/zygote", 18, out, sizeof out), 0);
    EXPECT_STREQ(out, "/d/p1e3e90ce8e344938");
    ASSERT_EQ(tarvel_sockdir_id_file("/d", 77, out, sizeof out), 0);
    EXPECT_STREQ(out, "/d/id.77");
    ASSERT_EQ(tarvel_sockdir_sig_file("/d", 77, out, sizeof out), 0);
    EXPECT_STREQ(out, "/d/sig.77");
}

// The low 32 bits of the root's hash as eight digits, the suffix that the rule puts on directories
// it names itself.
std::string hex8(const char *root) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", (uint32_t)tarvel_fnv1a64(root, strlen(root)));
    return hex;
}

// The rule gets the environment values, mount point and user id as arguments, so the cases need no
// real directories. It tries TARVEL_SOCKDIR, then TARVEL_TMP, then tmp beside the root, then the
// mount point, and /tmp last.
TEST(Sockdir, Rule) {
    const char *root = "/work/guest/root";
    uint32_t h = (uint32_t)tarvel_fnv1a64(root, strlen(root));
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", h);
    // The parent of this root is 71 characters long, so the form beside it would take 71 + 15 =
    // 86. That is too long for the rule, which makes it go on to the mount point.
    std::string long_root = "/" + std::string(70, 'r') + "/root";
    std::string too_long(80, 'x');
    uint32_t lh = (uint32_t)tarvel_fnv1a64(long_root.c_str(), long_root.size());
    char lhex[16];
    snprintf(lhex, sizeof lhex, "%08x", lh);
    // A directory inside the guest root is not used. Inside is decided by whole path components:
    // /work/guest/rootx shares the text of /work/guest/root but lies beside it. A root of / is the
    // exception, since otherwise every path would count as inside.
    const struct {
        const char *what;
        const char *root, *sockdir, *tmp, *mount;
        bool writable;
        std::string want;
    } cases[] = {
        {"TARVEL_SOCKDIR as it stands", root, "/x/socks", nullptr, nullptr, false, "/x/socks"},
        {"TARVEL_SOCKDIR too long is ignored", root, too_long.c_str(), nullptr, nullptr, false,
         std::string("/work/guest/tmp/s-") + hex},
        {"TARVEL_TMP", root, nullptr, "/t", nullptr, false, std::string("/t/s-") + hex},
        {"TARVEL_TMP must be absolute", root, "", "t", nullptr, false, std::string("/work/guest/tmp/s-") + hex},
        {"beside the root", root, nullptr, nullptr, nullptr, false, std::string("/work/guest/tmp/s-") + hex},
        {"mount point of a deep root", long_root.c_str(), nullptr, nullptr, "/mnt", true,
         std::string("/mnt/.tarvel-501/s-") + lhex},
        {"an unwritable mount falls to /tmp", long_root.c_str(), nullptr, nullptr, "/mnt", false,
         std::string("/tmp/tarvel-501-") + lhex},
        {"the root file system falls to /tmp", long_root.c_str(), nullptr, nullptr, "/", true,
         std::string("/tmp/tarvel-501-") + lhex},
        {"TARVEL_SOCKDIR inside the root is passed over", root, "/work/guest/root/socks", nullptr, nullptr, false,
         std::string("/work/guest/tmp/s-") + hex},
        {"TARVEL_TMP inside the root gives the /tmp form", root, nullptr, "/work/guest/root/tmp", nullptr, false,
         std::string("/tmp/tarvel-501-") + hex},
        {"TARVEL_TMP beside the root is fine", root, nullptr, "/work/guest/rootx", nullptr, false,
         std::string("/work/guest/rootx/s-") + hex},
        {"a root that is its own mount point gives the /tmp form", "/guest", nullptr, nullptr, "/guest", true,
         "/tmp/tarvel-501-" + hex8("/guest")},
        {"under a root of / nothing is inside", "/", "/x/socks", nullptr, nullptr, false, "/x/socks"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        char out[128];
        // The 501 is the user id that shows up in the .tarvel-501 and tarvel-501- names, keeping
        // users apart in shared places.
        ASSERT_EQ(tarvel_sockdir_rule(c.root, c.sockdir, c.tmp, c.mount, c.writable, 501, out, sizeof out), 0);
        EXPECT_EQ(std::string(out), c.want);
    }
}

// An existing directory is taken only when it is this user's with mode 0700.
TEST(Sockdir, MakeTakesOnlyOurOwnDirectory) {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array.
    char top[] = "/tmp/tarvel-sockdir-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(top));
    std::string t = top;
    ASSERT_EQ(mkdir((t + "/wide").c_str(), 0755), 0);
    // mkdir applies the umask to its mode. Under a umask of 077 the directory would come out as
    // 0700 and be accepted, so the mode is set again explicitly.
    chmod((t + "/wide").c_str(), 0755);
    ASSERT_EQ(mkdir((t + "/ours").c_str(), 0700), 0);
    // The link points to a directory that would be accepted, so its refusal shows that the link
    // itself is examined and not followed.
    ASSERT_EQ(symlink((t + "/ours").c_str(), (t + "/link").c_str()), 0);
    const struct {
        const char *name;
        int want;
    } cases[] = {{"fresh", 0}, {"ours", 0}, {"wide", -1}, {"link", -1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = t + "/" + c.name;
        setenv("TARVEL_SOCKDIR", dir.c_str(), 1);
        char out[128];
        // Cleared so that the EACCES checked below has to come from this call.
        errno = 0;
        EXPECT_EQ(tarvel_sockdir_make("/nonexistent/guest/root", out, sizeof out), c.want);
        if (c.want == 0) {
            EXPECT_EQ(std::string(out), dir);
            struct stat st;
            ASSERT_EQ(lstat(out, &st), 0);
            // The mask takes in the setuid, setgid and sticky bits too, so the mode must be 0700
            // and nothing more. For "fresh" this checks the directory the call has just created.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            EXPECT_EQ(errno, EACCES);
        }
    }
    // The variable belongs to the whole process and would otherwise steer later tests.
    unsetenv("TARVEL_SOCKDIR");
    // remove deletes the link itself and empty directories alike, so the top directory is empty
    // for rmdir.
    for (const char *n : {"link", "fresh", "ours", "wide"}) remove((t + "/" + n).c_str());
    rmdir(top);
}

// An id file counts only when written after its process started.
TEST(Sockdir, IdFiles) {
    char top[] = "/tmp/tarvel-idfile-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(top));
    std::string d = top;
    auto write = [&](int pid, const char *text, int64_t mtime_us) {
        std::string p = d + "/id." + std::to_string(pid);
        FILE *f = fopen(p.c_str(), "w");
        fputs(text, f);
        fclose(f);
        // The file's time is set after closing, since writing would move it to the present.
        // Microseconds are split into whole seconds and a remainder times 1000 for nanoseconds.
        timespec ts[2] = {{mtime_us / 1000000, (mtime_us % 1000000) * 1000}, {mtime_us / 1000000, (mtime_us % 1000000) * 1000}};
        utimensat(AT_FDCWD, p.c_str(), ts, 0);
    };
    const int64_t t = 1700000000000000;
    write(10, "10057 3003\n", t);
    write(11, "garbage\n", t);
    write(12, "1000\n", t);
    // Both the content and the time behind this link are good, so it can fail only for being a
    // link.
    symlink((d + "/id.10").c_str(), (d + "/id.13").c_str());
    // A file is taken while the process start is no later than its time plus TARVEL_ID_SLACK_US;
    // one microsecond more and it is left over from an earlier process with the same pid. A start
    // of -1 means unknown and is refused, as nothing can then be told about the file's age.
    const struct {
        const char *what;
        int pid;
        int64_t start;
        bool ok;
    } cases[] = {
        {"written after the start", 10, t - 5000000, true},
        {"written within the slack before it", 10, t + TARVEL_ID_SLACK_US, true},
        {"left by an earlier process", 10, t + TARVEL_ID_SLACK_US + 1, false},
        {"no start time", 10, -1, false},
        {"no ids in it", 11, t, false},
        {"one id", 12, t, false},
        {"a link", 13, t, false},
        {"none", 14, t, false},
    };
    for (auto &c : cases) {
        long uid = -1, gid = -1;
        EXPECT_EQ(tarvel_sockdir_read_ids(d.c_str(), c.pid, c.start, &uid, &gid), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(uid, 10057);
            EXPECT_EQ(gid, 3003);
        }
    }
    for (int pid : {10, 11, 12, 13}) remove((d + "/id." + std::to_string(pid)).c_str());
    rmdir(top);
}

// The four ids of a process, effective first; a file of two numbers (as
// runners before wrote them) stands for a process whose real and saved uid
// are its effective one.
TEST(Sockdir, IdLines) {
    char top[] = "/tmp/tarvel-idline-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(top));
    std::string d = top;
    // Two numbers are the effective uid and the gid, so 10057 3003 fills the last two places with
    // 10057 again. Three numbers, or a word among four, are refused rather than partly used.
    const struct {
        int pid;
        const char *text;
        bool ok;
        long ids[4];
    } cases[] = {
        {20, "10057 10057 1000 10057\n", true, {10057, 10057, 1000, 10057}},
        {21, "10057 3003\n", true, {10057, 3003, 10057, 10057}},
        {22, "10057 3003 1000\n", false, {}},
        {23, "10057 3003 x 1\n", false, {}},
    };
    for (auto &c : cases) {
        std::string p = d + "/id." + std::to_string(c.pid);
        FILE *f = fopen(p.c_str(), "w");
        fputs(c.text, f);
        fclose(f);
        long ids[4] = {-1, -1, -1, -1};
        // A start time of 0 lies before any file written now, so the age check passes and the text
        // alone decides.
        EXPECT_EQ(tarvel_sockdir_read_id_line(d.c_str(), c.pid, 0, ids), c.ok) << c.text;
        if (c.ok) {
            for (int i = 0; i < 4; i++) EXPECT_EQ(ids[i], c.ids[i]) << c.text << " id " << i;
        }
        long uid = -1, gid = -1;
        // The two-id reader must agree with the four-id reader on which files are good, in the
        // longer form as well as the shorter.
        EXPECT_EQ(tarvel_sockdir_read_ids(d.c_str(), c.pid, 0, &uid, &gid), c.ok) << c.text;
        remove(p.c_str());
    }
    rmdir(top);
}

// The names host programs own are told from every other, of either kind.
TEST(Sockdir, HostEntries) {
    // The kind letter is part of the identity: "tarvel-hw" is a host name as 'a' but not as 'p'.
    // Longer names that begin with a host name, such as tarvel-hw2, are not host names.
    char e[128];
    const struct {
        char kind;
        const char *name;
        bool host;
    } cases[] = {
        {'a', "tarvel-hw", true},
        {'a', "tarvel-display", true},
        {'p', "/dev/socket/property_service", true},
        {'p', "/dev/socket/zygote", true},
        {'p', "/dev/socket/lmkd", true},
        {'a', "tarvel-hw2", false},
        {'p', "tarvel-hw", false},
        {'a', "/dev/socket/zygote", false},
        {'p', "/dev/socket/zygote_secondary", false},
        {'p', "/data/local/tmp/s", false},
    };
    for (auto &c : cases) {
        ASSERT_EQ(tarvel_sockdir_entry("/d", c.kind, c.name, strlen(c.name), e, sizeof e), 0);
        // The check sees just the entry path, from which the name cannot be read back, so it has
        // to rest on the entries of the known names.
        EXPECT_EQ(tarvel_sockdir_host_entry("/d", e), c.host) << c.kind << " " << c.name;
    }
    ASSERT_EQ(tarvel_sockdir_mounts_file("/d", e, sizeof e), 0);
    EXPECT_STREQ(e, "/d/mounts");
}

}  // namespace
