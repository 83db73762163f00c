// Guest processes: ids and their three capabilities, groups and sessions,
// reaching another process (ptrace, kcmp, pidfd_getfd), prctl, the
// parent-death signal, fork and the SIGCHLD watcher.
#include "runner/linux/process.h"

#include "platform/kq.h"
#include "runner/bpf/bpf.h"
#include "runner/linux/abi.h"
#include "runner/linux/code.h"
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"
#include "runner/linux/peers.h"
#include "runner/linux/proc.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/linux/thread.h"
#include "runner/linux/wait.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_forked_child;
tarvel_thread *g_fork_thread;

void tarvel_set_guest_ids(int64_t uid, int64_t gid) {
    g_guest_uid = uid;
    g_guest_gid = gid;
}

void tarvel_ids_init() {
    if (g_guest_uid < 0) g_guest_uid = getuid();
    if (g_guest_gid < 0) g_guest_gid = getgid();
}

int64_t tarvel_guest_uid() { return g_guest_uid; }
int64_t tarvel_guest_gid() { return g_guest_gid; }

void tarvel_ids_fill() {
    if (g_ids[0] == -2) g_ids[0] = g_ids[1] = g_ids[2] = g_guest_uid;
    if (g_ids[3] == -2) g_ids[3] = g_ids[4] = g_ids[5] = g_guest_gid;
    if (g_caps.perm == -1) g_caps.perm = g_caps.eff = g_guest_uid == 0 ? TARVEL_CAPS : 0;
}

namespace {
constexpr int64_t KEEP = -1;
}  // namespace

bool tarvel_ids_may_set(int which, int64_t r, int64_t e, int64_t s) {
    tarvel_ids_fill();
    if (g_caps.eff & (which == 0 ? TARVEL_CAP_SETUID : TARVEL_CAP_SETGID)) return true;
    const int64_t *ids = g_ids + 3 * which;
    for (int64_t v : {r, e, s})
        if (v != KEEP && v != ids[0] && v != ids[1] && v != ids[2]) return false;
    return true;
}

bool tarvel_may_inspect(const tarvel_sig_ids &to) {
    tarvel_ids_fill();
    if (g_ids[1] == 0) return true;
    for (int i = 0; i < 3; i++)
        if (g_ids[i] != to.uid || g_ids[i] != to.ruid || g_ids[i] != to.suid) return false;
    return g_ids[4] == to.gid;
}

bool tarvel_may_renice(const tarvel_sig_ids &to) {
    tarvel_ids_fill();
    return g_ids[1] == 0 || g_ids[1] == to.uid || g_ids[1] == to.ruid;
}

int64_t tarvel_may_inspect_pid(int pid) {
    if (pid <= 0) return -LX_ESRCH;
    if (pid == getpid() || (pid > getpid() && pid < g_proc.next_tid.load())) return 0;
    tarvel_sig_ids ids;
    int known = tarvel_guest_peer(pid, &ids);
    if (known < 0) return -LX_ESRCH;
    tarvel_ids_fill();
    if (g_ids[1] == 0) return 0;
    return known && tarvel_may_inspect(ids) ? 0 : -LX_EPERM;
}

