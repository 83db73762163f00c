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

// Handlers, one per handled number, named lx_<call>. Each area defines its
// own in its file; a handler that no area defines yet stays a null weak
// reference, and the dispatcher answers its number as unimplemented.
#define LX_HANDLER(name) int64_t lx_##name(const lx_call &c) __attribute__((weak))
LX_HANDLER(setxattr);
LX_HANDLER(lsetxattr);
LX_HANDLER(fsetxattr);
LX_HANDLER(getxattr);
LX_HANDLER(lgetxattr);
LX_HANDLER(fgetxattr);
LX_HANDLER(removexattr);
LX_HANDLER(lremovexattr);
LX_HANDLER(fremovexattr);
LX_HANDLER(getcwd);
LX_HANDLER(eventfd2);
LX_HANDLER(epoll_create1);
LX_HANDLER(epoll_ctl);
LX_HANDLER(epoll_pwait);
LX_HANDLER(dup);
LX_HANDLER(dup3);
LX_HANDLER(fcntl);
LX_HANDLER(inotify_init1);
LX_HANDLER(inotify_add_watch);
LX_HANDLER(ioctl);
LX_HANDLER(flock);
LX_HANDLER(mkdirat);
LX_HANDLER(unlinkat);
LX_HANDLER(symlinkat);
LX_HANDLER(renameat);
LX_HANDLER(mount);
LX_HANDLER(statfs);
LX_HANDLER(fstatfs);
LX_HANDLER(truncate);
LX_HANDLER(ftruncate);
LX_HANDLER(fallocate);
LX_HANDLER(faccessat);
LX_HANDLER(chdir);
LX_HANDLER(fchdir);
LX_HANDLER(fchmod);
LX_HANDLER(fchmodat);
LX_HANDLER(fchownat);
LX_HANDLER(fchown);
LX_HANDLER(openat);
LX_HANDLER(close);
LX_HANDLER(pipe2);
LX_HANDLER(getdents64);
LX_HANDLER(lseek);
LX_HANDLER(read);
LX_HANDLER(write);
LX_HANDLER(readv);
LX_HANDLER(writev);
LX_HANDLER(pread64);
LX_HANDLER(pwrite64);
LX_HANDLER(sendfile);
LX_HANDLER(pselect6);
LX_HANDLER(ppoll);
LX_HANDLER(readlinkat);
LX_HANDLER(newfstatat);
LX_HANDLER(fstat);
LX_HANDLER(fsync);
LX_HANDLER(fdatasync);
LX_HANDLER(timerfd_create);
LX_HANDLER(timerfd_settime);
LX_HANDLER(timerfd_gettime);
LX_HANDLER(utimensat);
LX_HANDLER(capget);
LX_HANDLER(capset);
LX_HANDLER(exit);
LX_HANDLER(exit_group);
LX_HANDLER(waitid);
LX_HANDLER(set_tid_address);
LX_HANDLER(futex);
LX_HANDLER(nanosleep);
LX_HANDLER(getitimer);
LX_HANDLER(setitimer);
LX_HANDLER(clock_gettime);
LX_HANDLER(clock_getres);
LX_HANDLER(clock_nanosleep);
LX_HANDLER(sched_setparam);
LX_HANDLER(sched_setscheduler);
LX_HANDLER(sched_getparam);
LX_HANDLER(sched_setaffinity);
LX_HANDLER(sched_getaffinity);
LX_HANDLER(sched_yield);
LX_HANDLER(sched_get_priority_max);
LX_HANDLER(sched_get_priority_min);
LX_HANDLER(kill);
LX_HANDLER(tkill);
LX_HANDLER(tgkill);
LX_HANDLER(sigaltstack);
LX_HANDLER(rt_sigsuspend);
LX_HANDLER(rt_sigaction);
LX_HANDLER(rt_sigprocmask);
LX_HANDLER(rt_sigtimedwait);
LX_HANDLER(rt_sigqueueinfo);
LX_HANDLER(rt_sigreturn);
LX_HANDLER(setpriority);
LX_HANDLER(ptrace);
LX_HANDLER(kcmp);
LX_HANDLER(pidfd_getfd);
LX_HANDLER(getpriority);
LX_HANDLER(setregid);
LX_HANDLER(setgid);
LX_HANDLER(setreuid);
LX_HANDLER(setuid);
LX_HANDLER(setresuid);
LX_HANDLER(getresuid);
LX_HANDLER(setresgid);
LX_HANDLER(getresgid);
LX_HANDLER(setpgid);
LX_HANDLER(getpgid);
LX_HANDLER(getsid);
LX_HANDLER(uname);
LX_HANDLER(getrlimit);
LX_HANDLER(getrusage);
LX_HANDLER(umask);
LX_HANDLER(prctl);
LX_HANDLER(getcpu);
LX_HANDLER(gettimeofday);
LX_HANDLER(getpid);
LX_HANDLER(getppid);
LX_HANDLER(getuid);
LX_HANDLER(geteuid);
LX_HANDLER(getgid);
LX_HANDLER(getegid);
LX_HANDLER(gettid);
LX_HANDLER(sysinfo);
LX_HANDLER(socket);
LX_HANDLER(socketpair);
LX_HANDLER(bind);
LX_HANDLER(listen);
LX_HANDLER(accept);
LX_HANDLER(connect);
LX_HANDLER(getsockname);
LX_HANDLER(getpeername);
LX_HANDLER(sendto);
LX_HANDLER(recvfrom);
LX_HANDLER(setsockopt);
LX_HANDLER(getsockopt);
LX_HANDLER(shutdown);
LX_HANDLER(sendmsg);
LX_HANDLER(recvmsg);
LX_HANDLER(munmap);
LX_HANDLER(mremap);
LX_HANDLER(clone);
LX_HANDLER(execve);
LX_HANDLER(mmap);
LX_HANDLER(fadvise64);
LX_HANDLER(mprotect);
LX_HANDLER(msync);
LX_HANDLER(mincore);
LX_HANDLER(madvise);
LX_HANDLER(rt_tgsigqueueinfo);
LX_HANDLER(accept4);
LX_HANDLER(recvmmsg);
LX_HANDLER(wait4);
LX_HANDLER(prlimit64);
LX_HANDLER(sendmmsg);
LX_HANDLER(process_vm_readv);
LX_HANDLER(process_vm_writev);
LX_HANDLER(renameat2);
LX_HANDLER(getrandom);
LX_HANDLER(memfd_create);
LX_HANDLER(bpf);
LX_HANDLER(copy_file_range);
LX_HANDLER(statx);
LX_HANDLER(pidfd_send_signal);
LX_HANDLER(pidfd_open);
LX_HANDLER(faccessat2);
LX_HANDLER(epoll_pwait2);
#undef LX_HANDLER
