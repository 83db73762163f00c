// Guest execve: the runner writes a launch spec for the new program and
// re-executes itself on it, in the same host process.
#include "runner/linux/exec.h"

#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"
#include "runner/linux/peers.h"
#include "runner/linux/process.h"
#include "runner/linux/signal.h"
#include "runner/run/settings.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

constexpr int64_t LX_ENOEXEC = 8;

// One value line: plain, or in hex when the value holds a line break (the
// reader's hex form of the same directive).
void spec_line(FILE *f, const char *word, const char *value) {
    if (!strpbrk(value, "\r\n")) {
        fprintf(f, "%s %s\n", word, value);
        return;
    }
    fprintf(f, "%sx ", word);
    for (const unsigned char *p = (const unsigned char *)value; *p; p++) fprintf(f, "%02x", *p);
    fputc('\n', f);
}

const char *guest_str(uint64_t v) { return tarvel_gptr<const char>(v); }

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// The "#!" line's interpreter and optional argument; -ENOEXEC when malformed.
int64_t script_line(const char *head, size_t n, char *interp, char *arg) {
    const char *nl = (const char *)memchr(head, '\n', n);
    if (!nl) return -LX_ENOEXEC;
    const char *p = head + 2;
    while (p < nl && is_blank(*p)) p++;
    const char *w = p;
    while (p < nl && !is_blank(*p)) p++;
    size_t wl = (size_t)(p - w);
    if (wl == 0 || wl > 255) return -LX_ENOEXEC;
    memcpy(interp, w, wl);
    interp[wl] = 0;
    while (p < nl && is_blank(*p)) p++;
    const char *e = nl;
    while (e > p && (e[-1] == 0 || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r' || e[-1] == ' ')) e--;
    size_t al = (size_t)(e - p) > 255 ? 255 : (size_t)(e - p);
    memcpy(arg, p, al);
    arg[al] = 0;
    return 0;
}

bool execlog() { return g_settings.execlog; }

}  // namespace

int64_t tarvel_exec_spec(const tarvel_exec_args &x, char *spec_out, char *abs_out) {
    const char *path = guest_str(x.path);
    if (!*path) return -LX_ENOENT;
    // The spec reader takes the exe line up to its end: a path with a line
    // break could carry directives of its own.
    if (strpbrk(path, "\r\n")) return -LX_ENOENT;
    if (snprintf(abs_out, TARVEL_EXEC_PATH, "%s%s", path[0] == '/' ? "" : "/", path) >= TARVEL_EXEC_PATH)
        return -LX_ENAMETOOLONG;
    // As on Linux, only a regular file is run (a FIFO's open would block);
    // it is read by descriptor, where the walk inside the root found it.
    int fd = tarvel_open_in_root(abs_out, nullptr, 0);
    if (fd < 0) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(st.st_mode & 0111)) {
        close(fd);
        return -LX_EACCES;
    }
    char head[256];
    ssize_t n = read(fd, head, 255);
    close(fd);
    if (n < 4) return -LX_ENOEXEC;
    char interp[256], arg[256];
    bool script = head[0] == '#' && head[1] == '!';
    if (script) {
        if (int64_t r = script_line(head, (size_t)n, interp, arg)) return r;
    } else if (memcmp(head, "\x7f" "ELF", 4) != 0) {
        return -LX_ENOEXEC;
    }

    const char *dir = tarvel_tmp_dir();
    if (snprintf(spec_out, TARVEL_EXEC_PATH, "%s/tarvel-exec-XXXXXX", dir) >= TARVEL_EXEC_PATH)
        return -LX_ENAMETOOLONG;
    int sf = mkostemp(spec_out, O_CLOEXEC);
    if (sf < 0) return lx_err();
    FILE *f = fdopen(sf, "w");
    if (!f) {
        close(sf);
        unlink(spec_out);
        return -LX_ENOMEM;
    }
    auto *argv = x.argv ? tarvel_gptr<const uint64_t>(x.argv) : nullptr;
    int argc = 0;
    while (argv && argv[argc]) argc++;
    if (script) {
        fprintf(f, "exe %s\n", interp);
        if (arg[0]) spec_line(f, "arg", arg);
        spec_line(f, "arg", path);
    } else {
        fprintf(f, "exe %s\n", abs_out);
        if (argc > 0) spec_line(f, "argv0", guest_str(argv[0]));
    }
    for (int i = 1; i < argc; i++) spec_line(f, "arg", guest_str(argv[i]));
    auto *envp = x.envp ? tarvel_gptr<const uint64_t>(x.envp) : nullptr;
    for (int i = 0; envp && envp[i]; i++) spec_line(f, "env", guest_str(envp[i]));
    fprintf(f, "uid %ld %ld\n", (long)x.uid, (long)x.gid);
    fprintf(f, "once\n");
    if (fclose(f) != 0) {
        unlink(spec_out);
        return -LX_EIO;
    }
    return 0;
}

