// Host calls that block for a guest thread and that a guest signal must be
// able to end. A sender sets the thread's stop word and then interrupts the
// thread with a host signal; the wrapper tests the word right before its
// system call, and the host signal handler moves a thread caught between that
// test and the call to the wrapper's EINTR return, so no signal is lost in
// between.
#pragma once
#include <cstdint>
#include <ctime>

extern "C" long tarvel_intr_syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5,
                                    const volatile int32_t *stop);

// For the interrupting host signal's handler: true when the context was
// inside the wrapper before its system call and now returns -EINTR.
bool tarvel_intr_fixup(void *uctx);

// The address wait of platform/futex.h through the wrapper: waits while
// *word holds val, for at most rel (null: no limit); 0 when woken, -EAGAIN
// when the word differs, -ETIMEDOUT, or -EINTR.
long tarvel_intr_wait_word(const uint32_t *word, uint32_t val, const timespec *rel, bool shared,
                           const volatile int32_t *stop);
