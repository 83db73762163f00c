// The test rig: runs the real programs (the aarch64 runner with probes, the
// host daemons) and gives their output and status to the tests.
#pragma once
#include <string>
#include <vector>

namespace rig {

struct result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    bool timed_out = false;
};

struct opts {
    std::vector<std::string> env;    // NAME=value added to the environment
    std::vector<std::string> unset;  // names removed from it
    std::string input;               // standard input; /dev/null when empty
    int timeout_s = 120;
    std::string cwd;
    // Sent to the process group at the time limit, whose output is read for
    // two seconds more before the kill: SIGUSR1 asks runners for a dump.
    int dump_signal = 0;
    // A runner (runner, root, spec) starts inside the guest's host sandbox,
    // as every starter starts it; a test that needs it outside says why.
    bool unconfined = false;
};

result run(const std::vector<std::string> &argv, const opts &o = {});

// Paths of the built programs.
std::string runner();
std::string confiner();  // tarvel_confine
// The argument vector that starts a runner's (runner, root, spec) inside the
// guest's host sandbox through tarvel_confine (with --app pkg when app is not
// empty); any other vector as it is.
std::vector<std::string> confined(const std::vector<std::string> &argv, const std::string &app = "");
// Execs a runner on root and spec inside the sandbox (for a test's own child).
[[noreturn]] void exec_runner(const std::string &root, const std::string &spec);
// TARVEL_MOUNTS=... naming the host folders of the root's mounts list, as the
// init daemon's starter names what it shares; empty without a list.
std::string mounts_env(const std::string &root);
std::string probe(const std::string &name);
std::string host_program(const std::string &rel);  // under the native build tree
std::string aarch64_built(const std::string &rel);  // under the aarch64 build tree
// A fresh scratch directory for one test (mode 0700), under the build tree (ext4).
std::string scratch(const std::string &name);

// A fixture guest root: a fresh directory with /system/bin holding the probes.
struct root {
    std::string path;
    std::string host(const std::string &guest) const { return path + guest; }
};
root make_root(const std::string &name, const std::vector<std::string> &probes);
// A glibc guest program of tests/guest, and a root holding such programs in
// /system/bin with glibc's loader and libraries in /lib and the libraries of
// tests/guest (libtv_*.so) in /system/lib.
std::string guest(const std::string &name);
root make_glibc_root(const std::string &name, const std::vector<std::string> &programs,
                     const std::vector<std::string> &libs = {});

// A root of Debian's arm64 programs (coreutils, findutils, dash, sqlite3,
// bash, perl and their libraries), linked from the one unpacked in the build tree, with an
// /etc/passwd and /etc/group naming uid and gid 0.
root make_deb_root(const std::string &name);
// Runs a program of the root directly under the emulator (its libraries from
// the root), not under the runner: the baseline the runner is held to.
result run_direct(const root &r, const std::vector<std::string> &argv, const opts &o = {});

void write_file(const std::string &path, const std::string &content);
// The mounts list of the root's socket directory, as the init daemon writes
// it for the Mac folders it shares: lines of guest path, TAB, host path.
void write_mounts(const root &r, const std::string &lines);
// The root's socket directory (made when missing), as every runner finds it.
std::string sockdir(const root &r);
std::string read_file(const std::string &path);
bool exists(const std::string &path);

// Writes a launch spec of these lines beside the root and returns its path.
std::string spec(const root &r, const std::string &name, const std::vector<std::string> &lines);
// Runs the runner on the root with a spec of these lines.
result run_guest(const root &r, const std::vector<std::string> &lines, const opts &o = {});

std::vector<std::string> lines(const std::string &text);
// Lines of the runner's standard error without the start-up notices that
// depend on the machine (the descriptor limit).
std::vector<std::string> report_lines(const std::string &err);
bool has_line(const std::string &text, const std::string &line);

}  // namespace rig
