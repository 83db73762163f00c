// Guest threads: clone of a thread, the start routine of its host thread,
// exit, exit_group, set_tid_address and gettid, the calls that copy memory
// within the own process, and the host-thread lookup of reports.
#include "runner/linux/thread.h"

#include "platform/futex.h"
#include "platform/intr.h"
#include "platform/slots.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/abi.h"
#include "runner/linux/code.h"
#include "runner/linux/calls.h"
#include "runner/linux/mm.h"
#include "runner/linux/proc.h"
#include "runner/linux/peers.h"
#include "runner/linux/process.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/linux/state.h"
#include "runner/linux/vfork.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/diag.h"
#include "runner/run/run.h"
#include "runner/run/settings.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t HOST_STACK = 0x40000;

// Guest threads that have not left: the main thread until it leaves with
// exit (93), and the others while their host thread runs. The one that
// leaves last ends the process with its own status, as on Linux.
std::atomic<int> g_live{1};
std::atomic<bool> g_main_exited;
thread_local int t_exit_status;

// Stores 0 at a clear-child-tid word and wakes its waiters. A word the
// guest has unmapped or made read-only is skipped, as Linux skips it.
void clear_child_tid(uint64_t guest) {
    auto *w = (std::atomic<int32_t> *)(uintptr_t)tarvel_g2h(guest);
    const int32_t zero = 0;
    std::atomic_thread_fence(std::memory_order_release);
    if (!tarvel_vm_safe_write(w, &zero, sizeof zero)) return;
    tarvel_addr_wake(w, false, TARVEL_WAKE_ALL);
    tarvel_addr_wake(w, true, TARVEL_WAKE_ALL);
}

// Host thread starts under way. The emulator holds a lock of its own from a
// thread's creation until the new thread runs; a fork meanwhile leaves it
// held in the child, whose first thread start then waits for good. A fork
// waits for the starts under way and keeps new ones back until it is done,
// but for its own: fork handlers in the child may start threads.
pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint32_t> g_starting;
std::atomic<bool> g_forking;
pthread_t g_forker;

// The first thing a started thread does.
void host_thread_running() {
    if (g_starting.fetch_sub(1) == 1) tarvel_addr_wake(&g_starting, false, TARVEL_WAKE_ALL);
}

// Host threads on their way out. The emulator takes that same lock in a
// thread's exit, until just before the thread is gone: a fork waits for the
// threads that have left the runner's code to be gone as well.
constexpr int LEAVING = 64;
std::atomic<int32_t> g_leaving[LEAVING];

bool host_thread_gone(int32_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH; }

// The last thing a host thread does before its return ends it. A fork under
// way holds the lock: the thread leaves after it. Its record is gone: it
// takes no more signals.
void host_thread_leaving() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const int32_t self = (int32_t)syscall(SYS_gettid);
    for (;;) {
        pthread_mutex_lock(&g_start_lock);
        for (auto &slot : g_leaving) {
            int32_t tid = slot.load();
            if (tid == 0 || host_thread_gone(tid)) {
                slot.store(self);
                pthread_mutex_unlock(&g_start_lock);
                return;
            }
        }
        pthread_mutex_unlock(&g_start_lock);
        timespec nap = {0, 1000000};
        nanosleep(&nap, nullptr);
    }
}

// With the start lock held: waits until every leaving thread is gone. A
// thread id the system has given again to a new thread of this process
// would never go: the wait for one ends after ten seconds.
void wait_for_leaving() {
    for (auto &slot : g_leaving) {
        int32_t tid = slot.load();
        if (!tid) continue;
        for (int i = 0; i < 10000 && !host_thread_gone(tid); i++) {
            timespec nap = {0, 1000000};
            nanosleep(&nap, nullptr);
        }
        slot.store(0);
    }
}

