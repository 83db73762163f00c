// The vsync feed: a thread that ticks with the main screen's refreshes and
// writes each refresh's time (the guest's CLOCK_MONOTONIC, nanoseconds) into
// the vsync FIFO that the guest's composer reads. It never blocks: a full
// FIFO loses stamps, and a FIFO without a reader is opened again at most once
// a second. Start-up owns the one feed; its thread ends with it.
#pragma once
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>

class VsyncFeed {
  public:
    VsyncFeed() = default;
    ~VsyncFeed();
    VsyncFeed(const VsyncFeed &) = delete;
    VsyncFeed &operator=(const VsyncFeed &) = delete;

    // Starts the feed for the FIFO path (once); logs the refresh period, or
    // that there is no screen to follow. Main thread.
    void start(const QString &fifo);
    // Stamps written so far.
    uint64_t count() const { return stamps_.load(); }

  private:
    void run(int64_t period);
    // One refresh at host uptime now.
    void tick(int64_t now);

    // The feed's thread's own.
    QByteArray path_;
    int fd_ = -1;
    int64_t lastOpen_ = 0; // uptime ns of the last attempt, 0: never

    std::atomic<uint64_t> stamps_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
