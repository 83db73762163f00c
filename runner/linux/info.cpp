// The machine as the guest sees it: a fixed, plausible picture of the kernel,
// memory and limits, and random bytes from the host.
#include "platform/fd.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/sock/sock.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr uint64_t INFINITE = ~0ull;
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
    bool own = pid == 0 || pid == getpid() || (pid > getpid() && pid < g_proc.next_tid.load());
    if (pid < 0 || (!own && !tarvel_is_guest_pid(pid))) return -LX_ESRCH;
    if (c.a[3]) *tarvel_gptr<linux_rlimit>(c.a[3]) = limit_of(c.a[1]);
    return 0;
}

int64_t lx_getrusage(const lx_call &c) {
    memset(tarvel_gptr(c.a[1]), 0, 144);
    return 0;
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