int create_host_thread(pthread_t *th, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    bool forker = g_forking.load() && pthread_equal(g_forker, pthread_self());
    if (!forker) pthread_mutex_lock(&g_start_lock);
    // The ids of threads gone are let go before a new thread may be given
    // one of them, which a fork would wait for in vain.
    for (auto &slot : g_leaving)
        if (int32_t tid = slot.load(); tid && host_thread_gone(tid)) slot.store(0);
    g_starting.fetch_add(1);
    if (!forker) pthread_mutex_unlock(&g_start_lock);
    int err = pthread_create(th, attr, fn, arg);
    if (err) host_thread_running();
    return err;
}

// After the guest thread's exit: everything its record holds is given back.
void thread_end(tarvel_thread *t) {
    // As on Linux, a thread leaves the count before it clears its child id
    // word: a thread woken by that word leaves after it.
    if (g_live.fetch_sub(1) == 1) tarvel_exit_process(t_exit_status);
    tarvel_thread_unregister(t);
    tarvel_sig_thread_gone(t);
    for (int i = 0; i < t->nexit_unmap && i < TARVEL_EXIT_UNMAPS; i++)
        tarvel_mm_unmap_deferred(t->exit_unmap[i].addr, t->exit_unmap[i].len);
    if (t->clear_tid) clear_child_tid(t->clear_tid);
    delete t;
    tarvel_thread_release();
    tarvel_host_thread_fini();
}

void *thread_main(void *arg) {
    host_thread_running();
    t_self = (tarvel_thread *)arg;
    tarvel_thread *t = t_self;
    t->host = pthread_self();
    t->host_tid = (int32_t)tarvel_host_port();
    tarvel_thread_set_port(t, tarvel_host_port());
    tarvel_slots[TARVEL_SLOT_TP] = t->init_tp;
    tarvel_thread_setup();
    tarvel_host_thread_init();
    // Signals sent since the clone are due: the kicker reaches it from now.
    t->unstarted.store(0, std::memory_order_release);
    if (__builtin_setjmp(t->exit_jmp) == 0)
        tarvel_thread_enter(&t->init_frame, t->init_sp, t->init_x16, t->init_x30, t->init_pc, t->init_x18);
    thread_end(t_self);
    host_thread_leaving();
    return nullptr;
}

std::atomic<long> g_clone_native;

bool clone_native() { return g_settings.clone_native && !tarvel_dbt_all(); }

bool runs_natively(uint64_t pc) {
    return pc >= (1ull << 32) && !tarvel_pristine_code(pc);
}

// TARVEL_CLONE_NATIVE: a thread whose creator runs translated starts natively
// after the system call when that code may run natively.
uint64_t native_start(uint64_t ret, uint64_t x16, uint64_t start) {
    if (tarvel_dbt_owns(ret)) {
        uint64_t g = tarvel_dbt_guest_pc(ret, nullptr);
        if (g && runs_natively(g)) {
            g_clone_native.fetch_add(1);
            return g + 4;
        }
    } else if (g_gate && ret == TARVEL_GATE_ADDR + 0x110 && runs_natively(x16)) {
        g_clone_native.fetch_add(1);
        return TARVEL_GATE_ADDR + 0x10;
    }
    return start;
}

