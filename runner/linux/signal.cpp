// Guest signals: actions, masks, the alternate stack, sending within the
// process and to other runner processes, waiting, the handler's entry at
// system-call exit and rt_sigreturn.
//
// Every thread keeps the set of signals sent to it and not yet taken
// (pending); deliver_sig is set while some of them are not blocked, and is
// also the stop word of the thread's interruptible host calls. A sender sets
// the bit, then deliver_sig, then wakes the thread: its futex word when it
// waits for signals, a host SIGUSR2 when it is another thread, which ends a
// blocking host call with EINTR. The thread acts on them at the exit of its
// system call.
#include "runner/linux/signal.h"

#include "platform/futex.h"
#include "platform/intr.h"
#include "platform/signo.h"
#include "platform/slots.h"
#include "platform/vm.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"
#include "runner/linux/peers.h"
#include "runner/linux/proc.h"
#include "runner/linux/process.h"
#include "runner/linux/space.h"
#include "runner/linux/thread.h"
#include "runner/dbt/dbt.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"
#include "runner/run/diag.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

linux_sigaction g_sigact[LX_NSIG + 1];
uint64_t g_sigreturn_tramp;

namespace {

// Sends in progress that hold a thread record found in the table.
std::atomic<int> g_senders;
std::atomic<int> g_raise_reports;
bool siglog() { return g_settings.siglog; }

enum dfl_action { DFL_TERM, DFL_IGN, DFL_STOP };

dfl_action default_of(int s) {
    switch (s) {
    case 17: case 18: case 23: case 28:  // SIGCHLD, SIGCONT (continues), SIGURG, SIGWINCH
        return DFL_IGN;
    case 19: case 20: case 21: case 22:  // SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU
        return DFL_STOP;
    default:
        return DFL_TERM;
    }
}

// Whether the signal is thrown away when it arrives unblocked.
bool ignored(int s) {
    uint64_t h = g_sigact[s].handler;
    return h == 1 || (h == 0 && default_of(s) == DFL_IGN);
}

uint64_t blocked_of(const tarvel_thread *t) { return t->blocked.load(std::memory_order_acquire) & ~LX_UNBLOCKABLE; }

bool is_self(const tarvel_thread *t) { return pthread_equal(t->host, pthread_self()); }

int32_t tid_of(const tarvel_thread *t) { return t == g_lead ? g_proc.main_tid.load() : t->tid; }

// The thread whose id is tid, or null; the caller is counted in g_senders.
tarvel_thread *thread_of(int32_t tid) {
    if (tid == g_proc.main_tid.load()) return g_lead;
    for (auto &e : tarvel_reg_used())
        if (e.tid.load(std::memory_order_acquire) == tid)
            if (tarvel_thread *t = e.rec.load(std::memory_order_acquire)) return t;
    return nullptr;
}

// Calls fn for the lead thread (unless it has left) and every registered one
// until fn returns true.
template <typename F> bool each_thread(F fn) {
    if (!tarvel_lead_exited() && fn(g_lead)) return true;
    for (auto &e : tarvel_reg_used()) {
        if (e.tid.load(std::memory_order_acquire) == 0) continue;
        tarvel_thread *t = e.rec.load(std::memory_order_acquire);
        if (t && t != g_lead && fn(t)) return true;
    }
    return false;
}

void wake_waiter(tarvel_thread *t) {
    if (!t->waiting_sig.load()) return;
    t->sig_sem.fetch_add(1);
    tarvel_addr_wake(&t->sig_sem, false, TARVEL_WAKE_ALL);
}

struct sender {
    sender() { g_senders.fetch_add(1); }
    ~sender() { g_senders.fetch_sub(1); }
};

// Kicks: a host SIGUSR2 ends a blocking host call of the thread with EINTR.
// One that lands before the call blocks is lost, so the kicker thread
// repeats it, at growing intervals, until the thread has taken the signal at
// the exit of a call.
// The kick is a bare tgkill: pthread_kill holds a lock of the target's own,
// and a thread that forks while another kicks it leaves that lock held in
// the child, where the next kick of it waits for good. The sender count
// keeps a kicked thread's id from being reused meanwhile.
void kick_now(const tarvel_thread *t) {
    if (!t->unstarted.load(std::memory_order_acquire)) syscall(SYS_tgkill, getpid(), t->host_tid, SIGUSR2);
}

std::atomic<uint32_t> g_kick_seq;
std::atomic<bool> g_kicker_started;

void *kicker(void *) {
    pthread_setname_np(pthread_self(), "tarvel-sigkick");
    constexpr int64_t FIRST_NS = 1000000, MOST_NS = 64000000;
    int64_t next = 0;
    for (;;) {
        uint32_t seq = g_kick_seq.load(std::memory_order_acquire);
        bool waiting = false;
        {
            sender hold;
            each_thread([&](tarvel_thread *t) {
                if (!t->kick_due.load()) return false;
                if (!t->deliver_sig.load()) {
                    t->kick_due.store(0);
                    return false;
                }
                waiting = true;
                kick_now(t);
                return false;
            });
        }
        if (!waiting) {
            next = 0;
            tarvel_addr_wait(&g_kick_seq, seq, false);
            continue;
        }
        next = next ? (next * 2 < MOST_NS ? next * 2 : MOST_NS) : FIRST_NS;
        tarvel_addr_wait_for(&g_kick_seq, seq, false, next);
    }
}

void kick(tarvel_thread *t) {
    kick_now(t);
    t->kick_due.store(1);
    if (!g_kicker_started.exchange(true)) tarvel_start_background(kicker, nullptr);
    g_kick_seq.fetch_add(1, std::memory_order_release);
    tarvel_addr_wake(&g_kick_seq, false, 1);
}

// Makes s pending on t and wakes it as it needs.
void post_to(tarvel_thread *t, int s) {
    uint64_t bit = lx_sigbit(s);
    bool blocked = blocked_of(t) & bit;
    bool waited = t->waiting_sig.load() == 2 && (t->sig_want.load() & bit);
    if (siglog())
        fprintf(stderr, "tarvel: siglog: signal %d for thread %d \"%s\"%s\n", s, tid_of(t), t->name,
                blocked ? " (blocked: pending)" : "");
    if (!blocked && !waited && ignored(s)) return;
    bool was_pending = t->pending.fetch_or(bit) & bit;
    // Unblocked meanwhile (a handler's return restores the mask, then looks
    // at what is pending): the signal is due now, or it would wait for the
    // thread's next system call.
    if (blocked && !(blocked_of(t) & bit)) blocked = false;
    if (!blocked) t->deliver_sig.store(s, std::memory_order_release);
    wake_waiter(t);
    // A signal still pending from a send whose kick is under way is the same
    // signal once more, as on Linux: kicking again would only keep the thread
    // in the kick's host handler. A sender without pause then starved the
    // thread, which took seconds for each of its own system calls.
    if (was_pending && t->kick_due.load()) return;
    if (!blocked && !is_self(t)) kick(t);
}

void to_process(int s) {
    uint64_t bit = lx_sigbit(s);
    tarvel_thread *to = nullptr;
    each_thread([&](tarvel_thread *t) {
        if (t->waiting_sig.load() == 2 && (t->sig_want.load() & bit)) to = t;
        return to != nullptr;
    });
    if (!to)
        each_thread([&](tarvel_thread *t) {
            if (!(blocked_of(t) & bit)) to = t;
            return to != nullptr;
        });
    if (!to)
        each_thread([&](tarvel_thread *t) {
            to = t;
            return true;
        });
    if (to) post_to(to, s);
}

// TARVEL_ABORT_LSOF: the process's open descriptors as lsof lists them, into
// the file it names. lsof is run directly, the path only opened, so that no
// shell reads the name.
void abort_lsof() {
    const char *to = g_settings.abort_lsof;
    if (!to || !*to) return;
    int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char pid[16];
    snprintf(pid, sizeof pid, "%d", getpid());
    char *argv[] = {(char *)"lsof", (char *)"-p", pid, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    pid_t child;
    if (posix_spawnp(&child, "lsof", &fa, nullptr, argv, environ) == 0) {
        int st;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
}

// The frame of the call whose exit delivers signals, for the report of a
// signal that ends the process there.
thread_local tarvel_frame *t_exit_frame;

// The end of the process by a signal's default action, after its report; it
// dies of the host signal, so that a waiting parent sees how it ended. A
// signal sent to another thread (target, else 0) has that thread dumped too.
[[noreturn]] void die_of(tarvel_thread *t, int s, int64_t nr, int32_t target = 0) {
    tarvel_stderr_restore();
    if (s == LX_SIGKILL || s == 15)
        fprintf(stderr, "tarvel: guest thread %d \"%s\" ends its process with signal %d (syscall %ld)\n",
                tarvel_cur_tid(), t->name, s, (long)nr);
    else
        fprintf(stderr,
                "tarvel: guest thread %d \"%s\" raised signal %d (syscall %ld); signal delivery is not implemented\n",
                tarvel_cur_tid(), t->name, s, (long)nr);
    if (s == LX_SIGABRT) {
        tarvel_last_fault_print();
        abort_lsof();
    }
    if (target) tarvel_dump_thread(target);
    if (s == LX_SIGABRT && g_settings.abort_dump)
        for (auto &e : tarvel_reg_used()) {
            int32_t tid = e.tid.load();
            if (tid && tid != tarvel_cur_tid() && tid != target) tarvel_dump_thread(tid);
        }
    tarvel_call_backtrace(t->cur_frame ? t->cur_frame : t_exit_frame);
    tarvel_report_exit(128 + s);
    tarvel_die_of_signal(s);  // Linux numbers are the host's here
}

void default_action(tarvel_thread *t, int s, int64_t nr) {
    switch (default_of(s)) {
    case DFL_IGN:
        return;
    case DFL_STOP:
        kill(getpid(), SIGSTOP);
        return;
    case DFL_TERM:
        die_of(t, s, nr);
    }
}

uint64_t read_fpsr() {
    uint64_t v;
    asm volatile("mrs %0, fpsr" : "=r"(v));
    return v;
}
uint64_t read_fpcr() {
    uint64_t v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}

thread_local tarvel_frame t_entry;

// The push of x16 and x30 before the entry's call when the call returns to
// ret in translated code (the words of the svc stub, 20 bytes before) or in
// the gate's translated entry (12 bytes before); 0 for other callers.
uint64_t translated_call(uint64_t ret) {
    if (tarvel_dbt_owns(ret)) return ret - 20;
    if (g_gate && ret == TARVEL_GATE_ADDR + 0x110) return ret - 12;
    return 0;
}

// Builds the signal frame below the call's registers (or on the alternate
// stack) and enters the handler; the frame's context resumes after the call,
// or makes it again when restart is set and the call site is known.
[[noreturn]] void enter_handler(tarvel_thread *t, tarvel_frame *f, int64_t r, int s, bool restart) {
    linux_sigaction act = g_sigact[s];
    tarvel_save_area *save = tarvel_frame_save(f);
    // Where the call came from: a stub standing for an svc at a known site,
    // the gate, or elsewhere (the handler then returns into the stub).
    uint64_t site = tarvel_in_stub(f->x30) ? tarvel_stub_site(f->x30) : 0;
    bool gate = g_gate && f->x30 == TARVEL_GATE_ADDR + 12;
    // A call from translated code, directly or through the gate's translated
    // entry, is made again from its push of x16 and x30.
    uint64_t push = translated_call(f->x30);
    bool translated = push != 0;
    if (translated && restart && *(const uint32_t *)(uintptr_t)push == 0xa9b77bf0) site = push;
    uint64_t pc, sp = tarvel_frame_sp(f);
    if (restart && (site || gate)) {
        pc = site ? site : TARVEL_GATE_ADDR;
    } else {
        restart = false;
        if (site && !translated) {
            pc = site + 4;
        } else if (gate && save->x16) {
            pc = save->x16;
        } else {
            pc = f->x30;
            sp = (uint64_t)(uintptr_t)(f + 1);
        }
    }
    uint64_t base = t->altstack_base, size = t->altstack_size;
    bool on_alt = size && sp > base && sp <= base + size;
    uint64_t top = (act.flags & LX_SA_ONSTACK) && size && !on_alt ? base + size : (uint64_t)(uintptr_t)f;
    uint64_t at = (top & ~15ull) - sizeof(linux_sigframe);
    auto *fr = (linux_sigframe *)(uintptr_t)at;
    memset(fr, 0, LX_SIGFRAME_WRITTEN);
    fr->info.signo = s;
    fr->info.proc.pid = getpid();
    fr->info.proc.uid = (int32_t)g_guest_uid;
    fr->uc_stack.sp = base;
    fr->uc_stack.flags = !size ? LX_SS_DISABLE : on_alt ? LX_SS_ONSTACK : 0;
    fr->uc_stack.size = size;
    uint64_t old = t->has_saved_mask ? t->saved_mask : t->blocked.load();
    fr->uc_sigmask = old;
    fr->regs[0] = restart ? f->x[0] : (uint64_t)r;
    for (int i = 1; i < 16; i++) fr->regs[i] = f->x[i];
    fr->regs[16] = save->x16;
    fr->regs[17] = f->x17;
    fr->regs[18] = translated ? tarvel_slots[TARVEL_SLOT_X18] : save->x18;
    for (int i = 0; i < 10; i++) fr->regs[19 + i] = f->x19_28[i];
    fr->regs[29] = f->x29;
    fr->regs[30] = save->x30;
    fr->sp = sp;
    fr->pc = pc;
    fr->pstate = f->nzcv & 0xf0000000ull;
    fr->fpsimd.magic = LX_FPSIMD_MAGIC;
    fr->fpsimd.size = sizeof(linux_fpsimd);
    fr->fpsimd.fpsr = (uint32_t)read_fpsr();
    fr->fpsimd.fpcr = (uint32_t)read_fpcr();
    memcpy(fr->fpsimd.v, f->q, sizeof f->q);

    uint64_t mask = old | act.mask;
    if (!(act.flags & LX_SA_NODEFER)) mask |= lx_sigbit(s);
    t->blocked.store(mask & ~LX_UNBLOCKABLE);
    t->has_saved_mask = 0;
    if (act.flags & LX_SA_RESETHAND) g_sigact[s].handler = 0;
    if (t->pending.load() & ~blocked_of(t)) t->deliver_sig.store(-1);

    t_entry = *f;
    t_entry.x[0] = (uint64_t)s;
    t_entry.x[1] = at;
    t_entry.x[2] = at + offsetof(linux_sigframe, uc_flags);
    uint64_t sp_in = at, x16 = save->x16, target = act.handler;
    if (tarvel_dbt_all()) tarvel_dbt_enter(&sp_in, &x16, t_entry.x17, &target);
    tarvel_thread_enter(&t_entry, sp_in, x16, g_sigreturn_tramp, target, save->x18);
}

// The next signal due on t (pending and not blocked), taken out of pending.
int take_due(tarvel_thread *t) {
    for (;;) {
        uint64_t due = t->pending.load() & ~blocked_of(t);
        if (!due) return 0;
        int s = __builtin_ctzll(due) + 1;
        if (t->pending.fetch_and(~lx_sigbit(s)) & lx_sigbit(s)) return s;
    }
}

// Whether a due signal would interrupt a wait: one with a handler, or one
// whose default ends or stops the process. Ignored ones are dropped here.
bool interrupting_due(tarvel_thread *t) {
    for (;;) {
        uint64_t due = t->pending.load() & ~blocked_of(t);
        if (!due) return false;
        int s = __builtin_ctzll(due) + 1;
        if (!ignored(s)) return true;
        t->pending.fetch_and(~lx_sigbit(s));
    }
}

// Linux's rule between processes: the sender holds CAP_KILL, or its real or
// effective uid is the target's real or saved uid; SIGCONT also reaches every
// process of the sender's session. A session whose leader lies outside the
// host's pid namespace (a container's) reads as 0 on both sides and is the
// same one: a guest's processes inherit it, and a setsid makes one inside.
bool may_signal(int64_t ruid, int64_t euid, bool cap_kill, int32_t sid, int64_t to_ruid, int64_t to_suid,
                int32_t to_sid, int s) {
    if (cap_kill || ruid == to_ruid || ruid == to_suid || euid == to_ruid || euid == to_suid) return true;
    return s == LX_SIGCONT && sid >= 0 && sid == to_sid;
}

bool may_signal_to(int pid, const tarvel_sig_ids &to, int s) {
    tarvel_ids_fill();
    return may_signal(g_ids[0], g_ids[1], g_caps.eff & TARVEL_CAP_KILL, (int32_t)getsid(0), to.ruid, to.suid,
                      (int32_t)getsid(pid), s);
}

// Another process of the guest. One whose id file is gone and that did not
// write it again when asked gets the signal posted, and holds the sender to
// the rule itself.
int64_t send_to_other(int pid, int s) {
    tarvel_sig_ids ids;
    int known = tarvel_guest_peer(pid, &ids);
    if (known < 0) return -LX_ESRCH;
    if (known && !may_signal_to(pid, ids, s)) return -LX_EPERM;
    if (s == 0) return 0;
    if (known && (s == LX_SIGKILL || s == LX_SIGSTOP)) return lx_ret(kill((pid_t)pid, s));
    if (known && s == LX_SIGCONT && kill((pid_t)pid, SIGCONT) != 0) return lx_err();
    tarvel_post_signal_to(pid, s);
    return 0;
}

// A signal for the whole process, from one of its own threads.
int64_t send_own(const lx_call &c, int s) {
    tarvel_thread *self = c.t;
    if (s == 0) return 0;
    if (s == LX_SIGKILL) die_of(self, s, (int64_t)c.nr);
    // The caller takes it when it can, so a signal to oneself runs at the
    // exit of this very call.
    if (!(blocked_of(self) & lx_sigbit(s))) post_to(self, s);
    else to_process(s);
    return 0;
}

// kill of a process group (pgrp > 0) or of every process but the caller
// (pgrp -1), as Linux answers them: a group's kill succeeds when one of its
// members took the signal, else gives the last refusal; the kill of all
// gives ESRCH only when there is no other process, and no error for the
// processes the caller may not signal.
int64_t send_to_many(const lx_call &c, int s, int64_t pgrp) {
    bool all = pgrp < 0;
    int pids[1024];
    int n = tarvel_guest_pids(pids, 1024);
    int count = 0, took = 0;
    int64_t last = -LX_ESRCH, all_result = 0;
    for (int i = 0; i < n; i++) {
        if (!all && getpgid(pids[i]) != (pid_t)pgrp) continue;
        int64_t r = send_to_other(pids[i], s);
        if (r == -LX_ESRCH) continue;  // ended meanwhile
        count++;
        took += r == 0;
        last = r;
        if (r != -LX_EPERM) all_result = r;
    }
    if (all) return count ? all_result : -LX_ESRCH;
    if (getpgid(0) != (pid_t)pgrp) return took ? 0 : last;
    return send_own(c, s);
}

int64_t send(const lx_call &c, int s, int64_t pid, int32_t tgid, int32_t tid, bool to_thread) {
    tarvel_thread *self = c.t;
    if (s < 0 || s > LX_NSIG) return -LX_EINVAL;
    if (siglog())
        fprintf(stderr, "tarvel: siglog: thread %d \"%s\" sends signal %d (syscall %ld) to %ld%s\n", tarvel_cur_tid(),
                self->name, s, (long)c.nr, (long)(to_thread ? tid : pid), to_thread ? " (a thread)" : "");
    if ((s == 4 || s == 7 || s == 8 || s == 11) && g_raise_reports.fetch_add(1) < 2)
        fprintf(stderr, "tarvel: guest thread %d \"%s\" raises signal %d (syscall %ld): a crash handler passing the crash on\n",
                tarvel_cur_tid(), self->name, s, (long)c.nr),
            tarvel_last_fault_print();
    if (s == 33) return -LX_ESRCH;
    sender hold;
    if (!to_thread) {
        int32_t own = g_proc.main_tid.load();
        // A thread id of this process names the process, as on Linux.
        bool mine = pid == own || pid == getpid() || (pid > 0 && thread_of((int32_t)pid));
        if (mine) return send_own(c, s);
        if (pid == 0) return send_to_many(c, s, getpgid(0));
        if (pid == -1) return send_to_many(c, s, -1);
        if (pid < 0) return send_to_many(c, s, -pid);
        return send_to_other((int)pid, s);
    }
    if (tid <= 0 || tgid < 0) return -LX_EINVAL;
    bool own_group = tgid == 0 || tgid == g_proc.main_tid.load() || tgid == getpid();
    tarvel_thread *t = own_group ? thread_of(tid) : nullptr;
    // A thread of another process: its main thread, or the process itself.
    if (!t) {
        if (own_group && tgid) return -LX_ESRCH;
        return send_to_other(tgid ? tgid : tid, s);
    }
    if (s == 0) return 0;
    int32_t other = is_self(t) ? 0 : tid;
    if (s == LX_SIGKILL) die_of(self, s, (int64_t)c.nr, other);
    // A signal whose default ends the process ends it here, as Linux ends
    // every thread at once; the report says where the target was.
    if (other && g_sigact[s].handler == 0 && default_of(s) == DFL_TERM && !(blocked_of(t) & lx_sigbit(s)))
        die_of(self, s, (int64_t)c.nr, other);
    post_to(t, s);
    return 0;
}

// Waits on the thread's futex word for at most the time left until
// deadline_ns (negative: no limit); true when the time is up.
bool wait_sem(tarvel_thread *t, uint32_t seq, int64_t deadline_ns) {
    timespec rel, *p = nullptr;
    if (deadline_ns >= 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline_ns - ((int64_t)now.tv_sec * 1000000000 + now.tv_nsec);
        if (left <= 0) return true;
        rel.tv_sec = left / 1000000000;
        rel.tv_nsec = left % 1000000000;
        p = &rel;
    }
    long r = tarvel_intr_wait_word((const uint32_t *)&t->sig_sem, seq, p, false,
                                  (const volatile int32_t *)&t->deliver_sig);
    return r == -ETIMEDOUT;
}

}  // namespace

void tarvel_die_of_signal(int host) {
    tarvel_proc_scratch_remove(getpid());
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(host, &dfl, nullptr);
    sigset_t m;
    sigemptyset(&m);
    sigaddset(&m, host);
    pthread_sigmask(SIG_UNBLOCK, &m, nullptr);
    raise(host);
    _exit(128 + host);
}

uint64_t tarvel_sig_handler(int sig) { return sig >= 1 && sig <= LX_NSIG ? g_sigact[sig].handler : 0; }

void tarvel_signal_init() {
    uint32_t w[8] = {
        0xa8c947f0,  // ldp x16, x17, [sp], #0x90 (the translated entry)
        0xd2801168,  // mov x8, #139
        0xa9b77bf0,  // stp x16, x30, [sp, #-0x90]!
        0x58000070,  // ldr x16, =tarvel_svc_entry
        0xd63f0200,  // blr x16
        0xd4200000,  // brk #0
    };
    uint64_t entry = (uint64_t)(uintptr_t)&tarvel_svc_entry;
    memcpy(w + 6, &entry, 8);
    uint64_t a = tarvel_code_island(w, 8);
    g_sigreturn_tramp = a + 4;
    tarvel_dbt_register(g_sigreturn_tramp, a);
    if (g_gate) tarvel_dbt_register(TARVEL_GATE_ADDR, TARVEL_GATE_ADDR + 0x100);
}

bool tarvel_sig_to_thread(int32_t tid, int sig) {
    sender hold;
    tarvel_thread *t = thread_of(tid);
    if (t) post_to(t, sig);
    return t != nullptr;
}

void tarvel_sig_to_process(int sig) {
    sender hold;
    to_process(sig);
}

uint64_t tarvel_sig_pending() {
    sender hold;
    uint64_t all = 0;
    each_thread([&](tarvel_thread *t) {
        all |= t->pending.load();
        return false;
    });
    return all;
}

void tarvel_sig_pending_init() {
    const char *v = g_settings.pending;
    if (!v) return;
    uint64_t mask = strtoull(v, nullptr, 10);
    unsetenv("TARVEL_PENDING");
    for (int s = 1; s <= LX_NSIG; s++)
        if (mask & lx_sigbit(s)) tarvel_sig_to_process(s);
}

void tarvel_sig_post_all(int sig) {
    sender hold;
    each_thread([&](tarvel_thread *t) {
        if (t->sig_mailbox) post_to(t, sig);
        return false;
    });
}

namespace {

// A host signal that finds a due signal's thread neither in guest code nor in
// a call (in a stub, say) cannot deliver it there, and a thread busy in guest
// code makes no call to take it at: a one-shot host timer sends the thread
// SIGUSR2 a millisecond later, which tries again. Raw calls: this runs in a
// signal handler.
void retry_later(tarvel_thread *t) {
    if (t->in_syscall || t->cur_frame || t->vfork || !t->deliver_sig.load()) return;
    if (t->retry_timer < 0) {
        sigevent sev = {};
        sev.sigev_notify = SIGEV_THREAD_ID;
        sev.sigev_signo = SIGUSR2;
        sev._sigev_un._tid = (pid_t)syscall(SYS_gettid);
        int id = -1;
        if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &sev, &id) != 0) return;
        t->retry_timer = id;
    }
    itimerspec once = {{0, 0}, {0, 1000000}};
    if (syscall(SYS_timer_settime, t->retry_timer, 0, &once, nullptr) == 0) t->retry_armed = 1;
}

}  // namespace

