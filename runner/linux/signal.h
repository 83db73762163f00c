// Guest signals and host faults.
#pragma once
#include "runner/linux/abi.h"
#include "runner/linux/frame.h"
#include "runner/linux/state.h"

#include <cstdint>

// Start-up: the sigreturn trampoline.
void tarvel_signal_init();
// The host handler for SIGSEGV, SIGBUS, SIGILL, SIGSYS, SIGTRAP, SIGFPE and SIGUSR2.
void tarvel_on_fatal(int sig, void *info, void *uctx);
// Ends the process by the host signal (its default action restored, the
// signal unblocked and raised), so that a waiting parent sees that death;
// the caller has made its reports. Exits with 128 + host should it live on.
[[noreturn]] void tarvel_die_of_signal(int host);

// Whether the current thread has work at the exit of its system call.
inline bool tarvel_signal_due(tarvel_thread *t) {
    return t->deliver_sig.load(std::memory_order_acquire) != 0 || t->has_saved_mask;
}
// At the exit of the call whose frame is f and whose result is r: enters
// the handler of a due signal (does not return then), takes default
// actions, restores a call's own mask. Returns the result to give, or
// TARVEL_SYS_RESTART when the call is to be made again.
int64_t tarvel_signal_at_exit(tarvel_frame *f, int64_t r);
constexpr int64_t TARVEL_SYS_RESTART = INT64_MIN;

// A write that found no reader (EPIPE) and asked for no quiet (the call's
// flags tell): SIGPIPE for the writing thread, as Linux sends it.
void tarvel_sig_broken_pipe();

// Blocks mask for the rest of the current call (ppoll, pselect6,
// epoll_pwait); the old mask is back at the call's exit, after delivery.
void tarvel_sig_mask_for_call(uint64_t mask);

// Sends a Linux signal to one guest thread of this process; false when no
// thread has that id.
bool tarvel_sig_to_thread(int32_t tid, int sig);
// A signal for the whole process (from the runner's own threads or another
// process): a thread waiting for it takes it, else any thread that does not
// block it, else it stays pending.
void tarvel_sig_to_process(int sig);
// SIGUSR1 handler's part: takes a signal posted by another runner process;
// false when there was none.
bool tarvel_sig_take_posted(void *uctx);
// The signals pending on any thread of the process, for execve to hand on.
uint64_t tarvel_sig_pending();
// At start-up: the signals pending at the execve that started this runner.
void tarvel_sig_pending_init();
// Posts sig to every thread that has waited in rt_sigtimedwait.
void tarvel_sig_post_all(int sig);
// The handler value of the guest's action for sig (0 SIG_DFL, 1 SIG_IGN).
uint64_t tarvel_sig_handler(int sig);
// A thread's record is about to be freed: no sender may still hold it.
void tarvel_sig_thread_gone(tarvel_thread *t);
// In a fork child: the signal lock and the forking thread's pending state.
void tarvel_sig_forked(tarvel_thread *t);
extern linux_sigaction g_sigact[LX_NSIG + 1];

// Fault handling (fault.cpp).
// Builds a signal frame for a fault on the guest's stack and points the host
// context at the guest's handler; false when the guest has none (or no room).
bool tarvel_deliver_fault(void *uctx, int sig, uint64_t pc, uint64_t addr, int code);
// Builds the frame of the signal in info on the guest stack of the
// interrupted host context, resuming at pc, and points the context at the
// action's handler; false when there is no room for it.
bool tarvel_host_frame(void *uctx, const linux_sigaction &act, const linux_siginfo &info, uint64_t pc,
                       uint64_t fault_addr);
// Whether the host context stopped in guest code the signal frame may
// resume: not runner code, a stub, the gate or a window address.
bool tarvel_guest_code_at(uint64_t pc);
// Every host handler notes the address it returns to, the host's signal
// return code, which is no guest code either.
void tarvel_note_sigtramp(uint64_t ret);
// The kick's host handler on a thread that runs guest code: takes its due
// signals there, as Linux does between any two instructions.
void tarvel_sig_async(void *uctx);
// A host SIGUSR2 (a kick or a retry) caught with context uctx.
void tarvel_sig_kicked(void *uctx);
// Stops t's retry timer: a call's exit takes the signals due from here on,
// and a retry landing in a blocking call would end it for nothing.
void tarvel_sig_retry_stop(tarvel_thread *t);
// Applies a pending rt_sigreturn to the host context (the SIGUSR2 path).
void tarvel_sigreturn_apply(void *uctx);
extern uint64_t g_sigreturn_tramp;
// The report of this thread's last fault that went to a guest handler.
void tarvel_last_fault_print();
// The host context's floating-point record (the host is Linux: its layout
// is the guest's), or null.
linux_fpsimd *tarvel_host_fpsimd(void *uctx);
// Sets the floating-point state a host context returns to.
void tarvel_host_fp_store(void *uctx, uint32_t fpsr, uint32_t fpcr, const __uint128_t *v);