int64_t new_thread(const lx_call &c) {
    uint64_t flags = c.a[0];
    auto *t = new (std::nothrow) tarvel_thread();
    if (!t) return -LX_ENOMEM;
    tarvel_thread *self = c.t;
    tarvel_save_area *save = tarvel_frame_save(c.f);
    t->tid = g_proc.next_tid.fetch_add(1);
    t->init_frame = *c.f;
    t->init_frame.x[0] = 0;
    t->init_sp = c.a[1];
    t->init_tp = flags & LX_CLONE_SETTLS ? c.a[3] : tarvel_slots[TARVEL_SLOT_TP];
    t->init_x16 = save->x16;
    t->init_x30 = save->x30;
    t->init_x18 = save->x18;
    // x30 is the entry's return point, at the pop of the pair; the new stack
    // holds no pair, so the thread starts at the branch to x16 after it.
    t->init_pc = c.f->x30 + 4;
    if (clone_native()) t->init_pc = native_start(c.f->x30, save->x16, t->init_pc);
    // A Linux thread starts with its creator's mask and name.
    t->blocked.store(self->blocked.load());
    memcpy(t->name, self->name, sizeof t->name);
    // The tid names the thread from the moment clone gives it out: a signal
    // sent before its host thread runs waits for it.
    t->unstarted.store(1);
    tarvel_thread_register(t, 0);
    if (flags & LX_CLONE_CHILD_CLEARTID) t->clear_tid = c.a[4];
    if ((flags & LX_CLONE_PARENT_SETTID) && c.a[2]) *tarvel_gptr<int32_t>(c.a[2]) = t->tid;
    if ((flags & LX_CLONE_CHILD_SETTID) && c.a[4]) *tarvel_gptr<int32_t>(c.a[4]) = t->tid;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, HOST_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    g_live.fetch_add(1);
    // Once started, the thread may end and free its record at any moment.
    const int32_t tid = t->tid;
    pthread_t th;
    int err = create_host_thread(&th, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (err) {
        g_live.fetch_sub(1);
        tarvel_thread_unregister(t);
        tarvel_sig_thread_gone(t);
        delete t;
        return -(int64_t)tarvel_lx_errno(err);
    }
    return tid;
}

struct background_start {
    void *(*fn)(void *);
    void *arg;
    std::atomic<uint32_t> running;
};

void *background_main(void *p) {
    host_thread_running();
    auto *b = (background_start *)p;
    void *(*fn)(void *) = b->fn;
    void *arg = b->arg;
    b->running.store(1, std::memory_order_release);
    tarvel_addr_wake(&b->running, false, 1);
    void *r = fn(arg);
    host_thread_leaving();
    return r;
}

}  // namespace

bool tarvel_start_background(void *(*fn)(void *), void *arg, size_t stack) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack) pthread_attr_setstacksize(&attr, stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    background_start b = {fn, arg, {0}};
    pthread_t th;
    int err = create_host_thread(&th, &attr, background_main, &b);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err) return false;
    while (!b.running.load(std::memory_order_acquire)) tarvel_addr_wait(&b.running, 0, false);
    return true;
}

void tarvel_thread_fork_lock(int take) {
    if (!take) {
        g_forking.store(false);
        pthread_mutex_unlock(&g_start_lock);
        return;
    }
    pthread_mutex_lock(&g_start_lock);
    for (uint32_t n; (n = g_starting.load()) != 0;) tarvel_addr_wait(&g_starting, n, false);
    wait_for_leaving();
    g_forker = pthread_self();
    g_forking.store(true);
}

long tarvel_clone_native_count() { return g_clone_native.load(); }

bool tarvel_lead_exited() { return g_main_exited.load(); }

void tarvel_threads_forked() {
    g_live.store(1);
    g_main_exited.store(false);
}

void tarvel_exit_process(int status) {
    tarvel_report_exit(status);
    tarvel_proc_scratch_remove(getpid());
    _exit(status);
}

int64_t lx_clone(const lx_call &c) {
    uint64_t flags = c.a[0];
    if ((flags & LX_CLONE_VM) && (flags & LX_CLONE_VFORK) && !(flags & LX_CLONE_THREAD))
        return tarvel_vfork_start(c);
    if (!(flags & LX_CLONE_VM)) return tarvel_fork(c);
    if (flags & LX_CLONE_THREAD) return new_thread(c);
    fprintf(stderr, "tarvel: clone with CLONE_VM but without CLONE_THREAD is not supported, flags=%#llx\n",
            (unsigned long long)flags);
    return -LX_ENOSYS;
}

