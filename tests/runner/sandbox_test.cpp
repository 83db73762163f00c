// What one guest process may do to another and to the files of another: the
// runner answers as Linux does between uids (an app against another app and
// against a process of the system uid 1000), held line for line to the same
// probe run directly under the emulator; and a guest cannot make entries in
// the runner's own folders, stand in for a host service, or have a host
// program loaded for it.
#include "rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string k_probe = "guest_sandbox_static";
constexpr uid_t OTHER_APP = 10312;

// A file of another app, owned so on the host and for the runner alike.
void other_apps_file(const std::string &host) {
    rig::write_file(host, "hello\n");
    uint32_t owner[2] = {OTHER_APP, OTHER_APP};
    ASSERT_EQ(setxattr(host.c_str(), "user.tarvel.owner", owner, sizeof owner, 0), 0);
    ASSERT_EQ(chown(host.c_str(), OTHER_APP, OTHER_APP), 0);
    chmod(host.c_str(), 0644);
}

// The runner's folder for its scratch files, beside the root.
std::string tmp_of(const rig::root &r) {
    std::string t = fs::path(r.path).parent_path().string() + "/tmp";
    fs::create_directories(t);
    chmod(t.c_str(), 0700);
    return t;
}

// The /proc scratch folders left in the runner's folder.
std::vector<std::string> scratch_left(const std::string &tmp) {
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(tmp)) {
        std::string n = e.path().filename().string();
        for (const char *k : {"tarvel.self.", "tarvel.task.", "tarvel.mapfiles."})
            if (n.rfind(k, 0) == 0) left.push_back(n);
    }
    return left;
}

rig::root sandbox_root(const std::string &name) {
    auto root = rig::make_glibc_root(name, {k_probe});
    // The direct run as the app's uid passes through the test's folders.
    const fs::path top = fs::path(root.path).parent_path();
    for (const fs::path &p : {top.parent_path(), top, fs::path(root.path)})
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    return root;
}

std::vector<std::string> spec_of(const std::vector<std::string> &cases) {
    std::vector<std::string> spec = {"exe /system/bin/" + k_probe, "uid 0"};
    for (const auto &c : cases) spec.push_back("arg " + c);
    return spec;
}