namespace {

// Sets the real, effective and saved id of one kind (0 uid, 1 gid); KEEP
// leaves a value.
int64_t set_ids(int which, int64_t r, int64_t e, int64_t s) {
    if (!tarvel_ids_may_set(which, r, e, s)) return -LX_EPERM;
    int64_t *ids = g_ids + 3 * which;
    int64_t old[3] = {ids[0], ids[1], ids[2]};
    if (r != KEEP) ids[0] = r;
    if (e != KEEP) ids[1] = e;
    if (s != KEEP) ids[2] = s;
    (which == 0 ? g_guest_uid : g_guest_gid) = ids[1];
    if (which == 0) {
        bool was_root = old[0] == 0 || old[1] == 0 || old[2] == 0;
        if (was_root && ids[0] != 0 && ids[1] != 0 && ids[2] != 0 && !g_caps.keep)
            g_caps.perm = g_caps.eff = 0;
        else if (old[1] == 0 && ids[1] != 0) g_caps.eff = 0;
        else if (old[1] != 0 && ids[1] == 0) g_caps.eff = g_caps.perm;
    }
    tarvel_sock_ids_changed();
    return 0;
}

int64_t id_arg(uint64_t v) { return (int64_t)(int32_t)v; }

int64_t set_re(int which, const lx_call &c) {
    tarvel_ids_fill();
    int64_t r = id_arg(c.a[0]), e = id_arg(c.a[1]);
    int64_t real = g_ids[3 * which];
    int64_t s = r != KEEP || (e != KEEP && e != real) ? e : KEEP;
    if (s == KEEP && r != KEEP) s = g_ids[3 * which + 1];
    return set_ids(which, r, e, s);
}

// setuid and setgid: all three ids for a guest running as root, else the
// effective id only.
int64_t set_one(int which, const lx_call &c) {
    int64_t v = id_arg(c.a[0]);
    if (g_guest_uid == 0) return set_ids(which, v, v, v);
    return set_ids(which, KEEP, v, KEEP);
}

int64_t get_res(int which, const lx_call &c) {
    tarvel_ids_fill();
    for (int i = 0; i < 3; i++) *tarvel_gptr<int32_t>(c.a[i]) = (int32_t)g_ids[3 * which + i];
    return 0;
}

}  // namespace

int64_t lx_setreuid(const lx_call &c) { return set_re(0, c); }
int64_t lx_setregid(const lx_call &c) { return set_re(1, c); }
int64_t lx_setuid(const lx_call &c) { return set_one(0, c); }
int64_t lx_setgid(const lx_call &c) { return set_one(1, c); }
int64_t lx_setresuid(const lx_call &c) { return set_ids(0, id_arg(c.a[0]), id_arg(c.a[1]), id_arg(c.a[2])); }
int64_t lx_setresgid(const lx_call &c) { return set_ids(1, id_arg(c.a[0]), id_arg(c.a[1]), id_arg(c.a[2])); }
int64_t lx_getresuid(const lx_call &c) { return get_res(0, c); }
int64_t lx_getresgid(const lx_call &c) { return get_res(1, c); }

int64_t lx_getuid(const lx_call &) {
    tarvel_ids_fill();
    return g_ids[0];
}
int64_t lx_geteuid(const lx_call &) {
    tarvel_ids_fill();
    return g_guest_uid;
}
int64_t lx_getgid(const lx_call &) {
    tarvel_ids_fill();
    return g_ids[3];
}
int64_t lx_getegid(const lx_call &) {
    tarvel_ids_fill();
    return g_guest_gid;
}

int64_t lx_getpid(const lx_call &) { return getpid(); }
int64_t lx_getppid(const lx_call &) { return getppid(); }

int64_t lx_capget(const lx_call &c) {
    auto *h = tarvel_gptr<linux_cap_header>(c.a[0]);
    if (h->version != 0x20071026 && h->version != 0x20080522) {
        h->version = 0x20080522;
        return -LX_EINVAL;
    }
    if (c.a[1]) {
        auto *d = tarvel_gptr<linux_cap_data>(c.a[1]);
        d[0] = d[1] = {0xffffffffu, 0xffffffffu, 0};
    }
    return 0;
}

int64_t lx_capset(const lx_call &c) {
    tarvel_ids_fill();
    if (c.a[1]) {
        auto *d = tarvel_gptr<linux_cap_data>(c.a[1]);
        g_caps.perm = g_caps.perm & d[0].permitted & TARVEL_CAPS;
        g_caps.eff = g_caps.perm & d[0].effective;
    }
    return 0;
}

