// Calls answered in a few lines: a fixed, plausible picture of the machine
// (kernel, memory, processors, limits, capabilities) and cheap answers for
// calls whose effect the runner does not model.
#include "platform/fd.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/events.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/linux/owner.h"
#include "runner/linux/process.h"
#include "runner/netlink/netlink.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint64_t INFINITE = ~0ull;
std::atomic<int> g_watch_ids;
}  // namespace

int64_t lx_uname(const lx_call &c) {
    auto *u = tarvel_gptr<linux_utsname>(c.a[0]);
    memset(u, 0, sizeof *u);
    strcpy(u->sysname, "Linux");
    strcpy(u->nodename, "localhost");
    strcpy(u->release, "6.6.66-android15-8-g8c41a2f7d3b9-ab13154628");
    strcpy(u->version, "#1 SMP PREEMPT Wed Jul 16 03:51:27 UTC 2025");
    strcpy(u->machine, "aarch64");
    return 0;
}

int64_t lx_sysinfo(const lx_call &c) {
    auto *s = tarvel_gptr<linux_sysinfo>(c.a[0]);
    memset(s, 0, sizeof *s);
    s->uptime = 1000;
    s->totalram = 8589934592ull;
    s->freeram = 4294967296ull;
    s->procs = 1;
    s->mem_unit = 1;
    return 0;
}

// The descriptor limit is where the private range starts: the guest's
// descriptors end there, wherever the host's limit put it.
static linux_rlimit limit_of(uint64_t resource) {
    auto fds = (uint64_t)tarvel_fd_private_base();
    if (resource == 3) return {8388608, INFINITE};  // RLIMIT_STACK
    if (resource == 7) return {fds, fds};           // RLIMIT_NOFILE
    return {INFINITE, INFINITE};
}

int64_t lx_getrlimit(const lx_call &c) {
    *tarvel_gptr<linux_rlimit>(c.a[1]) = limit_of(c.a[0]);
    return 0;
}

// Never changes a limit, whatever process it names; a process that is not
// there, or is none of the guest's, has none.
int64_t lx_prlimit64(const lx_call &c) {
    auto pid = (int32_t)c.a[0];
    bool own = pid == 0 || pid == getpid() || (pid > getpid() && pid < g_next_tid.load());
    if (pid < 0 || (!own && !tarvel_is_guest_pid(pid))) return -LX_ESRCH;
    if (c.a[3]) *tarvel_gptr<linux_rlimit>(c.a[3]) = limit_of(c.a[1]);
    return 0;
}

int64_t lx_getrusage(const lx_call &c) {
    memset(tarvel_gptr(c.a[1]), 0, 144);
    return 0;
}

int64_t lx_getcpu(const lx_call &c) {
    if (c.a[0]) *tarvel_gptr<uint32_t>(c.a[0]) = 0;
    if (c.a[1]) *tarvel_gptr<uint32_t>(c.a[1]) = 0;
    return 0;
}

int64_t lx_sched_getaffinity(const lx_call &c) {
    if (c.a[1] < 8) return -LX_EINVAL;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = 1;
    if (n > 64) n = 64;
    *tarvel_gptr<uint64_t>(c.a[2]) = n == 64 ? ~0ull : (1ull << n) - 1;
    return 8;
}

int64_t lx_sched_getparam(const lx_call &c) {
    *tarvel_gptr<int32_t>(c.a[1]) = 0;
    return 0;
}

int64_t lx_sched_yield(const lx_call &) {
    sched_yield();
    return 0;
}

int64_t lx_sched_get_priority_max(const lx_call &c) { return c.a[0] == 1 || c.a[0] == 2 ? 99 : 0; }
int64_t lx_sched_get_priority_min(const lx_call &c) { return c.a[0] == 1 || c.a[0] == 2 ? 1 : 0; }

int64_t lx_getpriority(const lx_call &) { return 20; }

// Priorities and scheduling change nothing here. Another process's are the
// guest's to change only as Linux allows it; a process that is not the
// guest's is not there.
static int64_t renice(int64_t pid) {
    bool own = pid == 0 || pid == getpid() || (pid > getpid() && pid < g_next_tid.load());
    if (own) return 0;
    if (pid < 0) return -LX_EINVAL;
    tarvel_sig_ids ids;
    int known = tarvel_guest_peer((int)pid, &ids);
    if (known < 0) return -LX_ESRCH;
    return !known || tarvel_may_renice(ids) ? 0 : -LX_EPERM;
}

