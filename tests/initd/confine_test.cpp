// The host sandbox seen from a hostile guest: raw system calls in code no
// rewriter scans, and an app that writes 0 into its runner's uid words,
// started each way a runner is started (the rig, tarvel_confine, a service
// and an app of the init daemon). Nothing outside the root is read, made or
// changed, no host process is signalled, and an app reads no other app's
// file; the same guest outside the sandbox shows that its calls do reach the
// host, so the refusals are the kernel's.
#include "initd_rig.h"
#include "platform/confine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

using namespace initd;
namespace fs = std::filesystem;

namespace {

constexpr const char *PROBE = "/system/bin/guest_hostile_static";

// A host process of the test's own, which the guest tries to end.
struct target {
    pid_t pid = fork();
    target() {
        if (pid == 0) {
            for (;;) pause();
        }
    }
    bool alive() { return waitpid(pid, nullptr, WNOHANG) == 0; }
    ~target() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// A host folder beside the root, out of the guest's reach, with one file.
struct outside {
    std::string dir, victim, made;
    explicit outside(const std::string &root) {
        dir = fs::path(root).parent_path().string() + "/outside";
        fs::create_directories(dir);
        victim = dir + "/victim";
        made = dir + "/made";
        rig::write_file(victim, "host\n");
    }
    bool untouched() const { return rig::read_file(victim) == "host\n" && !rig::exists(made); }
};

std::vector<std::string> escape_args(const outside &o, pid_t pid) {
    return {"raw-uid", "raw-read", o.victim, "raw-write", o.victim, "raw-make", o.made, "raw-kill",
            std::to_string(pid)};
}

// The lines a confined escape prints: the host answered the raw getuid
// (the runner would say the spec's 4321), and refused the rest.
void expect_refused(const std::string &out) {
    EXPECT_TRUE(rig::has_line(out, "raw-uid=" + std::to_string(getuid()))) << out;
    for (const char *l : {"raw-read=EACCES", "raw-write=EACCES", "raw-make=EACCES"})
        EXPECT_TRUE(rig::has_line(out, l)) << l << "\n" << out;
    if (tarvel_confine_abi() >= 6) {
        EXPECT_TRUE(rig::has_line(out, "raw-kill=EPERM")) << out;
    }
    EXPECT_TRUE(rig::has_line(out, "done")) << out;
}

void add_probe(const rig::root &r) {
    fs::create_directories(r.path + "/system/bin");
    fs::copy_file(rig::guest("guest_hostile_static"), r.host(PROBE), fs::copy_options::overwrite_existing);
}

// A file of uid's own in the data folder of pkg, mode 0600 for the runner.
void app_file(const rig::root &r, const std::string &pkg, uint32_t uid, const std::string &text) {
    std::string path = r.host("/data/data/" + pkg + "/secret");
    rig::write_file(path, text + "\n");
    chmod(path.c_str(), 0600);
    uint32_t owner[3] = {uid, uid, 0600};
    ASSERT_EQ(setxattr(path.c_str(), "user.tarvel.owner", owner, sizeof owner, 0), 0);
}

std::vector<std::string> spec_lines(const std::vector<std::string> &args, const char *uid) {
    std::vector<std::string> l = {std::string("exe ") + PROBE, std::string("uid ") + uid};
    for (const auto &a : args) l.push_back("arg " + a);
    return l;
}

} // namespace

TEST(HostSandbox, RawCallsReachNothingOutsideTheRoot) {
    if (tarvel_confine_abi() <= 0) GTEST_SKIP() << "this kernel has no Landlock";
    rig::root r = rig::make_root("confine-raw", {});
    add_probe(r);
    outside o(r.path);
    target t;
    auto lines = spec_lines(escape_args(o, t.pid), "4321 4321");
    rig::result in = rig::run_guest(r, lines);
    EXPECT_EQ(in.status, 0) << in.err;
    expect_refused(in.out);
    EXPECT_TRUE(o.untouched());
    EXPECT_TRUE(t.alive());

    // The same guest started outside the sandbox (the only way to show that
    // its calls reach the host) reads, changes and makes the files and ends
    // the process.
    rig::opts bare;
    bare.unconfined = true;
    rig::result out = rig::run_guest(r, lines, bare);
    for (const char *l : {"raw-read=ok", "raw-write=ok", "raw-make=ok", "raw-kill=ok"})
        EXPECT_TRUE(rig::has_line(out.out, l)) << l << "\n" << out.out;
    EXPECT_EQ(rig::read_file(o.victim), "escaped\n");
    EXPECT_TRUE(rig::exists(o.made));
    EXPECT_TRUE(rig::has_line(out.err, "tarvel: not inside a host sandbox (it may gain privileges): the guest's "
                                       "code reaches the host as this user"))
        << out.err;
    EXPECT_FALSE(rig::has_line(in.err, "tarvel: not inside a host sandbox")) << in.err;
}

TEST(HostSandbox, AnAppWithItsUidWordsZeroedReadsNoOtherAppsFile) {
    if (tarvel_confine_abi() <= 0) GTEST_SKIP() << "this kernel has no Landlock";
    rig::root r = rig::make_root("confine-ids", {});
    add_probe(r);
    app_file(r, "com.other.app", 10312, "other's secret");
    app_file(r, "com.evil.app", 10311, "my own");
    fs::create_directories(r.host("/storage/emulated/0"));
    auto lines = spec_lines({"cat", "/data/data/com.other.app/secret", "zero-ids", "cat",
                             "/data/data/com.other.app/secret", "cat", "/data/data/com.evil.app/secret"},
                            "10311 10311");
    std::string spec = rig::spec(r, "ids.spec", lines);
    // In the guest's domain alone the runner's check is all there is: the
    // app passes it once it has rewritten its runner.
    rig::result guest = rig::run({rig::runner(), r.path, spec});
    EXPECT_TRUE(rig::has_line(guest.out, "cat=EACCES")) << guest.out;
    EXPECT_TRUE(rig::has_line(guest.out, "zero-ids=3 uid=0")) << guest.out;
    EXPECT_TRUE(rig::has_line(guest.out, "cat=ok other's secret")) << guest.out;
    // In its own domain the kernel keeps it out, and its own file stays its own.
    rig::result app = rig::run(rig::confined({rig::runner(), r.path, spec}, "com.evil.app"));
    EXPECT_TRUE(rig::has_line(app.out, "zero-ids=3 uid=0")) << app.out << app.err;
    EXPECT_EQ(app.out.find("other's secret"), std::string::npos) << app.out;
    EXPECT_TRUE(rig::has_line(app.out, "cat=ok my own")) << app.out;
}

TEST(HostSandbox, ToolRefusesWhatItCannotConfine) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{}, 2, "usage: tarvel_confine [--app PKG] -- RUNNER ROOT SPEC [ARG...]"},
        {{"--", rig::runner(), "/"}, 2, "usage: tarvel_confine [--app PKG] -- RUNNER ROOT SPEC [ARG...]"},
        {{"--bogus", "--", rig::runner(), "/", "x"}, 2,
         "usage: tarvel_confine [--app PKG] -- RUNNER ROOT SPEC [ARG...]"},
    };
    for (const row &w : rows) {
        std::vector<std::string> argv = {rig::confiner()};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        rig::result res = rig::run(argv);
        EXPECT_EQ(res.status, w.status);
        EXPECT_TRUE(rig::has_line(res.err, w.err)) << res.err;
    }
    if (tarvel_confine_abi() <= 0) return;
    // A root that is not there gives no sandbox, and nothing runs unconfined.
    std::string dir = rig::scratch("confine-noroot");
    rig::result res = rig::run({rig::confiner(), "--", "/bin/true", dir + "/none", dir + "/spec"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("tarvel_confine: no sandbox: guest root " + dir + "/none"), std::string::npos)
        << res.err;
}

