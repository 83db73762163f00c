// Global surfaces: the layout rules, ids that are never handed out twice,
// lookups by id from other processes (as the display app makes them), and the
// lifetime across processes: a surface lives while any process holds it, a
// forked child holds what it inherited, and the file of a holder that died is
// removed by the next lookup.
#include "platform/surface.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Tests surfaces within one process and across several, with the test program serving as its own
// second process. A static initialiser looks for SURFACE_TEST_HELPER before any test runs; if it
// is set, the process does one helper command and exits. The tests start such helpers through
// spawn, read their one-line answers from a pipe and end them by closing their standard input. A
// global environment gives the run a fresh surface directory, which the helpers inherit, so
// file_of can check directly whether a surface's file still exists.
extern char **environ;

namespace {

constexpr uint32_t BGRA = 0x42475241;

// The test program run again as a second process: "read ID", "fill ID BYTE",
// "hold ID" (until its standard input ends) or "leak" (makes a surface, says
// its id and exits holding it).
int helper(int argc, char **argv) {
    std::string what = argv[1];
    if (what == "leak") {
        tarvel_surface *s = tarvel_surface_create({8, 8, 4, BGRA, 0, 0});
        printf("%u\n", s ? tarvel_surface_id(s) : 0);
        // _exit does not flush stdio, so without this the id would be lost in the buffer of the
        // pipe.
        fflush(stdout);
        // Leaves without releasing the surface or running destructors, as a process that died
        // holding it would.
        _exit(0);
    }
    if (what == "dir") {
        const char *d = tarvel_surface_dir();
        printf("%s %d\n", d ? d : "-", d ? 0 : errno);
        return 0;
    }
    if (argc < 3) return 2;
    tarvel_surface *s = tarvel_surface_lookup((uint32_t)strtoul(argv[2], nullptr, 10));
    if (!s) {
        printf("none %d\n", errno);
        return 0;
    }
    auto *px = (uint8_t *)tarvel_surface_base(s);
    if (what == "read") {
        printf("%ux%u %ld %02x%02x%02x%02x\n", tarvel_surface_width(s), tarvel_surface_height(s),
               (long)tarvel_surface_bytes_per_row(s), px[0], px[1], px[2], px[3]);
    } else if (what == "fill" && argc > 3) {
        // The byte is read as hex and written over the whole allocation, not just the visible
        // rows. Nothing is printed, so run returns an empty string for this command.
        memset(px, (int)strtoul(argv[3], nullptr, 16), tarvel_surface_alloc_size(s));
    } else if (what == "hold") {
        printf("held\n");
        fflush(stdout);
        char c;
        // Blocks until the parent closes its end of the pipe, which finish does; only then is the
        // surface released.
        while (read(0, &c, 1) > 0) {
        }
    }
    tarvel_surface_release(s);
    return 0;
}

// Runs before the tests, so that a helper run never reaches them.
[[maybe_unused]] const int g_helper = [] {
    const char *h = getenv("SURFACE_TEST_HELPER");
    if (!h) return 0;
    char *argv[5] = {};
    int argc = 0;
    static char buf[256];
    // strtok writes into its input, so the command is copied first. The leading "x" takes the
    // place of argv[0], which puts the command in argv[1].
    snprintf(buf, sizeof buf, "x %s", h);
    for (char *t = strtok(buf, " "); t && argc < 4; t = strtok(nullptr, " ")) argv[argc++] = t;
    int status = helper(argc, argv);
    fflush(stdout);
    _exit(status);
}();

struct child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

child spawn(const std::string &args, const char *dir = nullptr) {
    int i[2], o[2];
    // Close-on-exec keeps the helper from inheriting the write end of its own input, which would
    // stop it from ever seeing end of file. The dup2 copies at 0 and 1 do not carry the flag and
    // survive the exec.
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC)) return {};
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(i[0], 0);
        dup2(o[1], 1);
        setenv("SURFACE_TEST_HELPER", args.c_str(), 1);
        // Set in the child only; a null dir leaves the directory inherited from the test run.
        if (dir) setenv("TARVEL_SURFACES", dir, 1);
        execl("/proc/self/exe", "surface_helper", (char *)nullptr);
        _exit(127);
    }
    // The parent drops the helper's ends. While it still held o[1], line_of would not see end of
    // file from a helper that exits without a newline.
    close(i[0]);
    close(o[1]);
    c.in = i[1];
    c.out = o[0];
    return c;
}

