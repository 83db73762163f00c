// Figures of the display app's bridges, each against its baseline in one
// run, under Xvfb with openbox:
//  - screen capture of a 1280x720 window at 30 frames a second: CPU of the
//    capture thread per second, against Debian's ffmpeg (-f x11grab)
//    grabbing the same region at the same rate;
//  - the desk camera at 60 frames a second: frames written per second (at
//    least 55), and CPU of its thread against ffmpeg grabbing the same area
//    at 60;
//  - a notification, from the guest agent's line in its file to the
//    server's Notify call: median and 90th percentile, against 50 ms.
// The X server's CPU is counted too, for both sides: it does the copying,
// and for us the channel order. Two ffmpeg baselines: as it comes (the
// screen's own pixels, handed to nothing) and doing a frame file's work
// (RGBA or BGRA pixels, written into a file).
#include "bench.h"
#include "brig.h"

#include "common/notify.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 10;

// utime + stime of a process or one of its threads, in seconds.
double cpu_of(const std::string &stat_path) {
    std::string s = drig::read_file(stat_path);
    size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    unsigned long u = 0, k = 0;
    // Fields after the name: state is 3rd, utime the 14th, stime the 15th.
    sscanf(s.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &u, &k);
    return (double)(u + k) / (double)sysconf(_SC_CLK_TCK);
}

std::string thread_stat(int pid, const std::string &name) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (auto &e : fs::directory_iterator(dir))
        if (drig::read_file(e.path().string() + "/comm") == name + "\n") return e.path().string() + "/stat";
    return "";
}

// The Xvfb of this benchmark: a child of this process.
int xvfb_pid() {
    for (auto &e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string s = drig::read_file(e.path().string() + "/stat");
        int ppid = 0;
        size_t close = s.rfind(')');
        if (close == std::string::npos || s.find("(Xvfb)") == std::string::npos) continue;
        sscanf(s.c_str() + close + 2, "%*c %d", &ppid);
        if (ppid == getpid()) return std::stoi(n);
    }
    return -1;
}

struct Use {
    double cpu = 0, server = 0, fps = 0; // CPU seconds per second, frames per second
};

// CPU of a thread (or process) and of the X server over kSeconds, after a
// second of warming up; frames() counts frames.
template <class F> Use measure(const std::string &stat, F frames) {
    int xs = xvfb_pid();
    std::string xstat = "/proc/" + std::to_string(xs) + "/stat";
    usleep(1000000);
    double c0 = cpu_of(stat), x0 = cpu_of(xstat), f0 = frames(), t0 = bench_now();
    usleep((useconds_t)(kSeconds * 1e6));
    double c1 = cpu_of(stat), x1 = cpu_of(xstat), f1 = frames(), t1 = bench_now();
    return {(c1 - c0) / (t1 - t0), (x1 - x0) / (t1 - t0), (f1 - f0) / (t1 - t0)};
}

// ffmpeg grabbing r at fps. With pix_fmt it does what a frame file needs:
// it turns each frame into those pixels and writes it into one file, again
// and again; without, it hands the grabbed frames on untouched to nothing.
Use ffmpeg(const std::string &display, QRect r, int fps, const char *pix_fmt = nullptr) {
    std::string log = drig::scratch("bench-bridges-ffmpeg") + "/ffmpeg.log";
    std::vector<std::string> out = {"-f", "null", "-"};
    if (pix_fmt)
        out = {"-pix_fmt", pix_fmt,
               "-c:v",     "rawvideo",
               "-f",       "image2",
               "-update",  "1",
               "-y",       drig::scratch("bench-bridges-ffmpeg") + "/frame." + pix_fmt};
    std::vector<std::string> args = {"ffmpeg",
                                     "-hide_banner",
                                     "-nostats",
                                     "-loglevel",
                                     "error",
                                     "-progress",
                                     log,
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(fps),
                                     "-video_size",
                                     std::to_string(r.width()) + "x" + std::to_string(r.height()),
                                     "-i",
                                     display + "+" + std::to_string(r.x()) + "," + std::to_string(r.y()),
                                     "-t",
                                     std::to_string((int)kSeconds + 3)};
    args.insert(args.end(), out.begin(), out.end());
    drig::Proc p(args);
    auto frames = [&] {
        std::string l = drig::read_file(log);
        size_t at = l.rfind("frame=");
        return at == std::string::npos ? 0.0 : atof(l.c_str() + at + 6);
    };
    drig::wait_until([&] { return frames() > 0; }, 20);
    Use u = measure("/proc/" + std::to_string(p.pid()) + "/stat", frames);
    p.wait(30);
    return u;
}