bool tarvel_sig_take_posted(void *uctx) {
    tarvel_sig_from from;
    int s = tarvel_take_posted_signal(&from);
    if (s < 0) return false;
    if (s == 0) return true;
    tarvel_ids_fill();
    bool allowed = !from.known || may_signal(from.ruid, from.euid, from.cap_kill, from.sid, g_ids[0], g_ids[2],
                                             (int32_t)getsid(0), s);
    if (siglog()) {
        char line[96];
        int n = snprintf(line, sizeof line, "tarvel: siglog: signal %d posted by another guest process%s\n", s,
                         allowed ? "" : " (refused: not its to send)");
        (void)!write(2, line, (size_t)n);
    }
    if (!allowed) return true;
    // Posted only when the sender could not read this process's ids.
    if (s == LX_SIGKILL || s == LX_SIGSTOP) {
        kill(getpid(), s);
        return true;
    }
    tarvel_sig_to_process(s);
    // The signal may be this thread's own: a call it interrupts must end,
    // and guest code it interrupts takes it now.
    if (tarvel_self()->deliver_sig.load() && !tarvel_intr_fixup(uctx)) tarvel_sig_async(uctx);
    retry_later(tarvel_self());
    return true;
}

void tarvel_sig_kicked(void *uctx) {
    tarvel_thread *t = tarvel_self();
    if (t->sigreturn_frame) {
        tarvel_sigreturn_apply(uctx);
        // A signal that came while the handler ran and is unblocked now is
        // due in the code it returns to, which may make no system call.
        retry_later(t);
        return;
    }
    // A late kick or retry finds the signal taken: a call it lands before
    // goes on.
    if (!t->deliver_sig.load()) return;
    if (!tarvel_intr_fixup(uctx)) tarvel_sig_async(uctx);
    retry_later(t);
}

