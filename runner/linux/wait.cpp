// wait4, waitid and pidfd_open. Host children are waited for with the host's
// calls (interruptible by guest signals); the vfork children that exited
// without exec live in a small table of their own.
#include "runner/linux/wait.h"

#include "platform/intr.h"
#include "platform/signo.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"
#include "runner/linux/proc.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int ZOMBIES = 16;
// Made-up pids start at the host's pid limit, which no real process reaches.
constexpr int32_t ZOMBIE_PID0 = 4194304;

struct zombie {
    int32_t pid;     // 0 = free
    int32_t status;  // Linux wait status
};
zombie g_zombie[ZOMBIES];
std::atomic<int32_t> g_zombie_next{ZOMBIE_PID0};

// Takes the zombie pid names (-1: any); true with its status when found.
bool zombie_take(int64_t pid, int32_t *got_pid, int32_t *status) {
    bool hit = false;
    g_zombie_lock.lock();
    for (auto &z : g_zombie) {
        if (!z.pid || (pid != -1 && z.pid != pid)) continue;
        *got_pid = z.pid;
        *status = z.status;
        z.pid = 0;
        hit = true;
        break;
    }
    g_zombie_lock.unlock();
    return hit;
}

long intr(const lx_call &c, long nr, long a0, long a1, long a2, long a3, long a4) {
    return tarvel_intr_syscall(nr, a0, a1, a2, a3, a4, 0, (const volatile int32_t *)&c.t->deliver_sig);
}

int64_t host_result(long r) { return r < 0 ? -(int64_t)tarvel_lx_errno((int)-r) : r; }

// Linux's wait options as the host's (the same bits here).
int host_options(uint64_t o) {
    int h = 0;
    if (o & 1) h |= WNOHANG;
    if (o & 2) h |= WUNTRACED;  // WSTOPPED for waitid
    if (o & 4) h |= WEXITED;
    if (o & 8) h |= WCONTINUED;
    if (o & 0x1000000) h |= WNOWAIT;
    return h | (int)(o & 0xe0000000);  // __WNOTHREAD, __WALL, __WCLONE
}

void fill_chld_info(uint64_t at, int32_t pid, int code, int32_t status) {
    if (!at) return;
    auto *info = tarvel_gptr<linux_siginfo>(at);
    memset(info, 0, sizeof *info);
    if (!pid) return;
    info->signo = LX_SIGCHLD;
    info->code = code;
    info->proc.pid = pid;
    info->proc.uid = (int32_t)g_guest_uid;
    info->proc.status = status;
}

}  // namespace

int32_t tarvel_zombie_add(int status) {
    int32_t pid = g_zombie_next.fetch_add(1);
    g_zombie_lock.lock();
    for (auto &z : g_zombie)
        if (!z.pid) {
            z.pid = pid;
            z.status = (status & 0xff) << 8;
            break;
        }
    g_zombie_lock.unlock();
    return pid;
}

void tarvel_wait_forked() {
    g_zombie_lock.unlock();
    memset(g_zombie, 0, sizeof g_zombie);
}

int64_t lx_wait4(const lx_call &c) {
    int64_t pid = (int32_t)c.a[0];
    int32_t got, st;
    if (pid == -1 || pid > 0) {
        if (zombie_take(pid, &got, &st)) {
            if (c.a[1]) *tarvel_gptr<int32_t>(c.a[1]) = st;
            if (c.a[3]) memset(tarvel_gptr(c.a[3]), 0, 144);
            return got;
        }
    }
    int hst = 0;
    long r = intr(c, SYS_wait4, (long)pid, (long)&hst, host_options(c.a[2] & ~4ull), 0, 0);
    if (r < 0) return host_result(r);
    if (r > 0 && WIFSIGNALED(hst)) tarvel_proc_scratch_remove((int)r);
    if (r > 0 && c.a[1]) *tarvel_gptr<int32_t>(c.a[1]) = tarvel_lx_wait_status(hst);
    if (c.a[3]) memset(tarvel_gptr(c.a[3]), 0, 144);
    return r;
}

int64_t lx_waitid(const lx_call &c) {
    uint64_t idtype = c.a[0], options = c.a[3];
    int64_t id = (int32_t)c.a[1];
    if (!(options & 0x1000000) && (idtype == 0 || idtype == 1)) {
        int32_t got, st;
        if (zombie_take(idtype == 0 ? -1 : id, &got, &st)) {
            fill_chld_info(c.a[2], got, 1, st >> 8 & 0xff);
            return 0;
        }
    }
    siginfo_t hi;
    memset(&hi, 0, sizeof hi);
    long r = intr(c, SYS_waitid, (long)idtype, (long)id, (long)&hi, host_options(options), 0);
    if (r < 0) return host_result(r);
    int code = hi.si_code;
    if (hi.si_pid > 0 && (code == CLD_KILLED || code == CLD_DUMPED) && !(options & 0x1000000))
        tarvel_proc_scratch_remove(hi.si_pid);
    int32_t status = code == CLD_EXITED ? hi.si_status : tarvel_lx_signo(hi.si_status);
    fill_chld_info(c.a[2], hi.si_pid, code, status);
    return 0;
}

// A descriptor that becomes readable when the process ends; close-on-exec.
// Only the guest's own processes are there to name.
int64_t lx_pidfd_open(const lx_call &c) {
    auto pid = (int32_t)c.a[0];
    if (pid <= 0 || (c.a[1] & ~(uint64_t)LX_O_NONBLOCK)) return -LX_EINVAL;
    tarvel_sig_ids ids;
    if (pid != getpid() && tarvel_guest_peer(pid, &ids) < 0) return -LX_ESRCH;
    int flags = (c.a[1] & LX_O_NONBLOCK) ? O_NONBLOCK : 0;
    return tarvel_guest_result((int)syscall(SYS_pidfd_open, (pid_t)pid, flags));
}