// The table between uids, run as the app uid 10311 against a uid 1000
// process and another app's (10312), then against its own children; the
// /proc directories; another app's file reopened for writing.
TEST(Sandbox, BetweenUidsAsDirectly) {
    if (getuid() != 0) GTEST_SKIP() << "the direct run changes uids";
    auto root = sandbox_root("sandbox-uids");
    fs::create_directories(root.host("/data/data/other"));
    fs::permissions(root.host("/data"), fs::perms(0755));
    fs::permissions(root.host("/data/data"), fs::perms(0755));
    other_apps_file(root.host("/data/data/other/f.txt"));
    const std::string tmp = tmp_of(root);

    const std::vector<std::string> cases = {"uids", "own", "alone", "procdirs", "reopen", "data/data/other/f.txt"};
    auto guest = rig::run_guest(root, spec_of(cases), {.env = {"TARVEL_TMP=" + tmp}, .timeout_s = 120});
    ASSERT_EQ(guest.status, 0) << guest.err;
    std::vector<std::string> argv = {root.host("/system/bin/" + k_probe)};
    argv.insert(argv.end(), cases.begin(), cases.end());
    rig::opts here;
    here.cwd = root.path;
    auto direct = rig::run(argv, here);
    ASSERT_EQ(direct.status, 0) << direct.err;

    auto want = rig::lines(direct.out), got = rig::lines(guest.out);
    ASSERT_EQ(got.size(), want.size()) << guest.out << "--- directly:\n" << direct.out;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]);
    // The direct run is Linux's answer; the lines the runner once missed.
    const std::vector<std::string> expected = {
        "system signals: kill0 EPERM kill EPERM stop EPERM term EPERM usr1 EPERM cont ok tkill EPERM tgkill EPERM "
        "sigqueue EPERM tgsigqueue EPERM group EPERM group0 EPERM pidfd ok pidfd_send EPERM lives",
        "system scheduling: prio EPERM affinity EPERM scheduler EPERM param EPERM lives",
        "system proc: environ EACCES mem EACCES maps EACCES fd EACCES cwd EACCES root EACCES exe EACCES status ok",
        "app signals: kill0 EPERM kill EPERM stop EPERM term EPERM usr1 EPERM cont ok tkill EPERM tgkill EPERM "
        "sigqueue EPERM tgsigqueue EPERM group EPERM group0 EPERM pidfd ok pidfd_send EPERM lives",
        "app scheduling: prio EPERM affinity EPERM scheduler EPERM param EPERM lives",
        "app proc: environ EACCES mem EACCES maps EACCES fd EACCES cwd EACCES root EACCES exe EACCES status ok",
        "own: kill0 ok stop ok cont ok tgkill0 ok tkill0 ok sigqueue0 ok group0 ok all0 ok mygroup0 ok "
        "pidfd_send0 ok prio ok kill ok reaped",
        "all: kill ok child reaped system lives app lives",
        // Linux answers 0 while there is any other process, even one the
        // caller may not signal, and reaches none of those.
        "alone: all0 ok all-term ok system lives app lives",
        "/proc/self: open ok create ENOENT mkdir ENOENT symlink ENOENT after ENOENT",
        "/proc/self/task: open ok create ENOENT mkdir ENOENT symlink ENOENT after ENOENT",
        "/proc/self/map_files: open ok create ENOENT mkdir ENOENT symlink ENOENT after ENOENT",
        "reopen data/data/other/f.txt: read ok write EACCES by-name EACCES by-name-rw EACCES at EACCES "
        "read-again ok size 6"};
    for (const auto &line : expected)
        EXPECT_TRUE(rig::has_line(guest.out, line)) << line << "\n" << guest.out;
    EXPECT_EQ(rig::read_file(root.host("/data/data/other/f.txt")), "hello\n");
    EXPECT_EQ(scratch_left(tmp), std::vector<std::string>{});
}

