/*
 * Holds the caller in short naps until the time stamped in a buffer's trailer has passed or a
 * fixed limit runs out. Time and sleep come in through the clock table, so the loop works alike
 * with the process clock or another pair. The deadline is loaded afresh after each nap, so a
 * change made to it meanwhile takes effect.
 */
#include "gl/egl_angle/mac_wait.h"

#include "gl/report.h"

#include <ctime>

namespace {

const uint64_t k_limit_ns = 50'000'000, k_nap_ns = 2'000'000;

uint64_t real_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

void real_nap(uint64_t ns) {
    timespec t{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    nanosleep(&t, nullptr);
}

uint64_t deadline_of(const uint8_t *trailer) {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(trailer + 24), __ATOMIC_ACQUIRE);
}

}  // namespace

const tarvel_wait_clock tarvel_wait_real_clock = {real_now, real_nap};

void tarvel_wait_mac(const uint8_t *trailer, const tarvel_wait_clock &clock, tarvel_wait_stats &st) {
    uint64_t now = clock.now();
    uint64_t deadline = deadline_of(trailer);
    if (deadline <= now) return;  // 0 is never held
    // Keeps now + k_limit_ns from wrapping to a limit already past; this way out counts a give-up
    // but no wait.
    if (now >= ~0ull - k_limit_ns) {
        st.give_ups++;
        return;
    }
    uint64_t limit = now + k_limit_ns;
    for (;;) {
        uint64_t until = deadline < limit ? deadline : limit;
        // With 5 ms left and exact naps, the steps are 2, 2 and 1 ms.
        uint64_t step = until - now < k_nap_ns ? until - now : k_nap_ns;
        clock.nap(step);
        uint64_t after = clock.now();
        st.us_waited += static_cast<int64_t>((after - now) / 1000);
        now = after;
        deadline = deadline_of(trailer);
        if (deadline <= now) break;
        if (now >= limit) {
            st.give_ups++;
            break;
        }
    }
    if (st.waits++ % 600 == 0)
        TARVEL_ANGLE_SAY("waited for the Mac window to let go of a buffer %ld times, %ld ms in all, gave up %ld times",
                         static_cast<long>(st.waits), static_cast<long>(st.us_waited / 1000),
                         static_cast<long>(st.give_ups));
}
