/*
 * Prepares a scratch guest root, runs the init daemon on it as a child process and talks to its
 * Unix sockets from the host. The daemon's stderr goes to a log file beside the root, and tests
 * learn what it did by polling that log. Socket paths come from a folder derived from the root's
 * real path, so the root must exist before the daemon is started or connected to. Reads from
 * sockets and waits on the log end at a deadline, so a silent daemon fails a test instead of
 * hanging it.
 */
#include "initd_rig.h"

#include "area_format.h"
#include "common/sockdir.h"

#include <arpa/inet.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char **environ;

namespace initd {

namespace fs = std::filesystem;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void nap() {
    usleep(20000);
}

guest make_guest(const std::string &name, const props &boot, const std::vector<std::string> &probes) {
    guest g{rig::make_root("initd-" + name, probes), "", ""};
    // Specs and logs lie beside the root, not in it, so they are not among the guest's own files.
    std::string top = fs::path(g.root.path).parent_path().string();
    g.specdir = top + "/specs";
    g.logdir = top + "/logs";
    fs::create_directories(g.specdir);
    fs::create_directories(g.logdir);
    fs::create_directories(g.root.path + "/dev");
    auto img = area::build(128 * 1024, boot);
    rig::write_file(g.boot(), std::string(img.begin(), img.end()));
    rig::write_file(g.area(), "");
    return g;
}

std::string running::text() const {
    return rig::read_file(log);
}

// Counts lines, not hits: a line holding the text twice adds one.
int running::count(const std::string &s) const {
    int n = 0;
    for (const auto &l : rig::lines(text())) n += l.find(s) != std::string::npos;
    return n;
}

// Searches the whole log each time, so a line written before the call satisfies it at once; use
// count to tell a repeat from the first.
bool running::wait_for(const std::string &s, double timeout_s) const {
    return eventually([&] { return count(s) > 0; }, timeout_s);
}

// Gives the exit status, 128 plus the signal number (143 for SIGTERM), or -1 if there is no
// process or it had to be killed at the deadline. Setting pid to -1 once reaped keeps the
// destructor from signalling a number that may belong to another process.
int running::wait_exit(double timeout_s) {
    int st = 0;
    double end = now() + timeout_s;
    while (pid > 0) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            pid = -1;
            return -1;
        }
        nap();
    }
    return -1;
}

int running::stop(int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    return wait_exit();
}

running::~running() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_exit(5);
    }
}

static pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &err) {
    std::vector<std::string> e;
    for (char **p = environ; *p; p++) {
        std::string s = *p;
        // Inherited TARVEL_ settings are dropped so that the caller's shell cannot change a test.
        // Names given in env are dropped too, or the inherited value would stand first and win a
        // getenv look-up.
        bool drop = s.rfind("TARVEL_", 0) == 0;
        for (const auto &a : env) drop |= a.substr(0, a.find('=')) == s.substr(0, s.find('='));
        if (!drop) e.push_back(s);
    }
    for (const auto &a : env) e.push_back(a);
    // These arrays point into argv and e, which must stay unchanged until the exec. Building them
    // before the fork leaves the child little but system calls.
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    for (const auto &s : e) ev.push_back((char *)s.c_str());
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(fd, 2);
        execve(av[0], av.data(), ev.data());
        // Reached only when the exec fails; wait_exit then reports 127.
        _exit(127);
    }
    return pid;
}

running start(const guest &g, const start_opts &o) {
    running d;
    d.log = fs::path(g.root.path).parent_path().string() + "/initd.err";
    std::vector<std::string> argv = {rig::host_program("initd/tarvel_initd"), g.root.path};
    if (o.runner) argv.insert(argv.end(), {rig::runner(), g.specdir, g.logdir});
    // Emptied here as well as in the child: otherwise wait_for could find the ready line of an
    // earlier run on this root before the child truncates the log.
    rig::write_file(d.log, "");
    d.pid = spawn(argv, o.env, d.log);
    d.sockdir = sockdir_of(g.root.path);
    if (o.wait_ready) d.wait_for("property service ready in");
    return d;
}

