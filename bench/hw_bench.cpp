// Figures of the hardware service's sound path, each against its baseline in
// one run, on a PulseAudio daemon of the benchmark's own (a null sink that
// plays at the real-time pace):
//  - 60 s of 48 kHz stereo played through the service: the service's CPU time
//    as a share of real time, against pacat playing the same sound directly;
//  - the latency from a client's write to the sink (its monitor), through the
//    service and from pacat directly (the recorder's own delay is in both);
//  - 16 clients streaming at once: buffers the speaker got short or empty
//    after the sound began, against one client alone.
// Every client writes as the runner's sound device does: a buffer ahead, then
// 20 ms pieces at the nominal rate.
#include "bench.h"
#include "hw_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

constexpr size_t PIECE = 3840; // 20 ms of 48 kHz stereo 16-bit

// User and system CPU seconds of a process so far.
double cpu_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t at = s.rfind(')');
    std::istringstream in(s.substr(at + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; in >> field; i++) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) {
            st = std::stoull(field);
            break;
        }
    }
    return (ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// A sine at 440 Hz, a fifth of full scale, for seconds of stereo.
std::string tone(double seconds) {
    size_t frames = (size_t)(seconds * 48000);
    std::string s(frames * 4, 0);
    for (size_t i = 0; i < frames; i++) {
        int16_t v = (int16_t)(6553 * sin(2 * M_PI * 440 * i / 48000.0));
        memcpy(&s[i * 4], &v, 2);
        memcpy(&s[i * 4 + 2], &v, 2);
    }
    return s;
}

// write(), not send(): the baseline writes to pacat's pipe.
bool write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Writes pcm to fd as the runner's device does: three pieces ahead, then
// one every 20 ms. marker_at: the wall time at which the piece that starts
// at byte marker is written, when not null.
// Pieces written later than the service can bridge (the lead and the 120 ms
// the sound server holds), summed over all writers: short buffers then are
// the writers' own.
std::atomic<unsigned> g_writes_late{0};

void stream_to(int fd, const std::string &pcm, size_t marker = SIZE_MAX, double *marker_at = nullptr) {
    double t0 = bench_now();
    for (size_t at = 0; at < pcm.size(); at += PIECE) {
        if (at >= 4 * PIECE && bench_now() > t0 + (double)at / 192000.0 + 0.12) g_writes_late++;
        if (at == marker && marker_at) *marker_at = bench_now();
        if (!write_all(fd, pcm.data() + at, std::min(PIECE, pcm.size() - at))) return;
        double due = t0 + (double)at / 192000.0 - 3 * 0.02 - bench_now();
        if (due > 0) usleep((useconds_t)(due * 1e6));
    }
}

// pacat playing from a pipe: the baseline client.
struct pacat {
    pid_t pid = -1;
    int fd = -1;
};
pacat start_pacat(const hwt::pulse &pa) {
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        setenv("PULSE_SERVER", pa.server().c_str(), 1);
        execl("/usr/bin/pacat", "pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
              "--latency-msec=60", "-d", "tv_out", (char *)nullptr);
        _exit(127);
    }
    close(p[0]);
    return {pid, p[1]};
}
void end_pacat(pacat &c) {
    close(c.fd);
    int st;
    waitpid(c.pid, &st, 0);
}

