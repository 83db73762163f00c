// Every Linux system call the runner knows: its class and handler, as one
// table that the dispatcher and the tools read alike, and the handlers'
// declarations by area.
#pragma once
#include "runner/linux/syscall.h"

#include <cstdint>

enum lx_class : uint8_t {
    LX_UNIMPL,   // reported (at most three times per number), -ENOSYS
    LX_HANDLED,  // routed to its handler
    LX_QUIET,    // -ENOSYS without a report and uncounted
    LX_ACCEPT,   // 0, nothing done, arguments not examined
};

struct lx_entry {
    uint16_t nr;
    const char *name;
    lx_class cls;
    lx_handler fn;  // for LX_HANDLED; null while the area is not built
};

constexpr int LX_TABLE_LO = 5, LX_TABLE_HI = 441;

// The table entry of a number, or null (unimplemented).
const lx_entry *tarvel_call_entry(uint64_t nr);
// The class of a number as the dispatcher treats it.
lx_class tarvel_call_class(uint64_t nr);

// info.cpp: machine information, limits, capabilities, small descriptor calls.
int64_t lx_getcwd(const lx_call &c);
int64_t lx_inotify_init1(const lx_call &c);
int64_t lx_inotify_add_watch(const lx_call &c);
int64_t lx_ioctl(const lx_call &c);
int64_t lx_capget(const lx_call &c);
int64_t lx_capset(const lx_call &c);
int64_t lx_sched_getparam(const lx_call &c);
int64_t lx_sched_getaffinity(const lx_call &c);
int64_t lx_sched_yield(const lx_call &c);
int64_t lx_sched_get_priority_max(const lx_call &c);
int64_t lx_sched_get_priority_min(const lx_call &c);
int64_t lx_getpriority(const lx_call &c);
int64_t lx_setpgid(const lx_call &c);
int64_t lx_getpgid(const lx_call &c);
int64_t lx_getsid(const lx_call &c);
int64_t lx_uname(const lx_call &c);
int64_t lx_getrlimit(const lx_call &c);
int64_t lx_getrusage(const lx_call &c);
int64_t lx_umask(const lx_call &c);
int64_t lx_prctl(const lx_call &c);
int64_t lx_getcpu(const lx_call &c);
int64_t lx_sysinfo(const lx_call &c);
int64_t lx_fadvise64(const lx_call &c);
int64_t lx_prlimit64(const lx_call &c);
int64_t lx_getrandom(const lx_call &c);

// files.cpp: file system calls.
int64_t lx_read(const lx_call &c);
int64_t lx_write(const lx_call &c);

// process.cpp: processes and ids.
int64_t lx_exit(const lx_call &c);
int64_t lx_exit_group(const lx_call &c);
int64_t lx_getpid(const lx_call &c);
int64_t lx_getppid(const lx_call &c);
int64_t lx_getuid(const lx_call &c);
int64_t lx_geteuid(const lx_call &c);
int64_t lx_getgid(const lx_call &c);
int64_t lx_getegid(const lx_call &c);
int64_t lx_gettid(const lx_call &c);
