// What the settings' tests add to the display rig: a PulseAudio daemon with
// named devices, a session bus with a listener of the system's
// notifications, a tray host for the status item, and the display app
// started with an app list so that the settings run.
#pragma once
#include "drig.h"

#include <memory>
#include <string>
#include <vector>

namespace srig {

// A PulseAudio daemon of the test's own, in a private runtime folder: two
// null sinks "spk_a" ("Speaker-A", the default) and "spk_b" ("Speaker-B"),
// and a sine source "mic_c" ("Mic-C").
struct Pulse {
    std::unique_ptr<drig::Proc> proc;
    std::string dir;
    std::string server() const { return "unix:" + dir + "/native"; }
    std::string env() const { return "PULSE_SERVER=" + server(); }
};
bool start_pulse(Pulse *p, const std::string &name);
// Records a sink's monitor (s16le 48 kHz stereo) into file while it lives.
std::unique_ptr<drig::Proc> record(const Pulse &p, const std::string &sink, const std::string &file);
// How loud a recording is: the share of samples beyond a small level.
double loudness(const std::string &pcm);

// A session bus; env() is its address variable.
struct Bus {
    std::unique_ptr<drig::Proc> proc;
    std::string address;
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address; }
};
bool start_bus(Bus *b, const std::string &name);
// dbus-monitor of the system's notifications into its log.
std::unique_ptr<drig::Proc> listen(const Bus &b);

// trayer on the X session: the status item's host.
std::unique_ptr<drig::Proc> start_tray();

// A guest root's temporary folder with an app list; the display app run
// with --window --apps on it (so the settings start), its preferences in
// config, the test driver file in driver.
struct App {
    std::string root, tmp, config, driver;
    std::unique_ptr<drig::LayerList> scene;
    std::unique_ptr<drig::Proc> proc;
    // Runs the driver's lines and waits until they are done.
    bool drive(const std::vector<std::string> &lines, double timeout_s = 30);
    // The controls of the page shown, one per line: name x y w h value
    // enabled (1 or 0), and for a pop-up the number of its items.
    std::vector<std::vector<std::string>> controls();
    std::string pref(const std::string &key) const;
    void set_pref(const std::string &key, const std::string &json) const;
};
// name: the scratch folder; env: more environment (LANGUAGE and the like);
// prefs: keys and their JSON values stored first; program: the display
// app's program, when not the build's; apps: the app list's text at the
// start (a complete empty list unless given); args: more arguments.
std::unique_ptr<App> start_app(const std::string &name, const std::vector<std::string> &env,
                               const std::vector<std::string> &prefs = {}, const std::string &program = "",
                               const std::string &apps = "end\n", const std::vector<std::string> &args = {});
// The display app's program in a bundle's folders of its own (a hard link
// in Contents/MacOS), with these files under Contents/Resources: path and
// content, in pairs.
std::string bundle_program(const std::string &name, const std::vector<std::string> &resources);

// The program of the preferences tool, and the warm-up tool.
std::string prefs_program();
std::string codewarm_program();

} // namespace srig
