// Futexes on the host's address wait.
#pragma once
#include <cstdint>

// One timed wait on a word that should hold expected: 0 woken, or -1 with the
// host errno (ETIMEDOUT when the time passed, EINTR, EAGAIN). Waits shorter
// than 2 s also get a nanosecond timer of the precise-timer thread.
int futex_wait_timed(const void *w, uint32_t expected, bool shared, int64_t ns);
