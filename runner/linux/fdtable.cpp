#include "runner/linux/fdtable.h"

#include "platform/kq.h"
#include "runner/linux/files.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"

#include <atomic>

namespace {

// kind in the low byte, value above it: one atomic word per descriptor.
std::atomic<uint64_t> g_fdk[TARVEL_FD_TABLE];
std::atomic<uint8_t> g_procdir[TARVEL_FD_TABLE];
// One past the highest descriptor ever given a kind: scans stop there and
// leave the rest of the table untouched (a fork child's pages stay shared).
std::atomic<int> g_fdk_top;

bool in_table(int fd) { return fd >= 0 && fd < TARVEL_FD_TABLE; }

}  // namespace

void tarvel_fd_set(int fd, tarvel_fd_kind k, int32_t v) {
    if (!in_table(fd)) return;
    g_fdk[fd].store((uint64_t)k | (uint64_t)(uint32_t)v << 8, std::memory_order_release);
    for (int top = g_fdk_top.load(std::memory_order_relaxed); top <= fd;)
        if (g_fdk_top.compare_exchange_weak(top, fd + 1, std::memory_order_release)) break;
}

int tarvel_fd_top() { return g_fdk_top.load(std::memory_order_acquire); }

tarvel_fd_kind tarvel_fd_kind_of(int fd) {
    if (!in_table(fd)) return TARVEL_FD_PLAIN;
    return (tarvel_fd_kind)(g_fdk[fd].load(std::memory_order_acquire) & 0xff);
}

int32_t tarvel_fd_value(int fd, tarvel_fd_kind k) {
    if (!in_table(fd)) return 0;
    uint64_t e = g_fdk[fd].load(std::memory_order_acquire);
    return (e & 0xff) == k ? (int32_t)(uint32_t)(e >> 8) : 0;
}

void tarvel_fd_clear(int fd) {
    if (in_table(fd)) g_fdk[fd].store(0, std::memory_order_release);
}

bool tarvel_fd_procdir(int fd) { return in_table(fd) && g_procdir[fd].load(std::memory_order_acquire); }

void tarvel_fd_set_procdir(int fd, bool on) {
    if (in_table(fd)) g_procdir[fd].store(on, std::memory_order_release);
}

namespace {

// By kind, in the enumeration's order. A pidfd is the host's own and needs
// nothing of its own.
const tarvel_fd_ops *const k_ops[] = {
    nullptr,                 // TARVEL_FD_PLAIN
    &tarvel_binder_fd_ops,   // TARVEL_FD_BINDER
    &tarvel_evdev_fd_ops,    // TARVEL_FD_EVDEV
    &tarvel_pcm_fd_ops,      // TARVEL_FD_PCM
    &tarvel_sndctl_fd_ops,   // TARVEL_FD_SNDCTL
    &tarvel_logd_fd_ops,     // TARVEL_FD_LOGD
    &tarvel_txn_fd_ops,      // TARVEL_FD_TXN
    &tarvel_synth_fd_ops,    // TARVEL_FD_SYNTH
    &tarvel_eventfd_fd_ops,  // TARVEL_FD_EVENTFD
    &tarvel_timerfd_fd_ops,  // TARVEL_FD_TIMERFD
    nullptr,                 // TARVEL_FD_PIDFD
};
static_assert(sizeof k_ops / sizeof k_ops[0] == TARVEL_FD_PIDFD + 1);

}  // namespace

const tarvel_fd_ops *tarvel_fd_kind_ops(tarvel_fd_kind k) {
    return k < sizeof k_ops / sizeof k_ops[0] ? k_ops[k] : nullptr;
}

const tarvel_fd_ops *tarvel_fd_ops_of(int fd, int32_t *value) {
    *value = 0;
    if (!in_table(fd)) return nullptr;
    uint64_t e = g_fdk[fd].load(std::memory_order_acquire);
    const tarvel_fd_ops *ops = tarvel_fd_kind_ops((tarvel_fd_kind)(e & 0xff));
    if (ops) *value = (int32_t)(uint32_t)(e >> 8);
    return ops;
}

void tarvel_fd_forget(int fd) {
    if (fd < 0) return;
    if (!tarvel_guest_fd(fd)) {
        tarvel_sock_closed(fd);
        tarvel_bpf_closed(fd);
        tarvel_memfd_forget(fd);
        return;
    }
    tarvel_dir_forget(fd);
    g_procdir[fd].store(0, std::memory_order_release);
    tarvel_kq_forget_fd(fd);  // an epoll descriptor, and fd's place in epoll sets
    tarvel_epoll_closed(fd);
    tarvel_sock_closed(fd);
    tarvel_bpf_closed(fd);
    uint64_t e = g_fdk[fd].exchange(0, std::memory_order_acq_rel);
    const tarvel_fd_ops *ops = tarvel_fd_kind_ops((tarvel_fd_kind)(e & 0xff));
    if (ops && ops->close) ops->close(fd, (int32_t)(uint32_t)(e >> 8));
    tarvel_memfd_forget(fd);
}
