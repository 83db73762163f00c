// The runner's system-call interface: the entry from guest code, the call
// record every handler receives, and the helpers handlers share.
#pragma once
#include "platform/errno.h"
#include "runner/linux/frame.h"
#include "runner/linux/state.h"

#include <cerrno>
#include <cstdint>

extern "C" {
// Assembly (entry.S).
void tarvel_svc_entry();
[[noreturn]] void tarvel_enter(uint64_t entry, uint64_t sp);
[[noreturn]] void tarvel_enter_translated(uint64_t entry, uint64_t sp);
// Loads the frame's registers, sets sp, x16, x30 and x18, and branches to target.
[[noreturn]] void tarvel_thread_enter(const tarvel_frame *f, uint64_t sp, uint64_t x16, uint64_t x30,
                                      uint64_t target, uint64_t x18);
uint64_t tarvel_linux_syscall(tarvel_frame *f);
}

extern uint64_t tarvel_win_base;
extern int32_t tarvel_trace;
// Whether the current thread's call is being traced.
bool tarvel_call_traced();

// A guest pointer as the host uses it: 1..0xffffffff lie in the low window.
inline uint64_t tarvel_g2h(uint64_t v) { return v - 1 < 0xffffffffull ? tarvel_win_base + v : v; }
template <typename T = void> inline T *tarvel_gptr(uint64_t v) { return (T *)(uintptr_t)tarvel_g2h(v); }

// One guest system call as the handlers see it.
struct lx_call {
    uint64_t nr;
    uint64_t a[6];
    tarvel_frame *f;
    tarvel_thread *t;
};
using lx_handler = int64_t (*)(const lx_call &c);

// The common failure exit: minus the guest's number for the host errno.
inline int64_t lx_err() { return -(int64_t)tarvel_lx_errno(errno); }
// A host call's result: itself, or the failure exit when negative.
inline int64_t lx_ret(long r) { return r < 0 ? lx_err() : r; }

// Linux errno values the handlers return (the guest's numbers, whatever the host's).
constexpr int64_t LX_EPERM = 1, LX_ENOENT = 2, LX_ESRCH = 3, LX_EINTR = 4, LX_EIO = 5, LX_ENXIO = 6,
                  LX_E2BIG = 7, LX_EBADF = 9, LX_EAGAIN = 11, LX_ENOMEM = 12, LX_EACCES = 13, LX_EFAULT = 14,
                  LX_EBUSY = 16, LX_EEXIST = 17, LX_EXDEV = 18, LX_ENODEV = 19, LX_ENOTDIR = 20, LX_EISDIR = 21,
                  LX_EINVAL = 22, LX_EMFILE = 24, LX_ENOTTY = 25, LX_ETXTBSY = 26, LX_EFBIG = 27, LX_ENOSPC = 28,
                  LX_ESPIPE = 29, LX_EROFS = 30, LX_EPIPE = 32, LX_ERANGE = 34, LX_ENAMETOOLONG = 36,
                  LX_ENOSYS = 38, LX_ENOTEMPTY = 39, LX_ELOOP = 40, LX_ENODATA = 61, LX_EOVERFLOW = 75;
constexpr int64_t LX_ENOTSOCK = 88, LX_EMSGSIZE = 90, LX_ENOPROTOOPT = 92, LX_ESOCKTNOSUPPORT = 94,
                  LX_EOPNOTSUPP = 95, LX_EAFNOSUPPORT = 97, LX_EADDRINUSE = 98, LX_ECONNRESET = 104,
                  LX_ENOBUFS = 105, LX_ENOTCONN = 107, LX_ECONNREFUSED = 111;

// Where the call returns to in guest code (the gate's caller, not the gate).
uint64_t sys_pc(tarvel_frame *f);

// Called by the fatal signal handler for a fault taken in runner code; 1 when
// the fault was turned into -EFAULT for the current call.
int tarvel_efault_resume(void *uctx, uint64_t fault_addr);

// Prints "tarvel: unimplemented linux syscall ..." (at most three times per
// number) and returns -ENOSYS.
int64_t unimplemented(uint64_t nr, uint64_t x0, uint64_t x1, uint64_t x2);

int64_t dispatch(tarvel_frame *f);
