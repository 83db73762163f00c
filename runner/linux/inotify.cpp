// inotify: a descriptor that the guest may watch files with and that never
// reports a change.
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"

#include <sys/eventfd.h>

#include <atomic>

namespace {
std::atomic<int> g_watch_ids;
}  // namespace

// An inotify descriptor that never reports an event: an eventfd nobody
// signals, one descriptor that the guest's close frees.
int64_t lx_inotify_init1(const lx_call &c) {
    int flags = (c.a[0] & 0x800 ? EFD_NONBLOCK : 0) | (c.a[0] & 0x80000 ? EFD_CLOEXEC : 0);
    return tarvel_guest_result(eventfd(0, flags));
}

int64_t lx_inotify_add_watch(const lx_call &) { return g_watch_ids.fetch_add(1) + 1; }
