/*
 * Starts the programs the hardware tests need (the service, a sound server and its recorders, a
 * message bus and its monitor) and talks to the service over its Unix socket. Each child is forked
 * into a process group of its own, and its pid is set to -1 once it has been waited for, so a
 * later stop or destructor does nothing. The service's standard error goes to a log that is read
 * afresh for each question, and the socket path comes from that log too.
 */
#include "hw_rig.h"

#include "common/hwproto.h"
#include "common/notify.h"
#include "common/sockdir.h"
#include "platform/fd.h"
#include "tests/rig/need.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

extern char **environ;

namespace hwt {

namespace fs = std::filesystem;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void nap() { usleep(20000); }

rig::root make_root(const std::string &name) {
    // The tests may put the desk picture in data/local/tmp before the service runs, so the folder
    // is made here.
    rig::root r = rig::make_root("hw-" + name, {});
    fs::create_directories(r.path + "/data/local/tmp");
    return r;
}

namespace {

// Forks argv with the environment less the TARVEL_, PULSE_ and bus
// variables of the caller, plus env; standard error to err.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &err,
            const std::string &out = "/dev/null") {
    std::vector<std::string> e;
    for (char **p = environ; *p; p++) {
        std::string s = *p;
        bool drop = s.rfind("TARVEL_", 0) == 0 || s.rfind("PULSE_", 0) == 0 || s.rfind("DBUS_SESSION", 0) == 0;
        // A name given in env replaces the caller's: "HOME=/x" drops the inherited HOME, so the
        // child never gets two entries for one name.
        for (const auto &a : env) drop |= a.substr(0, a.find('=')) == s.substr(0, s.find('='));
        if (!drop) e.push_back(s);
    }
    for (const auto &a : env) e.push_back(a);
    // These arrays point into the strings of argv and e, so neither may change between here and
    // execve.
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    for (const auto &s : e) ev.push_back((char *)s.c_str());
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The group's id is the child's pid, so kill(-pid) also reaches processes the child
        // starts.
        setpgid(0, 0);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(o, 1);
        dup2(fd, 2);
        tarvel_fd_grow_table();
        execve(av[0], av.data(), ev.data());
        // Reached only if execve failed. The reason lands in the err file, and _exit keeps the
        // child from running the exit handlers it copied from the test program.
        dprintf(2, "hw rig: cannot run %s: %s\n", av[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// Polls every 20 ms. Returns the exit status, or 128 plus the signal (SIGTERM, 15, gives 143), or
// -1 when there is no process or the time ran out.
int reap(pid_t *pid, double timeout_s) {
    int st = 0;
    for (double end = now() + timeout_s; *pid > 0;) {
        pid_t r = waitpid(*pid, &st, WNOHANG);
        if (r == *pid) {
            *pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (now() > end) {
            kill(-*pid, SIGKILL);
            waitpid(*pid, &st, 0);
            *pid = -1;
            return -1;
        }
        usleep(20000);
    }
    return -1;
}

void end(pid_t *pid) {
    if (*pid <= 0) return;
    kill(-*pid, SIGTERM);
    reap(pid, 5);
}

} // namespace

// The source gives up its pid, or its destructor would end the service the new object now owns.
daemon::daemon(daemon &&o) noexcept : pid(o.pid), log(std::move(o.log)), socket(std::move(o.socket)) { o.pid = -1; }
std::string daemon::text() const { return rig::read_file(log); }
// Counts lines, not occurrences: a line that holds s twice adds one.
int daemon::count(const std::string &s) const {
    int n = 0;
    for (const auto &l : rig::lines(text())) n += l.find(s) != std::string::npos;
    return n;
}
bool daemon::wait_for(const std::string &s, double timeout_s) const {
    return eventually([&] { return count(s) > 0; }, timeout_s);
}
int daemon::wait_exit(double timeout_s) { return reap(&pid, timeout_s); }
// Signals the service alone, not its group, and returns the status as reap gives it.
int daemon::stop(int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    return wait_exit();
}
daemon::~daemon() { end(&pid); }

daemon start(const rig::root &root, const start_opts &o) {
    daemon d;
    d.log = fs::path(root.path).parent_path().string() + "/hw.err";
    std::vector<std::string> argv = {rig::host_program("hw/tarvel_hw"), root.path};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    argv.insert(argv.begin(), o.prefix.begin(), o.prefix.end());
    // Emptied before the fork, so that a second start on the same root cannot match the "serving
    // at" line of the first.
    rig::write_file(d.log, "");
    d.pid = spawn(argv, o.env, d.log);
    // The socket path is not looked up in this case, so open_channel has nothing to connect to.
    if (!o.wait_ready) return d;
    // The socket is where the service says it serves.
    d.wait_for("serving at", 30);
    std::smatch m;
    // A named copy, because the match holds iterators into the string.
    std::string text = d.text();
    if (std::regex_search(text, m, std::regex("serving at (/[^ \n]*)"))) d.socket = m[1];
    return d;
}

int open_channel(const daemon &d, const std::string &first_line) {
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", d.socket.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0 || !send_all(fd, first_line)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        // MSG_NOSIGNAL turns a closed peer into a false return; SIGPIPE would end the whole test
        // program.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Returns fewer than n bytes on timeout, end of stream or error, so callers check the size. The
// time limit covers the whole call, not each read.
static std::string read_until(int fd, size_t n, double timeout_s) {
    std::string out;
    double end = now() + timeout_s;
    while (out.size() < n) {
        int left = (int)((end - now()) * 1000);
        pollfd p = {fd, POLLIN, 0};
        // A negative time must not reach poll, which would then wait without end.
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[65536];
        // Never asks for more than is missing, so the bytes of a following reply stay in the
        // socket.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

std::string read_n(int fd, size_t n, double timeout_s) { return read_until(fd, n, timeout_s); }
std::string read_all(int fd, double timeout_s) { return read_until(fd, SIZE_MAX, timeout_s); }
// On a channel that stays open this takes the full time, which lets a test show that nothing was
// sent.
std::string read_for(int fd, double timeout_s) { return read_until(fd, SIZE_MAX, timeout_s); }

bool closed_by_peer(int fd, double timeout_s) {
    double end = now() + timeout_s;
    for (;;) {
        int left = (int)((end - now()) * 1000);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        // Pending data is read and dropped first; a reset counts as closed, as does the end of the
        // stream.
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

pulse::~pulse() { end(&pid); }

bool start_pulse(pulse *p, const std::string &name) {
    rig::need_tools({"/usr/bin/pulseaudio", "/usr/bin/pactl", "/usr/bin/parec"});
    p->dir = rig::scratch("pulse-" + name);
    std::string d = p->dir;
    std::vector<std::string> env = {"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d + "/run",
                                    "PULSE_STATE_PATH=" + d + "/state", "PULSE_CONFIG_PATH=" + d + "/config"};
    // With -n no default script is loaded, so the server has just the modules named here.
    p->pid = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--disable-shm=yes", "--log-target=stderr",
                    "-L", "module-native-protocol-unix socket=" + d + "/native auth-anonymous=1",
                    "-L", "module-null-sink sink_name=tv_out rate=48000 channels=2",
                    "-L", "module-null-sink sink_name=tv_out2 rate=48000 channels=2",
                    "-L", "module-sine-source source_name=tv_mic rate=48000 frequency=440",
                    "-L", "module-default-device-restore"},
                   env, d + "/pulse.err");
    // A running process is not enough: the server is ready once pactl gets an answer.
    return eventually([&] {
        rig::opts o;
        o.env = {p->env()};
        o.timeout_s = 10;
        return rig::run({"/usr/bin/pactl", "info"}, o).status == 0;
    }, 30);
}

recorder record_monitor(const pulse &p, const std::string &sink, const std::string &file) {
    recorder r;
    r.file = file;
    // Two channels of 16 bits at 48000 Hz make 192,000 bytes in the file for each second.
    r.pid = spawn({"/usr/bin/parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--rate=48000",
                   "--channels=2", "--latency-msec=20"},
                  {p.env()}, file + ".err", file);
    return r;
}

void recorder::stop() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    // Waits for the recorder to exit, so the file no longer grows once this returns.
    reap(&pid, 5);
}

bus::~bus() { end(&pid); }

bool start_bus(bus *b, const std::string &name) {
    rig::need_tools({"/usr/bin/dbus-daemon"});
    std::string d = rig::scratch("bus-" + name);
    b->address = "unix:path=" + d + "/bus";
    b->pid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + b->address}, {},
                   d + "/bus.err");
    return eventually([&] { return rig::exists(d + "/bus"); }, 20);
}

void post(const bus &b, const std::string &suffix, const std::string &object) {
    // As a bus client (--session), not a peer connection, so that the bus routes it.
    rig::opts o;
    o.env = {b.env()};
    // gdbus parses the arguments as GVariant text: strings need their quotes, so suffix and object
    // may not hold a single quote, and the empty dictionary needs its type spelled out.
    rig::run({"/usr/bin/gdbus", "emit", "--session", "--object-path", TARVEL_NOTE_PATH, "--signal",
              std::string(TARVEL_NOTE_INTERFACE) + "." + TARVEL_NOTE_MEMBER,
              "'" + std::string(TARVEL_NOTE_PREFIX) + suffix + "'", "'" + object + "'", "@a{sv} {}"},
             o);
}

listener::~listener() { end(&pid); }

listener listen_notes(const bus &b, const std::string &file) {
    listener l;
    l.file = file;
    l.pid = spawn({"/usr/bin/dbus-monitor", "--address", b.address,
                   std::string("type='signal',interface='") + TARVEL_NOTE_INTERFACE + "'"},
                  {}, file + ".err", file);
    // A signal posted before the monitor is on the bus would be missed, so this waits for its
    // first message.
    eventually([&] { return rig::read_file(file).find("NameAcquired") != std::string::npos; }, 10);
    return l;
}

} // namespace hwt