rig::result run_args(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    std::vector<std::string> argv = {rig::host_program("initd/tarvel_initd")};
    argv.insert(argv.end(), args.begin(), args.end());
    rig::opts o;
    o.env = env;
    o.timeout_s = 20;
    return rig::run(argv, o);
}

// Resolving the path first gives one folder for a root however it is spelled. Returns an empty
// string on failure.
std::string sockdir_of(const std::string &root) {
    char real[PATH_MAX], dir[128];
    if (!realpath(root.c_str(), real) || tarvel_sockdir_make(real, dir, sizeof dir) != 0) return "";
    return dir;
}

int connect_to(const std::string &sockdir, char kind, const std::string &name) {
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    tarvel_sockdir_entry(sockdir.c_str(), kind, name.data(), name.size(), sa.sun_path, sizeof sa.sun_path);
    // Close-on-exec keeps a daemon spawned later from inheriting the connection and holding it
    // open. The caller closes the descriptor.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes the id file the daemon checks callers by, so it must be in place before that process
// makes its request. A negative uid removes it.
void pose(const std::string &sockdir, pid_t pid, long uid) {
    std::string path = sockdir + "/id." + std::to_string(pid);
    if (uid < 0)
        unlink(path.c_str());
    else
        rig::write_file(path, std::to_string(uid) + " " + std::to_string(uid) + "\n");
}

std::string be32(uint32_t v) {
    uint32_t b = htonl(v);
    return std::string((const char *)&b, 4);
}

std::string u32(uint32_t v) {
    return std::string((const char *)&v, 4);
}

// Too short a string gives 0, which looks the same as a real zero; check the size where that
// matters.
uint32_t get_be32(const std::string &s, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= s.size()) memcpy(&v, s.data() + at, 4);
    return ntohl(v);
}

// Returns what arrived by the time of n bytes, end of stream, an error or the deadline, so the
// result may be short. The deadline covers the whole call, not each read, and SIZE_MAX means until
// the peer closes.
std::string read_n(int fd, size_t n, double timeout_s) {
    std::string out;
    double end = now() + timeout_s;
    while (out.size() < n) {
        int left = (int)((end - now()) * 1000);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[65536];
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

std::string talk(int fd, const std::string &bytes, double timeout_s) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size())
        return "";
    return read_n(fd, SIZE_MAX, timeout_s);
}

// Unlike talk, stops after n bytes, so the connection can serve another question.
std::string ask(int fd, const std::string &bytes, size_t n, double timeout_s) {
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) return "";
    return read_n(fd, n, timeout_s);
}

// Data also ends the poll: one byte is then consumed and the result is false.
bool closed_by_peer(int fd, double timeout_s) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)(timeout_s * 1000)) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Returns -2 without a connection, -1 if the answer is not exactly 4 bytes, else the daemon's
// code, such as 0x18. As talk reads until the close, a connection kept open costs its full
// time-out.
long setprop(const std::string &sockdir, const std::string &name, const std::string &value,
             const char *socket) {
    int fd = connect_to(sockdir, 'p', socket);
    if (fd < 0) return -2;
    std::string msg = u32(0x20001) + u32((uint32_t)name.size()) + name + u32((uint32_t)value.size()) + value;
    std::string a = talk(fd, msg);
    close(fd);
    if (a.size() != 4) return -1;
    uint32_t v;
    memcpy(&v, a.data(), 4);
    return v;
}

std::string prop_raw(const std::string &sockdir, const std::string &bytes) {
    int fd = connect_to(sockdir, 'p', "/dev/socket/property_service");
    std::string a = talk(fd, bytes);
    close(fd);
    return a;
}

// Signal 0 only tests for existence, so a child that has exited but is not yet reaped still counts
// as alive.
bool alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

} // namespace initd