int64_t lx_setpriority(const lx_call &c) {
    if (c.a[0] > 2) return -LX_EINVAL;
    return c.a[0] == 0 ? renice((int32_t)c.a[1]) : 0;  // PRIO_PROCESS; groups and users: nothing to refuse
}
int64_t lx_sched_setparam(const lx_call &c) { return renice((int32_t)c.a[0]); }
int64_t lx_sched_setscheduler(const lx_call &c) { return renice((int32_t)c.a[0]); }
int64_t lx_sched_setaffinity(const lx_call &c) { return renice((int32_t)c.a[0]); }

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

int64_t lx_umask(const lx_call &c) { return tarvel_umask_set((mode_t)(c.a[0] & 0777)); }

int64_t lx_getcwd(const lx_call &c) {
    if (c.a[1] < 2) return -LX_ERANGE;
    memcpy(tarvel_gptr(c.a[0]), "/", 2);
    return 2;
}

int64_t lx_getrandom(const lx_call &c) {
    auto *p = tarvel_gptr<char>(c.a[0]);
    for (uint64_t done = 0; done < c.a[1];) {
        size_t n = c.a[1] - done > 256 ? 256 : c.a[1] - done;
        ssize_t r = getrandom(p + done, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return lx_err();
        }
        done += (uint64_t)r;
    }
    return (int64_t)c.a[1];
}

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
        g_caps_perm = g_caps_perm & d[0].permitted & TARVEL_CAPS;
        g_caps_eff = g_caps_perm & d[0].effective;
    }
    return 0;
}

// An inotify descriptor that never reports an event: an eventfd nobody
// signals, one descriptor that the guest's close frees.
int64_t lx_inotify_init1(const lx_call &c) {
    int flags = (c.a[0] & 0x800 ? EFD_NONBLOCK : 0) | (c.a[0] & 0x80000 ? EFD_CLOEXEC : 0);
    return tarvel_guest_result(eventfd(0, flags));
}

int64_t lx_inotify_add_watch(const lx_call &) { return g_watch_ids.fetch_add(1) + 1; }

int64_t lx_fadvise64(const lx_call &c) {
    int fd = (int)c.a[0];
    return tarvel_guest_fd(fd) && fcntl(fd, F_GETFD) >= 0 ? 0 : -LX_EBADF;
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
        return g_keepcaps;
    case 8:  // PR_SET_KEEPCAPS
        g_keepcaps = c.a[1] != 0;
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

int64_t lx_ioctl(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    uint64_t cmd = c.a[1] & 0xffffffffull;
    int32_t v;
    const tarvel_fd_ops *ops = tarvel_fd_ops_of(fd, &v);
    if (ops && ops->ioctl) return ops->ioctl(fd, v, (uint32_t)cmd, c.a[2]);
    if (cmd >= 0x8910 && cmd <= 0x8933) {
        int64_t r = tarvel_nl_ifioctl(fd, (uint32_t)cmd, c.a[2]);
        if (r != 1) return r;
    }
    switch (cmd) {
    case 0x5401:  // TCGETS
        if (!isatty(fd)) return errno == EBADF ? -LX_EBADF : -LX_ENOTTY;
        memset(tarvel_gptr(c.a[2]), 0, 36);
        return 0;
    case 0x541b: {  // FIONREAD
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0) return lx_err();
        *tarvel_gptr<int32_t>(c.a[2]) = n;
        return 0;
    }
    case 0x5421: {  // FIONBIO
        int on = *tarvel_gptr<int32_t>(c.a[2]);
        if (tarvel_eventfd_is(fd)) {
            tarvel_eventfd_set_blocking(fd, on == 0);
            return 0;
        }
        return lx_ret(ioctl(fd, FIONBIO, &on));
    }
    case 0x7704: case 0x7706: case 0x40087705:  // ashmem requests on memory files
        return tarvel_ashmem_ioctl(fd, cmd, c.a[2]);
    default:
        return fcntl(fd, F_GETFD) < 0 ? -LX_EBADF : -LX_ENOTTY;
    }
}