// Tracing and comparing another process's resources, and taking its
// descriptors, are not served; a process the caller may not reach is refused
// as Linux refuses it, the rest is not there.
int64_t lx_ptrace(const lx_call &c) {
    if (c.a[0] == 0) return -LX_ENOSYS;  // PTRACE_TRACEME
    int64_t r = tarvel_may_inspect_pid((int)c.a[1]);
    return r ? r : -LX_ENOSYS;
}
int64_t lx_kcmp(const lx_call &c) {
    int64_t r = tarvel_may_inspect_pid((int)c.a[0]);
    if (r == 0) r = tarvel_may_inspect_pid((int)c.a[1]);
    return r ? r : -LX_ENOSYS;
}
int64_t lx_pidfd_getfd(const lx_call &c) {
    if (c.a[2]) return -LX_EINVAL;
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd) || fcntl(fd, F_GETFD) < 0) return -LX_EBADF;
    int pid = tarvel_pidfd_pid(fd);
    if (pid == 0) return -LX_EBADF;
    if (pid < 0) return -LX_ESRCH;
    int64_t r = tarvel_may_inspect_pid(pid);
    return r ? r : -LX_ENOSYS;
}

int64_t lx_getpgid(const lx_call &c) { return lx_ret(getpgid((pid_t)c.a[0])); }
int64_t lx_getsid(const lx_call &c) { return lx_ret(getsid((pid_t)c.a[0])); }

// A process joins its own new group or a group a process of the guest leads,
// never a host program's: a group's kill reaches every member the host's way.
int64_t lx_setpgid(const lx_call &c) {
    pid_t pid = (pid_t)c.a[0], pgid = (pid_t)c.a[1];
    if (pgid < 0) return -LX_EINVAL;
    bool self = pid == 0 || pid == getpid();
    pid_t who = self ? getpid() : pid;
    if (pgid != 0 && pgid != who && pgid != getpid() && !tarvel_is_guest_pid(pgid)) return -LX_EPERM;
    if (self) setpgid(0, pgid);
    else if (tarvel_is_guest_pid(pid)) setpgid(pid, pgid);
    return 0;
}

// The parent-death signal lives in this variable only; the runner of a later
// execve gets it through the environment built for it.
namespace {
std::atomic<int> g_pdeathsig;
std::atomic<bool> g_pdeath_started;

bool watch_exit(int kq, pid_t pid) {
    tarvel_kevent ev = {(uint64_t)pid, TARVEL_KQ_PROC, TARVEL_KQ_ADD | TARVEL_KQ_ONESHOT, 0, 0, 0};
    return tarvel_kq_ctl(kq, &ev, 1) == 0;
}

void *pdeath_thread(void *arg) {
    pid_t parent = (pid_t)(intptr_t)arg;
    int kq = tarvel_kq_open(true);
    if (kq >= 0 && watch_exit(kq, parent)) {
        tarvel_kevent ev;
        while (tarvel_kq_wait(kq, &ev, 1, -1) <= 0) {
        }
    } else {
        while (getppid() == parent) sleep(1);
    }
    int sig = g_pdeathsig.load();
    if (!sig) return nullptr;
    tarvel_proc_scratch_remove(getpid());
    _exit(128 + sig);
}
}  // namespace

void tarvel_pdeathsig_set(int sig) {
    g_pdeathsig.store(sig);
    if (!sig || g_pdeath_started.exchange(true)) return;
    pid_t parent = getppid();
    if (parent == 1) _exit(128 + sig);
    tarvel_start_background(pdeath_thread, (void *)(intptr_t)parent);
}

int tarvel_pdeathsig_get() { return g_pdeathsig.load(); }

void tarvel_pdeathsig_init() {
    const char *v = g_settings.pdeathsig;
    if (!v) return;
    char *end;
    long n = strtol(v, &end, 10);
    unsetenv("TARVEL_PDEATHSIG");
    if (end != v && !*end && n >= 1 && n <= 64) tarvel_pdeathsig_set((int)n);
}