void tarvel_sig_retry_stop(tarvel_thread *t) {
    t->retry_armed = 0;
    itimerspec none = {};
    syscall(SYS_timer_settime, t->retry_timer, 0, &none, nullptr);
}

void tarvel_sig_async(void *uctx) {
    tarvel_thread *t = tarvel_self();
    auto *uc = (ucontext_t *)uctx;
    uint64_t pc = uc->uc_mcontext.pc;
    if (t->in_syscall || t->cur_frame || t->vfork || !t->deliver_sig.load() || !tarvel_guest_code_at(pc)) return;
    for (;;) {
        t->deliver_sig.store(0);
        int s = take_due(t);
        if (!s) return;
        linux_sigaction act = g_sigact[s];
        if (act.handler == 0) default_action(t, s, -1);
        if (act.handler < 2) continue;
        linux_siginfo info = {};
        info.signo = s;
        info.proc.pid = getpid();
        info.proc.uid = (int32_t)g_guest_uid;
        uint64_t old = t->blocked.load();
        if (!tarvel_host_frame(uctx, act, info, pc, 0)) die_of(t, LX_SIGSEGV, -1);
        uint64_t mask = old | act.mask | (act.flags & LX_SA_NODEFER ? 0 : lx_sigbit(s));
        t->blocked.store(mask & ~LX_UNBLOCKABLE);
        if (t->pending.load() & ~blocked_of(t)) t->deliver_sig.store(-1);
        return;
    }
}

