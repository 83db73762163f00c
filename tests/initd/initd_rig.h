// Runs the real init daemon on a fixture guest root and speaks its
// protocols from the host side, as a guest process would.
#pragma once
#include "rig.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace initd {

using props = std::vector<std::pair<std::string, std::string>>;

// A guest root with a property area file and a boot image holding these
// properties, plus spec and log directories beside it.
struct guest {
    rig::root root;
    std::string specdir, logdir;
    std::string area() const { return root.host("/dev/__properties__"); }
    std::string boot() const { return root.host("/.tarvel-boot-properties"); }
};
guest make_guest(const std::string &name, const props &boot = {{"ro.build.version.release", "14"}},
                 const std::vector<std::string> &probes = {});

struct running {
    running() = default;
    running(running &&o) noexcept : pid(o.pid), log(std::move(o.log)), sockdir(std::move(o.sockdir)) {
        o.pid = -1;
    }
    running(const running &) = delete;
    pid_t pid = -1;
    std::string log; // its standard error
    std::string sockdir;
    std::string text() const;
    // Waits until the log holds a line containing s (at most timeout_s).
    bool wait_for(const std::string &s, double timeout_s = 10) const;
    // Number of log lines containing s.
    int count(const std::string &s) const;
    int stop(int sig = 15); // signals it and returns its exit status (128 + signal)
    int wait_exit(double timeout_s = 10);
    ~running();
};

struct start_opts {
    std::vector<std::string> env;
    bool runner = false; // four arguments: the real runner, spec and log directories
    bool wait_ready = true;
};
// Starts the daemon on the guest; with wait_ready, returns once its ready line is logged.
running start(const guest &g, const start_opts &o = {});
// The same with the arguments as given (for the usage rules).
rig::result run_args(const std::vector<std::string> &args, const std::vector<std::string> &env = {});

// The socket directory of a root by the shared rule.
std::string sockdir_of(const std::string &root);
// Connects to the entry of a guest path ('p') or abstract name ('a'); -1 on failure.
int connect_to(const std::string &sockdir, char kind, const std::string &name);

// Makes pid look like a runner of the guest with this uid (its id file);
// uid -1 removes the id file.
void pose(const std::string &sockdir, pid_t pid, long uid);

// Property service: a set property 2 message; the answer, or -1 when the
// connection closed without one.
long setprop(const std::string &sockdir, const std::string &name, const std::string &value,
             const char *socket = "/dev/socket/property_service");
// Sends raw bytes to the property service and returns what came back.
std::string prop_raw(const std::string &sockdir, const std::string &bytes);

// Sends bytes and reads until the peer closes or timeout_s passes.
std::string talk(int fd, const std::string &bytes, double timeout_s = 5);
// Reads exactly n bytes or what arrives before the timeout (or the close).
std::string read_n(int fd, size_t n, double timeout_s = 5);
bool closed_by_peer(int fd, double timeout_s = 5);
// Sends bytes, then reads n bytes of answer as read_n does.
std::string ask(int fd, const std::string &bytes, size_t n, double timeout_s = 5);

std::string be32(uint32_t v);
std::string u32(uint32_t v);
uint32_t get_be32(const std::string &s, size_t at);

bool alive(pid_t pid);
// Polls until pred holds or timeout_s passes.
template <class F> bool eventually(F pred, double timeout_s = 10);
double now();
void nap(); // 20 ms

template <class F> bool eventually(F pred, double timeout_s) {
    double end = now() + timeout_s;
    while (now() < end) {
        if (pred()) return true;
        nap();
    }
    return pred();
}

} // namespace initd