// A guest process alone finds nothing to send to; the calls the emulator
// does not pass on answer as Linux does between uids
// (EPERM, the target lives); a file of /system, read-only for every uid,
// refuses a write through its reopened descriptor as the direct open does.
TEST(Sandbox, MemoryDescriptorsAndSystemFiles) {
    auto root = sandbox_root("sandbox-more");
    rig::write_file(root.host("/system/etc/build.prop"), "ro.x=1\n");
    // Alone in its guest, a process finds no other to send to.
    auto r = rig::run_guest(root, spec_of({"alone"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::lines(r.out), std::vector<std::string>{"alone: all0 ESRCH all-term ESRCH system - app -"});
    r = rig::run_guest(root, spec_of({"uids+", "reopen", "/system/etc/build.prop"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *who : {"system", "app"})
        EXPECT_TRUE(rig::has_line(r.out, std::string(who) +
                                             " memory and descriptors: vm_read EPERM vm_write EPERM ptrace EPERM "
                                             "kcmp EPERM getfd EPERM lives"))
            << r.out;
    EXPECT_TRUE(rig::has_line(r.out, "reopen /system/etc/build.prop: read ok write EROFS by-name EROFS by-name-rw "
                                     "EROFS at EROFS read-again ok size 7"))
        << r.out;
    EXPECT_EQ(rig::read_file(root.host("/system/etc/build.prop")), "ro.x=1\n");
}

// A process killed outright leaves no scratch folder behind (its parent,
// which reaps it, removes them), and a runner that finds the folders of an
// earlier process of its pid removes them before its guest sees them.
TEST(Sandbox, NoScratchFolderOutlivesItsProcess) {
    auto root = sandbox_root("sandbox-scratch");
    const std::string tmp = tmp_of(root);
    auto r = rig::run_guest(root, spec_of({"killed"}), {.env = {"TARVEL_TMP=" + tmp}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::lines(r.out), std::vector<std::string>{"killed: opened yes kill ok Killed"});
    EXPECT_EQ(scratch_left(tmp), std::vector<std::string>{});

    // The runner is started in a process whose pid is known before: the
    // folders of an earlier process of that pid are there, with an entry.
    std::string spec = rig::spec(root, "scratch.spec", spec_of({"procdirs"}));
    std::string out = fs::path(root.path).parent_path().string() + "/scratch.out";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char b;
        if (read(go[0], &b, 1) != 1) _exit(126);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        setenv("TARVEL_TMP", tmp.c_str(), 1);
        rig::exec_runner(root.path, spec);
        _exit(127);
    }
    close(go[0]);
    for (const char *kind : {"self", "task", "mapfiles"}) {
        std::string d = tmp + "/tarvel." + kind + "." + std::to_string(pid);
        fs::create_directories(d);
        rig::write_file(d + "/tarvel-made", "an earlier guest's\n");
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string text = rig::read_file(out);
    for (const char *dir : {"/proc/self", "/proc/self/task", "/proc/self/map_files"})
        EXPECT_TRUE(rig::has_line(text, std::string(dir) +
                                            ": open ok create ENOENT mkdir ENOENT symlink ENOENT after ENOENT"))
            << text;
    EXPECT_EQ(scratch_left(tmp), std::vector<std::string>{});
}

// The names of host services in the socket folder are never a guest's,
// whether or not the service is up; other names are.
TEST(Sandbox, HostServiceNamesAreNotBound) {
    auto root = sandbox_root("sandbox-bind");
    fs::create_directories(root.host("/dev/socket"));
    fs::create_directories(root.host("/data/local/tmp"));
    for (const char *uid : {"10057", "0"}) {
        auto r = rig::run_guest(root, {"exe /system/bin/" + k_probe, std::string("uid ") + uid, "arg bind",
                                       "arg @tarvel-hw", "arg bind", "arg @tarvel-display", "arg bind",
                                       "arg /dev/socket/property_service", "arg bind", "arg /dev/socket/zygote",
                                       "arg bind", "arg @my-own", "arg bind", "arg /data/local/tmp/mine"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want = {"bind @tarvel-hw: EADDRINUSE listen -",
                                         "bind @tarvel-display: EADDRINUSE listen -",
                                         "bind /dev/socket/property_service: EADDRINUSE listen -",
                                         "bind /dev/socket/zygote: EADDRINUSE listen -",
                                         "bind @my-own: ok listen ok",
                                         "bind /data/local/tmp/mine: ok listen ok"};
        EXPECT_EQ(rig::lines(r.out), want) << "uid " << uid << "\n" << r.err;
        fs::remove(root.host("/data/local/tmp/mine"));
    }
}

// While a guest starts a program again and again, the test swaps the folder
// that holds it with a link to a host folder holding another program: every
// start runs the guest's program or finds nothing, none runs the host's.
TEST(Sandbox, AFolderSwappedDuringExecLoadsNothingOutside) {
    auto root = sandbox_root("sandbox-exec");
    const std::string top = fs::path(root.path).parent_path().string();
    const std::string host_dir = top + "/host-programs";
    fs::create_directories(host_dir);
    fs::copy_file(rig::guest("guest_hello_static"), host_dir + "/prog");
    const std::string d = root.host("/data/local/tmp/d"), e = root.host("/data/local/tmp/e");
    fs::create_directories(d);
    fs::copy_file(rig::guest(k_probe), d + "/prog");
    fs::create_symlink(host_dir, e);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, e.c_str(), RENAME_EXCHANGE) == 0) swaps++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto r = rig::run_guest(root, spec_of({"execloop", "150", "/data/local/tmp/d/prog"}), {.timeout_s = 240});
    stop = true;
    swapper.join();
    ASSERT_EQ(r.status, 0) << r.err;
    int inside = 0;
    for (const auto &l : rig::lines(r.out)) {
        if (l == "say inside") inside++;
        else EXPECT_EQ(l.rfind("execloop: ", 0), 0u) << "a program outside the root ran: " << l;
    }
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(inside, 0) << r.out;
}

// A runner started in the background in a group of its own, its output in a file.
struct background {
    pid_t pid = -1;
    std::string out;
    background(const rig::root &r, const std::string &name, const std::vector<std::string> &spec) {
        out = fs::path(r.path).parent_path().string() + "/" + name + ".out";
        std::string sp = rig::spec(r, name + ".spec", spec);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            close_range(3, ~0u, 0);
            rig::exec_runner(r.path, sp);
            _exit(127);
        }
        setpgid(pid, pid);
    }
    ~background() {
        if (pid > 0) kill(-pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
    std::string text() const { return rig::read_file(out); }
    bool wait_for(const std::string &prefix, int ms) const {
        for (int t = 0; t < ms; t += 20) {
            for (const auto &l : rig::lines(text()))
                if (l.rfind(prefix, 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The exit status, or -1 when it has not ended within ms.
    int wait_exit(int ms) {
        for (int t = 0; t < ms; t += 20) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

// The host processes that run this root.
std::vector<int> runners_of(const rig::root &r) {
    std::vector<int> pids;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = rig::read_file(e.path().string() + "/cmdline");
        for (auto &c : cmd)
            if (c == 0) c = ' ';
        if (cmd.find(" " + r.path + " ") != std::string::npos) pids.push_back(std::stoi(n));
    }
    return pids;
}

// The id files of the socket folder are removed while a guest's processes
// run: they stay reachable (a parent's own children, and a sibling, which
// has its id file written again), every signal arrives, and no process is
// left behind.
TEST(Sandbox, ProcessesWithoutIdFilesStayReachable) {
    auto root = sandbox_root("sandbox-ids");
    fs::create_directories(root.host("/data/local/tmp"));
    const std::string sock = rig::sockdir(root);
    ASSERT_FALSE(sock.empty());
    background run(root, "ids", {"exe /system/bin/" + k_probe, "uid 10123", "arg idfiles", "arg /data/local/tmp"});
    ASSERT_TRUE(run.wait_for("idfiles: ready ", 60000)) << run.text();
    std::istringstream ready(rig::lines(run.text())[0].substr(15));
    int parent, first, second, asker;
    ready >> parent >> first >> second >> asker;
    int removed = 0;
    for (const auto &e : fs::directory_iterator(sock))
        if (e.path().filename().string().rfind("id.", 0) == 0) removed += fs::remove(e.path());
    EXPECT_GE(removed, 4);
    rig::write_file(root.host("/data/local/tmp/go"), "");
    ASSERT_TRUE(run.wait_for("sibling: ", 30000)) << run.text();
    EXPECT_TRUE(rig::has_line(run.text(), "sibling: kill0 ok")) << run.text();
    // Asked after, the first child wrote its id file again, with its ids.
    std::string id = sock + "/id." + std::to_string(first);
    EXPECT_EQ(rig::read_file(id), "10123 10123 10123 10123\n");
    rig::write_file(root.host("/data/local/tmp/go2"), "");
    EXPECT_EQ(run.wait_exit(60000), 0) << run.text();
    EXPECT_TRUE(rig::has_line(run.text(), "idfiles: kill0 ok alarm ok exited term ok Terminated kill ok Killed"))
        << run.text();
    std::vector<int> left;
    for (int t = 0; t < 100; t++) {
        left = runners_of(root);
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, std::vector<int>{});
    for (int p : left) kill(p, SIGKILL);
}

}  // namespace
