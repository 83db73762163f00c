#include "platform/addrwait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

// A futex without the private flag is keyed by the file page, so the wake
// reaches waiters in every process that maps the same file.
void tarvel_addr_wake_all_shared(const void *addr) { syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }
