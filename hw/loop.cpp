// The main queue and run loop as one epoll loop: descriptor watches, timers
// and tasks handed in from other threads, all run on the main thread.
#include "hw/hw.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

int g_ep = -1, g_wake = -1, g_later_fd = -1;
pthread_t g_main;
std::map<int, hw_task> g_watches;     // read handlers by descriptor
std::map<int, hw_task> g_timers;      // repeating timers by timerfd
std::multimap<double, hw_task> g_later; // one-shot tasks by due time, all on g_later_fd
std::mutex g_lock;                    // guards g_tasks
std::deque<hw_task> g_tasks;

// Tags in the epoll data: descriptors as they are, timers, the one-shot
// timer and the wake-up descriptor with a high bit.
constexpr uint64_t TIMER_TAG = 1ull << 40, WAKE_TAG = 1ull << 41, LATER_TAG = 1ull << 42;

timespec span(double s) {
    if (s < 1e-6) s = 1e-6; // a zero value would disarm a timer
    return timespec{(time_t)s, (long)((s - (time_t)s) * 1e9)};
}

void add_timer(double period_s, hw_task fn) {
    int t = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (t < 0) {
        hw_log("timer: %s\n", strerror(errno));
        return;
    }
    itimerspec its = {};
    its.it_value = its.it_interval = span(period_s);
    timerfd_settime(t, 0, &its, nullptr);
    g_timers[t] = std::move(fn);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = TIMER_TAG | (uint64_t)t;
    epoll_ctl(g_ep, EPOLL_CTL_ADD, t, &ev);
}

// Arms the one-shot timer for the earliest task; a task added later never
// needs a descriptor of its own (none may be left).
void arm_later() {
    itimerspec its = {};
    if (!g_later.empty()) its.it_value = span(g_later.begin()->first - hw_now());
    timerfd_settime(g_later_fd, 0, &its, nullptr);
}

void fire_later() {
    uint64_t n;
    (void)!read(g_later_fd, &n, sizeof n);
    double now = hw_now();
    while (!g_later.empty() && g_later.begin()->first <= now) {
        hw_task fn = std::move(g_later.begin()->second);
        g_later.erase(g_later.begin());
        fn();
    }
    arm_later();
}

void run_tasks() {
    uint64_t n;
    while (read(g_wake, &n, sizeof n) > 0) {
    }
    for (;;) {
        hw_task t;
        {
            std::lock_guard<std::mutex> l(g_lock);
            if (g_tasks.empty()) return;
            t = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        t();
    }
}

void fire_timer(int t) {
    uint64_t n;
    if (read(t, &n, sizeof n) != sizeof n) return;
    auto it = g_timers.find(t);
    if (it != g_timers.end()) it->second();
}

void fire_fd(int fd) {
    auto it = g_watches.find(fd);
    if (it == g_watches.end()) return;
    // A copy: the handler may unwatch (and close) its descriptor.
    hw_task fn = it->second;
    fn();
}

} // namespace

void loop_init() {
    g_main = pthread_self();
    g_ep = epoll_create1(EPOLL_CLOEXEC);
    g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_later_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_ep < 0 || g_wake < 0 || g_later_fd < 0) {
        hw_log("event loop: %s\n", strerror(errno));
        exit(1);
    }
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_TAG;
    epoll_ctl(g_ep, EPOLL_CTL_ADD, g_wake, &ev);
    ev.data.u64 = LATER_TAG;
    epoll_ctl(g_ep, EPOLL_CTL_ADD, g_later_fd, &ev);
}

bool loop_on_main() { return pthread_equal(pthread_self(), g_main); }

void loop_watch(int fd, hw_task on_read) {
    bool known = g_watches.count(fd) != 0;
    g_watches[fd] = std::move(on_read);
    if (known) return;
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t)fd;
    epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &ev);
}

void loop_unwatch(int fd) {
    if (g_watches.erase(fd)) epoll_ctl(g_ep, EPOLL_CTL_DEL, fd, nullptr);
}

void loop_every(double period_s, hw_task fn) { add_timer(period_s, std::move(fn)); }

void loop_after(double s, hw_task fn) {
    g_later.emplace(hw_now() + s, std::move(fn));
    arm_later();
}

void loop_async(hw_task fn) {
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_tasks.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!write(g_wake, &one, sizeof one);
}

void loop_sync(hw_task fn) {
    if (loop_on_main()) {
        fn();
        return;
    }
    struct done_mark {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto mark = std::make_shared<done_mark>();
    loop_async([fn = std::move(fn), mark] {
        fn();
        std::lock_guard<std::mutex> l(mark->m);
        mark->done = true;
        mark->cv.notify_one();
    });
    std::unique_lock<std::mutex> l(mark->m);
    mark->cv.wait(l, [&] { return mark->done; });
}

void loop_run() {
    for (;;) {
        epoll_event evs[64];
        int n = epoll_wait(g_ep, evs, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            hw_log("event loop: %s\n", strerror(errno));
            exit(1);
        }
        for (int i = 0; i < n; i++) {
            uint64_t tag = evs[i].data.u64;
            if (tag == WAKE_TAG) run_tasks();
            else if (tag == LATER_TAG) fire_later();
            else if (tag & TIMER_TAG) fire_timer((int)(tag & ~TIMER_TAG));
            else fire_fd((int)tag);
        }
    }
}
