/*
 * Wraps the outside programs the settings' tests need and steers a display app through files.
 * start_pulse(), start_bus(), listen() and start_tray() check for their tools, launch a Proc and
 * poll until it looks ready. start_app() lays out a scratch root, stores the preferences and makes
 * the layer list before it launches the app, and returns without waiting for it. App::drive() then
 * passes commands through the driver file, controls() builds on drive(), and pref() and set_pref()
 * run the preferences tool on the app's config folder.
 */
#include "srig.h"

#include "tests/rig/need.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace srig {

namespace {

// Returns standard output alone. The exit status is dropped, so a failed command shows at most as
// missing output.
std::string sh(const std::string &cmd) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

} // namespace

bool start_pulse(Pulse *p, const std::string &name) {
    rig::need_tools({"/usr/bin/pulseaudio", "pactl", "parec"});
    p->dir = drig::scratch("pulse-" + name);
    std::string d = p->dir;
    // With -n the default script is not loaded, so the devices are the ones named with -L here.
    // auth-anonymous lets clients connect without a shared cookie.
    p->proc = std::make_unique<drig::Proc>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "-L",
                                 "module-native-protocol-unix socket=" + d + "/native auth-anonymous=1", "-L",
                                 "module-null-sink sink_name=spk_a rate=48000 channels=2 "
                                 "sink_properties=device.description=Speaker-A",
                                 "-L",
                                 "module-null-sink sink_name=spk_b rate=48000 channels=2 "
                                 "sink_properties=device.description=Speaker-B",
                                 "-L",
                                 "module-sine-source source_name=mic_c rate=48000 frequency=440 "
                                 "source_properties=device.description=Mic-C",
                                 "-L", "module-default-device-restore"},
        std::vector<std::string>{"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d + "/run",
                                 "PULSE_STATE_PATH=" + d + "/state", "PULSE_CONFIG_PATH=" + d + "/config",
                                 "PULSE_SERVER"});
    return drig::wait_until(
        [&] { return system(("PULSE_SERVER=" + p->server() + " pactl info >/dev/null 2>&1").c_str()) == 0; },
        30);
}

std::unique_ptr<drig::Proc> record(const Pulse &p, const std::string &sink, const std::string &file) {
    rig::need_tools({"parec"});
    // exec replaces the shell with parec, so the Proc is the recorder itself and ending it ends
    // the recording. The file name is put in single quotes and must hold none.
    return std::make_unique<drig::Proc>(
        std::vector<std::string>{
            "/bin/sh", "-c",
            "exec parec -d " + sink +
                ".monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 > '" + file + "'"},
        std::vector<std::string>{p.env()});
}

// An odd last byte is left out, and memcpy reads the samples without relying on alignment. Samples
// 0, 300, -300 and 256 give 2 of 4, so 0.5, because a sample has to be above 256 to count. An
// empty recording gives 0 instead of a division by zero.
double loudness(const std::string &pcm) {
    size_t n = pcm.size() / 2, loud = 0;
    for (size_t i = 0; i < n; i++) {
        int16_t v;
        memcpy(&v, pcm.data() + 2 * i, 2);
        loud += std::abs(v) > 256;
    }
    return n ? (double)loud / n : 0;
}

bool start_bus(Bus *b, const std::string &name) {
    rig::need_tools({"/usr/bin/dbus-daemon"});
    std::string d = drig::scratch("bus-" + name);
    b->address = "unix:path=" + d + "/bus";
    b->proc = std::make_unique<drig::Proc>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + b->address});
    return drig::wait_until([&] { return access((d + "/bus").c_str(), F_OK) == 0; }, 20);
}

std::unique_ptr<drig::Proc> listen(const Bus &b) {
    rig::need_tools({"/usr/bin/dbus-monitor"});
    auto l = std::make_unique<drig::Proc>(
        std::vector<std::string>{"/usr/bin/dbus-monitor", "--address", b.address,
                                 "type='signal',interface='org.tarvel.Notification'"});
    // Signals emitted before the monitor is connected would not reach its log, so the caller gets
    // it after this wait.
    drig::wait_until([&] { return l->log().find("NameAcquired") != std::string::npos; }, 10);
    return l;
}

std::unique_ptr<drig::Proc> start_tray() {
    rig::need_tools({"trayer", "xprop", "xdotool"});
    auto t = std::make_unique<drig::Proc>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
        "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"});
    // The tray is up once it owns the system tray selection.
    drig::wait_until(
        [] {
            return sh("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").size() > 0 &&
                   system("xdotool search --class trayer >/dev/null 2>&1") == 0;
        },
        20);
    return t;
}

std::string prefs_program() {
    // Swaps the part from the last "/display/" on: /b/display/tarvel_display gives
    // /b/common/prefs/tarvel_prefs.
    return drig::display_program().substr(0, drig::display_program().rfind("/display/")) +
           "/common/prefs/tarvel_prefs";
}

