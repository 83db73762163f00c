// The warm-up tool with runners in warm mode: libraries it warmed are mapped
// straight from their files, in this boot only.
#include "rig.h"
#include "sign.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> PLAIN = {"/system/lib/libtv_plain.so", "/system/lib/a/libtv_a.so",
                                        "/system/lib/b/libtv_b.so"};
const std::string STALE = "/system/lib/libtv_stale.so";

struct mappings {
    long shared = -1;             // code mappings from their files
    std::set<std::string> copied; // libraries whose code was copied
};

mappings mappings_of(const std::string &err) {
    mappings m;
    std::smatch s;
    if (std::regex_search(err, s, std::regex("\\[tarvel\\] code mapped from its file: (\\d+) mappings")))
        m.shared = std::stol(s[1]);
    std::regex line("tarvel: \\[mapstats\\] +[0-9.]+ MB  native code +(/system/lib/\\S+)");
    for (std::sregex_iterator i(err.begin(), err.end(), line), end; i != end; ++i) m.copied.insert((*i)[1]);
    return m;
}

// argv run in a mount namespace of its own where /proc/stat says the machine
// booted at another time: a reboot as the tool and the runner see it.
std::vector<std::string> after_reboot(const std::string &stat, std::vector<std::string> argv) {
    std::vector<std::string> v = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /proc/stat && exec \"$@\"", stat};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

TEST(WarmMode, WarmedLibrariesAreMappedFromTheirFilesUntilTheNextBoot) {
    auto root = rig::make_glibc_root("warm-mode", {"guestdyn_load"}, {"libtv_plain.so"});
    for (auto &l : {PLAIN[1], PLAIN[2], STALE}) {
        fs::create_directories(fs::path(root.host(l)).parent_path());
        fs::copy_file(root.host(PLAIN[0]), root.host(l));
    }
    for (auto &e : fs::recursive_directory_iterator(root.path))
        if (e.is_regular_file() && e.path().string().find(".so") != std::string::npos) {
            ASSERT_TRUE(sig::sign(e.path())) << e.path();
        }
    // Changed after it was signed: its signature no longer holds.
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.host(STALE).c_str(), old, 0), 0);

    std::vector<std::string> libs = PLAIN;
    libs.push_back(STALE);
    std::vector<std::string> lines = {"exe /system/bin/guestdyn_load", "uid 10057"};
    std::string want;
    for (auto &l : libs) {
        lines.push_back("arg " + l);
        want += l + ": 4321\n";
    }
    std::string spec = rig::spec(root, "load.spec", lines);
    rig::opts warm;
    warm.env = {"TARVEL_CODE_SHARED=warm", "TARVEL_STATS=1", "TARVEL_MAPSTATS=1"};
    std::vector<std::string> runner = {rig::runner(), root.path, spec};
    std::vector<std::string> codewarm = {rig::host_program("tools/tarvel_codewarm"), root.host("/system"),
                                         root.host("/lib")};
    const std::set<std::string> all(libs.begin(), libs.end()), stale = {STALE};

    // Before the tool ran nothing is warm: every library is copied.
    auto r = rig::run(runner, warm);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(mappings_of(r.err).shared, 0) << r.err;
    EXPECT_EQ(mappings_of(r.err).copied, all) << r.err;

    r = rig::run(codewarm);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("codewarm: 7 signed files, 6 mapped, 1 not, .*\n")))
        << r.out;

    // Two runners at once map the warmed libraries from their files and
    // copy none of them; the stale one is copied.
    rig::result both[2];
    std::thread t([&] { both[1] = rig::run(runner, warm); });
    both[0] = rig::run(runner, warm);
    t.join();
    for (auto &b : both) {
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.out, want);
        mappings m = mappings_of(b.err);
        EXPECT_EQ(m.shared, (long)PLAIN.size()) << b.err;
        EXPECT_EQ(m.copied, stale) << b.err;
    }

    // After a reboot the marks name another boot: copies again, until the
    // tool has run in that boot.
    std::string stat = rig::scratch("warm-mode-stat") + "/stat", text = rig::read_file("/proc/stat");
    long boot = std::stol(sig::boot_time());
    text = std::regex_replace(text, std::regex("btime \\d+"), "btime " + std::to_string(boot + 86400));
    rig::write_file(stat, text);
    r = rig::run(after_reboot(stat, {"/bin/grep", "btime", "/proc/stat"}));
    if (r.status != 0) GTEST_SKIP() << "no mount namespace here: " << r.err;
    ASSERT_EQ(r.out, "btime " + std::to_string(boot + 86400) + "\n");

    r = rig::run(after_reboot(stat, runner), warm);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    mappings m = mappings_of(r.err);
    EXPECT_EQ(m.shared, 0) << r.err;
    EXPECT_EQ(m.copied, all) << r.err;

    r = rig::run(after_reboot(stat, codewarm));
    EXPECT_TRUE(std::regex_match(r.out, std::regex("codewarm: 7 signed files, 6 mapped, 1 not, .*\n")))
        << r.out;
    for (auto &l : PLAIN) EXPECT_EQ(sig::warm_of(root.host(l)), std::to_string(boot + 86400));
    r = rig::run(after_reboot(stat, runner), warm);
    ASSERT_EQ(r.status, 0) << r.err;
    m = mappings_of(r.err);
    EXPECT_EQ(m.shared, (long)PLAIN.size()) << r.err;
    EXPECT_EQ(m.copied, stale) << r.err;
    // ... and the boot before counts no longer.
    r = rig::run(runner, warm);
    m = mappings_of(r.err);
    EXPECT_EQ(m.shared, 0) << r.err;
    EXPECT_EQ(m.copied, all) << r.err;
}

} // namespace
