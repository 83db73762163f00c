// The launcher in the real display app, with the guest agent fixture under
// the runner: the app list and its cache, starts, the guest's answers and
// their texts, installs staged in the guest, force stop, and the window as
// a user sees it under Xvfb with openbox.
#include "agent.h"
#include "initd_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <QImage>
#include <QRect>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

void append(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

TEST(Launcher, ListStartAndAnswers) {
    drig::Agent g("launcher-list");
    g.apps(drig::Agent::sample(30));
    g.start();
    drig::Proc d(
        with(g.display_args(), {"--headless", g.dir, "--launch", "com.example.app3", "--tap-after", "1"}),
        {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_CACHE=1"});
    ASSERT_TRUE(d.wait_log("[display] launcher: 30 apps\n")) << d.log();
    // The click of --launch: a start line, then the task's window.
    ASSERT_TRUE(g.got("start com.example.app3\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: start com.example.app3 (a window to come)\n"));
    EXPECT_TRUE(d.wait_log("task 100 (com.example.app3): a window")) << d.log();
    // The cache is the list's very text.
    EXPECT_TRUE(drig::wait_until([&] {
        return drig::read_file(g.tmp + "/tarvel-apps.txt.cache") ==
               drig::read_file(g.tmp + "/tarvel-apps.txt");
    }));
    // Answers: each line is logged; the last of a poll is the status.
    g.tell("uninstall com.example.app3");
    ASSERT_TRUE(d.wait_log("[display] guest: uninstall com.example.app3: Success\n")) << d.log();
    // The app has left the list by then: the text names it as the list did
    // (as "Uninstalling ..." named it), not by its package.
    EXPECT_TRUE(d.wait_log("[display] launcher: 29 apps\n")) << "the agent's list without it";
    EXPECT_TRUE(d.wait_log("[display] launcher says: Uninstalled “微信”\n")) << d.log();
    // An answer cut inside a character and before its line feed waits for
    // its end; nothing of it is lost.
    std::string line = "clear-data com.example.app2: Failure 空间\n";
    append(g.tmp + "/tarvel-install.txt", line.substr(0, line.size() - 3));
    usleep(1500000);
    EXPECT_EQ(d.count("clear-data com.example.app2"), 0) << d.log();
    append(g.tmp + "/tarvel-install.txt", line.substr(line.size() - 3));
    EXPECT_TRUE(d.wait_log("[display] launcher says: Could not clear the data of “相机”: Failure 空间\n"))
        << d.log();
    EXPECT_EQ(d.count("[display] guest: "), 2);
    // An answer whose line feed never comes is a line once the file has
    // stopped growing.
    append(g.tmp + "/tarvel-install.txt", "clear-data com.example.app0: Success");
    EXPECT_TRUE(d.wait_log("[display] launcher says: Cleared the data of “Maps”\n")) << d.log();
    // A result file written anew is read from its start.
    drig::write_file(g.tmp + "/tarvel-install.txt", "clear-cache com.example.app0: Success 0\n");
    EXPECT_TRUE(d.wait_log("[display] launcher says: “Maps” has no cache to clear\n")) << d.log();
}

TEST(Launcher, CachedListUntilAndroidIsUp) {
    drig::Agent g("launcher-cache");
    drig::AppList five = drig::Agent::sample(5);
    std::string text;
    for (auto &[p, l] : five) text += "app " + p + " " + l + "\n";
    drig::write_file(g.tmp + "/tarvel-apps.txt.cache", text + "end\n");
    drig::Proc d(
        with(g.display_args(), {"--headless", g.dir, "--launch", "com.example.app1", "--tap-after", "0.5"}),
        {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_CACHE=1"});
    ASSERT_TRUE(d.wait_log("[display] launcher: 5 apps of the last session's list, Android still starting"))
        << d.log();
    ASSERT_TRUE(d.wait_log("[display] launcher: start com.example.app1 asked before Android is up\n"))
        << d.log();
    // Android comes up with a shorter list: the start goes at once, the list
    // on show only 8 s later.
    g.apps(drig::AppList(five.begin(), five.begin() + 3));
    g.start();
    ASSERT_TRUE(d.wait_log("[display] launcher: Android's own list is there (3 apps,")) << d.log();
    EXPECT_TRUE(g.got("start com.example.app1\n")) << d.log();
    EXPECT_EQ(d.count("[display] launcher: 3 apps\n"), 0);
    EXPECT_TRUE(d.wait_log("[display] launcher: 3 apps\n", 15)) << d.log();
    EXPECT_EQ(g.count("start com.example.app1\n"), 1);
}

} // namespace

namespace {

std::string zygote_request(const std::vector<std::string> &args) {
    std::string s = std::to_string(args.size()) + "\n";
    for (const auto &a : args) s += a + "\n";
    return s;
}

long zygote_start(const initd::running &d, const std::string &name) {
    int fd = initd::connect_to(d.sockdir, 'p', "/dev/socket/zygote");
    std::string a =
        initd::ask(fd, zygote_request({"--runtime-args", "--setuid=10001", "--nice-name=" + name}), 5, 60);
    close(fd);
    return a.size() == 5 ? (int32_t)initd::get_be32(a, 0) : -1;
}

bool gone(pid_t pid) {
    std::string stat = drig::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return stat.empty() || (p != std::string::npos && stat[p + 2] == 'Z');
}

} // namespace

// Force stop ends the package's runners that the init daemon's zygote
// started, and none that an old log line or the tasks file names: an app
// of another package, a system service, a runner of another guest root.
TEST(Launcher, ForceStopEndsThePackagesRunnersOnly) {
    initd::guest ig =
        initd::make_guest("display-force-stop", {{"ro.build.version.release", "14"}}, {"probe_loop"});
    rig::write_file(ig.specdir + "/zygote-child.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    rig::write_file(ig.specdir + "/svc-long.spec", "exe /system/bin/probe_loop\narg 4000000000\n");
    initd::running d = initd::start(ig, {.runner = true});
    initd::pose(d.sockdir, getpid(), 1000);
    long a = zygote_start(d, "com.a"), remote = zygote_start(d, "com.a:remote"),
         ab = zygote_start(d, "com.ab");
    ASSERT_GT(a, 0);
    ASSERT_GT(remote, 0);
    ASSERT_GT(ab, 0);
    ASSERT_EQ(initd::setprop(d.sockdir, "ctl.start", "long"), 0);
    ASSERT_TRUE(d.wait_for("[initd] started service long as pid "));
    std::string t = d.text();
    pid_t svc = atoi(t.c_str() + t.find("started service long as pid ") + 28);
    // A program whose path only holds "/tarvel_run".
    std::string fake_dir = drig::scratch("display-force-stop-fake") + "/tarvel_run_old";
    fs::create_directories(fake_dir);
    fs::copy_file("/bin/sleep", fake_dir + "/sleep");
    drig::Proc fake({fake_dir + "/sleep", "600"});
    // Old lines of com.a whose pids now run other things.
    append(d.log, "[initd] zygote: started com.a as pid " + std::to_string(ab) +
                      " (uid 10001), log zygote-97.err\n");
    append(d.log, "[initd] zygote: started com.a as pid " + std::to_string(svc) +
                      " (uid 10001), log zygote-98.err\n");
    append(d.log, "[initd] zygote: started com.a as pid " + std::to_string(fake.pid()) +
                      " (uid 10001), log zygote-99.err\n");

    // A runner of another guest root, whose launch spec has the name of
    // com.a's first.
    rig::root other = rig::make_root("display-force-stop-other", {"probe_loop"});
    std::string other_spec = drig::scratch("display-force-stop-other-spec") + "/zygote-1.spec";
    rig::write_file(other_spec, "exe /system/bin/probe_loop\narg 4000000000\n");
    drig::Proc elsewhere({drig::runner(), other.path, other_spec});

    drig::Agent g("display-force-stop", ig.root.path);
    g.apps({{"com.a", "A"}, {"com.ab", "AB"}});
    // The tasks file gives com.a's window the service's, com.ab's and the
    // other root's runners.
    g.start("task 5 0 0 480 800 " + std::to_string(svc) + "," + std::to_string(ab) + "," +
            std::to_string(elsewhere.pid()) + " com.a\n");
    std::string order = g.dir + "/force-stop-order";
    drig::Proc disp(with(g.display_args(), {"--headless", g.dir}),
                    {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_INITD_LOG=" + d.log,
                     "TARVEL_FORCE_STOP_TEST=" + order});
    ASSERT_TRUE(disp.wait_log("[display] launcher: 2 apps\n")) << disp.log();
    drig::write_file(order, "  \n");
    usleep(1200000);
    EXPECT_TRUE(fs::exists(order)) << "blanks are left in place";
    auto asked = std::chrono::steady_clock::now();
    drig::write_file(order, "com.a\n");
    ASSERT_TRUE(g.got("force-stop com.a\n")) << disp.log();
    EXPECT_FALSE(fs::exists(order));
    EXPECT_TRUE(disp.wait_log("[display] force stop com.a (the launcher's menu)\n"));
    ASSERT_TRUE(disp.wait_log(
        "[display] force stop com.a: 2 process(es) still there after 2 s, killed from the Mac\n"))
        << disp.log();
    // Android has its 2 s to stop the app first.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 2.0);
    EXPECT_TRUE(initd::eventually([&] { return gone(a) && gone(remote); })) << a << " " << remote;
    for (pid_t p : {(pid_t)ab, svc, (pid_t)fake.pid(), (pid_t)elsewhere.pid()})
        EXPECT_FALSE(gone(p)) << p << " lives on";
    // A second force stop within 3.5 s writes nothing.
    drig::write_file(order, "com.a\n");
    usleep(1500000);
    EXPECT_EQ(g.count("force-stop com.a\n"), 1);
}

namespace {

// A zip of the files given (name, content) at path, made by zip(1).
void make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files) {
    std::string in = path + ".d";
    fs::remove_all(in);
    std::string names;
    for (const auto &[name, content] : files) {
        drig::write_file(in + "/" + name, content);
        names += " '" + name + "'";
    }
    ASSERT_EQ(system(("cd '" + in + "' && zip -q -X -0 '" + path + "'" + names).c_str()), 0);
    fs::remove_all(in);
}

// An APK made of a manifest and one more file; its size tells it apart.
void make_apk(const std::string &path, int n) {
    make_zip(path, {{"AndroidManifest.xml", "<manifest/>"}, {"classes.dex", std::string(100 + n * 37, 'x')}});
}

// A zip written byte by byte, so that an entry can say what no zip tool
// writes: its size (declared, whatever its data inflates to), a name any
// tool takes for an option, or a hundred thousand entries (zip64 counts).
struct ZipEntry {
    std::string name;
    std::string data; // as stored: raw deflate when deflated
    bool deflated = false;
    uint32_t crc = 0;
    uint64_t size = 0; // the size it declares unpacked
};

ZipEntry stored(const std::string &name, const std::string &data) {
    return {name, data, false, (uint32_t)crc32(0, (const Bytef *)data.data(), (uInt)data.size()),
            data.size()};
}

// n zero bytes, deflated (raw), with their CRC.
ZipEntry zeros(const std::string &name, uint64_t n) {
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string in(1 << 20, '\0'), out;
    char buf[1 << 16];
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t left = n;;) {
        uInt take = (uInt)std::min<uint64_t>(left, in.size());
        crc = crc32(crc, (const Bytef *)in.data(), take);
        left -= take;
        z.next_in = (Bytef *)in.data();
        z.avail_in = take;
        int flush = left ? Z_NO_FLUSH : Z_FINISH, r;
        do {
            z.next_out = (Bytef *)buf;
            z.avail_out = sizeof buf;
            r = deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        if (r == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return {name, out, true, (uint32_t)crc, n};
}

void write_zip(const std::string &path, const std::vector<ZipEntry> &entries) {
    std::string z, cd;
    auto le = [](std::string &s, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++) s += (char)(v >> (8 * i));
    };
    for (const ZipEntry &e : entries) {
        uint64_t at = z.size();
        le(z, 0x04034b50, 4);
        le(z, 20, 2);
        le(z, 0, 2);
        le(z, e.deflated ? 8 : 0, 2);
        le(z, 0, 2);
        le(z, 0x21, 2);
        le(z, e.crc, 4);
        le(z, e.data.size(), 4);
        le(z, e.size, 4);
        le(z, e.name.size(), 2);
        le(z, 0, 2);
        z += e.name + e.data;
        le(cd, 0x02014b50, 4);
        le(cd, 0x0314, 2); // made on Unix: the mode below counts
        le(cd, 20, 2);
        le(cd, 0, 2);
        le(cd, e.deflated ? 8 : 0, 2);
        le(cd, 0, 2);
        le(cd, 0x21, 2);
        le(cd, e.crc, 4);
        le(cd, e.data.size(), 4);
        le(cd, e.size, 4);
        le(cd, e.name.size(), 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0100644u << 16, 4);
        le(cd, at, 4);
        cd += e.name;
    }
    uint64_t at = z.size(), n = entries.size();
    z += cd;
    if (n > 0xffff) {
        uint64_t rec = z.size();
        le(z, 0x06064b50, 4);
        le(z, 44, 8);
        le(z, 45, 2);
        le(z, 45, 2);
        le(z, 0, 4);
        le(z, 0, 4);
        le(z, n, 8);
        le(z, n, 8);
        le(z, cd.size(), 8);
        le(z, at, 8);
        le(z, 0x07064b50, 4);
        le(z, 0, 4);
        le(z, rec, 8);
        le(z, 1, 4);
    }
    le(z, 0x06054b50, 4);
    le(z, 0, 4);
    le(z, std::min<uint64_t>(n, 0xffff), 2);
    le(z, std::min<uint64_t>(n, 0xffff), 2);
    le(z, cd.size(), 4);
    le(z, at, 4);
    le(z, 0, 2);
    drig::write_file(path, z);
}

void set_language(const std::string &config, const char *lang) {
    drig::write_file(config + "/tarvel/org.tarvel.app.json",
                     std::string("{\"TarvelLanguage\": \"") + lang + "\"}\n");
}

// The sizes the agent read of the files an install line named, in order.
std::vector<long> staged_sizes(const std::string &log, const std::string &line) {
    std::vector<long> out;
    size_t at = log.find(line + "\n");
    if (at == std::string::npos) return out;
    std::istringstream rest(log.substr(at + line.size() + 1));
    std::string l;
    while (std::getline(rest, l) && l.rfind("agent: staged ", 0) == 0)
        out.push_back(atol(l.c_str() + l.rfind(' ')));
    return out;
}

} // namespace

// Files given with --install: each bundle an install of its own, the loose
// APK files one more; everything reaches the guest staged, whole, under a
// name of its own, and goes once the guest has answered.
TEST(Launcher, InstallsStagedInTheGuest) {
    drig::Agent g("launcher-install");
    g.apps(drig::Agent::sample(3));
    g.start();
    set_language(g.config, "zh");
    std::string in = drig::scratch("launcher-install-in");
    make_apk(in + "/My App (1).apk", 1);
    make_apk(in + "/b.APK", 2);
    make_apk(in + "/other/b.APK", 3);
    fs::create_directories(in + "/folder.apk/inner");
    drig::write_file(in + "/note.txt", "not an app");
    std::string entries[] = {"base.apk",        "splits/config.arm64_v8a.apk",
                             "splits/base.apk", "standalones/x.apk",
                             "toc.pb",          "a[1].apk",
                             "a1.apk"};
    std::vector<std::pair<std::string, std::string>> bundle;
    for (int i = 0; i < 7; i++) bundle.push_back({entries[i], std::string(200 + i * 11, 'a' + i)});
    make_zip(in + "/c.xapk", bundle);
    make_zip(in + "/empty.apks", {{"readme.txt", "no apks here"}});
    // Left by an earlier run: what waits for its answer stays, what has
    // waited more than a day goes, and what an answer names goes then.
    std::string staging = g.tmp + "/tarvel-install";
    drig::write_file(staging + "/old.apk", "old");
    drig::write_file(staging + "/ancient.apk", "ancient");
    drig::write_file(staging + "/answered.apk", "answered");
    drig::write_file(staging + "/bundle-1-1/part0.apk", "an earlier bundle");
    auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(staging + "/ancient.apk", two_days_ago);
    std::string list = in + "/My App (1).apk," + in + "/b.APK," + in + "/c.xapk," + in + "/other/b.APK," +
                       in + "/folder.apk," + in + "/note.txt," + in + "/empty.apks";
    drig::Proc d(with(g.display_args(), {"--headless", g.dir, "--install", list, "--install-after", "0.5"}),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en"});
    std::string staged = "/data/local/tmp/tarvel-install/";
    std::string bundle_dir = staged + "bundle-" + std::to_string(d.pid()) + "-1/";
    std::string bundle_line = "install " + bundle_dir + "part0.apk " + bundle_dir + "part1.apk " +
                              bundle_dir + "part2.apk " + bundle_dir + "part3.apk " + bundle_dir +
                              "part4.apk";
    std::string files_line = "install " + staged + "My_App__1_.apk " + staged + "b.APK " + staged + "b-2.APK";
    ASSERT_TRUE(g.got(bundle_line + "\n")) << d.log() << g.log();
    ASSERT_TRUE(g.got(files_line + "\n")) << d.log() << g.log();
    EXPECT_LT(g.log().find(bundle_line), g.log().find(files_line)) << "the bundle's line first";
    EXPECT_EQ(g.count("install "), 2) << "no line for the folder, the text file or the bundle without APKs";
    // Whole files, the same bundle entry names apart, wildcards taken literally.
    std::vector<long> parts = staged_sizes(g.log(), bundle_line);
    EXPECT_EQ(parts, (std::vector<long>{200, 211, 222, 255, 266})) << g.log();
    std::vector<long> apks = staged_sizes(g.log(), files_line);
    ASSERT_EQ(apks.size(), 3u);
    EXPECT_EQ(apks[0], (long)fs::file_size(in + "/My App (1).apk"));
    EXPECT_EQ(apks[2], (long)fs::file_size(in + "/other/b.APK"));
    EXPECT_NE(apks[1], apks[2]) << "two b.APK stay two files";
    EXPECT_TRUE(
        d.wait_log("[display] install: " + in + "/c.xapk: 5 APKs of 5 entries taken (unzip status 0)\n"))
        << d.log();
    EXPECT_TRUE(d.wait_log("[display] install: no APK in " + in + "/empty.apks (zipinfo status 0)\n"))
        << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher says: 安装完成\n")) << d.log();
    // The earlier run's answers come now.
    append(g.tmp + "/tarvel-install.txt",
           "install /data/local/tmp/tarvel-install/answered.apk: Success\n"
           "install /data/local/tmp/tarvel-install/bundle-1-1/part0.apk: Success\n");
    // Answered: only the earlier run's file that waits for its answer is left.
    auto left = [&] {
        std::string s;
        for (auto &e : fs::directory_iterator(staging)) s += e.path().filename().string() + " ";
        return s;
    };
    EXPECT_TRUE(drig::wait_until([&] { return left() == "old.apk "; }, 20)) << "left: " << left();
    // A failure's text, in the chosen language.
    g.tell("x-answer Failure [INSTALL_FAILED_VERSION_DOWNGRADE: older]");
    g.tell("install /data/local/tmp/none.apk");
    EXPECT_TRUE(d.wait_log("[display] launcher says: 已经装了更新的版本，不能装回旧版本（可先卸载）\n"))
        << d.log();
}

// An APK that cannot be read stops the install of the files given with it:
// no line, a warning that names it, and nothing of it left staged.
TEST(Launcher, AnUnreadableApkInstallsNothing) {
    drig::Agent g("launcher-install-bad");
    g.apps(drig::Agent::sample(3));
    g.start();
    std::string in = drig::scratch("launcher-install-bad-in");
    make_apk(in + "/good.apk", 1);
    // A regular file whose reading fails (even for root).
    fs::create_symlink("/proc/self/mem", in + "/bad.apk");
    drig::Proc d(with(g.display_args(), {"--headless", g.dir, "--verbose", "--install",
                                         in + "/good.apk," + in + "/bad.apk", "--install-after", "0.5"}),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en"});
    ASSERT_TRUE(d.wait_log("[display] install: cannot copy " + in + "/bad.apk: ")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 2) Cannot read bad.apk\n")) << d.log();
    EXPECT_EQ(g.count("install "), 0) << g.log();
    EXPECT_TRUE(fs::is_empty(g.tmp + "/tarvel-install")) << "the good one's copy went too";
}

// An answer takes the staged files of the install it names, and no other:
// one for another run's install (or for none) leaves this run's files to
// the guest, which reads them whole afterwards.
TEST(Launcher, AnAnswerTakesOnlyTheFilesItNames) {
    drig::Agent g("launcher-answers");
    g.apps(drig::Agent::sample(3));
    g.start();
    std::string in = drig::scratch("launcher-answers-in");
    make_apk(in + "/a.apk", 1);
    // The agent reads the install line only once the test lets it.
    g.proc->signal(SIGSTOP);
    drig::Proc d(
        with(g.display_args(), {"--headless", g.dir, "--install", in + "/a.apk", "--install-after", "1"}),
        {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en"});
    std::string staged = "/data/local/tmp/tarvel-install/a.apk";
    ASSERT_TRUE(d.wait_log("[display] launcher: install " + staged + "\n")) << d.log();
    append(g.tmp + "/tarvel-install.txt", "install /data/local/tmp/tarvel-install/other.apk: Success\n"
                                          "install -: cancelled\n");
    EXPECT_TRUE(d.wait_log("[display] guest: install -: cancelled\n")) << d.log();
    // Nothing shows when a file is not removed: a moment for the queue.
    usleep(500000);
    EXPECT_TRUE(fs::exists(g.tmp + "/tarvel-install/a.apk"));
    g.proc->signal(SIGCONT);
    EXPECT_TRUE(g.got("agent: staged " + staged + " " + std::to_string(fs::file_size(in + "/a.apk")) + "\n"))
        << g.log();
    EXPECT_TRUE(drig::wait_until([&] { return !fs::exists(g.tmp + "/tarvel-install/a.apk"); }, 20))
        << "its own answer takes it";
}

// Bundles as a hostile download makes them: entries whose names unzip
// took for options, a zip bomb, an entry that inflates past the size it
// declares, a hundred thousand entries. The first installs as it is; each
// other is refused with its text before anything stays staged, and the
// disk keeps its space.
TEST(Launcher, HostileBundles) {
    drig::Agent g("launcher-hostile");
    g.apps(drig::Agent::sample(3));
    g.start();
    std::string in = drig::scratch("launcher-hostile-in");
    write_zip(in + "/dash.xapk", {stored("-d x.apk", std::string(300, 'a')), stored("standalones/y.apk", "y"),
                                  stored("splits/-d.apk", std::string(333, 'b')), stored("-d", "no apk")});
    // 130 APKs of 64 MiB of zeros each: 8.1 GiB from 8.5 MB.
    ZipEntry kernel = zeros("p0.apk", 64 << 20);
    std::vector<ZipEntry> bomb = {kernel};
    for (int i = 1; i < 130; i++) {
        ZipEntry e = kernel;
        e.name = "p" + std::to_string(i) + ".apk";
        bomb.push_back(e);
    }
    write_zip(in + "/bomb.xapk", bomb);
    ZipEntry liar = kernel;
    liar.name = "base.apk";
    liar.size = 1 << 20;
    write_zip(in + "/liar.apks", {stored("splits/a.apk", "first"), liar});
    std::vector<ZipEntry> many = {stored("base.apk", "apk")};
    for (int i = 1; i < 100000; i++) many.push_back(stored(std::to_string(i), ""));
    write_zip(in + "/many.apks", many);
    EXPECT_LT(fs::file_size(in + "/bomb.xapk") + fs::file_size(in + "/many.apks"), 20u << 20)
        << "small on disk";
    auto free_before = fs::space(g.tmp).available;

    drig::Proc d(with(g.display_args(),
                      {"--headless", g.dir, "--verbose", "--install",
                       in + "/dash.xapk," + in + "/bomb.xapk," + in + "/liar.apks," + in + "/many.apks",
                       "--install-after", "0.5"}),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en"});
    std::string dir = "/data/local/tmp/tarvel-install/bundle-" + std::to_string(d.pid()) + "-1/";
    std::string line = "install " + dir + "part0.apk " + dir + "part1.apk";
    ASSERT_TRUE(g.got(line + "\n")) << d.log() << g.log();
    EXPECT_TRUE(drig::wait_until([&] {
        return staged_sizes(g.log(), line) == std::vector<long>{300, 333};
    })) << g.log();
    std::string refused = "[display] install: " + in;
    EXPECT_TRUE(
        d.wait_log(refused + "/bomb.xapk refused: 129 entries or more, APKs of 8657043456 bytes or more\n"))
        << d.log();
    EXPECT_TRUE(d.wait_log(refused + "/liar.apks refused while unpacking: ")) << d.log();
    EXPECT_TRUE(d.wait_log(refused + "/many.apks refused: 10001 entries or more")) << d.log();
    std::string damaged = "[display] launcher: toast (kind 2) The file is damaged or not a valid APK\n";
    EXPECT_TRUE(drig::wait_until([&] { return d.count(damaged) == 3; })) << d.log();
    EXPECT_EQ(g.count("install "), 1) << g.log();
    // The one install answered, nothing is left staged.
    EXPECT_TRUE(d.wait_log("[display] launcher says: Installed\n")) << d.log();
    EXPECT_TRUE(drig::wait_until([&] { return fs::is_empty(g.tmp + "/tarvel-install"); }, 20));
    EXPECT_GT(fs::space(g.tmp).available + (4ull << 30), free_before) << "the bomb was not unpacked";
    fs::remove_all(in);
}

namespace {

// The launcher window's client area on the screen (empty when it is not
// mapped).
QRect launcher_rect(const drig::XSession &x, unsigned long *id = nullptr) {
    std::string ids = x.x("xdotool search --onlyvisible --name '^Tarvel$'");
    unsigned long wid = strtoul(ids.c_str(), nullptr, 10);
    if (!wid) return QRect();
    if (id) *id = wid;
    std::string info = x.x("xwininfo -id " + std::to_string(wid));
    auto field = [&](const char *name) {
        size_t at = info.find(name);
        return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(name));
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
                 field("Height:"));
}

// The colour of the sample icon of app i (tests/display/agent.cpp).
QColor icon_color(int i) {
    return QColor::fromHsv((i * 37) % 360, 170, 210);
}

// A point low on the plate (below the icon's bars) of the tile in grid cell (col, row) of the first
// section, on the screen: the grid starts 103 points below the window's top
// (a 577-point panel), rows are 101 apart, cells 804/7 wide from 20.
QPoint plate(const QRect &w, int col, int row, int section_y = 6) {
    double d = (w.width() - 40) / 7.0;
    return QPoint(w.x() + (int)(20 + col * d + d / 2),
                  w.y() + (w.height() - 474) + section_y + row * 101 + 62);
}

unsigned long active_window(const drig::XSession &x) {
    return strtoul(x.x("xdotool getactivewindow").c_str(), nullptr, 10);
}

// Brings the launcher back to the front as a user would, once the app's
// window that has just opened has come to the front itself: before that,
// the window manager may still hand it the keys meant for the launcher.
void back_to_launcher(const drig::XSession &x, unsigned long id, const std::string &app_title) {
    unsigned long app = 0;
    drig::wait_until([&] { return !x.window_rect(app_title, &app).isEmpty(); }, 10);
    drig::wait_until([&] { return active_window(x) == app; }, 10);
    EXPECT_TRUE(drig::wait_until(
        [&] {
            x.x("xdotool windowactivate --sync " + std::to_string(id));
            return active_window(x) == id;
        },
        10))
        << "the launcher is the active window";
}

} // namespace

TEST(LauncherScreen, FindOpenAndHide) {
    drig::XSession x;
    drig::Agent g("launcher-screen");
    g.apps(drig::Agent::sample(30));
    g.start();
    drig::Proc d(g.display_args(),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_WINDOW_MODE=phone"});
    ASSERT_TRUE(d.wait_log("[display] launcher window shown\n")) << d.log();
    unsigned long id = 0;
    QRect w;
    ASSERT_TRUE(drig::wait_until([&] { return !(w = launcher_rect(x, &id)).isEmpty(); })) << d.log();
    EXPECT_EQ(w.size(), QSize(844, 577));
    // The grid: "App 2" (app 4), "App 10" (app 5), "Books" (app 25) ...
    QImage shot;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return drig::near(shot.pixel(plate(w, 0, 0)), icon_color(4), 6);
        },
        10))
        <<
        [&] {
            shot.save(QString::fromStdString(g.dir + "/shot-grid.png"));
            QPoint p = plate(w, 0, 0);
            return std::to_string(p.x()) + "," + std::to_string(p.y()) + " " +
                   QColor(shot.pixel(p)).name().toStdString() + " want " + icon_color(4).name().toStdString();
        }();
    shot.save(QString::fromStdString(g.dir + "/shot-grid.png"));
    EXPECT_TRUE(drig::near(shot.pixel(plate(w, 1, 0)), icon_color(5), 6));
    EXPECT_TRUE(drig::near(shot.pixel(plate(w, 2, 0)), icon_color(25), 6));
    // Typing filters: by pinyin initials.
    x.x("xdotool type --delay 30 wx");
    ASSERT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return drig::near(shot.pixel(plate(w, 0, 0, 36)), icon_color(3), 6);
        },
        10));
    shot.save(QString::fromStdString(g.dir + "/shot-wx.png"));
    EXPECT_FALSE(drig::near(shot.pixel(plate(w, 1, 0, 36)), icon_color(5), 30)) << "one app left";
    // Esc clears, and everything is back.
    x.x("xdotool key Escape");
    ASSERT_TRUE(drig::wait_until(
        [&] { return drig::near(x.screenshot().pixel(plate(w, 0, 0)), icon_color(4), 6); }, 10));
    // By its name, in any case.
    x.x("xdotool type --delay 30 bOOK");
    ASSERT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return drig::near(shot.pixel(plate(w, 0, 0, 36)), icon_color(25), 6);
        },
        10));
    EXPECT_FALSE(drig::near(shot.pixel(plate(w, 1, 0, 36)), icon_color(5), 30)) << "one app left";
    x.x("xdotool key Escape");
    ASSERT_TRUE(drig::wait_until(
        [&] { return drig::near(x.screenshot().pixel(plate(w, 0, 0)), icon_color(4), 6); }, 10));
    // By its package: the one match is highlighted, and Return opens it.
    x.x("xdotool type --delay 30 example.app20");
    x.x("xdotool key Return");
    ASSERT_TRUE(g.got("start com.example.app20\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log("task 100 (com.example.app20): a window")) << d.log();
    EXPECT_TRUE(d.wait_log("task 100 (com.example.app20): window shown")) << d.log();
    // The arrows: the first key takes the first tile (the recent row's
    // app), then down ("App 2", the nearest below), right ("App 10") and
    // down ("Clock").
    back_to_launcher(x, id, "抖音");
    x.x("xdotool key Escape");
    EXPECT_TRUE(drig::wait_until(
        [&] { return drig::near(x.screenshot().pixel(plate(w, 0, 0)), icon_color(20), 6); }, 10));
    x.x("xdotool key Down Down Right Down Return");
    ASSERT_TRUE(g.got("start com.example.app7\n")) << g.log() << d.log();
    // Back in the launcher: the apps opened head the recent row.
    EXPECT_TRUE(d.wait_log("task 101 (com.example.app7): window shown")) << d.log();
    // Its window bears the app's name from the list, not its package.
    EXPECT_EQ(d.count("task 101 (com.example.app7): Mac window \"Clock\""), 1) << d.log();
    EXPECT_FALSE(x.window_rect("Clock").isEmpty());
    back_to_launcher(x, id, "Clock");
    ASSERT_TRUE(drig::wait_until(
        [&] {
            shot = x.screenshot();
            return drig::near(shot.pixel(plate(w, 0, 0)), icon_color(7), 6) &&
                   drig::near(shot.pixel(plate(w, 1, 0)), icon_color(20), 6);
        },
        10));
    shot.save(QString::fromStdString(g.dir + "/shot-recent.png"));
    EXPECT_TRUE(drig::near(shot.pixel(plate(w, 0, 0, 124)), icon_color(4), 6))
        << "the list below the recent row";
    // Both run: their dots show below their names.
    for (int col : {0, 1}) {
        QPoint dot = plate(w, col, 0) + QPoint(0, 102 + 2 - 62);
        EXPECT_LT(qGray(shot.pixel(dot)), 160) << "the dot of recent app " << col;
    }
    // Esc with an empty field hides the launcher; the app opened again
    // shows it.
    x.x("xdotool key Escape");
    EXPECT_TRUE(drig::wait_until([&] { return launcher_rect(x).isEmpty(); }, 10));
    d.signal(SIGPWR);
    EXPECT_TRUE(d.wait_log("[display] opened again: the launcher shown\n")) << d.log();
    EXPECT_TRUE(drig::wait_until([&] { return !launcher_rect(x).isEmpty(); }, 10));
    EXPECT_EQ(d.count("[display] launcher window shown\n"), 2);
    // A press dragged out of its tile and let go outside opens nothing; a
    // click then opens the app once.
    int starts = g.count("start com.example.app7\n"), all = g.count("start ");
    QPoint on = plate(w, 0, 0) - QPoint(0, 20), off = on + QPoint(0, 200);
    x.x("xdotool windowactivate --sync " + std::to_string(id));
    x.x("xdotool mousemove " + std::to_string(on.x()) + " " + std::to_string(on.y()) + " mousedown 1");
    x.x("xdotool mousemove " + std::to_string(on.x()) + " " + std::to_string(on.y() + 60));
    x.x("xdotool mousemove " + std::to_string(off.x()) + " " + std::to_string(off.y()) + " mouseup 1");
    x.x("xdotool mousemove " + std::to_string(on.x()) + " " + std::to_string(on.y()) + " click 1");
    ASSERT_TRUE(drig::wait_until([&] { return g.count("start com.example.app7\n") > starts; }, 10))
        << g.log();
    EXPECT_EQ(g.count("start "), all + 1) << "the press let go outside started nothing";
    EXPECT_EQ(g.count("start com.example.app7\n"), starts + 1);
    // The search field's own keys stay its own: Ctrl+Z takes the typing
    // back, Ctrl+Shift+Z brings it again ("Google Maps" first of "ma").
    // (The click has brought the app's window forward: back to the launcher.)
    back_to_launcher(x, id, "Clock");
    x.x("xdotool type --delay 30 ma");
    auto first_result = [&](int app) {
        return drig::wait_until(
            [&] { return drig::near(x.screenshot().pixel(plate(w, 0, 0, 36)), icon_color(app), 6); }, 10);
    };
    EXPECT_TRUE(first_result(6)) << [&] {
        x.screenshot().save(QString::fromStdString(g.dir + "/shot-ma.png"));
        return "shot-ma.png";
    }();
    x.x("xdotool key ctrl+z");
    EXPECT_TRUE(drig::wait_until(
        [&] { return !drig::near(x.screenshot().pixel(plate(w, 0, 0, 36)), icon_color(6), 30); }, 10))
        << "undone";
    x.x("xdotool key ctrl+shift+z");
    EXPECT_TRUE(first_result(6)) << "redone";
    // Ctrl+W hides it too, text in the field or not.
    x.x("xdotool key ctrl+w");
    EXPECT_TRUE(drig::wait_until([&] { return launcher_rect(x).isEmpty(); }, 10));
}

namespace {

// Drags the files from another program's window onto the point given. The
// source serves the files' names after the drag has ended: it stays until
// done says the target has them (or a moment, without it).
void drag_files(const drig::XSession &x, const std::vector<std::string> &files, QPoint to,
                const std::function<bool()> &done = nullptr) {
    std::vector<std::string> argv = {drig::drop_source_program()};
    argv.insert(argv.end(), files.begin(), files.end());
    drig::Proc source(argv);
    unsigned long sid = 0;
    ASSERT_TRUE(drig::wait_until([&] { return !x.window_rect("drop source", &sid).isEmpty(); }, 20))
        << source.log();
    x.x("xdotool windowmove --sync " + std::to_string(sid) + " 1075 60");
    QRect s;
    ASSERT_TRUE(drig::wait_until([&] { return (s = x.window_rect("drop source")).x() >= 1075; }, 10));
    QPoint from(s.center().x(), s.center().y() - drig::kStrip / 2);
    x.x("xdotool mousemove " + std::to_string(from.x()) + " " + std::to_string(from.y()) + " mousedown 1");
    usleep(300000);
    for (int i = 1; i <= 8; i++) {
        QPoint p = from + (to - from) * i / 8;
        x.x("xdotool mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()));
        usleep(100000);
    }
    usleep(300000);
    x.x("xdotool mouseup 1");
    ASSERT_TRUE(drig::wait_until([&] { return source.log().find("drag ended") != std::string::npos; }, 10));
    if (done)
        drig::wait_until(done, 10);
    else
        usleep(1000000);
}

// Opens a tile's context menu and chooses its n-th entry (1 the first).
void tile_menu(const drig::XSession &x, const drig::Proc &d, unsigned long window, QPoint tile, int n) {
    // On the launcher as the user has it: its window active.
    x.x("xdotool windowactivate --sync " + std::to_string(window));
    int menus = d.count("[display] launcher: the menu of ");
    auto windows = [&] {
        std::string ids = x.x("xdotool search --onlyvisible --class tarvel_display");
        return std::count(ids.begin(), ids.end(), '\n');
    };
    long before = windows();
    x.x("xdotool mousemove " + std::to_string(tile.x()) + " " + std::to_string(tile.y()) + " click 3");
    ASSERT_TRUE(drig::wait_until([&] { return d.count("[display] launcher: the menu of ") > menus; }, 10))
        << "entry " << n << "\n"
        << d.log();
    // The keys go to the menu once it is on the screen.
    ASSERT_TRUE(drig::wait_until([&] { return windows() > before; }, 10)) << "entry " << n;
    usleep(200000);
    std::string keys;
    for (int i = 0; i < n; i++) keys += " Down";
    x.x("xdotool key --delay 40" + keys + " Return");
}

} // namespace

TEST(LauncherScreen, InstallsDropsAndMenus) {
    drig::XSession x;
    drig::Agent g("launcher-screen-menus");
    g.apps(drig::Agent::sample(5));
    g.start();
    std::string in = drig::scratch("launcher-screen-in");
    make_apk(in + "/Foo.APK", 1);
    make_apk(in + "/Bar.apk", 2);
    fs::create_directories(in + "/folder.apk");
    drig::write_file(in + "/note.txt", "text");
    // Without an icons folder there are no app shells, so no Launchpad
    // entries: the menu's entries stand where the keys expect them.
    std::vector<std::string> args = g.display_args();
    args.resize(args.size() - 2);
    drig::Proc d(with(args, {"--verbose"}),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_WINDOW_MODE=phone"});
    QRect w;
    unsigned long id = 0;
    ASSERT_TRUE(drig::wait_until([&] { return !(w = launcher_rect(x, &id)).isEmpty(); })) << d.log();
    ASSERT_TRUE(d.wait_log("[display] launcher: 5 apps\n"));

    // A drop of an APK file from another program: armed while dragged,
    // over the window on the way in, then installed.
    drag_files(x, {in + "/Foo.APK"}, w.center(), [&] { return g.count("install ") > 0; });
    EXPECT_TRUE(d.wait_log("[display] launcher: drop overlay 1\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: drop overlay 2\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 0) Installing Foo.APK…\n")) << d.log();
    ASSERT_TRUE(g.got("install /data/local/tmp/tarvel-install/Foo.APK\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 1) Installed\n")) << d.log();
    // A folder named like an APK and a text file are refused.
    int overlays = d.count("drop overlay 2");
    drag_files(x, {in + "/folder.apk", in + "/note.txt"}, w.center());
    usleep(500000);
    EXPECT_EQ(d.count("drop overlay 2"), overlays) << "not taken over the window";
    EXPECT_EQ(g.count("install "), 1);

    // The open panel: Ctrl+O, a file's path, Return.
    x.x("xdotool windowactivate --sync " + std::to_string(id));
    x.x("xdotool key ctrl+o");
    ASSERT_TRUE(drig::wait_until(
        [&] { return !x.x("xdotool search --onlyvisible --name '^Choose Android apps'").empty(); }, 10));
    usleep(300000);
    x.x("xdotool type --delay 20 '" + in + "/Bar.apk'");
    x.x("xdotool key Return");
    ASSERT_TRUE(g.got("install /data/local/tmp/tarvel-install/Bar.apk\n")) << g.log() << d.log();
    // Clicks reach the launcher again once the panel (a sheet) has gone.
    ASSERT_TRUE(drig::wait_until(
        [&] { return x.x("xdotool search --onlyvisible --name '^Choose Android apps'").empty(); }, 10));

    // The tile's menu ("App 2", com.example.app4, in the first cell).
    QPoint tile = plate(w, 0, 0) - QPoint(0, 20);
    tile_menu(x, d, id, tile, 2);
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 1) Copied com.example.app4\n")) << d.log();
    EXPECT_TRUE(
        drig::wait_until([&] { return x.x("xclip -o -selection clipboard") == "com.example.app4"; }, 10))
        << x.x("xclip -o -selection clipboard");
    tile_menu(x, d, id, tile, 9);
    ASSERT_TRUE(g.got("clear-cache com.example.app4\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 0) Clearing the cache of “App 2”…\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 1) Cleared the cache of “App 2”: 2 KB freed\n"))
        << d.log();
    tile_menu(x, d, id, tile, 8);
    ASSERT_TRUE(g.got("force-stop com.example.app4\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 0) Force-stopping “App 2”…\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 1) “App 2” force-stopped\n")) << d.log();
    // The sheets: the first button (the default) goes on.
    tile_menu(x, d, id, tile, 10);
    usleep(500000);
    x.x("xdotool key Return");
    ASSERT_TRUE(g.got("clear-data com.example.app4\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 1) Cleared the data of “App 2”\n")) << d.log();
    tile_menu(x, d, id, tile, 11);
    usleep(500000);
    x.x("xdotool key Return");
    ASSERT_TRUE(g.got("uninstall com.example.app4\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: toast (kind 0) Uninstalling “App 2”…\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: 4 apps\n")) << d.log();

    // Hidden, the launcher is not armed by a file drag.
    x.x("xdotool windowactivate --sync " + std::to_string(id) + " key Escape");
    ASSERT_TRUE(drig::wait_until([&] { return launcher_rect(x).isEmpty(); }, 10));
    int armed = d.count("drop overlay 1");
    drag_files(x, {in + "/Foo.APK"}, w.center());
    EXPECT_EQ(d.count("drop overlay 1"), armed) << d.log();
    EXPECT_EQ(g.count("install /"), 2) << g.log() << d.log();
}

// On the screen: the preview in the dark with its more menu opened by its
// hook; then window mode's key log and the minimize test on a task's window.
TEST(LauncherScreen, PreviewMenuKeysAndMinimize) {
    drig::XSession x;
    drig::Agent g("launcher-screen-hooks");
    g.apps(drig::Agent::sample(12));
    g.start("task 7 20 40 260 440 self com.example.app2\n");
    auto windows = [&] {
        std::string ids = x.x("xdotool search --onlyvisible --class tarvel_display");
        return std::count(ids.begin(), ids.end(), '\n');
    };
    {
        drig::Proc p({drig::display_program(), "scene", "--apps", g.tmp + "/tarvel-apps.txt", "--icons",
                      g.tmp + "/tarvel-icons"},
                     {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_PREVIEW=1",
                      "TARVEL_LAUNCHER_APPEARANCE=dark", "TARVEL_LAUNCHER_PREVIEW_MENU=1.5"});
        QRect w;
        ASSERT_TRUE(drig::wait_until([&] { return !(w = launcher_rect(x)).isEmpty(); })) << p.log();
        ASSERT_TRUE(drig::wait_until([&] { return windows() >= 2; }, 20)) << "the more menu";
        QImage shot;
        // The panel in the dark's colour.
        ASSERT_TRUE(drig::wait_until(
            [&] {
                shot = x.screenshot();
                return drig::near(shot.pixel(w.x() + 10, w.bottom() - 10), QColor(40, 40, 44), 4);
            },
            10))
            << QColor(shot.pixel(w.x() + 10, w.bottom() - 10)).name().toStdString();
        shot.save(QString::fromStdString(g.dir + "/shot-dark-menu.png"));
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 128 + SIGTERM);
    }
    drig::Proc d(with(g.display_args(), {"--verbose", "--minimize-test", "3,2"}),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_WINDOW_MODE=phone"});
    ASSERT_TRUE(d.wait_log("[display] --minimize-test: 1 windows minimized\n", 20)) << d.log();
    EXPECT_TRUE(g.got("hide 7 1\n")) << g.log();
    ASSERT_TRUE(d.wait_log("[display] --minimize-test: 1 windows restored\n", 20)) << d.log();
    EXPECT_TRUE(g.got("hide 7 0\n")) << g.log();
    unsigned long id = 0;
    ASSERT_TRUE(drig::wait_until([&] { return !launcher_rect(x, &id).isEmpty(); })) << d.log();
    x.x("xdotool windowactivate --sync " + std::to_string(id));
    x.x("xdotool key x");
    EXPECT_TRUE(
        d.wait_log("to the app (key window Tarvel, responder QLineEdit, event's window Tarvel)\n", 10))
        << d.log();
}

// The product's uninstall, asked for from the settings: the dialog, then
// the bundle's script run detached with what the user chose, and the app
// ends.
TEST(LauncherScreen, UninstallTheProduct) {
    drig::XSession x;
    drig::Agent g("launcher-uninstall");
    g.apps(drig::Agent::sample(3));
    g.start();
    std::string bundle = g.dir + "/Tarvel.app/Contents";
    fs::create_directories(bundle + "/MacOS");
    fs::copy_file(drig::display_program(), bundle + "/MacOS/tarvel_display",
                  fs::copy_options::overwrite_existing);
    std::string said = g.dir + "/uninstaller-args";
    drig::write_file(bundle + "/Resources/tarvel-uninstall.sh",
                     "echo \"$@\" > '" + said + ".new'\n" + "mv '" + said + ".new' '" + said + "'\n");
    std::string data = g.dir + "/data";
    fs::create_directories(data + "/TarvelData");
    drig::write_file(g.config + "/tarvel/org.tarvel.app.json", "{\"DataDir\": \"" + data + "\"}\n");
    std::vector<std::string> args = g.display_args();
    args[0] = bundle + "/MacOS/tarvel_display";
    std::string driver = g.dir + "/settings-driver";
    drig::Proc d(args, {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_SETTINGS_TEST=" + driver});
    ASSERT_TRUE(d.wait_log("[display] launcher: 3 apps\n")) << d.log();
    // The About page's button, where the settings window shows it.
    std::string controls = g.dir + "/controls";
    drig::write_file(driver, "show\npage 7\n");
    ASSERT_TRUE(drig::wait_until([&] { return !x.window_rect("Tarvel Settings").isEmpty(); }, 20)) << d.log();
    drig::write_file(driver, "controls " + controls + "\n");
    std::string button;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            std::istringstream in(drig::read_file(controls));
            for (std::string line; std::getline(in, line);)
                if (line.rfind("uninstall: ", 0) == 0) button = line;
            return !button.empty();
        },
        20))
        << drig::read_file(controls);
    int bx, by, bw, bh;
    ASSERT_EQ(sscanf(button.c_str(), "uninstall: %d %d %d %d", &bx, &by, &bw, &bh), 4) << button;
    std::string before = x.x("xdotool search --onlyvisible --class tarvel_display");
    x.x("xdotool mousemove " + std::to_string(bx + bw / 2) + " " + std::to_string(by + bh / 2) + " click 1");
    // The dialog is the active window, one that was not there before.
    ASSERT_TRUE(drig::wait_until(
        [&] {
            std::string active = x.x("xdotool getactivewindow");
            return active.size() > 1 && before.find(active) == std::string::npos;
        },
        20))
        << "the dialog";
    x.x("xdotool key Return");
    ASSERT_TRUE(drig::wait_until([&] { return fs::exists(said); }, 20)) << d.log();
    EXPECT_EQ(drig::read_file(said), "--gui --delete-data\n") << "the data folder's box, ticked";
    EXPECT_EQ(d.wait(20), 0) << d.log();
}

// The launcher preview and the test hooks of window mode.
TEST(LauncherHooks, PreviewAndTimedActions) {
    drig::Agent g("launcher-hooks");
    g.apps(drig::Agent::sample(12));
    g.start();
    {
        // Headless: the snapshot after 3 s, at 2 pixels a point, with the hooks' effects.
        drig::Proc p({drig::display_program(), "scene", "--apps", g.tmp + "/tarvel-apps.txt", "--icons",
                      g.tmp + "/tarvel-icons", "--headless", g.dir},
                     {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_PREVIEW=1",
                      "TARVEL_LAUNCHER_PREVIEW_QUERY=0.5:maps", "TARVEL_LAUNCHER_PREVIEW_INSTALL=1:Foo.apk",
                      "TARVEL_LAUNCHER_PREVIEW_STOP=1.5", "TARVEL_LAUNCHER_PREVIEW_CLICK=2",
                      "TARVEL_LAUNCHER_PREVIEW_RUNNING=com.example.app6"});
        EXPECT_EQ(p.wait(20), 0) << p.log();
        QImage png(QString::fromStdString(g.dir + "/launcher.png"));
        ASSERT_FALSE(png.isNull());
        EXPECT_EQ(png.size(), QSize(760 * 2, 577 * 2)) << "twice the panel on the offscreen screen";
        EXPECT_NE(p.log().find("[display] launcher: install-cancel\n"), std::string::npos) << p.log();
        EXPECT_EQ(p.count("[display] launcher: start "), 0) << "a click without a package does nothing";
        png.save(QString::fromStdString(g.dir + "/preview.png"));
    }
    {
        // With a package the click opens its app, as a click on its tile.
        drig::Proc p({drig::display_program(), "scene", "--apps", g.tmp + "/tarvel-apps.txt", "--icons",
                      g.tmp + "/tarvel-icons", "--headless", g.dir},
                     {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_LAUNCHER_PREVIEW=1",
                      "TARVEL_LAUNCHER_PREVIEW_CLICK=0.5:com.example.app3"});
        EXPECT_EQ(p.wait(20), 0) << p.log();
        EXPECT_EQ(p.count("[display] launcher: start com.example.app3 (a window to come)\n"), 1) << p.log();
    }
    // Window mode: --launch of an unknown package, a drop test without a
    // window, an uninstall after the install delay.
    drig::Proc d(
        with(g.display_args(), {"--headless", g.dir, "--launch", "com.zz", "--tap-after", "0.3",
                                "--uninstall", "com.example.app1", "--install-after", "0.6"}),
        {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_DROP_TEST=0.4:com.example.app2:/x/a.txt,/y"});
    EXPECT_TRUE(d.wait_log("[display] --launch: com.zz is not in the launcher\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] drop test: no window of com.example.app2\n")) << d.log();
    EXPECT_TRUE(g.got("uninstall com.example.app1\n")) << d.log();
    EXPECT_TRUE(d.wait_log("[display] launcher: uninstall com.example.app1\n"));
}

// The hooks that act on a task's window: a drop on it, its close button
// asked from the force-stop file, and a force stop whose window Android
// keeps; and the preview asked for without an app list, which starts the
// display as usual.
TEST(LauncherHooks, WindowHooksOnATask) {
    drig::Agent g("launcher-hooks-task");
    g.apps(drig::Agent::sample(3));
    g.start("task 7 20 40 260 440 self com.example.app2\ntask 8 0 0 480 800 0 com.example.app1\n");
    std::string in = drig::scratch("launcher-hooks-task-in");
    drig::write_file(in + "/a:b.txt", "one");
    drig::write_file(in + "/c.txt", "two");
    std::string order = g.dir + "/close-order";
    drig::Proc d(with(g.display_args(), {"--headless", g.dir}),
                 {"XDG_CONFIG_HOME=" + g.config, "LANGUAGE=en", "TARVEL_FORCE_STOP_TEST=" + order,
                  "TARVEL_DROP_TEST=2:com.example.app2:" + in + "/a:b.txt," + in + "/c.txt"});
    ASSERT_TRUE(d.wait_log("task 7 (com.example.app2): a window")) << d.log();
    // The drop lands on the centre of the task's area: (20 + 240/2, 40 + 400/2).
    std::string drop = "drop 7 140 240 " + std::to_string(d.pid()) + "-1\n";
    ASSERT_TRUE(g.got(drop)) << g.log() << d.log();
    EXPECT_EQ(drig::read_file(g.tmp + "/tarvel-drop/" + std::to_string(d.pid()) + "-1/a:b.txt"), "one")
        << "a path holding \":\" stays whole";
    EXPECT_EQ(drig::read_file(g.tmp + "/tarvel-drop/" + std::to_string(d.pid()) + "-1/c.txt"), "two");
    drig::write_file(order, "close com.example.app2\n");
    ASSERT_TRUE(d.wait_log("[display] test: task 7's close button\n")) << d.log();
    EXPECT_TRUE(g.got("close 7\n")) << g.log();
    EXPECT_FALSE(fs::exists(order));
    EXPECT_EQ(g.count("force-stop "), 0) << "a close is no force stop";
    // A force stop whose task Android keeps: its window is closed on this
    // side 3.5 s after the force stop, and the guest told.
    ASSERT_TRUE(d.wait_log("task 8 (com.example.app1): a window")) << d.log();
    g.tell("x-keep 8");
    drig::write_file(order, "com.example.app1\n");
    ASSERT_TRUE(g.got("force-stop com.example.app1\n")) << g.log() << d.log();
    EXPECT_TRUE(d.wait_log(
        "[display] force stop com.example.app1: 0 process(es) still there after 2 s, killed from the Mac\n"))
        << d.log();
    EXPECT_TRUE(d.wait_log(
        "[display] force stop com.example.app1: task 8's window still there: closed on the Mac's side\n"))
        << d.log();
    EXPECT_TRUE(g.got("close 8\n")) << g.log();
    EXPECT_LT(d.log().find("killed from the Mac"), d.log().find("task 8's window still there"));

    // TARVEL_LAUNCHER_PREVIEW without --apps: the display as usual.
    std::string none = drig::scratch("launcher-hooks-nolist");
    drig::Proc p({drig::display_program(), none + "/screen.layers", "--window", "--headless", none},
                 {"XDG_CONFIG_HOME=" + g.config, "TARVEL_LAUNCHER_PREVIEW=1"});
    EXPECT_TRUE(p.wait_log("[display] waiting for " + none + "/screen.layers")) << p.log();
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(none + "/launcher.png"));
}

// Before the launch script hands over, the previous run's list shows while
// Android boots; the launcher made then is the one of the window mode.
TEST(LauncherHooks, EarlyLauncherBeforeTheHandOff) {
    std::string dir = drig::scratch("launcher-early");
    std::string app = dir + "/Tarvel.app/Contents/MacOS/tarvel_display", proj = dir + "/proj";
    std::string tmp = proj + "/build/rootfs/data/local/tmp";
    fs::create_directories(fs::path(app).parent_path());
    fs::copy_file(drig::display_program(), app);
    drig::write_file(tmp + "/tarvel-apps.txt.cache", "app com.a A\napp com.b B\nend\n");
    drig::LayerList list(tmp + "/screen.layers", 64, 64);
    std::vector<std::string> fields = {proj,
                                       proj + "/display.log",
                                       "7",
                                       tmp + "/screen.layers",
                                       "--window",
                                       "--apps",
                                       tmp + "/tarvel-apps.txt",
                                       "--headless",
                                       dir,
                                       "--verbose"};
    std::string text;
    for (const auto &f : fields) text += f + std::string(1, '\0');
    drig::write_file(dir + "/fields", text);
    // The script hands over once the test lets it (the file "go").
    drig::write_file(dir + "/Tarvel.app/Contents/Resources/tarvel-launch.sh",
                     "echo \"" + proj +
                         "\"\nexec >/dev/null\n"
                         "while [ ! -e \"" +
                         dir +
                         "/go\" ]; do sleep 0.05; done\n"
                         "cp \"" +
                         dir + "/fields\" \"" + proj +
                         "/build/display-launch.$TARVEL_DISPLAY_PID\"\nsleep 60\n");
    drig::Proc p({app}, {"XDG_CONFIG_HOME=" + dir + "/config", "TARVEL_LAUNCHER_CACHE=1", "LANGUAGE=en",
                         "TARVEL_DISPLAY_ARGS=--headless " + dir + " --window"});
    ASSERT_TRUE(p.wait_log("[display] launcher: 2 apps of the last session's list, Android still starting"))
        << p.log();
    drig::write_file(dir + "/go", "");
    std::string log = proj + "/display.log";
    ASSERT_TRUE(
        drig::wait_until([&] { return drig::read_file(log).find("layer list") != std::string::npos; }, 30))
        << p.log() << drig::read_file(log);
    drig::write_file(tmp + "/tarvel-apps.txt", "app com.a A\napp com.b B\napp com.c C\nend\n");
    EXPECT_TRUE(drig::wait_until(
        [&] {
            return drig::read_file(log).find("[display] launcher: Android's own list is there (3 apps") !=
                   std::string::npos;
        },
        20))
        << drig::read_file(log);
    EXPECT_TRUE(drig::wait_until(
        [&] { return drig::read_file(log).find("[display] launcher: 3 apps\n") != std::string::npos; }, 20));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
}
