/*
 * Finds the runner processes of one guest root by reading the links and command lines under /proc.
 * runners_of_root walks the numbered entries and asks runner_in_root about each, which first
 * settles through program_path that the program is a runner and then compares its working
 * directory. Nothing is cached, so a process that ends midway reads as empty and does not match.
 */
#include "display/pause/runners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// readlink adds no NUL and cuts silently, so a result that fills the buffer counts as unreadable.
QByteArray read_link(const char *path) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf);
    if (n <= 0 || n == (ssize_t)sizeof buf) return QByteArray();
    return QByteArray(buf, (qsizetype)n);
}

QByteArray base_name(const QByteArray &p) {
    return p.mid(p.lastIndexOf('/') + 1);
}

// The NUL-separated arguments of the process's command line.
QList<QByteArray> arguments(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[8192];
    ssize_t len = read(fd, buf, sizeof buf);
    close(fd);
    if (len <= 0) return {};
    QByteArray all(buf, (qsizetype)len);
    // Without this the closing NUL would give split an empty last argument, and runner_spec would
    // return that one.
    if (all.endsWith('\0')) all.chop(1);
    return all.split('\0');
}

QByteArray argument(int pid, int n) {
    QList<QByteArray> args = arguments(pid);
    return n < args.size() ? args[n] : QByteArray();
}

} // namespace

QByteArray program_path(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/exe", pid);
    QByteArray exe = read_link(path);
    if (exe.isEmpty()) return exe;
    // Under binfmt the emulator runs with the program's path as its first argument.
    if (base_name(exe).startsWith("qemu-")) return argument(pid, 1);
    return exe;
}

bool is_runner(int pid) {
    return base_name(program_path(pid)) == "tarvel_run";
}

QByteArray runner_spec(int pid) {
    if (!is_runner(pid)) return QByteArray();
    QList<QByteArray> args = arguments(pid);
    return args.size() >= 3 ? args.last() : QByteArray();
}

bool runner_in_root(int pid, const QByteArray &root) {
    // An unreadable working directory also reads as empty, so an empty root would match it.
    if (root.isEmpty() || !is_runner(pid)) return false;
    char cwd[64];
    snprintf(cwd, sizeof cwd, "/proc/%d/cwd", pid);
    return read_link(cwd) == root;
}

QList<int> runners_of_root(const QByteArray &root, int max) {
    QList<int> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    int self = getpid();
    while (dirent *e = readdir(d)) {
        if (out.size() >= max) break;
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Skips names that are not wholly a number, init, and the app itself.
        if (*end || pid <= 1 || pid == self) continue;
        if (runner_in_root((int)pid, root)) out << (int)pid;
    }
    closedir(d);
    return out;
}
