#include "display/scene/GuestMapping.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>

namespace {

// The mappings the handler knows; a slot is free while its base is 0. Only
// the thread that maps and unmaps changes them; the handler, on whichever
// thread faults, only reads them and sets the cut flag.
struct Watched {
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> len{0};
    std::atomic<bool> cut{false};
};
constexpr int kSlots = 8;
Watched g_watched[kSlots];

// The handler that was there before ours (the app's crash handler): every
// bus error outside the watched mappings goes to it.
struct sigaction g_before;

void on_bus_error(int sig, siginfo_t *info, void *context) {
    uintptr_t at = (uintptr_t)info->si_addr;
    for (Watched &w : g_watched) {
        uintptr_t base = w.base.load(std::memory_order_acquire);
        size_t len = w.len.load(std::memory_order_relaxed);
        if (!base || at - base >= len) continue;
        // Zero pages over the whole mapping: the faulting access is made
        // again on them when the handler returns.
        if (mmap((void *)base, len, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
            MAP_FAILED)
            break;
        w.cut.store(true, std::memory_order_release);
        return;
    }
    if ((g_before.sa_flags & SA_SIGINFO) && g_before.sa_sigaction) {
        g_before.sa_sigaction(sig, info, context);
    } else if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
        g_before.sa_handler(sig);
    } else {
        // The fault comes again when this returns, and ends the app as it
        // would have without us.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGBUS, &dfl, nullptr);
    }
}

// Ours, with what was there kept; made again when something else took the
// signal since.
void watch_bus_errors() {
    struct sigaction now;
    if (sigaction(SIGBUS, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_bus_error) return;
    g_before = now;
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

} // namespace

GuestMapping::~GuestMapping() {
    unmap();
}

bool GuestMapping::map(int fd, size_t len) {
    unmap();
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; i++)
        if (!g_watched[i].base.load(std::memory_order_relaxed)) slot = i;
    if (slot < 0 || len == 0) return false;
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return false;
    watch_bus_errors();
    Watched &w = g_watched[slot];
    w.cut.store(false, std::memory_order_relaxed);
    w.len.store(len, std::memory_order_relaxed);
    w.base.store((uintptr_t)m, std::memory_order_release);
    slot_ = slot;
    addr_ = (uint8_t *)m;
    len_ = len;
    return true;
}

void GuestMapping::unmap() {
    if (slot_ < 0) return;
    g_watched[slot_].base.store(0, std::memory_order_release);
    munmap(addr_, len_);
    slot_ = -1;
    addr_ = nullptr;
    len_ = 0;
}

bool GuestMapping::cut() const {
    return slot_ >= 0 && g_watched[slot_].cut.load(std::memory_order_acquire);
}