void tarvel_sig_thread_gone(tarvel_thread *t) {
    if (t->retry_timer >= 0) syscall(SYS_timer_delete, t->retry_timer);
    t->retry_timer = -1;
    while (g_senders.load()) sched_yield();
}

void tarvel_sig_forked(tarvel_thread *t) {
    g_sig_lock.unlock();
    g_senders.store(0);
    g_kicker_started.store(false);
    g_lead = t_self ? t_self : &g_main_thread;
    t->pending.store(0);
    t->deliver_sig.store(0);
    t->kick_due.store(0);
    t->waiting_sig.store(0);
    t->sig_sem.store(0);
    t->retry_timer = -1;  // a fork child has none of the parent's timers
    t->retry_armed = 0;
}

void tarvel_sig_broken_pipe() {
    sender hold;
    post_to(tarvel_self(), 13);
}

void tarvel_sig_mask_for_call(uint64_t mask) {
    tarvel_thread *t = tarvel_self();
    if (!t->has_saved_mask) t->saved_mask = t->blocked.load();
    t->has_saved_mask = 1;
    t->blocked.store(mask & ~LX_UNBLOCKABLE);
    if (t->pending.load() & ~blocked_of(t)) t->deliver_sig.store(-1);
}

int64_t tarvel_signal_at_exit(tarvel_frame *f, int64_t r) {
    tarvel_thread *t = tarvel_self();
    uint64_t nr = f->x[8];
    t_exit_frame = f;
    for (;;) {
        t->deliver_sig.store(0);
        int s = take_due(t);
        if (!s) break;
        uint64_t h = g_sigact[s].handler;
        if (h > 1) {
            bool restart = r == -LX_EINTR && (g_sigact[s].flags & LX_SA_RESTART) &&
                           !(tarvel_call_flags(nr) & LXF_NEVER_RESTARTED);
            enter_handler(t, f, r, s, restart);
        }
        if (h == 0) default_action(t, s, (int64_t)nr);
    }
    if (t->has_saved_mask) {
        t->blocked.store(t->saved_mask);
        t->has_saved_mask = 0;
        if (t->pending.load() & ~blocked_of(t)) t->deliver_sig.store(-1);
    }
    // Interrupted for a signal that needed no handler: Linux would not have
    // interrupted the call at all.
    if (r == -LX_EINTR && !(tarvel_call_flags(nr) & LXF_EINTR_KEPT)) return TARVEL_SYS_RESTART;
    return r;
}

