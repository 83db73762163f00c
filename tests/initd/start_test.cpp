// Start-up of the init daemon: its command line, the fatal starts, the socket
// files in the socket directory and the ready line.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

using namespace initd;

TEST(Start, UsageAndFatalStarts) {
    guest g = make_guest("usage");
    guest bare = make_guest("usage-bare");
    unlink(bare.area().c_str());
    guest junk = make_guest("usage-junk");
    unlink(junk.boot().c_str());
    rig::write_file(junk.area(), std::string(4096, 'x'));
    const std::string usage = "usage: tarvel_initd <guest root> [<runner> <spec dir> <log dir>]\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err; // contained in standard error
    } rows[] = {
        {{}, 2, usage},
        {{g.root.path, "a"}, 2, usage},
        {{g.root.path, "a", "b"}, 2, usage},
        {{g.root.path, "a", "b", "c", "d"}, 2, usage},
        {{g.root.path + "/no-such-root"}, 2, usage},
        {{bare.root.path}, 1, "[initd] " + bare.area() + ": No such file or directory\n"},
        {{junk.root.path}, 1, "[initd] " + junk.area() + " is not a property area\n"},
    };
    for (const row &r : rows) {
        rig::result res = run_args(r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
    }
}

TEST(Start, SocketFilesPlaceholdersAndReadyLine) {
    guest g = make_guest("sockets");
    // The entries every program derives from the guest paths by the shared rule.
    struct entry {
        const char *guest, *file;
        bool with_runner_only;
    } entries[] = {
        {"/dev/socket/property_service", "pc94d1c6545f5eef9", false},
        {"/dev/socket/property_service_for_system", "p3d5501eb44543e83", false},
        {"/dev/socket/lmkd", "p0b4bf9743b55ccdc", false},
        {"/dev/socket/dnsproxyd", "pb4b7268151cf7e17", false},
        {"/dev/socket/zygote", "p1e3e90ce8e344938", true},
    };
    for (bool runner : {false, true}) {
        running d = start(g, {.runner = runner});
        for (const entry &e : entries) {
            struct stat st;
            bool there = lstat((d.sockdir + "/" + e.file).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            EXPECT_EQ(there, runner || !e.with_runner_only) << e.guest << " runner " << runner;
            EXPECT_EQ(rig::exists(g.root.host(e.guest)), runner || !e.with_runner_only) << e.guest;
        }
        EXPECT_EQ(d.stop(), 0);
        area::view v = area::read(g.area());
        EXPECT_TRUE(d.wait_for("property service ready in " + d.sockdir + " (Android 14, " +
                               std::to_string(v.used()) + " bytes of properties)"))
            << d.text();
        unlink(g.root.host("/dev/socket/zygote").c_str());
    }
}

// Every line the daemon writes is its own, "[initd] " first, also with a
// descriptor limit below the runner's private range (the runner's notice of
// that is not the daemon's to give).
TEST(Start, EveryLineIsTheDaemonsOwn) {
    guest g = make_guest("own-lines");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = {std::min<rlim_t>(old.rlim_cur, 4096), std::min<rlim_t>(old.rlim_max, 4096)};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    running d = start(g);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(setprop(d.sockdir, "sys.powerctl", "reboot"), 0);
    EXPECT_TRUE(d.wait_for("setprop sys.powerctl=reboot"));
    std::vector<std::string> lines = rig::lines(d.text());
    EXPECT_GE(lines.size(), 3u);
    for (const std::string &l : lines) EXPECT_EQ(l.rfind("[initd] ", 0), 0u) << l;
}