std::string line_of(child &c) {
    // Reads byte by byte so that nothing after the newline is taken from the pipe; end of file
    // also ends the line.
    std::string s;
    char ch;
    while (read(c.out, &ch, 1) == 1 && ch != '\n') s += ch;
    return s;
}

int finish(child &c) {
    // Closing the input must come before the wait, since a "hold" helper exits only at end of file
    // and the two would otherwise wait for each other.
    close(c.in);
    int st = -1;
    waitpid(c.pid, &st, 0);
    close(c.out);
    return st;
}

std::string run(const std::string &args, const char *dir = nullptr) {
    // Returns only after the helper has exited, so whatever it wrote to or released from a surface
    // is done by then.
    child c = spawn(args, dir);
    std::string s = line_of(c);
    finish(c);
    return s;
}

std::string g_dir;

class Env : public ::testing::Environment {
  public:
    void SetUp() override {
        char t[] = "/tmp/tarvel-surface-test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        g_dir = t;
        // Set before the first test, so this process and the helpers it spawns share one
        // directory.
        setenv("TARVEL_SURFACES", t, 1);
    }
    void TearDown() override {
        if (DIR *d = opendir(g_dir.c_str())) {
            // rmdir removes only an empty directory, so leftover surface files go first.
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') unlink((g_dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(g_dir.c_str());
    }
};
// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

bool file_of(uint32_t id) {
    return access((g_dir + "/surface." + std::to_string(id)).c_str(), F_OK) == 0;
}

TEST(Surface, LayoutRules) {
    struct row {
        tarvel_surface_props p;
        // On an error the errno expected along with a null surface; pitch and alloc are then not
        // looked at.
        int err; // 0: made
        int64_t pitch;
        uint64_t alloc;
    };
    // The properties are width, height, bytes per pixel, format, asked size and asked pitch, where
    // 0 leaves the choice to the library. Sizes round up to 16384: 100 * 4 = 400 becomes a pitch
    // of 448, ten rows take 4480 bytes and the allocation is 16384; an asked 1000000 becomes 62 *
    // 16384 = 1015808.
    const row table[] = {
        {{256, 256, 4, BGRA, 0, 0}, 0, 1024, 262144},
        {{100, 10, 4, BGRA, 0, 0}, 0, 448, 16384},    // rows rounded up to 64 bytes
        {{256, 4, 4, BGRA, 0, 2048}, 0, 2048, 16384}, // an asked pitch holds
        {{256, 4, 4, BGRA, 0, 1032}, 0, 1040, 16384}, // rounded up to 16: the caller sees the change
        {{16, 16, 4, BGRA, 1000000, 0}, 0, 64, 1015808},
        {{3, 1, 1, 0, 0, 0}, 0, 64, 16384},
        {{256, 4, 4, BGRA, 0, 1000}, EINVAL, 0, 0}, // below the row's bytes
        {{0, 4, 4, BGRA, 0, 0}, EINVAL, 0, 0},
        {{4, 0, 4, BGRA, 0, 0}, EINVAL, 0, 0},
        {{4, 4, 0, BGRA, 0, 0}, EINVAL, 0, 0},
        {{4, 4, 4, BGRA, 0, -64}, EINVAL, 0, 0},
        {{65536, 65536, 4, BGRA, 0, 0}, ENOMEM, 0, 0},
        {{16, 16, 4, BGRA, 5ull << 30, 0}, ENOMEM, 0, 0},
    };
    for (const row &r : table) {
        SCOPED_TRACE(std::to_string(r.p.width) + "x" + std::to_string(r.p.height) + " pitch " +
                     std::to_string(r.p.bytes_per_row) + " alloc " + std::to_string(r.p.alloc_size));
        // Cleared so that an errno left by an earlier row cannot satisfy the check.
        errno = 0;
        tarvel_surface *s = tarvel_surface_create(r.p);
        if (r.err) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(errno, r.err);
            continue;
        }
        ASSERT_NE(s, nullptr) << strerror(errno);
        EXPECT_EQ(tarvel_surface_bytes_per_row(s), r.pitch);
        EXPECT_EQ(tarvel_surface_alloc_size(s), r.alloc);
        EXPECT_EQ(tarvel_surface_width(s), r.p.width);
        EXPECT_EQ(tarvel_surface_pixel_format(s), r.p.pixel_format);
        EXPECT_EQ((uintptr_t)tarvel_surface_base(s) % 16384, 0u);
        tarvel_surface_release(s);
    }
}

