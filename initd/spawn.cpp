// Starting children. The daemon has threads (the DNS proxy), so a child
// makes no allocation and takes no lock between fork and exec: its argument
// and environment vectors are built before the fork.
#include "initd/initd.h"
#include "platform/confine.h"
#include "platform/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

// Starts runner processes in one of two ways, as spawn_setup decides, so that must run before the
// first spawn_runner. When the sandbox is prepared, g_spawner starts the runners; otherwise
// spawn_runner forks and executes the runner itself. g_refuse overrides both and makes
// spawn_runner fail with EPERM. spawn_placeholder stands apart: it forks a child that just waits,
// with no runner.
extern char **environ;

namespace {
tarvel_spawner g_spawner;
bool g_refuse; // TARVEL_CONFINE_REQUIRE=1 and no sandbox: no runner starts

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

// The defaults come before the mask: unblocking first could run the inherited stop handler, which
// kills the daemon's services. The mask must be restored too, since it survives exec and the
// runner would start with both signals blocked.
void child_signals(const sigset_t *old) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, old, nullptr);
}
} // namespace

int open_log(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void spawn_setup() {
    if (!g_runner) return;
    int abi = tarvel_confine_abi();
    const char *gaps = tarvel_confine_gaps(abi);
    if (*gaps) {
        say("sandbox: %s\n", gaps);
        if (tarvel_confine_required()) {
            say("sandbox: TARVEL_CONFINE_REQUIRE=1: no runner is started\n");
            g_refuse = true;
            return;
        }
    }
    // Without sandbox support the spawner is never started, and runners start by plain fork unless
    // refused above.
    if (abi <= 0) return;
    tarvel_confine_opts o;
    o.root = g_rootarg;
    o.program = g_runner;
    o.spec_dirs[0] = g_specdir;
    o.spec_dirs[1] = g_logdir;
    tarvel_domain d;
    char why[512] = "";
    // Once support is there, a failed preparation refuses runners even where the sandbox is not
    // required.
    if (tarvel_confine_prepare(o, &d, why, sizeof why) != 0 || tarvel_spawner_start(d.guest, &g_spawner) != 0) {
        say("sandbox: none for the guest (%s): no runner is started\n", why[0] ? why : strerror(errno));
        g_refuse = true;
    }
    tarvel_confine_close(&d);
}

int spawn_runner(const char *spec, int out_fd, int err_fd, const spawn_env &env) {
    if (g_refuse) {
        errno = EPERM;
        return -1;
    }
    char *argv[] = {(char *)g_runner, (char *)g_rootarg, (char *)spec, nullptr};
    std::vector<char *> envp;
    // Inherited entries that env.set replaces are dropped: A=1 and B=2 with B=3 set give A=1 and
    // B=3. Only pointers are stored, so the strings must outlive the call.
    for (char **e = environ; *e; e++)
        if (!replaced(*e, env)) envp.push_back(*e);
    for (int i = 0; i < env.nset; i++) envp.push_back((char *)env.set[i]);
    envp.push_back(nullptr);
    if (g_spawner.sock >= 0) {
        int app = -1;
        // An app gets a ruleset of its own, and if that cannot be made the runner is not started;
        // -1 means no app was named.
        if (env.app) {
            tarvel_confine_opts o;
            o.root = g_rootarg;
            o.program = g_runner;
            o.spec = spec;
            o.app = env.app;
            char why[512] = "";
            app = tarvel_confine_app_ruleset(o, why, sizeof why);
            if (app < 0) {
                say("sandbox: no domain for app %s (%s): not started\n", env.app, why);
                errno = EPERM;
                return -1;
            }
        }
        const int fds[3] = {0, out_fd, err_fd};
        int pid = tarvel_spawner_run(&g_spawner, g_runner, argv, envp.data(), fds, app, false);
        if (app >= 0) close(app);
        return pid;
    }
    sigset_t old;
    block_stop(&old);
    int pid = fork();
    if (pid == 0) {
        child_signals(&old);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Closes the daemon's other descriptors, the original log ones included, so the two dup2
        // calls must come first.
        close_range(3, ~0u, 0);
        tarvel_fd_grow_table();
        execve(g_runner, argv, envp.data());
        // Reached only when execve failed; service_reaped then logs status 0x7f00. _exit leaves
        // the exit handlers and stdio buffers copied from the daemon alone.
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
        // This child never calls exec, so close-on-exec would not release the sockets it
        // inherited.
        close_range(0, ~0u, 0);
        // pause returns after a handled signal, hence the loop; the child lives until a signal
        // ends it.
        for (;;) pause();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}
