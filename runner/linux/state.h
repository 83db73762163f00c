// Thread and process state shared by the runner's areas: one record per guest
// thread, the table that maps host threads to guest thread ids, and the
// process-wide records (its threads' ids, its ids, capabilities and counters)
// and locks.
#pragma once
#include "runner/linux/frame.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct tarvel_vfork;

struct tarvel_fault_entry {
    int32_t nr;
    int64_t result;
    uint64_t x0, x1, x2;
    char path[56];
};

constexpr int TARVEL_FAULT_RING = 24;
constexpr int TARVEL_EXIT_UNMAPS = 4;

struct tarvel_thread {
    int32_t tid;                    // the main thread's id is g_proc.main_tid
    uint64_t clear_tid;             // guest address, 0 = none
    intptr_t exit_jmp[5];           // __builtin_setjmp buffer of the thread's start routine
    struct {
        uint64_t addr, len;
    } exit_unmap[TARVEL_EXIT_UNMAPS];
    int32_t nexit_unmap;
    tarvel_frame init_frame;        // registers of a new thread, x0 = 0
    uint64_t init_sp, init_tp, init_x16, init_x30, init_pc;
    uint64_t init_x18;              // the creator's x18, as a Linux clone passes it
    uint64_t altstack_base, altstack_size;  // size 0 = none
    std::atomic<uint64_t> blocked;          // bit n-1 stands for Linux signal n
    std::atomic<int32_t> deliver_sig;       // signal to deliver at system-call exit, 0 = none
    std::atomic<uint64_t> pending;
    std::atomic<int32_t> waiting_sig;       // 1 in rt_sigsuspend, 2 in rt_sigtimedwait
    std::atomic<uint32_t> sig_sem;          // futex word a waiting thread sleeps on
    std::atomic<uint64_t> sig_want;         // the set rt_sigtimedwait waits for
    int32_t sig_mailbox;                    // has waited in rt_sigtimedwait
    int32_t has_saved_mask;                 // blocked is a call's own mask until its exit
    uint64_t saved_mask;                    // the mask to restore then
    std::atomic<int32_t> kick_due;          // kicked with SIGUSR2 for the signal due now
    int32_t retry_timer = -1;               // host timer that sends this thread SIGUSR2, -1 = none yet
    int32_t retry_armed;                    // the timer is set: a call's entry stops it
    tarvel_fault_entry faults[TARVEL_FAULT_RING];
    int32_t nfaults;
    uint64_t sigreturn_frame;
    char name[16];
    char fscreate[256];
    tarvel_frame *cur_frame;  // null outside a system call
    tarvel_vfork *vfork;      // non-null while a vfork child runs on this thread
    intptr_t efault_jmp[5];   // __builtin_setjmp buffer of the EFAULT guard
    int32_t in_syscall;
    pthread_t host;           // the host thread (stands in for its port)
    int32_t host_tid;         // its kernel thread id, which kicks go to
    std::atomic<int32_t> unstarted;  // 1 until host is set: no kick reaches it before
};

extern thread_local tarvel_thread *t_self;
extern tarvel_thread g_main_thread;
// The thread whose id is the process id: the main thread, or in a fork child
// the thread that forked.
extern tarvel_thread *g_lead;

// The current thread's record: t_self, or the main thread's record.
inline tarvel_thread *tarvel_self() { return t_self ? t_self : &g_main_thread; }
int32_t tarvel_cur_tid();