TEST(Surface, IdsAreNeverHandedOutTwice) {
    tarvel_surface *a = tarvel_surface_create({8, 8, 4, BGRA, 0, 0});
    ASSERT_NE(a, nullptr);
    uint32_t ida = tarvel_surface_id(a);
    EXPECT_NE(ida, 0u);
    // One process's lookups give its one reference object.
    tarvel_surface *again = tarvel_surface_lookup(ida);
    EXPECT_EQ(again, a);
    // The lookup added a hold of its own to the same object, so both releases are needed before
    // the file goes.
    tarvel_surface_release(again);
    tarvel_surface_release(a);
    EXPECT_FALSE(file_of(ida));
    errno = 0;
    EXPECT_EQ(tarvel_surface_lookup(ida), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tarvel_surface_lookup(0), nullptr);
    // Made after, or in another process: a new id each time.
    uint32_t idb = (uint32_t)std::stoul(run("leak"));
    tarvel_surface *c = tarvel_surface_create({8, 8, 4, BGRA, 0, 0});
    ASSERT_NE(c, nullptr);
    // The first surface's file is already gone here, so the numbering cannot depend on the files
    // still present.
    EXPECT_GT(idb, ida);
    EXPECT_GT(tarvel_surface_id(c), idb);
    tarvel_surface_release(c);
}

TEST(Surface, AnotherProcessFindsItById) {
    tarvel_surface *s = tarvel_surface_create({64, 32, 4, BGRA, 0, 0});
    ASSERT_NE(s, nullptr);
    uint32_t id = tarvel_surface_id(s);
    memset(tarvel_surface_base(s), 0x11, tarvel_surface_alloc_size(s));
    EXPECT_EQ(run("read " + std::to_string(id)), "64x32 256 11111111");
    EXPECT_EQ(run("fill " + std::to_string(id) + " a5"), "");
    // The helper's write is seen through this process's mapping: both map the same memory.
    EXPECT_EQ(((uint8_t *)tarvel_surface_base(s))[4095], 0xa5);
    tarvel_surface_release(s);
    EXPECT_EQ(run("read " + std::to_string(id)), "none 2");
}

TEST(Surface, LivesUntilTheLastHolderOfAnyProcessLetsGo) {
    tarvel_surface *s = tarvel_surface_create({16, 16, 4, BGRA, 0, 0});
    ASSERT_NE(s, nullptr);
    uint32_t id = tarvel_surface_id(s);
    memset(tarvel_surface_base(s), 0x42, 64);
    child holder = spawn("hold " + std::to_string(id));
    // Waiting for this line makes sure the helper has its hold before the creator releases;
    // otherwise the surface could vanish before the lookup.
    ASSERT_EQ(line_of(holder), "held");
    tarvel_surface_release(s);
    // The creator has gone; the holder keeps it.
    EXPECT_TRUE(file_of(id));
    EXPECT_EQ(run("read " + std::to_string(id)), "16x16 64 42424242");
    finish(holder);
    EXPECT_FALSE(file_of(id));
    EXPECT_EQ(tarvel_surface_lookup(id), nullptr);
}

