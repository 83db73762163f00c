// Figures of the emulated devices, each against its baseline in one run:
//  - playback of 10 s of 48 kHz stereo to a listener playing the hardware
//    service: the runner's CPU time beyond the same guest writing the same
//    bytes to /dev/null at the same pace, as a share of real time;
//  - a netlink link and address dump: under the runner against the same
//    program run directly on the host kernel (under the emulator), and Debian's
//    ip addr whole, the same two ways.
#include "bench.h"
#include "common/sockdir.h"
#include "rig.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

namespace {

// Runs argv and gives its CPU time (user + system, its children included);
// its standard output goes to out.
double cpu_of(const std::vector<std::string> &argv, std::string *out) {
    int p[2];
    if (pipe(p)) exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char *> av;
        for (auto &a : argv) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out->append(buf, (size_t)n);
    close(p[0]);
    int st;
    rusage ru;
    wait4(pid, &st, 0, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Takes and discards everything sent to the hardware service's socket.
struct sink {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread th;
    explicit sink(const std::string &root_real) {
        char dir[128], entry[160];
        if (tarvel_sockdir_make(root_real.c_str(), dir, sizeof dir) ||
            tarvel_sockdir_entry(dir, 'a', "tarvel-hw", 9, entry, sizeof entry))
            exit(1);
        unlink(entry);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, entry);
        if (bind(fd, (sockaddr *)&sa, sizeof sa) || listen(fd, 8)) exit(1);
        th = std::thread([this] {
            while (!done) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                int c = accept(fd, nullptr, nullptr);
                char buf[65536];
                while (c >= 0 && read(c, buf, sizeof buf) > 0) {
                }
                if (c >= 0) close(c);
            }
        });
    }
    ~sink() {
        done = true;
        th.join();
        close(fd);
    }
};

double number(const std::string &text, const char *pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        fprintf(stderr, "no figure in: %s\n", text.c_str());
        exit(1);
    }
    return std::stod(m[1]);
}

void playback() {
    auto root = rig::make_glibc_root("bench-sound", {"guest_sound_static"});
    char real[4096];
    if (!realpath(root.path.c_str(), real)) exit(1);
    sink s(real);
    auto run = [&](const char *mode) {
        std::string out;
        std::string spec = rig::spec(root, std::string(mode) + ".spec",
                                     {"exe /system/bin/guest_sound_static", std::string("arg ") + mode, "arg 10"});
        double t0 = bench_now();
        double cpu = cpu_of({rig::runner(), root.path, spec}, &out);
        double wall = bench_now() - t0;
        number(out, R"(wrote \d+ periods in ([0-9.]+) s)");  // the guest got through
        return std::make_pair(cpu, wall);
    };
    auto play = run("play");
    auto null = run("null");
    double share = (play.first - null.first) / play.second;
    printf("playback of 10 s of 48 kHz stereo: runner CPU %.3f s in %.2f s; the same writes to /dev/null %.3f s; "
           "beyond the guest's own writes %.3f s = %.2f%% of real time (aim: at most 2%%)\n",
           play.first, play.second, null.first, play.first - null.first, 100 * share);
}

void netlink() {
    auto root = rig::make_glibc_root("bench-netlink", {"guest_net_static"});
    constexpr int N = 200;
    std::string spec = rig::spec(root, "nl.spec", {"exe /system/bin/guest_net_static", "arg bench", "arg 200"});
    auto under = rig::run({rig::runner(), root.path, spec});
    auto direct = rig::run({root.host("/system/bin/guest_net_static"), "bench", "200"});
    double u = number(under.out, R"(dumps in ([0-9.]+) s)"), d = number(direct.out, R"(dumps in ([0-9.]+) s)");
    printf("netlink link and address dump, %d of each: runner %.1f us, host kernel %.1f us a pair; ratio %.2fx\n", N,
           u / N * 1e6, d / N * 1e6, u / d);

    auto deb = rig::make_deb_root("bench-ip");
    std::string ip = rig::spec(deb, "ip.spec", {"exe /sbin/ip", "arg addr"});
    constexpr int RUNS = 5;
    double t_under = 0, t_direct = 0;
    for (int i = 0; i < RUNS; i++) {
        double t0 = bench_now();
        rig::run({rig::runner(), deb.path, ip});
        t_under += bench_now() - t0;
        t0 = bench_now();
        rig::run_direct(deb, {"/sbin/ip", "addr"});
        t_direct += bench_now() - t0;
    }
    printf("ip addr, whole program, %d runs: runner %.3f s, directly %.3f s a run; ratio %.2fx\n", RUNS,
           t_under / RUNS, t_direct / RUNS, t_under / t_direct);
}

}  // namespace

int main() {
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    playback();
    netlink();
    return 0;
}
