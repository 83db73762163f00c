// A runner started in the background for tests that talk to it while it
// runs (a device fed through its FIFO, a listener it streams to): its
// standard output is read until a text appears, then it is stopped.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rig.h"

namespace spawn {

struct proc {
    pid_t pid = -1;
    int out = -1;  // standard output and standard error together
    std::string text;

    // Reads until text holds want or timeout_s pass; whether it appeared.
    bool wait_for(const std::string &want, int timeout_s) {
        time_t end = time(nullptr) + timeout_s;
        while (text.find(want) == std::string::npos) {
            if (time(nullptr) > end || out < 0) return false;
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) {
                close(out);
                out = -1;
                continue;
            }
            text.append(buf, (size_t)n);
        }
        return true;
    }

    // Kills the process group and collects the status.
    int stop() {
        if (pid < 0) return -1;
        kill(-pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        if (out >= 0) close(out);
        out = -1;
        return st;
    }
    ~proc() { stop(); }
};

// Starts argv with the extra environment, standard input from in (none when
// empty: /dev/null); a runner inside the host sandbox, as rig::run starts it.
inline void start(proc &p, const std::vector<std::string> &given, const std::vector<std::string> &env,
                  const std::string &in = "") {
    std::vector<std::string> argv = rig::confined(given);
    int o[2], i[2];
    if (pipe2(o, O_CLOEXEC) || pipe2(i, O_CLOEXEC)) return;
    p.pid = fork();
    if (p.pid == 0) {
        setpgid(0, 0);
        dup2(i[0], 0);
        dup2(o[1], 1);
        dup2(o[1], 2);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> av;
        for (const auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(o[1]);
    close(i[0]);
    if (!in.empty()) (void)!write(i[1], in.data(), in.size());
    close(i[1]);
    p.out = o[0];
}

}  // namespace spawn
