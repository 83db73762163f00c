#include "display/bridges/FrameClock.h"

#include <chrono>

#include <pthread.h>

FrameClock::~FrameClock() {
    stop();
}

void FrameClock::start(const char *name, long long period_ns, std::function<void(long long)> tick) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, name, period_ns, tick = std::move(tick)] {
        pthread_setname_np(pthread_self(), name);
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(period_ns);
        auto next = clock::now();
        for (long long n = 0;; n++) {
            tick(n);
            next += period;
            // Woken late (a loaded machine): the next tick at once, and the
            // rate kept from there; missed ticks are not made up.
            auto now = clock::now();
            if (next < now) next = now;
            std::unique_lock<std::mutex> l(mu_);
            if (cv_.wait_until(l, next, [this] { return stop_; })) return;
        }
    });
}

void FrameClock::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}