TEST(Surface, TheFileOfADeadHolderGoesAtTheNextLookup) {
    uint32_t id = (uint32_t)std::stoul(run("leak"));
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(file_of(id));
    errno = 0;
    EXPECT_EQ(tarvel_surface_lookup(id), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file_of(id));
}

TEST(Surface, AForkedChildHoldsWhatItInherited) {
    tarvel_surface *s = tarvel_surface_create({16, 16, 4, BGRA, 0, 0});
    ASSERT_NE(s, nullptr);
    uint32_t id = tarvel_surface_id(s);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        // The parent has let go: the child's own hold keeps the surface.
        tarvel_surface *t = tarvel_surface_lookup(id);
        // The lookup must give the inherited object itself, and the 0x37 written by the parent
        // after the fork must show, which proves the memory is shared and not copied on write.
        int ok = t == s && ((uint8_t *)tarvel_surface_base(t))[0] == 0x37;
        tarvel_surface_release(t);
        // Two holds to give back, the lookup's and the inherited one; the file goes with the
        // second.
        tarvel_surface_release(s);
        _exit(ok ? 0 : 1);
    }
    memset(tarvel_surface_base(s), 0x37, 16);
    tarvel_surface_release(s);
    EXPECT_TRUE(file_of(id));
    // Sent only after the parent's release, so that the child's lookup depends on its own hold
    // alone.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int st = -1;
    waitpid(pid, &st, 0);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(file_of(id));
    close(go[0]);
    close(go[1]);
}

TEST(Surface, LockSeedHeldAndOverlap) {
    tarvel_surface *s = tarvel_surface_create({16, 16, 4, BGRA, 0, 0});
    ASSERT_NE(s, nullptr);
    uint32_t seed0 = 99, seed = 99;
    EXPECT_EQ(tarvel_surface_unlock(s, 0, &seed), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(tarvel_surface_lock(s, TARVEL_SURFACE_LOCK_READ_ONLY, &seed0), 0);
    ASSERT_EQ(tarvel_surface_unlock(s, TARVEL_SURFACE_LOCK_READ_ONLY, &seed), 0);
    // A read-only lock leaves the seed alone, while the writing lock and unlock below raise it by
    // exactly one.
    EXPECT_EQ(seed, seed0);
    ASSERT_EQ(tarvel_surface_lock(s, 0, nullptr), 0);
    ASSERT_EQ(tarvel_surface_unlock(s, 0, &seed), 0);
    EXPECT_EQ(seed, seed0 + 1);

    EXPECT_TRUE(tarvel_surface_held(s));
    EXPECT_FALSE(tarvel_surface_held(nullptr));
    EXPECT_FALSE(tarvel_surface_held((tarvel_surface *)&seed));
    auto base = (uint64_t)(uintptr_t)tarvel_surface_base(s);
    EXPECT_TRUE(tarvel_surface_overlaps(base + 100, base + 101));
    EXPECT_TRUE(tarvel_surface_overlaps(base - 1000000, base + 1));
    // The surface needs 64 * 16 = 1024 bytes and gets 16384, so this range starts right behind its
    // last byte and must not count as overlapping.
    EXPECT_FALSE(tarvel_surface_overlaps(base + 16384, base + 32768));
    tarvel_surface_release(s);
    EXPECT_FALSE(tarvel_surface_held(s));
    EXPECT_FALSE(tarvel_surface_overlaps(base + 100, base + 101));
}

TEST(Surface, DirectoryRule) {
    std::string uid = std::to_string(geteuid());
    EXPECT_EQ(run("dir", ""), "/dev/shm/tarvel-surfaces-" + uid + " 0");
    // A directory others may write is nobody's private one.
    std::string open_dir = g_dir + "-open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, so the open permissions need a separate chmod.
    chmod(open_dir.c_str(), 0777);
    EXPECT_EQ(run("dir", open_dir.c_str()), "- " + std::to_string(EACCES));
    // This directory lies beside g_dir, not in it, so TearDown would not remove it.
    rmdir(open_dir.c_str());
}

} // namespace
