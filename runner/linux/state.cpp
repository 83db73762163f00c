/*
 * Stores the process-wide state and runs the thread table without a lock. Registering claims an
 * entry by swapping its tid from 0, then publishes the record; unregistering undoes this in
 * reverse. Lookups scan only up to g_reg_top, which registering raises and unregistering leaves
 * alone.
 */
#include "runner/linux/state.h"

#include <unistd.h>

thread_local tarvel_thread *t_self;
tarvel_thread g_main_thread;
tarvel_thread *g_lead = &g_main_thread;

tarvel_reg_entry g_reg[TARVEL_MAX_THREADS];
std::atomic<int> g_reg_top;

tarvel_proc g_proc;
int64_t g_guest_uid = -1, g_guest_gid = -1;
int64_t g_ids[6] = {-2, -2, -2, -2, -2, -2};
tarvel_caps g_caps;
tarvel_counts g_counts;

tarvel_spin g_sig_lock, g_zombie_lock;
pthread_mutex_t g_synth_lock = PTHREAD_MUTEX_INITIALIZER;

int32_t tarvel_cur_tid() { return t_self ? t_self->tid : g_proc.main_tid.load(std::memory_order_relaxed); }

uint64_t tarvel_host_port() { return (uint64_t)gettid(); }

// t->tid must already be set and nonzero, or the claimed entry would still look free. Taking entry
// 5 with the top at 3 raises the top to 6.
void tarvel_thread_register(tarvel_thread *t, uint64_t port) {
    for (int i = 0; i < TARVEL_MAX_THREADS; i++) {
        tarvel_reg_entry &e = g_reg[i];
        if (e.tid.load(std::memory_order_relaxed)) continue;
        // The top covers the entry before it is taken: a scan that can see it looks there.
        for (int top = g_reg_top.load(); top <= i && !g_reg_top.compare_exchange_weak(top, i + 1);) {
        }
        // A failed swap overwrites free_id, so each entry starts again from 0.
        int32_t free_id = 0;
        if (e.tid.compare_exchange_strong(free_id, t->tid, std::memory_order_acq_rel)) {
            e.port.store(port, std::memory_order_relaxed);
            e.rec.store(t, std::memory_order_release);
            return;
        }
    }
    // No free entry: the thread runs unregistered and cannot be named by reports.
}

void tarvel_thread_set_port(tarvel_thread *t, uint64_t port) {
    for (auto &e : tarvel_reg_used())
        if (e.tid.load(std::memory_order_acquire) == t->tid && e.rec.load(std::memory_order_acquire) == t) {
            e.port.store(port, std::memory_order_relaxed);
            return;
        }
}

void tarvel_thread_unregister(tarvel_thread *t) {
    for (auto &e : tarvel_reg_used()) {
        if (e.tid.load(std::memory_order_acquire) == t->tid && e.rec.load(std::memory_order_acquire) == t) {
            // The record goes before the tid: once tid is 0 another thread may claim the entry,
            // and a late null would wipe its record.
            e.rec.store(nullptr, std::memory_order_release);
            e.tid.store(0, std::memory_order_release);
            return;
        }
    }
}

tarvel_thread *tarvel_thread_by_port(uint64_t port) {
    if (port == g_proc.main_port) return &g_main_thread;
    for (auto &e : tarvel_reg_used()) {
        if (e.tid.load(std::memory_order_acquire) == 0) continue;
        if (e.port.load(std::memory_order_relaxed) != port) continue;
        // A null record means an entry still being filled or given up, so the scan goes on.
        if (tarvel_thread *r = e.rec.load(std::memory_order_acquire)) return r;
    }
    return nullptr;
}