// Thread table: host threads to guest ids. The main thread is not in it.
constexpr int TARVEL_MAX_THREADS = 1024;
struct tarvel_reg_entry {
    std::atomic<int32_t> tid;  // 0 = free
    std::atomic<uint64_t> port;
    std::atomic<tarvel_thread *> rec;
};
extern tarvel_reg_entry g_reg[TARVEL_MAX_THREADS];
// One past the highest entry ever taken: scans stop there, the rest being free.
extern std::atomic<int> g_reg_top;
struct tarvel_reg_span {
    tarvel_reg_entry *b, *e;
    tarvel_reg_entry *begin() const { return b; }
    tarvel_reg_entry *end() const { return e; }
};
// The entries that may be in use.
inline tarvel_reg_span tarvel_reg_used() { return {g_reg, g_reg + g_reg_top.load(std::memory_order_acquire)}; }
// Registers t under its tid with the port of its host thread (0 while the
// thread is yet to start; tarvel_thread_set_port fills it in then).
void tarvel_thread_register(tarvel_thread *t, uint64_t port);
void tarvel_thread_set_port(tarvel_thread *t, uint64_t port);
void tarvel_thread_unregister(tarvel_thread *t);
// The record of the host thread identified by port (its kernel thread id), or null.
tarvel_thread *tarvel_thread_by_port(uint64_t port);
// This host thread's port: its kernel thread id.
uint64_t tarvel_host_port();

// The process's place among the guest's threads.
struct tarvel_proc {
    std::atomic<int32_t> main_tid;   // the main thread's id: the process id
    uint64_t main_port;              // the main thread's host port
    std::atomic<int32_t> next_tid;   // the id the next thread gets
    uint64_t main_clear_tid;         // the main thread's clear-tid word (guest address), 0 = none
};
extern tarvel_proc g_proc;

// The process's ids: the uid and gid it runs as (-1 until start-up; a change
// of the effective id moves them), and the real, effective and saved uid,
// then gid, as the id calls set them (-2 until first use). They stay three
// plain words under these names, which the runner's exported symbols carry.
extern int64_t g_guest_uid, g_guest_gid;
extern int64_t g_ids[6];  // ruid euid suid rgid egid sgid

// The capabilities the guest's ids carry, as Linux numbers their bits.
constexpr int64_t TARVEL_CAP_KILL = 0x20, TARVEL_CAP_SETGID = 0x40, TARVEL_CAP_SETUID = 0x80;
constexpr int64_t TARVEL_CAPS = TARVEL_CAP_KILL | TARVEL_CAP_SETGID | TARVEL_CAP_SETUID;
// The process's capabilities: the permitted and effective sets, filled in
// from the ids on first use (tarvel_ids_fill), and whether they outlive a
// change from root to other ids (prctl PR_SET_KEEPCAPS).
struct tarvel_caps {
    int64_t perm = -1, eff = -1;  // -1 = not yet set
    int32_t keep = 0;
};
extern tarvel_caps g_caps;

// What the process counts for the exit statistics (TARVEL_STATS): plain
// words bumped without a lock, where a count lost to a race does no harm.
struct tarvel_counts {
    uint64_t syscalls;       // system calls made
    uint64_t unimplemented;  // calls with no answer, reported as unimplemented
    uint64_t guest_faults;   // faults delivered to guest handlers
};
extern tarvel_counts g_counts;

// One-byte spin locks: taken by an atomic swap of 1, released by a store of 0.
struct tarvel_spin {
    std::atomic<uint8_t> v{0};
    void lock() {
        while (v.exchange(1, std::memory_order_acquire)) {
        }
    }
    void unlock() { v.store(0, std::memory_order_release); }
};
extern tarvel_spin g_sig_lock, g_zombie_lock;
extern pthread_mutex_t g_synth_lock;

// A value worked out on first use, for the runner's code in place of a
// function-local static with a run-time initialiser. Such a static is
// guarded: its first user takes the guard and every other one waits until it
// is given back. A fork copies only the forking thread, so a child forked
// while another thread was inside the initialiser (a host call there is not
// even held back by the emulator's fork) inherits the guard taken and waits
// for good at its first use. Here each user that finds the value missing
// works it out itself (it must come out the same every time), the first to
// finish keeps it, and nobody waits. Declare it `static constinit`.
template <typename T>
struct tarvel_lazy {
    std::atomic<uint8_t> state{0};  // 0 missing, 1 being kept, 2 kept
    T value{};

    template <typename F>
    T get(F make) {
        if (state.load(std::memory_order_acquire) == 2) return value;
        T v = make();
        uint8_t missing = 0;
        if (state.compare_exchange_strong(missing, 1, std::memory_order_acquire)) {
            value = v;
            state.store(2, std::memory_order_release);
        }
        return v;
    }
};
