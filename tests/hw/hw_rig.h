// Runs the real tarvel_hw on a fixture guest root and speaks its protocol
// from the host side, as a runner or a guest process would; starts the
// servers it needs (a PulseAudio daemon with a private runtime directory, a
// session bus) and stops them.
#pragma once
#include "rig.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace hwt {

double now();
void nap(); // 20 ms
// Polls cond every 20 ms until it holds or timeout_s passes.
template <typename F> bool eventually(F cond, double timeout_s = 10) {
    for (double end = now() + timeout_s;;) {
        if (cond()) return true;
        if (now() > end) return false;
        nap();
    }
}

// A guest root with data/local/tmp.
rig::root make_root(const std::string &name);

struct daemon {
    daemon() = default;
    daemon(daemon &&o) noexcept;
    daemon(const daemon &) = delete;
    pid_t pid = -1;
    std::string log, socket;
    std::string text() const;
    bool wait_for(const std::string &s, double timeout_s = 10) const;
    int count(const std::string &s) const;
    int stop(int sig = 15);
    int wait_exit(double timeout_s = 10);
    ~daemon();
};

struct start_opts {
    std::vector<std::string> args; // after the root
    std::vector<std::string> env;  // NAME=value
    // Words run before the program's command line (which follows them), e.g.
    // unshare and a shell script that ends in exec "$@".
    std::vector<std::string> prefix;
    bool wait_ready = true;
};
daemon start(const rig::root &root, const start_opts &o = {});

// Connects to the service's socket and writes the first line (with its
// newline); -1 on failure.
int open_channel(const daemon &d, const std::string &first_line);
bool send_all(int fd, const std::string &bytes);
// Reads exactly n bytes, or what arrives before the timeout or the close.
std::string read_n(int fd, size_t n, double timeout_s = 5);
// Reads until the peer closes or timeout_s passes.
std::string read_all(int fd, double timeout_s = 5);
// Reads what arrives within timeout_s.
std::string read_for(int fd, double timeout_s);
bool closed_by_peer(int fd, double timeout_s = 5);

// A PulseAudio daemon of the test's own: a private runtime directory, two
// null sinks (tv_out, the default, and tv_out2) at 48 kHz stereo, and a
// sine source tv_mic at 440 Hz. server() is its PULSE_SERVER value.
struct pulse {
    pid_t pid = -1;
    std::string dir;
    std::string server() const { return "unix:" + dir + "/native"; }
    std::string env() const { return "PULSE_SERVER=" + server(); }
    ~pulse();
};
bool start_pulse(pulse *p, const std::string &name);
// Records a sink's monitor (raw s16le 48 kHz stereo) into a file until stop.
struct recorder {
    pid_t pid = -1;
    std::string file;
    void stop();
    ~recorder() { stop(); }
};
recorder record_monitor(const pulse &p, const std::string &sink, const std::string &file);

// A session bus of the test's own; env() is its DBUS_SESSION_BUS_ADDRESS.
struct bus {
    pid_t pid = -1;
    std::string address;
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address; }
    ~bus();
};
bool start_bus(bus *b, const std::string &name);
// Posts a notification (the prefix and suffix) as the display app does.
void post(const bus &b, const std::string &suffix, const std::string &object = "");
// Collects the names and objects of notifications posted while it runs,
// one "name object" line each.
struct listener {
    pid_t pid = -1;
    std::string file;
    std::string text() const { return rig::read_file(file); }
    ~listener();
};
listener listen_notes(const bus &b, const std::string &file);

} // namespace hwt