int64_t lx_rt_sigaction(const lx_call &c) {
    int s = (int)c.a[0];
    if (s < 1 || s > LX_NSIG) return -LX_EINVAL;
    if (c.a[1] && (s == LX_SIGKILL || s == LX_SIGSTOP)) return -LX_EINVAL;
    linux_sigaction old = g_sigact[s];
    if (c.a[1]) {
        g_sigact[s] = *tarvel_gptr<const linux_sigaction>(c.a[1]);
        // An ignored signal that is pending is thrown away, in every thread.
        if (ignored(s)) {
            sender hold;
            each_thread([&](tarvel_thread *t) {
                t->pending.fetch_and(~lx_sigbit(s));
                return false;
            });
        }
    }
    if (c.a[2]) *tarvel_gptr<linux_sigaction>(c.a[2]) = old;
    return 0;
}

int64_t lx_rt_sigprocmask(const lx_call &c) {
    tarvel_thread *t = c.t;
    uint64_t how = c.a[0];
    uint64_t old = t->has_saved_mask ? t->saved_mask : t->blocked.load();
    if (c.a[1]) {
        if (how > 2) return -LX_EINVAL;
        uint64_t set = *tarvel_gptr<const uint64_t>(c.a[1]);
        uint64_t now = how == 0 ? old | set : how == 1 ? old & ~set : set;
        now &= ~LX_UNBLOCKABLE;
        if (t->has_saved_mask) t->saved_mask = now;
        else t->blocked.store(now);
        if (t->pending.load() & ~blocked_of(t)) t->deliver_sig.store(-1);
    }
    if (c.a[2]) {
        size_t n = c.a[3] < 8 ? (size_t)c.a[3] : 8;
        memcpy(tarvel_gptr(c.a[2]), &old, n);
    }
    return 0;
}

