#include "display/pause/vsync.h"

#include "common/vsync.h"
#include "display/app/log.h"
#include "platform/clock.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<uint64_t> g_stamps{0};

struct Feed {
    QByteArray path;
    int fd = -1;
    int64_t last_open = 0; // uptime ns of the last attempt, 0: never

    // One refresh at host uptime now.
    void tick(int64_t now) {
        if (fd < 0) {
            if (last_open != 0 && now - last_open < 1000000000) return;
            last_open = now;
            fd = open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            dlog("vsync: the composer reads %s; sending the main display's refreshes\n", path.constData());
        }
        uint64_t stamp = (uint64_t)now;
        ssize_t n = write(fd, &stamp, TARVEL_VSYNC_STAMP_SIZE);
        if (n == (ssize_t)TARVEL_VSYNC_STAMP_SIZE) {
            g_stamps++;
        } else if (n < 0 && errno == EAGAIN) {
            // The composer is not reading: this refresh is lost.
        } else {
            close(fd);
            fd = -1;
        }
    }
};

} // namespace

uint64_t vsync_count() {
    return g_stamps.load();
}

void vsync_start(const QString &fifo) {
    signal(SIGPIPE, SIG_IGN);
    QScreen *screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    double hz = screen ? screen->refreshRate() : 0;
    if (!(hz > 1)) {
        dlog("vsync: no display link\n");
        return;
    }
    int64_t period = (int64_t)(1e9 / hz);
    dlog("vsync: main display link started (refresh period %.2f ms)\n", period / 1e6);
    auto *feed = new Feed{QFile::encodeName(fifo)};
    std::thread([feed, period] {
        pthread_setname_np(pthread_self(), "tarvel-vsync");
        clockid_t clock = tarvel_clock_id(TARVEL_CLOCK_UPTIME);
        timespec next;
        clock_gettime(clock, &next);
        for (;;) {
            next.tv_nsec += period;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                next.tv_sec++;
            }
            while (clock_nanosleep(clock, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            timespec now;
            clock_gettime(clock, &now);
            // A late wake-up (a busy machine) skips the refreshes it missed.
            int64_t behind = (now.tv_sec - next.tv_sec) * 1000000000LL + (now.tv_nsec - next.tv_nsec);
            if (behind > period) next = now;
            feed->tick(now.tv_sec * 1000000000LL + now.tv_nsec);
        }
    }).detach();
}
