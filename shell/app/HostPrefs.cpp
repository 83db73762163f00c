/*
 * Each operation runs the preferences tool once as a child process and blocks until it has ended.
 * The arguments carry the request, standard output the answer, and exit status 0 means success. An
 * empty host leaves the tool's path empty, so that every operation fails without starting
 * anything.
 */
#include "shell/app/HostPrefs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

HostPrefs::HostPrefs(const std::string &host) {
    if (!host.empty()) tool_ = host + "/Contents/Resources/bin/tarvel_prefs";
}

bool HostPrefs::usable() const {
    return !tool_.empty() && access(tool_.c_str(), X_OK) == 0;
}

bool HostPrefs::run(const std::vector<std::string> &args, std::string *out) const {
    if (!usable()) return false;
    // These pointers borrow from tool_ and args, which outlive the spawn.
    std::vector<char *> argv = {(char *)tool_.c_str()};
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    // Without this the tool would inherit the signals blocked in the calling thread.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While this end stays open here, the read loop would never see the end of the output.
    close(p[1]);
    if (err != 0) {
        close(p[0]);
        return false;
    }
    char buf[4096];
    ssize_t n;
    // Drained even when out is null, and before the wait: a tool blocked on a full pipe would
    // never exit.
    while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out) out->append(buf, (size_t)n);
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string HostPrefs::read(const std::string &key, bool *found) const {
    std::string out;
    *found = run({"read", key}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool HostPrefs::write_number(const std::string &key, double value) const {
    char text[64];
    snprintf(text, sizeof text, "%.3f", value);
    return run({"write", key, text}, nullptr);
}

bool HostPrefs::append(const std::string &key, const std::string &value) const {
    return run({"append", key, value}, nullptr);
}