// The wall time at which the monitor first carries a sample above the
// threshold, from parec reading in small pieces (its own delay included).
struct marker_watch {
    pid_t pid = -1;
    int fd = -1;
    std::thread t;
    std::atomic<bool> delivered{false};
    double seen = 0;
};
void watch_start(marker_watch *w, const hwt::pulse &pa) {
    int p[2];
    if (pipe(p) != 0) return;
    w->pid = fork();
    if (w->pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        setenv("PULSE_SERVER", pa.server().c_str(), 1);
        execl("/usr/bin/parec", "parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
              "--latency-msec=5", "-d", "tv_out.monitor", (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    w->fd = p[0];
    w->t = std::thread([w] {
        char buf[960];
        while (w->seen == 0) {
            ssize_t n = read(w->fd, buf, sizeof buf);
            if (n <= 0) return;
            w->delivered = true;
            double now = bench_now();
            for (ssize_t i = 0; i + 1 < n; i += 2) {
                int16_t v;
                memcpy(&v, buf + i, 2);
                if (abs(v) > 10000) {
                    w->seen = now - (double)(n - i) / 192000.0;
                    break;
                }
            }
        }
    });
}
void watch_end(marker_watch *w) {
    kill(w->pid, SIGTERM);
    int st;
    waitpid(w->pid, &st, 0);
    close(w->fd);
    w->t.join();
}

// 3 s of silence, then a loud 20 ms piece; the latency of that piece, once
// the stream plays (a null sink that has run idle has rendered up to 2 s
// ahead, and a new stream is heard only when that has passed).
constexpr size_t MARK_AT = 192000 * 3;
std::string marked() {
    std::string s(MARK_AT + 192000, 0);
    for (size_t i = MARK_AT; i < MARK_AT + PIECE; i += 2) {
        int16_t v = 20000;
        memcpy(&s[i], &v, 2);
    }
    return s;
}

double latency_via(const hwt::pulse &pa, const std::function<int()> &open, const std::function<void(int)> &close_it) {
    std::vector<double> runs;
    for (int i = 0; i < 5; i++) {
        marker_watch w;
        watch_start(&w, pa);
        // Once the monitor delivers, the sink no longer runs far ahead as it
        // does while nobody listens, and a new stream is heard at once.
        for (int waited = 0; !w.delivered && waited < 10000; waited += 10) usleep(10000);
        // The stream is opened first, so that a slow start is no backlog.
        int fd = open();
        usleep(300000);
        double at = 0;
        stream_to(fd, marked(), MARK_AT, &at);
        close_it(fd);
        usleep(200000);
        watch_end(&w);
        if (w.seen > 0 && at > 0) runs.push_back(w.seen - at);
    }
    if (runs.empty()) return NAN;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// Short and empty buffers after the sound began, over the streams' reports.
unsigned long long underruns(const hwt::daemon &d, size_t *reports) {
    std::string t = d.text();
    std::regex re(R"(once begun, (\d+) buffers part silence and (\d+) wholly)");
    unsigned long long n = 0;
    *reports = 0;
    for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it, ++*reports)
        n += std::stoull((*it)[1]) + std::stoull((*it)[2]);
    return n;
}

unsigned long long clients_at_once(const rig::root &root, const hwt::pulse &pa, int n, size_t *reports,
                                   unsigned *late) {
    g_writes_late = 0;
    auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_OUT=tv_out"}});
    std::string pcm = tone(10);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back([&] {
            int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
            stream_to(fd, pcm);
            close(fd);
        });
    for (auto &t : ts) t.join();
    hwt::eventually([&] { return d.count("a playback stream of") == n; }, 30);
    *late = g_writes_late;
    return underruns(d, reports);
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    hwt::pulse pa;
    if (!hwt::start_pulse(&pa, "bench-hw")) {
        fprintf(stderr, "no PulseAudio daemon\n");
        return 1;
    }
    auto root = hwt::make_root("bench");
    std::ifstream load("/proc/loadavg");
    std::string la;
    std::getline(load, la);
    printf("load average at the start: %s\n", la.c_str());

    // CPU share of 60 s of playback.
    const double secs = 60;
    std::string pcm = tone(secs);
    double hw_share, pacat_share;
    {
        auto d = hwt::start(root, {{}, {pa.env(), "TARVEL_SOUND_OUT=tv_out"}});
        int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
        double c0 = cpu_s(d.pid), t0 = bench_now();
        stream_to(fd, pcm);
        close(fd);
        d.wait_for("a playback stream of", 10);
        hw_share = (cpu_s(d.pid) - c0) / (bench_now() - t0);
    }
    {
        pacat c = start_pacat(pa);
        double c0 = cpu_s(c.pid), t0 = bench_now();
        stream_to(c.fd, pcm);
        pacat_share = (cpu_s(c.pid) - c0) / (bench_now() - t0);
        end_pacat(c);
    }
    printf("playback of %.0f s, 48 kHz stereo: tarvel_hw %.2f%% of real time, pacat directly %.2f%%; ratio %.2fx "
           "(aim: at most 2%%)\n",
           secs, hw_share * 100, pacat_share * 100, hw_share / pacat_share);

    // Latency from a write to the sink.
    double via_hw, direct;
    {
        auto d = hwt::start(hwt::make_root("bench-latency"), {{}, {pa.env(), "TARVEL_SOUND_OUT=tv_out"}});
        via_hw = latency_via(
            pa,
            [&] {
                int opened = d.count("playback on the device");
                int fd = hwt::open_channel(d, "audio playback 48000 2 16\n");
                hwt::eventually([&] { return d.count("playback on the device") > opened; }, 10);
                return fd;
            },
            [](int fd) { close(fd); });
    }
    {
        pacat c;
        direct = latency_via(
            pa,
            [&] {
                c = start_pacat(pa);
                usleep(700000); // pacat connects before it reads
                return c.fd;
            },
            [&](int) { end_pacat(c); });
    }
    printf("latency from a write to the sink (median of 5, the recorder's delay included): through tarvel_hw %.1f "
           "ms, pacat directly %.1f ms; ratio %.2fx\n",
           via_hw * 1000, direct * 1000, via_hw / direct);

    // 16 clients at once.
    size_t r16, r1;
    unsigned late16, late1;
    unsigned long long u16 = clients_at_once(root, pa, 16, &r16, &late16);
    unsigned long long u1 = clients_at_once(root, pa, 1, &r1, &late1);
    printf("16 clients streaming 10 s at once: %llu buffers short or empty after the sound began over %zu streams "
           "(one client alone: %llu over %zu) (aim: none); pieces written too late to be bridged: %u (alone: %u)\n",
           u16, r16, u1, r1, late16, late1);
    std::ifstream load2("/proc/loadavg");
    std::getline(load2, la);
    printf("load average at the end: %s\n", la.c_str());
    return 0;
}