int64_t lx_sigaltstack(const lx_call &c) {
    tarvel_thread *t = c.t;
    if (c.a[1]) {
        auto *o = tarvel_gptr<linux_stack>(c.a[1]);
        uint64_t sp = tarvel_frame_sp(c.f);
        bool on = t->altstack_size && sp > t->altstack_base && sp <= t->altstack_base + t->altstack_size;
        linux_stack v = {t->altstack_base, !t->altstack_size ? LX_SS_DISABLE : on ? LX_SS_ONSTACK : 0, 0,
                         t->altstack_size};
        *o = v;
    }
    if (c.a[0]) {
        linux_stack n = *tarvel_gptr<const linux_stack>(c.a[0]);
        if (n.flags & LX_SS_DISABLE) {
            t->altstack_base = t->altstack_size = 0;
        } else {
            t->altstack_base = tarvel_g2h(n.sp);
            t->altstack_size = n.size;
        }
    }
    return 0;
}

int64_t lx_rt_sigsuspend(const lx_call &c) {
    tarvel_thread *t = c.t;
    uint64_t mask = c.a[0] ? *tarvel_gptr<const uint64_t>(c.a[0]) : t->blocked.load();
    tarvel_sig_mask_for_call(mask);
    t->waiting_sig.store(1);
    for (;;) {
        uint32_t seq = t->sig_sem.load(std::memory_order_acquire);
        if (interrupting_due(t)) break;
        t->deliver_sig.store(0);
        if (interrupting_due(t)) break;
        wait_sem(t, seq, -1);
    }
    t->waiting_sig.store(0);
    t->deliver_sig.store(-1);
    return -LX_EINTR;
}