char **tarvel_exec_env(mode_t mask, uint64_t pending) {
    size_t n = 0;
    while (environ[n]) n++;
    // The runner's own values live in the same block as the array, after it:
    // two threads that spawn at once each have their own.
    struct own_values {
        char pdeath[32], umask[32], pending[48];
    };
    size_t slots = n + 4;
    auto **env = (char **)calloc(1, slots * sizeof(char *) + sizeof(own_values));
    if (!env) return nullptr;
    auto *own = (own_values *)(env + slots);
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        const char *e = environ[i];
        // The guest's environment is the envp of the call alone, and the
        // parent-death signal, umask and pending signals are the current
        // ones, not those at start.
        if (!strncmp(e, "TARVEL_STATS=", 13) || !strncmp(e, "TARVEL_MAPSTATS=", 16) || !strncmp(e, "TARVEL_TRACE", 12) ||
            !strncmp(e, "TARVEL_PDEATHSIG=", 17) || !strncmp(e, "TARVEL_UMASK=", 13) ||
            !strncmp(e, "TARVEL_PENDING=", 15) || !strncmp(e, "GUEST_", 6))
            continue;
        env[k++] = (char *)e;
    }
    if (int sig = tarvel_pdeathsig_get()) {
        snprintf(own->pdeath, sizeof own->pdeath, "TARVEL_PDEATHSIG=%d", sig);
        env[k++] = own->pdeath;
    }
    snprintf(own->umask, sizeof own->umask, "TARVEL_UMASK=%03o", (unsigned)(mask & 0777));
    env[k++] = own->umask;
    if (pending) {
        snprintf(own->pending, sizeof own->pending, "TARVEL_PENDING=%llu", (unsigned long long)pending);
        env[k++] = own->pending;
    }
    env[k] = nullptr;
    return env;
}

// The runner's own executable, read before start-up changes the working
// directory: the host may give it relative to the directory it started in.
static char g_self[4096];
__attribute__((constructor)) static void remember_self() {
    char link[4096];
    ssize_t len = readlink("/proc/self/exe", link, sizeof link - 1);
    if (len <= 0) return;
    link[len] = 0;
    if (!realpath(link, g_self)) g_self[0] = 0;
}

bool tarvel_runner_path(char *out, size_t n) {
    if (!g_self[0] || strlen(g_self) >= n) return false;
    strcpy(out, g_self);
    return true;
}

void tarvel_exec_log(const char *abs, uint64_t argv_addr, const char *result) {
    if (!execlog()) return;
    auto *argv = argv_addr ? tarvel_gptr<const uint64_t>(argv_addr) : nullptr;
    char line[2048];
    int argc = 0;
    while (argv && argv[argc]) argc++;
    size_t k = (size_t)snprintf(line, sizeof line, "tarvel: exec %s", abs);
    for (int i = 1; i < argc && i <= 11 && k < sizeof line; i++)
        k += (size_t)snprintf(line + k, sizeof line - k, " %.80s", guest_str(argv[i]));
    if (k < sizeof line) snprintf(line + k, sizeof line - k, "%s", result);
    fprintf(stderr, "%s\n", line);
}

void tarvel_exec_log_error(uint64_t path, int64_t err) {
    if (execlog()) fprintf(stderr, "tarvel: exec %s: error %ld\n", guest_str(path), (long)-err);
}

int64_t lx_execve(const lx_call &c) {
    tarvel_exec_args x{c.a[0], c.a[1], c.a[2], g_guest_uid, g_guest_gid};
    char spec[TARVEL_EXEC_PATH], abs[TARVEL_EXEC_PATH];
    if (int64_t r = tarvel_exec_spec(x, spec, abs)) {
        tarvel_exec_log_error(x.path, r);
        return r;
    }
    char result[64];
    snprintf(result, sizeof result, " -> this process %d", getpid());
    tarvel_exec_log(abs, x.argv, result);
    // Signals pending now, and those posted while the new runner starts, are
    // the new program's, as Linux keeps pending signals across execve: the
    // first go in its environment; SIGUSR1, which carries the others, stays
    // blocked, and pending, until the new runner has its handler.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    char self[4096];
    char **env = tarvel_exec_env(tarvel_umask_now(), tarvel_sig_pending());
    if (!env || !tarvel_runner_path(self, sizeof self)) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        free(env);
        unlink(spec);
        return -LX_ENOMEM;
    }
    char *argv[] = {self, g_view.root, spec, nullptr};
    execve(self, argv, env);
    int64_t r = lx_err();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    free(env);
    unlink(spec);
    return r;
}
