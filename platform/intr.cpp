/*
 * Lets a guest signal end a blocking host call by moving a thread that has not yet entered the
 * call to the cancel path.
 */
#include "platform/intr.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>


extern "C" char tarvel_intr_check[], tarvel_intr_done[], tarvel_intr_cancel[];

bool tarvel_intr_fixup(void *uctx) {
    auto *uc = (ucontext_t *)uctx;
    uint64_t pc = uc->uc_mcontext.pc;
    // The range is half open: a pc at tarvel_intr_done or beyond is left as it is.
    if (pc < (uint64_t)(uintptr_t)tarvel_intr_check || pc >= (uint64_t)(uintptr_t)tarvel_intr_done) return false;
    uc->uc_mcontext.pc = (uint64_t)(uintptr_t)tarvel_intr_cancel;
    return true;
}

long tarvel_intr_wait_word(const uint32_t *word, uint32_t val, const timespec *rel, bool shared,
                           const volatile int32_t *stop) {
    return tarvel_intr_syscall(SYS_futex, (long)word, shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, val, (long)rel, 0, 0,
                               stop);
}