QRect window_at(const drig::XSession &x, const std::string &title) {
    std::string id = x.x("xdotool search --name '^" + title + "$'");
    std::string info = x.x("xwininfo -id " + id.substr(0, id.find('\n')));
    auto field = [&](const char *name) {
        size_t at = info.find(name);
        return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(name));
    };
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
                 field("Height:"));
}

// Ours against both baselines: by the capturing thread (or process) alone,
// and in total, the X server's CPU counted on both sides (the server does
// the copying, and for us the channel order too).
void print(const char *what, const Use &ours, const Use &plain, const Use &converted, const char *pix_fmt) {
    auto total = [](const Use &u) { return u.cpu + u.server; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    printf("%s, %% of a core (process or thread + X server = total):\n", what);
    printf("  ours:                                %5.2f + %5.2f = %5.2f at %.1f fps\n", 100 * ours.cpu,
           100 * ours.server, 100 * total(ours), ours.fps);
    printf("  ffmpeg -f x11grab ... -f null:       %5.2f + %5.2f = %5.2f at %.1f fps\n", 100 * plain.cpu,
           100 * plain.server, 100 * total(plain), plain.fps);
    printf("  ffmpeg ... -pix_fmt %s into a file: %5.2f + %5.2f = %5.2f at %.1f fps\n", pix_fmt,
           100 * converted.cpu, 100 * converted.server, 100 * total(converted), converted.fps);
    printf("  ratio, thread against process: %.2f (as-is), %.2f (%s)\n", ratio(ours.cpu, plain.cpu),
           ratio(ours.cpu, converted.cpu), pix_fmt);
    printf("  ratio, totals: %.2f (as-is), %.2f (%s)\n", ratio(total(ours), total(plain)),
           ratio(total(ours), total(converted)), pix_fmt);
}

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int main() {
    drig::XSession x("1920x1080x24");
    brig::Bus bus;
    brig::Guest g("bench-bridges");
    tarvel_scene_layer layer = drig::color_layer(1, QColor(40, 160, 80), 0, 0, 480, 800);
    layer.task = 5;
    g.list->publish({layer});
    brig::show_task(g, 5, "com.example.app");
    drig::write_file(g.tmp + "/tarvel-notify.txt", "");
    std::string notes = drig::scratch("bench-bridges-notes") + "/server.log";
    mkfifo((notes + ".ctl").c_str(), 0600);
    drig::Proc server({brig::notify_server(), notes, notes + ".ctl"}, {bus.env()});
    drig::wait_until([&] { return drig::read_file(notes).find("ready") != std::string::npos; });
    brig::DisplayOpts o;
    o.headless = false;
    o.bundle = true;
    o.env = {bus.env(), "TARVEL_SHOW_AT_ONCE=1"};
    auto display = brig::start_display(g, o);
    std::string sock = brig::socket_of(*display);
    if (sock.empty() || !display->wait_log("window shown")) {
        fprintf(stderr, "bridges_bench: the display app did not start\n%s", display->log().c_str());
        return 1;
    }

    // Capture of a 1280x720 window.
    drig::Proc logo({"xlogo", "-bg", "#c83232", "-fg", "#f0f0f0", "-geometry", "1280x720+560+200"});
    drig::wait_until([&] { return !x.x("xdotool search --name '^xlogo$'").empty(); });
    QRect r = window_at(x, "xlogo");
    drig::write_file(g.tmp + "/cap.bin", "");
    Use capture;
    {
        brig::Client c(sock);
        c.send("capture pick " + brig::b64("/data/local/tmp/cap.bin") + " " + brig::b64("bench") + "\n");
        drig::wait_until(
            [&] { return !x.x("xdotool search --name '^Share with the Android app$'").empty(); });
        x.x("xdotool type --delay 30 xlogo");
        x.x("xdotool key Return");
        if (!c.wait_for("capture ok 1280 720\n")) {
            fprintf(stderr, "bridges_bench: no capture\n%s", display->log().c_str());
            return 1;
        }
        auto frames = [&] { return (double)(brig::read_seq(g.tmp + "/cap.bin") / 2); };
        capture = measure(thread_stat(display->pid(), "tarvel.capture"), frames);
    }
    display->wait_log("capture: ended for bench");
    Use capture_ff = ffmpeg(x.display(), r, 30);
    Use capture_rgba = ffmpeg(x.display(), r, 30, "rgba");

    // The desk camera.
    bus.post(std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_DESK_ON, fs::canonical(g.tmp).string());
    if (!display->wait_log("desk camera: first frame")) {
        fprintf(stderr, "bridges_bench: no desk frames\n%s", display->log().c_str());
        return 1;
    }
    std::string l = display->log();
    QRect area;
    size_t at = l.find("desk camera: the area is ");
    int ax = 0, ay = 0, aw = 0, ah = 0;
    if (at != std::string::npos) sscanf(l.c_str() + at + 25, "%d,%d %dx%d", &ax, &ay, &aw, &ah);
    area = QRect(ax, ay, aw, ah);
    auto seq = [&] { return (double)(brig::read_seq(g.tmp + "/tarvel-desk.bgra") / 2); };
    Use desk = measure(thread_stat(display->pid(), "tarvel.desk"), seq);
    bus.post(std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_DESK_OFF, fs::canonical(g.tmp).string());
    display->wait_log("desk camera: off (");
    Use desk_ff = ffmpeg(x.display(), area, 60);
    Use desk_bgra = ffmpeg(x.display(), area, 60, "bgra");

    // Notifications: the agent's line to the server's call.
    std::vector<double> ms;
    for (int i = 1; i <= 60; i++) {
        long long t = now_ms();
        FILE *f = fopen((g.tmp + "/tarvel-notify.txt").c_str(), "a");
        fprintf(f, "post n%d com.example.app %s %s 0 %lld\n", i, brig::b64("Title").c_str(),
                brig::b64("Text").c_str(), t);
        fclose(f);
        std::string key = "notify " + std::to_string(i) + " ";
        if (!drig::wait_until([&] { return drig::read_file(notes).find(key) != std::string::npos; }, 10))
            break;
        std::string n = drig::read_file(notes);
        long long got = atoll(n.c_str() + n.find(key) + key.size());
        ms.push_back((double)(got - t));
        usleep(20000);
    }
    std::sort(ms.begin(), ms.end());

    printf("bridges_bench (%s of each, after a second's warm-up)\n", "10 s");
    print("capture of a 1280x720 window at 30 fps", capture, capture_ff, capture_rgba, "rgba");
    printf("desk camera: %.1f frames a second of %dx%d (at least 55)\n", desk.fps, aw, ah);
    print("desk camera at 60 fps", desk, desk_ff, desk_bgra, "bgra");
    if (!ms.empty())
        printf(
            "notification, agent line to Notify: median %.1f ms, 90th percentile %.1f ms over %zu; ratio to "
            "50 ms %.2f\n",
            ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.size(), ms[ms.size() / 2] / 50);
    return 0;
}
