/*
 * Runs blocks one at a time, in the order queued, on a thread of its own, which also runs the
 * handlers of chosen signals. async stores a block under the mutex and writes to an eventfd; the
 * thread sleeps in poll on that and on a signalfd. Signals arrive as data to read, so their
 * handlers are ordinary code.
 */
#include "display/pause/SerialQueue.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Acts on the calling thread, and new threads inherit its mask, so call it before others start; an
// unblocked signal bypasses the signalfd.
void block_signals(std::initializer_list<int> which) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : which) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SerialQueue::SerialQueue(const char *label, std::map<int, std::function<void()>> takes)
    : signals_(std::move(takes)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!signals_.empty()) {
        sigset_t set;
        sigemptyset(&set);
        for (auto &s : signals_) sigaddset(&set, s.first);
        signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    thread_ = std::thread([this, label] {
        pthread_setname_np(pthread_self(), label);
        run();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
    // Blocks still queued run before the thread ends.
    thread_.join();
    close(wake_fd_);
    if (signal_fd_ >= 0) close(signal_fd_);
}

void SerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> g(mu_);
        blocks_.push_back(std::move(block));
    }
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
}

void SerialQueue::sync(std::function<void()> block) {
    // Waiting here on the queue's own thread would never end.
    if (std::this_thread::get_id() == thread_.get_id()) {
        block();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
        block();
        // Notifying under the lock keeps sync from returning, and destroying m and cv, too early.
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

void SerialQueue::run() {
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        if (poll(fds, signal_fd_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
        uint64_t n;
        // One read clears any number of wakes.
        ssize_t r = read(wake_fd_, &n, sizeof n);
        (void)r;
        signalfd_siginfo si;
        while (signal_fd_ >= 0 && read(signal_fd_, &si, sizeof si) == (ssize_t)sizeof si) {
            auto it = signals_.find((int)si.ssi_signo);
            if (it != signals_.end()) it->second();
        }
        for (;;) {
            std::function<void()> b;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (blocks_.empty()) {
                    if (stop_) return;
                    break;
                }
                b = std::move(blocks_.front());
                blocks_.pop_front();
            }
            // Run with the mutex released, so a block may queue another.
            b();
        }
    }
}
