// Diagnostics: the exit statistics, the dump taken on SIGUSR1, guest
// backtraces and the descriptions the crash reports are made of. Every
// report goes to the runner's standard error; every read of guest memory is
// fault-safe, so a report never faults on a bad guest pointer.
#pragma once
#include <signal.h>

#include <cstdint>

// Registers the private descriptor that mirrors the guest's standard output.
void tarvel_stdio_mirror_set(int fd);
extern int g_stdio_mirror;

// SIGUSR1: dump requests and signals posted by other runners.
void tarvel_dump_handler(int sig, siginfo_t *si, void *uc);

// The statistics written when the runner ends the process: with TARVEL_STATS
// set, the exit line with the rewriter's counters, the W^X line and the
// code-sharing line.
void tarvel_report_exit(int status);

// When the guest has replaced descriptor 2, the log this process started
// with becomes standard error again, with a line that says so (once).
void tarvel_stderr_restore();

// "  guest stack:" and the frames from pc, the link register and the chain
// of frame records from fp (at most 40 frames; the chain must grow).
void tarvel_backtrace(uint64_t pc, uint64_t lr, uint64_t fp);
struct tarvel_frame;
// The backtrace from a system call's frame: the guest code that made the call.
void tarvel_call_backtrace(tarvel_frame *f);
// Where a registered guest thread is and its backtrace, from its system-call
// frame; an unknown id is said to be one.
void tarvel_dump_thread(int32_t tid);
// The current thread and, inside a system call, the call and its caller.
void tarvel_describe_self();
// The host region that holds addr, as a /proc maps line would say it.
void tarvel_describe_region(const char *label, uint64_t addr);

// The values that look like addresses on the current thread's stack, from sp
// up to where the thread started, most frequent first (a runaway recursion
// shows as the return address it repeats). Nothing for a span over 64 MiB.
void tarvel_stack_histogram(uint64_t sp);
// Memory probes: the region holding addr with its protection, share mode,
// resident and dirty pages and file; and the 64 bytes at addr.
void tarvel_peek_region(const char *label, uint64_t addr);
void tarvel_peek_dump(const char *label, uint64_t addr);
// TARVEL_DART_PEEK, for a jump to a tiny address: the memory at x28 and the
// frames from fp probed, as "tarvel: dart peek: " lines and the probes.
void tarvel_dart_peek(uint64_t x28, uint64_t fp);

// exit_group's first step: when a TARVEL_BT_ON hit asked for them under
// TARVEL_BT_ON_JAVA, the Java stacks are asked for and waited for.
void tarvel_bt_java_at_exit();

struct tarvel_frame;
// The close call's diagnostics. Before the close: TARVEL_BT_CLOSE naming fd
// (or "binder" and fd a Binder descriptor) reports it with the caller's
// backtrace, asks for the Java stacks and pauses. After a close that failed
// with EBADF: TARVEL_BT_STALE gives the caller's backtrace while count (such
// closes of the process so far, this one included) is at most 3.
void tarvel_close_watch(int fd, tarvel_frame *call);
void tarvel_close_stale(int count, tarvel_frame *call);