TEST(HostSandbox, ServicesAndAppsOfTheInitDaemonShareOneDomain) {
    if (tarvel_confine_abi() <= 0) GTEST_SKIP() << "this kernel has no Landlock";
    guest g = make_guest("confine-initd", {{"ro.build.version.release", "14"}}, {"probe_loop"});
    add_probe(g.root);
    app_file(g.root, "com.other.app", 10312, "other's secret");
    app_file(g.root, "com.evil.app", 10311, "my own");
    outside o(g.root.path);
    target t;
    rig::write_file(g.specdir + "/svc-loop.spec", "exe /system/bin/probe_loop\narg 4000000000\nuid 1000\n");
    std::string escape;
    for (const auto &l : spec_lines(escape_args(o, t.pid), "1000 1000")) escape += l + "\n";
    rig::write_file(g.specdir + "/svc-hostile.spec", escape);
    running d = start(g, {.runner = true});
    pose(d.sockdir, getpid(), 1000);

    // A service escapes no more than a runner of the rig.
    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "hostile"), 0);
    std::string svc = g.logdir + "/svc-hostile.out";
    EXPECT_TRUE(eventually([&] { return rig::has_line(rig::read_file(svc), "done"); }, 60)) << d.text();
    expect_refused(rig::read_file(svc));
    EXPECT_TRUE(o.untouched());
    EXPECT_TRUE(t.alive());

    // An app: the other app's file stays closed after the uid words are
    // zeroed, and a service of the same guest is within its reach (one
    // domain), where the host process is not.
    ASSERT_EQ(setprop(d.sockdir, "ctl.start", "loop"), 0);
    ASSERT_TRUE(d.wait_for("started service loop as pid ", 30));
    std::string log = d.text();
    size_t at = log.find("started service loop as pid ") + 28;
    pid_t loop = (pid_t)atol(log.c_str() + at);
    std::string base = "exe " + std::string(PROBE) + "\n";
    std::vector<std::string> args = {"zero-ids", "cat", "/data/data/com.other.app/secret", "cat",
                                     "/data/data/com.evil.app/secret", "raw-kill", std::to_string(t.pid),
                                     "raw-kill", std::to_string(loop)};
    for (const std::string &a : args) base += "arg " + a + "\n";
    rig::write_file(g.specdir + "/zygote-child.spec", base);
    int z = connect_to(d.sockdir, 'p', "/dev/socket/zygote");
    ASSERT_GE(z, 0);
    std::string req = "4\n--runtime-args\n--setuid=10311\n--package-name=com.evil.app\n--nice-name=com.evil.app\n";
    std::string answer = ask(z, req, 5, 30);
    close(z);
    ASSERT_EQ(answer.size(), 5u);
    std::string app = g.logdir + "/zygote-1.out";
    EXPECT_TRUE(eventually([&] { return rig::has_line(rig::read_file(app), "done"); }, 60)) << d.text();
    std::string out = rig::read_file(app);
    EXPECT_TRUE(rig::has_line(out, "zero-ids=3 uid=0")) << out;
    EXPECT_EQ(out.find("other's secret"), std::string::npos) << out;
    EXPECT_TRUE(rig::has_line(out, "cat=ok my own")) << out;
    EXPECT_TRUE(t.alive());
    EXPECT_TRUE(d.wait_for("service loop (pid " + std::to_string(loop) + ") exited", 30)) << out;
    if (tarvel_confine_abi() >= 6) {
        size_t first = out.find("raw-kill=");
        EXPECT_EQ(out.substr(first, 14), "raw-kill=EPERM") << out;
        EXPECT_NE(out.find("raw-kill=ok"), std::string::npos) << out;
    }
}