int64_t lx_rt_sigtimedwait(const lx_call &c) {
    tarvel_thread *t = c.t;
    uint64_t want = *tarvel_gptr<const uint64_t>(c.a[0]) & ~LX_UNBLOCKABLE;
    int64_t deadline = -1;
    bool poll = false;
    if (c.a[2]) {
        auto *ts = tarvel_gptr<const int64_t>(c.a[2]);
        if (ts[0] < 0 || ts[1] < 0 || ts[1] >= 1000000000) return -LX_EINVAL;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t rel = ts[0] > INT64_MAX / 2000000000 ? INT64_MAX / 2 : ts[0] * 1000000000 + ts[1];
        deadline = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec + rel;
        poll = rel == 0;
    }
    t->sig_mailbox = 1;
    t->sig_want.store(want);
    t->waiting_sig.store(2);
    int64_t r;
    for (;;) {
        uint32_t seq = t->sig_sem.load(std::memory_order_acquire);
        uint64_t got = t->pending.load() & want;
        if (got) {
            int s = __builtin_ctzll(got) + 1;
            if (!(t->pending.fetch_and(~lx_sigbit(s)) & lx_sigbit(s))) continue;
            if (c.a[1]) {
                auto *info = tarvel_gptr<linux_siginfo>(c.a[1]);
                memset(info, 0, sizeof *info);
                info->signo = s;
            }
            r = s;
            break;
        }
        if (interrupting_due(t)) {
            r = -LX_EINTR;
            break;
        }
        t->deliver_sig.store(0);
        if (interrupting_due(t)) {
            t->deliver_sig.store(-1);
            continue;
        }
        if (poll || wait_sem(t, seq, deadline)) {
            r = -LX_EAGAIN;
            break;
        }
    }
    t->waiting_sig.store(0);
    t->sig_want.store(0);
    return r;
}