static int64_t set_name(const lx_call &c) {
    tarvel_thread *t = c.t;
    const char *s = tarvel_gptr<const char>(c.a[1]);
    size_t n = strnlen(s, 15);
    memcpy(t->name, s, n);
    t->name[n] = 0;
    pthread_setname_np(pthread_self(), t->name);
    if (g_settings.threads) fprintf(stderr, "[thread] %d is \"%s\"\n", tarvel_cur_tid(), t->name);
    return 0;
}

int64_t lx_prctl(const lx_call &c) {
    switch (c.a[0]) {
    case 1:  // PR_SET_PDEATHSIG
        if (c.a[1] > 64) return -LX_EINVAL;
        tarvel_pdeathsig_set((int)c.a[1]);
        return 0;
    case 2:  // PR_GET_PDEATHSIG
        *tarvel_gptr<int32_t>(c.a[1]) = tarvel_pdeathsig_get();
        return 0;
    case 3:  // PR_GET_DUMPABLE
        return 1;
    case 4: case 21: case 24: case 38: case 47: case 0x53564d41: case 0x59616d61:
        return 0;
    case 7:  // PR_GET_KEEPCAPS
        return g_caps.keep;
    case 8:  // PR_SET_KEEPCAPS
        g_caps.keep = c.a[1] != 0;
        return 0;
    case 15:  // PR_SET_NAME
        return set_name(c);
    case 16:  // PR_GET_NAME: the runner's name, not the thread's
        memcpy(tarvel_gptr(c.a[1]), "tarvel", 7);
        return 0;
    case 22:  // PR_SET_SECCOMP: accepted, never applied
        if (c.a[1] != 2) return -LX_EINVAL;
        return c.a[2] ? 0 : -LX_EFAULT;
    default:
        return -LX_EINVAL;
    }
}

// Children: one watch set for every forked child, and the thread that turns
// their ends into SIGCHLD.
namespace {
int g_chld_kq = -1;
pthread_mutex_t g_chld_lock = PTHREAD_MUTEX_INITIALIZER;
tarvel_frame g_fork_frame;

void *chld_thread(void *arg) {
    int kq = (int)(intptr_t)arg;
    pthread_setname_np(pthread_self(), "tarvel-sigchld");
    for (;;) {
        tarvel_kevent ev;
        int n = tarvel_kq_wait(kq, &ev, 1, -1);
        if (n < 0 && errno != EINTR) return nullptr;
        if (n > 0) tarvel_sig_to_process(LX_SIGCHLD);
    }
}

void fork_child(const lx_call &c) {
    pid_t pid = getpid();
    tarvel_thread *t = c.t;
    g_forked_child = 1;
    g_fork_thread = t_self;
    g_pdeathsig.store(0);
    g_pdeath_started.store(false);
    g_proc.main_tid.store(pid);
    tarvel_self()->host_tid = pid;
    if (t_self) {
        t_self->tid = pid;
        g_proc.main_port = 0;
    } else {
        g_proc.main_port = tarvel_host_port();
    }
    tarvel_sig_forked(t);
    tarvel_rewrite_forked(pid);
    tarvel_code_forked();
    tarvel_synth_forked();
    tarvel_fs_forked();
    g_chld_kq = -1;  // the queue layer closed the parent's queue
    g_chld_lock = PTHREAD_MUTEX_INITIALIZER;
    // Only used slots are written: the others' pages stay shared with the parent.
    for (auto &e : tarvel_reg_used()) {
        if (!e.tid.load(std::memory_order_relaxed) && !e.rec.load(std::memory_order_relaxed)) continue;
        e.rec.store(nullptr);
        e.tid.store(0);
    }
    if (t_self) tarvel_thread_register(t_self, tarvel_host_port());
    tarvel_threads_forked();
    tarvel_wait_forked();
    tarvel_binder_forked();
    tarvel_sock_forked();
    tarvel_nl_forked();
    tarvel_sound_forked();
    tarvel_bpf_forked();
}

// The watcher, started on first need. A fork makes it before the host fork:
// the emulator's switch to running threads then happens once, before the
// address space is shared copy-on-write, and the child inherits it.
// That switch drops every translation made before it, the id-file writer of
// the start-up among them, which each child runs first thing: writing our own
// id file once more translates it again here, once, instead of in every child.
void watcher_ready() {
    pthread_mutex_lock(&g_chld_lock);
    bool made = false;
    if (g_chld_kq < 0) {
        int kq = tarvel_kq_open(true);
        if (kq >= 0 && !tarvel_start_background(chld_thread, (void *)(intptr_t)kq)) {
            tarvel_kq_close(kq);
            kq = -1;
        }
        g_chld_kq = kq;
        made = kq >= 0;
    }
    pthread_mutex_unlock(&g_chld_lock);
    if (made) tarvel_sock_ids_changed();
}

// Registers a new child with the watcher.
void watch_child(pid_t pid) {
    watcher_ready();
    pthread_mutex_lock(&g_chld_lock);
    // A child already reaped can no longer be watched: its SIGCHLD goes now.
    if (g_chld_kq >= 0 && !watch_exit(g_chld_kq, pid) && errno == ESRCH) tarvel_sig_to_process(LX_SIGCHLD);
    pthread_mutex_unlock(&g_chld_lock);
}

}  // namespace

