#include "display/bridges/FrameClock.h"

#include <chrono>

FrameClock::~FrameClock() {
    stop();
}

void FrameClock::start(long long period_ns, std::function<void(long long)> tick) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, period_ns, tick = std::move(tick)] {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(period_ns);
        auto next = clock::now();
        for (long long n = 0;; n++) {
            tick(n);
            next += period;
            auto now = clock::now();
            if (next < now) next += (now - next) / period * period + period;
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
