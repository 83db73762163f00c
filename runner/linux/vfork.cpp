// vfork without a new host process: the child runs on the parent's own thread
// and stack until it calls execve (the runner is then spawned for the new
// program) or exits, and the parent resumes after its clone call with the
// child's pid. Meanwhile the child sees the descriptors through a view of
// its own, so that what it closes or moves stays the parent's.
#include "runner/linux/vfork.h"

#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/exec.h"
#include "runner/linux/fsview.h"
#include "runner/linux/peers.h"
#include "runner/linux/proc.h"
#include "runner/linux/process.h"
#include "runner/linux/signal.h"
#include "runner/linux/wait.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int VF_FDS = 4096;
constexpr int VF_ADOPT = 32;
constexpr int64_t LX_AT_FDCWD = -100;
constexpr uint64_t LX_O_CLOEXEC = 0x80000, LX_O_NONBLOCK = 0x800;

}  // namespace

struct tarvel_vfork {
    tarvel_frame saved;  // the parent's registers at its clone call
    uint64_t sp, x16, x30, pc, x18;
    uint64_t mask;                // the child's signal mask
    int64_t uid, gid;             // the ids the exec'd program gets
    mode_t umask;                 // the child's umask, which the exec'd program keeps
    int32_t map[VF_FDS];          // 0 the process's own, n > 0 host n - 1, -1 closed
    uint8_t fdflags[VF_FDS];      // bit 0: bit 1 is valid; bit 1: close-on-exec
    int32_t adopted[VF_ADOPT];    // host descriptors the child opened
    int32_t nadopted;
};

