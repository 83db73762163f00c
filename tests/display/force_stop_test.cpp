// Force stop holds each runner it is to kill by a pidfd from before its
// 2 s wait: a runner of the package that ends meanwhile, its pid given to
// another runner of the package, leaves that one alive. The test runs in a
// pid namespace of its own, where it gives the pid out itself, with
// runners stood in for by a program named tarvel_run (perl, which takes
// the root and the launch spec as mere arguments).
#include "display/app/GuestSender.h"
#include "display/pause/runners.h"
#include "display/windows/ForceStop.h"
#include "drig.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A stand-in runner working in root and running spec.
pid_t start_runner(const std::string &exe, const std::string &root, const std::string &spec) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(root.c_str()) != 0) _exit(126);
        execl(exe.c_str(), exe.c_str(), "-e", "sleep 600", root.c_str(), spec.c_str(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

// The scenario, as pid 1 of the namespace; its exit status says what failed.
int reused_pid_survives(const std::string &dir) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0)
        return 10;
    int argc = 1;
    char name[] = "force_stop_test", *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    char real[PATH_MAX];
    if (!realpath((dir + "/root").c_str(), real)) return 11;
    std::string root = real, exe = dir + "/bin/tarvel_run", spec = dir + "/logs/zygote-1.spec";
    pid_t first = start_runner(exe, root, spec);
    if (!drig::wait_until([&] { return runner_in_root(first, QByteArray(root.c_str())); }, 20)) return 12;
    drig::write_file(dir + "/logs/initd.err", "[initd] zygote: started com.a as pid " +
                                                  std::to_string(first) + " (uid 10001), log zygote-1.err\n");
    setenv("TARVEL_INITD_LOG", (dir + "/logs/initd.err").c_str(), 1);
    bool done = false;
    GuestSender sender;
    ForceStop stops(sender);
    stops.stop(
        QByteArray(root.c_str()), "com.a", {}, "the test", [&] { done = true; }, nullptr);
    // During the wait the runner ends and its pid goes to a new runner of
    // the same package, root and spec.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!last) return 13;
    fprintf(last, "%d", first - 1);
    fclose(last);
    pid_t second = start_runner(exe, root, spec);
    if (second != first) return 14;
    if (!drig::wait_until([&] { return runner_in_root(second, QByteArray(root.c_str())); }, 1.5)) return 15;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done) loop.quit();
    });
    tick.start(20);
    loop.exec();
    int status = 0;
    return waitpid(second, &status, WNOHANG) == 0 ? 0 : 16;
}

TEST(ForceStop, APidReusedDuringTheWaitIsNotKilled) {
    std::string dir = drig::scratch("display-force-stop-reuse");
    fs::create_directories(dir + "/root");
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/logs");
    fs::copy_file("/usr/bin/perl", dir + "/bin/tarvel_run", fs::copy_options::overwrite_existing);
    drig::write_file(dir + "/logs/zygote-1.spec", "exe /system/bin/app\n");
    ASSERT_EQ(unshare(CLONE_NEWPID), 0) << "a pid namespace needs root";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(reused_pid_survives(dir));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 namespace, 12 runner, 13-15 the pid, 16 the new runner was killed";
}

} // namespace
