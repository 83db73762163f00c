// A thread that runs one function at a steady rate, on deadlines of its
// clock rather than after each run; a tick woken too late to keep its
// deadline is followed by the next one at once, never by a burst of the
// ticks missed. Stopping wakes it at once.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class FrameClock {
  public:
    FrameClock() = default;
    ~FrameClock();
    FrameClock(const FrameClock &) = delete;
    FrameClock &operator=(const FrameClock &) = delete;

    // Runs tick(n) every period_ns, n counting from 0, the first at once, on
    // a thread of this name.
    void start(const char *name, long long period_ns, std::function<void(long long)> tick);
    // Waits for a running tick to end; no tick runs after it returns.
    void stop();
    bool running() const { return thread_.joinable(); }

  private:
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};
