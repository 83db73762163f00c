// Scheduling: priorities, policies and affinity, which change nothing here
// (the host schedules the threads), and the processor a thread is on.
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/process.h"
#include "runner/linux/state.h"
#include "runner/sock/sock.h"

#include <sched.h>
#include <unistd.h>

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
    bool own = pid == 0 || pid == getpid() || (pid > getpid() && pid < g_proc.next_tid.load());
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
