// Figures of the camera provider, each against its baseline in one run:
//  - the JPEG encode of a 1920x1080 still (the provider's encoder, EXIF block
//    included) under the runner, against the same program run directly under
//    the emulator, best of three turns each;
//  - preview at 640x480 YUV from the rotating test camera, its square drawn
//    with GLES through the GL driver on the host GL (Mesa) and converted to
//    YUV, its rotation sensor a fixture whose angles turn a little every
//    frame: frames a second and the provider's CPU time per frame (the host
//    GL's rendering included, as it runs in the provider's runner), against
//    the 30 frames a second its preview template asks for; the same figures
//    for a host-backed camera on a host of the benchmark's own that accepts
//    every capture, which draws nothing itself.
#include "bench.h"
#include "provider_rig.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

double cpu_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    size_t at = s.rfind(')');
    if (at == std::string::npos) return 0;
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

// Seconds per encode from the program's line, or -1.
double per_encode(const rig::result &r) {
    int runs;
    double s;
    return sscanf(r.out.c_str(), "%d %lf", &runs, &s) == 2 && r.status == 0 ? s : -1;
}

std::string load() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char b[64];
    snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return b;
}

} // namespace

int main() {
    auto r = camt::make_root("bench-jpeg", {"tests/camera/camera_jpeg_bench"});
    const std::string direct = std::string(TARVEL_AARCH64_DIR) + "/tests/camera/camera_jpeg_bench";
    double runner = 1e9, emu = 1e9;
    for (int i = 0; i < 3; i++) {
        runner = std::min(runner, per_encode(camt::run(r, "camera_jpeg_bench", {"5"})));
        emu = std::min(emu, per_encode(rig::run({direct, "5"})));
    }
    printf(
        "JPEG encode of a 1920x1080 still: runner %.1f ms, directly under the emulator %.1f ms; ratio %.2fx "
        "(load %s)\n",
        runner * 1e3, emu * 1e3, runner / emu, load().c_str());

    const int frames = 90;
    // The preview of a camera: frames a second, CPU ms a frame, frames; or a
    // line saying why there was none.
    auto preview = [&](const char *what, camt::provider_system &s) {
        s.start();
        double cpu0 = cpu_s(s.provider->pid);
        rig::result res =
            s.client({"capture", "device@1.1/internal/10", "35:640x480", std::to_string(frames), "1"});
        double cpu = cpu_s(s.provider->pid) - cpu0;
        std::vector<long long> shutters;
        for (auto &v : camt::values(res.out, "shutter "))
            shutters.push_back(atoll(v.substr(v.find(' ') + 1).c_str()));
        if (shutters.size() < 2 || res.out.find(":error") != std::string::npos) {
            printf("preview of the %s: no frames (%s)\n", what, res.out.c_str());
            return false;
        }
        double fps = (shutters.size() - 1) / ((shutters.back() - shutters.front()) / 1e9);
        printf("preview 640x480 YUV of the %s under the runner: %.1f frames a second (aim 30, ratio %.2f), "
               "%.1f ms of the provider's CPU a frame over %zu frames (load %s)\n",
               what, fps, fps / 30, cpu * 1e3 / shutters.size(), shutters.size(), load().c_str());
        return true;
    };
    bool ok;
    {
        camt::provider_system s("bench-fake", {{"ro.boot.qemu.legacy_fake_camera", "true"}});
        std::vector<std::string> angles;
        for (int i = 0; i <= frames; i++)
            angles.push_back(camt::fake_sensor::angles(1.2f + i * 0.004f, 0, i * 0.02f));
        camt::fake_sensor sensor(s.sockdir(), angles);
        ok = preview("rotating test camera", s);
    }
    {
        camt::provider_system s("bench-preview");
        camt::fake_host host(s.hw_socket(), "name=bench dir=back framedims=640x480 sensor_orientation=0\n");
        ok = preview("host-backed camera", s) && ok;
    }
    return ok ? 0 : 1;
}
