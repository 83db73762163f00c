/*
 * Builds guest roots in scratch directories and runs programs on them as child processes,
 * collecting output, errors and status. A test makes a root; run_guest writes the launch spec
 * beside it and hands runner, root and spec to run, which puts the sandbox starter in front and
 * settles the environment. run_direct goes through run too, with a program of the root itself, so
 * both kinds of run give comparable results. The state lives on disk, under the scratch directory
 * and the root's socket directory, so two roots of one name cannot be in use together.
 */
#include "rig.h"

#include "common/sockdir.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace rig {

namespace fs = std::filesystem;

std::string runner() { return std::string(TARVEL_AARCH64_DIR) + "/runner/tarvel_run"; }
std::string confiner() { return std::string(TARVEL_NATIVE_DIR) + "/tools/tarvel_confine"; }

// Only the exact vector runner, root, spec is wrapped, giving confiner, "--", runner, root, spec.
// run compares the result with its input to learn whether that happened.
std::vector<std::string> confined(const std::vector<std::string> &argv, const std::string &app) {
    if (argv.size() != 3 || argv[0] != runner()) return argv;
    std::vector<std::string> v = {confiner()};
    if (!app.empty()) v.insert(v.end(), {"--app", app});
    v.push_back("--");
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

void exec_runner(const std::string &root, const std::string &spec) {
    std::string c = confiner(), r = runner();
    execl(c.c_str(), c.c_str(), "--", r.c_str(), root.c_str(), spec.c_str(), (char *)nullptr);
    // _exit leaves out the exit handlers and stdio flushing that a forked child inherits from the
    // test.
    _exit(127);
}

std::string mounts_env(const std::string &root) {
    char dir[TARVEL_SOCKDIR_MAX + 1];
    std::error_code ec;
    std::string real = fs::canonical(root, ec).string();
    if (ec || tarvel_sockdir_find(real.c_str(), dir, sizeof dir) != 0) return "";
    std::string list = read_file(std::string(dir) + "/mounts"), v;
    for (const std::string &l : lines(list)) {
        size_t tab = l.find('\t');
        if (tab == std::string::npos) continue;
        std::string guest = l.substr(0, tab);
        // Keeps the last part of the guest path as the name: /mnt/docs, TAB, /srv/docs becomes
        // docs, TAB, /srv/docs.
        v += guest.substr(guest.rfind('/') + 1) + "\t" + l.substr(tab + 1) + "\n";
    }
    return v.empty() ? "" : "TARVEL_MOUNTS=" + v;
}

std::string probe(const std::string &name) { return std::string(TARVEL_AARCH64_DIR) + "/tests/probes/" + name; }
std::string guest(const std::string &name) { return std::string(TARVEL_AARCH64_DIR) + "/tests/guest/" + name; }
std::string host_program(const std::string &rel) { return std::string(TARVEL_NATIVE_DIR) + "/" + rel; }
std::string aarch64_built(const std::string &rel) { return std::string(TARVEL_AARCH64_DIR) + "/" + rel; }

std::string scratch(const std::string &name) {
    fs::path p = fs::path(TARVEL_TEST_TMP) / name;
    // Whatever an earlier call with this name left is deleted, so each test needs a name of its
    // own.
    fs::remove_all(p);
    fs::create_directories(p);
    // Private, as a socket directory must be: tests hand scratch directories
    // to the runner as TARVEL_SOCKDIR.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
}

void write_file(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string sockdir(const root &r) {
    char dir[TARVEL_SOCKDIR_MAX + 1];
    std::string real = fs::canonical(r.path).string();
    return tarvel_sockdir_make(real.c_str(), dir, sizeof dir) == 0 ? dir : "";
}

void write_mounts(const root &r, const std::string &lines) {
    std::string path = sockdir(r) + "/mounts";
    write_file(path, lines);
    chmod(path.c_str(), 0600);
}

std::string read_file(const std::string &path) {
    // A missing file reads as an empty string, which lets callers poll for output not yet written.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat, so a link counts as present even when its target is not.
    return lstat(path.c_str(), &st) == 0;
}

root make_root(const std::string &name, const std::vector<std::string> &probes) {
    root r{scratch(name) + "/root"};
    fs::create_directories(r.path + "/system/bin");
    for (const auto &p : probes) fs::copy_file(probe(p), r.path + "/system/bin/" + p);
    return r;
}

root make_glibc_root(const std::string &name, const std::vector<std::string> &programs,
                     const std::vector<std::string> &libs) {
    root r{scratch(name) + "/root"};
    fs::create_directories(r.path + "/system/bin");
    fs::create_directories(r.path + "/system/lib");
    fs::create_directories(r.path + "/lib");
    for (const auto &p : programs) fs::copy_file(guest(p), r.path + "/system/bin/" + p);
    for (const auto &l : libs) fs::copy_file(guest(l), r.path + "/system/lib/" + l);
    for (const char *l : {"ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6"})
        fs::copy_file(fs::canonical(std::string(TARVEL_GUEST_LIBDIR) + "/" + l), r.path + "/lib/" + l);
    return r;
}

root make_deb_root(const std::string &name) {
    root r{scratch(name) + "/root"};
    // Hard links spare copying the data but share it: writing a linked file in place would change
    // the unpacked tree and the other roots made from it.
    fs::copy(TARVEL_DEB_ROOT, r.path,
             fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
    // Written anew, not through the links into the shared tree.
    fs::remove(r.path + "/etc/passwd");
    fs::remove(r.path + "/etc/group");
    write_file(r.path + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write_file(r.path + "/etc/group", "root:x:0:\n");
    return r;
}

result run_direct(const root &r, const std::vector<std::string> &argv, const opts &o) {
    std::vector<std::string> av = argv;
    av[0] = r.path + av[0];
    opts with = o;
    with.env.push_back("QEMU_LD_PREFIX=" + r.path);
    return run(av, with);
}

std::string spec(const root &r, const std::string &name, const std::vector<std::string> &lines) {
    std::string path = fs::path(r.path).parent_path().string() + "/" + name;
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    write_file(path, text);
    return path;
}

result run_guest(const root &r, const std::vector<std::string> &lines, const opts &o) {
    // The spec name is fixed, so a second run on this root overwrites the first one's.
    return run({runner(), r.path, spec(r, "spec", lines)}, o);
}

// Reads once, after poll has reported something. End of file and errors add nothing, and run takes
// that as the stream's end.
static void drain(int fd, std::string &into) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, (size_t)n);
}

result run(const std::vector<std::string> &given, const opts &o) {
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return {};
    std::vector<std::string> argv = o.unconfined ? given : confined(given);
    std::vector<std::string> env, add = o.env;
    bool named = false;
    // A list given by the caller wins over the one read from the root.
    for (const auto &a : o.env) named |= a.rfind("TARVEL_MOUNTS=", 0) == 0;
    if (argv != given && !named) {
        std::string m = mounts_env(given[1]);
        if (!m.empty()) add.push_back(m);
    }
    for (char **e = environ; *e; e++) {
        std::string s = *e;
        std::string name = s.substr(0, s.find('='));
        // Inherited entries that are unset or replaced are left out, so a replaced name does not
        // keep its old value beside the new one. A name both unset and added ends up set.
        bool drop = false;
        for (const auto &u : o.unset) drop |= u == name;
        for (const auto &a : add) drop |= a.substr(0, a.find('=')) == name;
        if (!drop) env.push_back(s);
    }
    for (const auto &a : add) env.push_back(a);
    // These point into argv and env, which must stay unchanged until the exec.
    std::vector<char *> av, ev;
    for (const auto &a : argv) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    for (const auto &e : env) ev.push_back((char *)e.c_str());
    ev.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        // A group of its own lets kill(-pid) reach the child's descendants as well, while sparing
        // the test.
        setpgid(0, 0);
        // Grown here, as the init daemon grows it for the runners it starts.
        tarvel_fd_grow_table();
        execve(av[0], av.data(), ev.data());
        dprintf(2, "rig: cannot run %s: %s\n", av[0], strerror(errno));
        _exit(127);
    }
    // If the parent kept the write ends open, the reads below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!o.input.empty()) (void)!write(in[1], o.input.data(), o.input.size());
    // The child's standard input ends here, at once when there is no input.
    close(in[1]);

    result r;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bool out_open = true, err_open = true;
    int limit_s = o.timeout_s;
    // Runs until both streams close, not until the child exits: a descendant holding one open
    // keeps run waiting up to the limit.
    while (out_open || err_open) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // Wakes after a second at the latest, so that a silent child still meets the time limit.
        int n = poll(p, 2, 1000);
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (t.tv_sec - t0.tv_sec > limit_s) {
            // The first expiry with a dump_signal sends it, marks the run as timed out and allows
            // more time, so a limit of 20 becomes 22. The next expiry kills.
            if (o.dump_signal && !r.timed_out) {
                kill(-pid, o.dump_signal);
                r.timed_out = true;
                limit_s += 2;
                continue;
            }
            kill(-pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // A hangup may come without readable data; the empty read that follows marks the
            // stream closed.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            size_t before = (i ? r.err : r.out).size();
            drain(p[i].fd, i ? r.err : r.out);
            if ((i ? r.err : r.out).size() == before) (i ? err_open : out_open) = false;
        }
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Death by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Empty lines in the middle are kept, a final newline adds no empty line, and empty text gives an
// empty list.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::stringstream s(text);
    std::string l;
    while (std::getline(s, l)) v.push_back(l);
    return v;
}

std::vector<std::string> report_lines(const std::string &err) {
    std::vector<std::string> v;
    for (auto &l : lines(err))
        if (l.rfind("tarvel: the descriptor limit is", 0) != 0) v.push_back(l);
    return v;
}

bool has_line(const std::string &text, const std::string &line) {
    for (auto &l : lines(text))
        if (l == line) return true;
    return false;
}

}  // namespace rig
