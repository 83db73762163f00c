// Starting children. The daemon has threads (the DNS proxy), so a child
// makes no allocation and takes no lock between fork and exec: its argument
// and environment vectors are built before the fork.
#include "initd/initd.h"
#include "platform/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

extern char **environ;

namespace {
bool replaced(const char *entry, const spawn_env &env) {
    size_t n = strcspn(entry, "=");
    for (int i = 0; i < env.nset; i++)
        if (strncmp(env.set[i], entry, n) == 0 && env.set[i][n] == '=') return true;
    return false;
}

// The stop handler must not run in a child: SIGTERM and SIGINT stay blocked
// across the fork until the child has put them back to their defaults.
void block_stop(sigset_t *old) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    pthread_sigmask(SIG_BLOCK, &s, old);
}

void child_signals(const sigset_t *old) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, old, nullptr);
}
} // namespace

int open_log(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

int spawn_runner(const char *spec, int out_fd, int err_fd, const spawn_env &env) {
    char *argv[] = {(char *)g_runner, (char *)g_rootarg, (char *)spec, nullptr};
    std::vector<char *> envp;
    for (char **e = environ; *e; e++)
        if (!replaced(*e, env)) envp.push_back(*e);
    for (int i = 0; i < env.nset; i++) envp.push_back((char *)env.set[i]);
    envp.push_back(nullptr);
    sigset_t old;
    block_stop(&old);
    int pid = fork();
    if (pid == 0) {
        child_signals(&old);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close_range(3, ~0u, 0);
        tarvel_fd_grow_table();
        execve(g_runner, argv, envp.data());
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

int spawn_placeholder() {
    sigset_t old;
    block_stop(&old);
    int pid = fork();
    if (pid == 0) {
        child_signals(&old);
        close_range(0, ~0u, 0);
        for (;;) pause();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}
