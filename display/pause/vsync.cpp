/*
 * Sends the main screen's refresh times to the guest from a thread that sleeps to absolute
 * deadlines one period apart. start settles the path and the period before it makes the thread;
 * from then on the descriptor belongs to that thread, and the destructor closes it after the join.
 */
#include "display/pause/vsync.h"

#include "common/vsync.h"
#include "display/app/log.h"
#include "platform/clock.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

VsyncFeed::~VsyncFeed() {
    stop_ = true;
    // It wakes within one refresh period.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void VsyncFeed::tick(int64_t now) {
    if (fd_ < 0) {
        // Opening a FIFO for writing without blocking fails while it has no reader, so this keeps
        // the attempts a second apart.
        if (lastOpen_ != 0 && now - lastOpen_ < 1000000000) return;
        lastOpen_ = now;
        fd_ = open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        dlog("vsync: the composer reads %s; sending the main display's refreshes\n", path_.constData());
    }
    uint64_t stamp = (uint64_t)now;
    ssize_t n = write(fd_, &stamp, TARVEL_VSYNC_STAMP_SIZE);
    if (n == (ssize_t)TARVEL_VSYNC_STAMP_SIZE) {
        stamps_++;
    } else if (n < 0 && errno == EAGAIN) {
        // The composer is not reading: this refresh is lost.
    } else {
        close(fd_);
        fd_ = -1;
    }
}

void VsyncFeed::start(const QString &fifo) {
    if (thread_.joinable()) return;
    // A write after the reader has gone would otherwise end the whole app; now it fails, and tick
    // closes the descriptor.
    signal(SIGPIPE, SIG_IGN);
    QScreen *screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    double hz = screen ? screen->refreshRate() : 0;
    // Written this way round so that a rate that is not a number is refused too.
    if (!(hz > 1)) {
        dlog("vsync: no display link\n");
        return;
    }
    int64_t period = (int64_t)(1e9 / hz);
    dlog("vsync: main display link started (refresh period %.2f ms)\n", period / 1e6);
    path_ = QFile::encodeName(fifo);
    thread_ = std::thread([this, period] { run(period); });
}

void VsyncFeed::run(int64_t period) {
    pthread_setname_np(pthread_self(), "tarvel-vsync");
    clockid_t clock = tarvel_clock_id(TARVEL_CLOCK_UPTIME);
    timespec next;
    clock_gettime(clock, &next);
    while (!stop_) {
        next.tv_nsec += period;
        // clock_nanosleep refuses a tv_nsec of a whole second or more.
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        // The deadline is absolute, so an interrupted sleep just goes on to the same moment.
        while (clock_nanosleep(clock, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (stop_) break;
        timespec now;
        clock_gettime(clock, &now);
        // A late wake-up (a busy machine) skips the refreshes it missed.
        int64_t behind = (now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec);
        if (behind > period) next = now;
        tick(now.tv_sec * 1000000000LL + now.tv_nsec);
    }
}