std::string codewarm_program() {
    return drig::display_program().substr(0, drig::display_program().rfind("/display/")) +
           "/tools/tarvel_codewarm";
}

std::string bundle_program(const std::string &name, const std::vector<std::string> &resources) {
    std::string contents = drig::scratch(name) + "/Contents";
    mkdir(contents.c_str(), 0755);
    mkdir((contents + "/MacOS").c_str(), 0755);
    std::string exe = contents + "/MacOS/tarvel_display";
    // A hard link keeps the program's own path inside the bundle, where a symbolic link would
    // resolve to the build folder. It needs the scratch folder and the build on one file system;
    // when linking fails the result is an empty path.
    if (link(drig::display_program().c_str(), exe.c_str()) != 0) return "";
    for (size_t i = 0; i + 1 < resources.size(); i += 2)
        drig::write_file(contents + "/Resources/" + resources[i], resources[i + 1]);
    return exe;
}

std::unique_ptr<App> start_app(const std::string &name, const std::vector<std::string> &env,
                               const std::vector<std::string> &prefs, const std::string &program,
                               const std::string &apps, const std::vector<std::string> &args) {
    auto a = std::make_unique<App>();
    a->root = drig::scratch(name);
    a->tmp = a->root + "/data/local/tmp";
    a->config = a->root + "/config";
    a->driver = a->root + "/driver";
    mkdir((a->root + "/data").c_str(), 0755);
    mkdir((a->root + "/data/local").c_str(), 0755);
    mkdir(a->tmp.c_str(), 0755);
    mkdir(a->config.c_str(), 0700);
    drig::write_file(a->tmp + "/tarvel-apps.txt", apps);
    drig::write_file(a->tmp + "/tarvel-tasks.txt", "");
    // The launcher stays hidden at start, unless the test says otherwise:
    // the settings window is then the only one.
    a->set_pref("TarvelStartHiddenOnce", "true");
    // Keys and values alternate, and a last key without a value is ignored. These come after the
    // default above, so the test's value for the same key wins.
    for (size_t i = 0; i + 1 < prefs.size(); i += 2) a->set_pref(prefs[i], prefs[i + 1]);
    std::string scene = a->tmp + "/screen.layers";
    // Made before the launch, so the app finds its layer list at once. App declares proc after
    // scene, so proc is destroyed first and the list outlives it.
    a->scene = std::make_unique<drig::LayerList>(scene, 720, 1280);
    std::vector<std::string> e = {"XDG_CONFIG_HOME=" + a->config, "TARVEL_SETTINGS_TEST=" + a->driver,
                                  "QT_QPA_PLATFORM", "HOME=" + a->root};
    e.insert(e.end(), env.begin(), env.end());
    std::vector<std::string> argv = {program.empty() ? drig::display_program() : program,
                                     scene,
                                     "--window",
                                     "--apps",
                                     a->tmp + "/tarvel-apps.txt",
                                     "--tasks",
                                     a->tmp + "/tarvel-tasks.txt",
                                     "--verbose"};
    argv.insert(argv.end(), args.begin(), args.end());
    a->proc = std::make_unique<drig::Proc>(argv, e, a->root);
    return a;
}

// The old .done goes first, or its size could end the wait early. The text is written under
// another name and renamed, so the app never finds a half-written driver file. The lines count as
// done when .done is at least as long as the text: "a" and "bc" make 5 bytes. An empty list
// therefore returns at once.
bool App::drive(const std::vector<std::string> &lines, double timeout_s) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    unlink((driver + ".done").c_str());
    drig::write_file(driver + ".new", text);
    rename((driver + ".new").c_str(), driver.c_str());
    return drig::wait_until([&] { return drig::read_file(driver + ".done").size() >= text.size(); },
                            timeout_s);
}

std::vector<std::vector<std::string>> App::controls() {
    std::string f = root + "/controls.txt";
    // Otherwise a drive() that timed out would leave the controls of an earlier call to be read as
    // the current ones.
    unlink(f.c_str());
    drive({"controls " + f});
    std::vector<std::vector<std::string>> out;
    std::istringstream in(drig::read_file(f));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w;
        std::istringstream ws(line);
        std::string x;
        while (ws >> x) w.push_back(x);
        out.push_back(w);
    }
    return out;
}

std::string App::pref(const std::string &key) const {
    std::string out =
        sh("XDG_CONFIG_HOME='" + config + "' '" + prefs_program() + "' read " + key + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void App::set_pref(const std::string &key, const std::string &json) const {
    // The single quotes carry the double quotes of a JSON string through the shell unchanged, so
    // json itself must hold no single quote.
    sh("XDG_CONFIG_HOME='" + config + "' '" + prefs_program() + "' write " + key + " '" + json + "'");
}

} // namespace srig