int64_t lx_kill(const lx_call &c) { return send(c, (int)c.a[1], (int64_t)(int32_t)c.a[0], 0, 0, false); }
int64_t lx_tkill(const lx_call &c) { return send(c, (int)c.a[1], 0, 0, (int32_t)c.a[0], true); }
int64_t lx_tgkill(const lx_call &c) { return send(c, (int)c.a[2], 0, (int32_t)c.a[0], (int32_t)c.a[1], true); }
int64_t lx_rt_sigqueueinfo(const lx_call &c) { return send(c, (int)c.a[1], (int64_t)(int32_t)c.a[0], 0, 0, false); }
int64_t lx_rt_tgsigqueueinfo(const lx_call &c) {
    return send(c, (int)c.a[2], 0, (int32_t)c.a[0], (int32_t)c.a[1], true);
}

int tarvel_pidfd_pid(int fd) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    ssize_t n = read(in, text, sizeof text - 1);
    close(in);
    if (n <= 0) return 0;
    text[n] = 0;
    const char *p = strstr(text, "\nPid:");
    return p ? atoi(p + 6) : 0;
}

int64_t lx_pidfd_send_signal(const lx_call &c) {
    int fd = (int)c.a[0];
    if (c.a[3]) return -LX_EINVAL;
    if (!tarvel_guest_fd(fd) || fcntl(fd, F_GETFD) < 0) return -LX_EBADF;
    int pid = tarvel_pidfd_pid(fd);
    if (pid == 0) return -LX_EBADF;
    if (pid < 0) return -LX_ESRCH;
    return send(c, (int)c.a[1], pid, 0, 0, false);
}

namespace {
struct sigreturn_state {
    uint64_t regs[31], sp, pc, pstate;
    uint32_t fpsr, fpcr;
    bool fp;
    __uint128_t v[32];
};
thread_local sigreturn_state t_sigret;
}  // namespace

int64_t lx_rt_sigreturn(const lx_call &c) {
    tarvel_thread *t = c.t;
    uint64_t at = tarvel_frame_sp(c.f);
    auto *fr = (const linux_sigframe *)(uintptr_t)at;
    sigreturn_state &s = t_sigret;
    memcpy(s.regs, fr->regs, sizeof s.regs);
    s.sp = fr->sp;
    s.pc = fr->pc;
    s.pstate = fr->pstate;
    s.fp = fr->fpsimd.magic == LX_FPSIMD_MAGIC;
    if (s.fp) {
        s.fpsr = fr->fpsimd.fpsr;
        s.fpcr = fr->fpsimd.fpcr;
        memcpy(s.v, fr->fpsimd.v, sizeof s.v);
    }
    t->blocked.store(fr->uc_sigmask & ~LX_UNBLOCKABLE);
    t->has_saved_mask = 0;
    if (t->pending.load() & ~blocked_of(t)) t->deliver_sig.store(-1);
    t->sigreturn_frame = at;
    pthread_kill(pthread_self(), SIGUSR2);
    for (;;) pause();
}

void tarvel_sigreturn_apply(void *uctx) {
    tarvel_thread *t = tarvel_self();
    if (!t->sigreturn_frame) return;
    t->sigreturn_frame = 0;
    t->cur_frame = nullptr;
    t->in_syscall = 0;
    auto *uc = (ucontext_t *)uctx;
    const sigreturn_state &s = t_sigret;
    for (int i = 0; i < 31; i++) uc->uc_mcontext.regs[i] = s.regs[i];
    uc->uc_mcontext.sp = s.sp;
    uc->uc_mcontext.pc = s.pc;
    uc->uc_mcontext.pstate = (uc->uc_mcontext.pstate & ~0xf0000000ull) | (s.pstate & 0xf0000000ull);
    if (s.fp) tarvel_host_fp_store(uctx, s.fpsr, s.fpcr, s.v);
    // Translated code keeps x18 in its slot; with TARVEL_DBT_ALL guest code
    // goes on in the translator (runner-made code such as the gate's finds
    // its own way back).
    if (tarvel_dbt_owns(s.pc) || (g_gate && (s.pc == TARVEL_GATE_ADDR + 0x104 || s.pc == TARVEL_GATE_ADDR + 0x110)))
        tarvel_slots[TARVEL_SLOT_X18] = s.regs[18];
    else if (tarvel_dbt_all() && tarvel_guest_code_at(s.pc))
        tarvel_dbt_enter((uint64_t *)&uc->uc_mcontext.sp, (uint64_t *)&uc->uc_mcontext.regs[16],
                         uc->uc_mcontext.regs[17], (uint64_t *)&uc->uc_mcontext.pc);
}