namespace {

bool open_in_process(int d) { return tarvel_guest_fd(d) && fcntl(d, F_GETFD) >= 0; }

int vf_real(const tarvel_vfork *v, int64_t d) {
    if (d < 0) return -1;
    if (d < VF_FDS && v->map[d]) return v->map[d] < 0 ? -1 : v->map[d] - 1;
    return open_in_process((int)d) ? (int)d : -1;
}

int64_t vf_lowest(const tarvel_vfork *v, int64_t from) {
    if (from >= VF_FDS) return -LX_EMFILE;
    for (int64_t d = from < 0 ? 0 : from; d < VF_FDS; d++)
        if (v->map[d] < 0 || (v->map[d] == 0 && !open_in_process((int)d))) return d;
    return -LX_EMFILE;
}

int64_t vf_dup(tarvel_vfork *v, int64_t old, int64_t nw, bool cloexec) {
    int real = vf_real(v, old);
    if (real < 0) return -LX_EBADF;
    if (nw >= VF_FDS) return -LX_EMFILE;
    if (nw < 0) return -LX_EBADF;
    v->map[nw] = real + 1;
    v->fdflags[nw] = cloexec ? 3 : 1;
    return nw;
}

bool vf_cloexec(const tarvel_vfork *v, int64_t d) {
    if (d < 0) return false;
    if (d < VF_FDS && (v->fdflags[d] & 1)) return v->fdflags[d] & 2;
    int real = vf_real(v, d);
    return real >= 0 && (fcntl(real, F_GETFD) & FD_CLOEXEC);
}

void close_guest(tarvel_thread *t, int fd) {
    lx_call k{LX_NR_close, {(uint64_t)fd}, nullptr, t};
    lx_close(k);
}

// A descriptor the child made: the child knows it by the lowest free number
// of its view.
int64_t vf_adopt(tarvel_thread *t, tarvel_vfork *v, int h, bool cloexec) {
    if (h < VF_FDS && v->map[h] == 0) v->map[h] = -1;
    int64_t d = v->nadopted < VF_ADOPT ? vf_lowest(v, 0) : -LX_EMFILE;
    if (d < 0) {
        close_guest(t, h);
        return -LX_EMFILE;
    }
    v->map[d] = h + 1;
    v->fdflags[d] = cloexec ? 3 : 1;
    v->adopted[v->nadopted++] = h;
    return d;
}

[[noreturn]] void vf_finish(tarvel_thread *t, int64_t result, int status) {
    tarvel_vfork *v = t->vfork;
    for (int i = 0; i < v->nadopted; i++) close_guest(t, v->adopted[i]);
    if (result < 0) {
        result = tarvel_zombie_add(status);
        tarvel_sig_to_process(LX_SIGCHLD);
    }
    t->init_frame = v->saved;
    t->init_frame.x[0] = (uint64_t)result;
    uint64_t sp = v->sp, x16 = v->x16, x30 = v->x30, pc = v->pc, x18 = v->x18;
    t->vfork = nullptr;
    delete v;
    t->cur_frame = nullptr;
    t->in_syscall = 0;
    tarvel_thread_enter(&t->init_frame, sp, x16, x30, pc, x18);
}

// The passed descriptors of the new process: the child's view, less what it
// marks close-on-exec.
struct passed {
    int d, tmp;
};

// " %d%c(%.60s)" for a file or device with its path inside the root, else
// " %d%c" with its kind: what the exec log says of one passed descriptor.
size_t describe_fd(int d, int fd, char *out, size_t n) {
    struct stat st;
    char kind = '?';
    if (fstat(fd, &st) == 0) {
        kind = S_ISREG(st.st_mode) ? 'f' : S_ISCHR(st.st_mode) ? 'c' : S_ISFIFO(st.st_mode) ? 'p'
             : S_ISSOCK(st.st_mode) ? 's' : S_ISDIR(st.st_mode) ? 'd' : '?';
    }
    if (kind != 'f' && kind != 'c') return (size_t)snprintf(out, n, " %d%c", d, kind);
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    path[len > 0 ? len : 0] = 0;
    const char *shown = path;
    if (g_view.root_len && !strncmp(path, g_view.root, g_view.root_len) && path[g_view.root_len] == '/')
        shown += g_view.root_len;
    return (size_t)snprintf(out, n, " %d%c(%.60s)", d, kind, shown);
}

int64_t vf_exec(const lx_call &c, tarvel_vfork *v) {
    tarvel_exec_args x{c.a[0], c.a[1], c.a[2], v->uid, v->gid};
    char spec[TARVEL_EXEC_PATH], abs[TARVEL_EXEC_PATH];
    if (int64_t r = tarvel_exec_spec(x, spec, abs)) return r;
    passed pass[VF_FDS];
    int np = 0, high = 2;
    for (int d = 0; d < VF_FDS; d++) {
        int real = vf_real(v, d);
        if (real < 0 || vf_cloexec(v, d)) continue;
        int tmp = fcntl(real, F_DUPFD_CLOEXEC, 0);
        if (tmp < 0) continue;
        pass[np++] = {d, tmp};
        if (tmp > high) high = tmp;
        if (d > high) high = d;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int k = 0; k < np; k++) posix_spawn_file_actions_adddup2(&fa, pass[k].tmp, high + 1 + k);
    for (int k = 0; k < np; k++) posix_spawn_file_actions_adddup2(&fa, high + 1 + k, pass[k].d);
    for (int k = 0; k < np; k++) posix_spawn_file_actions_addclose(&fa, high + 1 + k);
    // Everything else is closed, as if every descriptor were close-on-exec.
    bool kept[VF_FDS] = {};
    for (int k = 0; k < np; k++) kept[pass[k].d] = true;
    for (int d = 0; d <= high; d++)
        if (!kept[d] && fcntl(d, F_GETFD) >= 0) posix_spawn_file_actions_addclose(&fa, d);
    posix_spawn_file_actions_addclosefrom_np(&fa, high + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SIGUSR1, which carries the signals posted to a runner, is held until the
    // new runner can take it: posted at once, a signal is neither lost nor
    // the end of a runner without its handler yet.
    sigset_t usr1, all;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &usr1);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    tarvel_synth_fork_prepare();

    char self[4096];
    char **env = tarvel_exec_env(v->umask);
    int err = ENOMEM;
    pid_t pid = -1;
    if (env && tarvel_runner_path(self, sizeof self)) {
        char *argv[] = {self, g_view.root, spec, nullptr};
        err = posix_spawn(&pid, self, &fa, &attr, argv, env);
    }
    free(env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (g_settings.execlog) {
        char result[4096];
        size_t k = (size_t)snprintf(result, sizeof result, err ? " -> error %d; descriptors:" : " -> pid %d; descriptors:",
                                    err ? err : pid);
        for (int i = 0; i < np && i < 64; i++) k += describe_fd(pass[i].d, pass[i].tmp, result + k, sizeof result - k);
        if (np > 64) snprintf(result + k, sizeof result - k, " ...");
        tarvel_exec_log(abs, x.argv, result);
    }
    for (int k = 0; k < np; k++) close(pass[k].tmp);
    if (err) {
        unlink(spec);
        return -(int64_t)tarvel_lx_errno(err);
    }
    tarvel_child_started(pid);
    tarvel_sock_child_started(pid, v->uid, v->gid);
    return pid;
}

// Runs the call's handler with the arguments translated.
int64_t run(const lx_call &c, const uint64_t *a) {
    lx_call k = c;
    memcpy(k.a, a, sizeof k.a);
    return tarvel_call_run(k);
}

// Translates the descriptor arguments of mask; false (and -EBADF) when one
// does not resolve.
bool translate(const tarvel_vfork *v, const lx_call &c, uint8_t mask, bool dirs, uint64_t *a) {
    memcpy(a, c.a, sizeof c.a);
    for (int i = 0; i < 6; i++) {
        if (!(mask & (1 << i))) continue;
        int64_t d = (int32_t)c.a[i];
        if (dirs && d == LX_AT_FDCWD) continue;
        int real = vf_real(v, d);
        if (real < 0) return false;
        a[i] = (uint64_t)real;
    }
    return true;
}

// A call that names descriptors, as its flags in the list say.
int64_t by_flags(const lx_call &c, tarvel_vfork *v, lx_flags fl) {
    uint64_t a[6];
    uint8_t mask = lx_vf_mask(fl);
    switch (lx_vf_of(fl)) {
    case LX_VF_IGNORED:
        return 0;
    case LX_VF_FD_ARGS:
    case LX_VF_DIR_ARGS:
        if (!translate(v, c, mask, lx_vf_of(fl) == LX_VF_DIR_ARGS, a)) return -LX_EBADF;
        return run(c, a);
    case LX_VF_MAKES_FD: {
        if (!translate(v, c, mask, true, a)) return -LX_EBADF;
        int64_t fd = run(c, a);
        if (fd < 0) return fd;
        int arg = lx_vf_cloexec_arg(fl);
        bool cloexec = arg == LXF_VF_ALWAYS || (arg < LXF_VF_NEVER && (c.a[arg] & lx_vf_cloexec_bit(fl)));
        return vf_adopt(c.t, v, (int)fd, cloexec);
    }
    case LX_VF_PLAIN:
    case LX_VF_OWN:
        break;
    }
    return TARVEL_VF_NONE;
}

// Two new descriptors written as two i32 at the guest address: both adopted
// and written back as the child's numbers.
int64_t adopt_pair(const lx_call &c, tarvel_vfork *v, uint64_t at, const int h[2], bool cloexec) {
    int64_t d0 = vf_adopt(c.t, v, h[0], cloexec);
    int64_t d1 = vf_adopt(c.t, v, h[1], cloexec);
    auto *out = tarvel_gptr<int32_t>(at);
    out[0] = (int32_t)d0;
    out[1] = (int32_t)d1;
    return d0 < 0 ? d0 : d1 < 0 ? d1 : 0;
}

int64_t vf_fcntl(const lx_call &c, tarvel_vfork *v) {
    int64_t fd = (int32_t)c.a[0];
    switch (c.a[1]) {
    case 0:     // F_DUPFD
    case 1030:  // F_DUPFD_CLOEXEC
    {
        int64_t d = vf_lowest(v, (int64_t)c.a[2]);
        return d < 0 ? d : vf_dup(v, fd, d, c.a[1] == 1030);
    }
    case 1:  // F_GETFD
        if (vf_real(v, fd) < 0) return -LX_EBADF;
        return vf_cloexec(v, fd) ? 1 : 0;
    case 2:  // F_SETFD
        if (vf_real(v, fd) < 0) return -LX_EBADF;
        if (fd < VF_FDS) v->fdflags[fd] = c.a[2] & 1 ? 3 : 1;
        return 0;
    default: {
        uint64_t a[6];
        if (!translate(v, c, 1, false, a)) return -LX_EBADF;
        return run(c, a);
    }
    }
}

// The ids the exec'd program runs with follow the child's changes, within
// what the process itself may take.
int64_t vf_ids(const lx_call &c, tarvel_vfork *v) {
    int64_t r = -1, e, s = -1;
    switch (c.nr) {
    case LX_NR_setgid: case LX_NR_setuid: e = (int32_t)c.a[0]; break;
    case LX_NR_setregid: case LX_NR_setreuid:
        r = (int32_t)c.a[0];
        e = (int32_t)c.a[1];
        break;
    default:  // setresgid, setresuid
        r = (int32_t)c.a[0];
        e = (int32_t)c.a[1];
        s = (int32_t)c.a[2];
        break;
    }
    bool gid = c.nr == LX_NR_setregid || c.nr == LX_NR_setgid || c.nr == LX_NR_setresgid;
    if (!tarvel_ids_may_set(gid ? 1 : 0, r, e, s)) return -LX_EPERM;
    if (e != -1) (gid ? v->gid : v->uid) = e;
    return 0;
}

// The calls a vfork child serves on its own state (VF_OWN in the list).
int64_t vf_own(const lx_call &c, tarvel_vfork *v) {
    int64_t fd = (int32_t)c.a[0];
    switch (c.nr) {
    case LX_NR_dup: {
        int64_t d = vf_lowest(v, 0);
        return d < 0 ? d : vf_dup(v, fd, d, false);
    }
    case LX_NR_dup3:
        if (fd == (int32_t)c.a[1]) return -LX_EINVAL;
        return vf_dup(v, fd, (int32_t)c.a[1], c.a[2] & LX_O_CLOEXEC);
    case LX_NR_fcntl:
        return vf_fcntl(c, v);
    case LX_NR_close:  // the process's descriptor stays open for the parent
        if (vf_real(v, fd) < 0) return -LX_EBADF;
        if (fd < VF_FDS) {
            v->map[fd] = -1;
            v->fdflags[fd] = 0;
        }
        return 0;
    case LX_NR_close_range: {
        uint64_t last = c.a[1] < VF_FDS - 1 ? c.a[1] : VF_FDS - 1;
        for (uint64_t d = (uint32_t)c.a[0]; d <= last; d++) {
            if (vf_real(v, (int64_t)d) < 0) continue;
            if (c.a[2] & 4) {  // CLOSE_RANGE_CLOEXEC
                v->fdflags[d] = 3;
            } else {
                v->map[d] = -1;
                v->fdflags[d] = 0;
            }
        }
        return 0;
    }
    case LX_NR_pipe2: {
        int h[2];
        if (pipe2(h, O_CLOEXEC | (c.a[1] & LX_O_NONBLOCK ? O_NONBLOCK : 0)) != 0) return lx_err();
        return adopt_pair(c, v, c.a[0], h, c.a[1] & LX_O_CLOEXEC);
    }
    case LX_NR_socketpair: {
        int64_t r = run(c, c.a);
        if (r < 0) return r;
        auto *sv = tarvel_gptr<int32_t>(c.a[3]);
        int h[2] = {sv[0], sv[1]};
        return adopt_pair(c, v, c.a[3], h, c.a[1] & LX_O_CLOEXEC);
    }
    case LX_NR_exit:
    case LX_NR_exit_group:
        vf_finish(c.t, -1, (int)c.a[0]);
    case LX_NR_rt_sigaction: {  // seen, never changed
        int s = (int)c.a[0];
        if (s < 1 || s > LX_NSIG) return -LX_EINVAL;
        if (c.a[2]) *tarvel_gptr<linux_sigaction>(c.a[2]) = g_sigact[s];
        return 0;
    }
    case LX_NR_rt_sigprocmask: {  // on the child's own mask
        uint64_t old = v->mask;
        if (c.a[1]) {
            uint64_t set = *tarvel_gptr<const uint64_t>(c.a[1]);
            v->mask = c.a[0] == 0 ? old | set : c.a[0] == 1 ? old & ~set : set;
        }
        if (c.a[2]) memcpy(tarvel_gptr(c.a[2]), &old, c.a[3] < 8 ? (size_t)c.a[3] : 8);
        return 0;
    }
    case LX_NR_setregid: case LX_NR_setgid: case LX_NR_setreuid: case LX_NR_setuid:
    case LX_NR_setresuid: case LX_NR_setresgid:
        return vf_ids(c, v);
    case LX_NR_setsid:
        return getpid();
    case LX_NR_umask: {  // the child's own, not the parent's
        mode_t old = v->umask;
        v->umask = (mode_t)(c.a[0] & 0777);
        return old;
    }
    case LX_NR_clone:
    case LX_NR_clone3:
        return -LX_EAGAIN;
    case LX_NR_execve: {
        int64_t r = vf_exec(c, v);
        if (r >= 0) vf_finish(c.t, r, 0);
        tarvel_exec_log_error(c.a[0], r);
        return r;
    }
    }
    return TARVEL_VF_NONE;
}

}  // namespace

int64_t tarvel_vfork_start(const lx_call &c) {
    tarvel_thread *t = c.t;
    if (t->vfork) return -LX_EAGAIN;
    auto *v = new (std::nothrow) tarvel_vfork();
    if (!v) return -LX_ENOMEM;
    tarvel_save_area *save = tarvel_frame_save(c.f);
    v->saved = *c.f;
    v->x16 = save->x16;
    v->x30 = save->x30;
    v->x18 = save->x18;
    v->sp = tarvel_frame_sp(c.f);
    v->pc = c.f->x30 + 4;
    v->mask = t->blocked.load();
    v->uid = g_guest_uid;
    v->gid = g_guest_gid;
    v->umask = tarvel_umask_now();
    t->vfork = v;
    uint64_t stack = c.a[1];
    if (!stack || tarvel_g2h(stack) == v->sp) return 0;
    // A stack of its own (glibc's posix_spawn): the child starts on it after
    // the call, as a fork child with a stack does; the parent's frame is kept
    // in the record until the child execs or exits.
    t->init_frame = *c.f;
    t->init_frame.x[0] = 0;
    t->cur_frame = nullptr;
    t->in_syscall = 0;
    tarvel_thread_enter(&t->init_frame, tarvel_g2h(stack), v->x16, v->x30, v->pc, v->x18);
}

int64_t tarvel_vfork_call(const lx_call &c) {
    lx_flags fl = tarvel_call_flags(c.nr);
    if (lx_vf_of(fl) == LX_VF_OWN) return vf_own(c, c.t->vfork);
    return by_flags(c, c.t->vfork, fl);
}