int64_t lx_exit(const lx_call &c) {
    int status = (int)(c.a[0] & 0xff);
    tarvel_thread *t = t_self;
    if (g_forked_child && t == g_fork_thread) tarvel_exit_process(status);
    if (t) {
        t_exit_status = status;
        __builtin_longjmp(t->exit_jmp, 1);
    }
    g_main_exited.store(true);
    if (g_live.fetch_sub(1) == 1) tarvel_exit_process(status);
    if (g_proc.main_clear_tid) clear_child_tid(g_proc.main_clear_tid);
    // The process lives on in its other threads; this host thread only waits.
    for (;;) pause();
}

int64_t lx_exit_group(const lx_call &c) {
    tarvel_bt_java_at_exit();
    tarvel_exit_process((int)(c.a[0] & 0xff));
}

int64_t lx_set_tid_address(const lx_call &c) {
    if (t_self) {
        t_self->clear_tid = c.a[0];
        return t_self->tid;
    }
    g_proc.main_clear_tid = c.a[0];
    return g_proc.main_tid.load();
}

int64_t lx_gettid(const lx_call &) { return tarvel_cur_tid(); }

namespace {

bool own_process(int32_t pid) {
    if (pid == getpid() || pid == g_proc.main_tid.load()) return true;
    for (auto &e : tarvel_reg_used())
        if (e.tid.load(std::memory_order_acquire) == pid) return true;
    return false;
}

// Moves bytes between the two iovec lists in step; reads of the remote side
// are fault-safe, writes run under the call's EFAULT guard.
int64_t vm_copy(const lx_call &c, bool write) {
    uint64_t nl = c.a[2], nr = c.a[4];
    if (nl > LX_UIO_MAXIOV || nr > LX_UIO_MAXIOV) return -LX_EINVAL;
    if (!own_process((int32_t)c.a[0])) return -LX_EPERM;
    if (nl == 0) return 0;
    auto *lv = tarvel_gptr<const linux_iovec>(c.a[1]);
    auto *rv = tarvel_gptr<const linux_iovec>(c.a[3]);
    uint64_t li = 0, ri = 0, loff = 0, roff = 0;
    int64_t done = 0;
    while (li < nl && ri < nr) {
        uint64_t lleft = lv[li].len - loff, rleft = rv[ri].len - roff;
        if (lleft == 0) {
            li++, loff = 0;
            continue;
        }
        if (rleft == 0) {
            ri++, roff = 0;
            continue;
        }
        uint64_t n = lleft < rleft ? lleft : rleft;
        char *local = tarvel_gptr<char>(lv[li].base) + loff;
        char *remote = tarvel_gptr<char>(rv[ri].base) + roff;
        if (write) {
            memcpy(remote, local, n);
        } else if (!tarvel_vm_safe_read(local, remote, n)) {
            return done ? done : -LX_EFAULT;
        }
        done += (int64_t)n;
        loff += n, roff += n;
    }
    return done;
}

}  // namespace

int64_t lx_process_vm_readv(const lx_call &c) { return vm_copy(c, false); }
int64_t lx_process_vm_writev(const lx_call &c) { return vm_copy(c, true); }

bool tarvel_guest_thread(uint64_t port, int32_t *tid, const char **name, tarvel_frame **frame) {
    tarvel_thread *t = nullptr;
    int32_t id = 0;
    if (port == g_proc.main_port) {
        t = &g_main_thread;
        id = g_proc.main_tid.load();
    } else {
        for (auto &e : tarvel_reg_used()) {
            int32_t k = e.tid.load(std::memory_order_acquire);
            if (k == 0 || e.port.load(std::memory_order_relaxed) != port) continue;
            if ((t = e.rec.load(std::memory_order_acquire))) {
                id = k;
                break;
            }
        }
    }
    if (!t) return false;
    *tid = id;
    *name = t->name;
    *frame = t->cur_frame;
    return true;
}