void tarvel_child_started(int pid) { watch_child(pid); }

int64_t tarvel_fork(const lx_call &c) {
    uint64_t flags = c.a[0];
    int vp[2] = {-1, -1};
    if (flags & LX_CLONE_VFORK) {
        if (pipe2(vp, O_CLOEXEC) != 0) return lx_err();
        for (int &fd : vp) {
            int p = tarvel_priv_fd(fd);
            if (p >= 0) fd = p;
        }
    }
    watcher_ready();
    // Signals posted to the child before it has made its state its own stay
    // pending on the host until then; in the parent, the handler of one
    // (which may start a thread) waits until the locks are given back.
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    // First: a thread still starting may need the locks taken after it.
    tarvel_thread_fork_lock(1);
    tarvel_synth_fork_prepare();
    tarvel_wx_fork_lock(1);
    g_book.lock.lock();
    tarvel_dbt_fork_lock(1);
    tarvel_rewrite_fork_lock(1);
    tarvel_fs_fork_lock(1);
    pid_t pid = fork();
    int err = errno;
    tarvel_fs_fork_lock(0);
    tarvel_rewrite_fork_lock(0);
    tarvel_dbt_fork_lock(0);
    g_book.lock.unlock();
    tarvel_wx_fork_lock(0);
    tarvel_thread_fork_lock(0);
    if (pid < 0) {
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        for (int fd : vp)
            if (fd >= 0) close(fd);
        return -(int64_t)tarvel_lx_errno(err);
    }
    if (pid == 0) {
        // The write end stays open, close-on-exec: the parent sees its end
        // when this child execs or exits.
        if (vp[0] >= 0) close(vp[0]);
        fork_child(c);
        // The only thread now: it takes SIGUSR1, which carries posted signals.
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        if ((flags & LX_CLONE_CHILD_SETTID) && c.a[4]) *tarvel_gptr<int32_t>(c.a[4]) = getpid();
        if (!c.a[1]) return 0;
        tarvel_save_area *save = tarvel_frame_save(c.f);
        g_fork_frame = *c.f;
        g_fork_frame.x[0] = 0;
        c.t->cur_frame = nullptr;
        c.t->in_syscall = 0;
        tarvel_thread_enter(&g_fork_frame, tarvel_g2h(c.a[1]), save->x16, save->x30, c.f->x30 + 4, save->x18);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    watch_child(pid);
    tarvel_sock_child_started(pid, g_guest_uid, g_guest_gid);
    if ((flags & LX_CLONE_PARENT_SETTID) && c.a[2]) *tarvel_gptr<int32_t>(c.a[2]) = pid;
    if (vp[1] >= 0) {
        close(vp[1]);
        char b;
        while (read(vp[0], &b, 1) < 0 && errno == EINTR) {
        }
        close(vp[0]);
    }
    return pid;
}
