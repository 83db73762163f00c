// Processes: ids, the parent-death signal and fork.
#pragma once
#include <cstdint>

struct lx_call;
struct tarvel_thread;

void tarvel_set_guest_ids(int64_t uid, int64_t gid);
// Start-up: a guest uid or gid still unset becomes the host's.
void tarvel_ids_init();
void tarvel_pdeathsig_init();
// The parent-death signal (prctl PR_SET_PDEATHSIG, PR_GET_PDEATHSIG).
void tarvel_pdeathsig_set(int sig);
int tarvel_pdeathsig_get();
int64_t tarvel_guest_uid();
int64_t tarvel_guest_gid();
// Fills g_ids and the capability words on first use.
void tarvel_ids_fill();
// Whether the process may set these ids of one kind (0 uid, 1 gid; -1 keeps
// a value): with the kind's capability, or when each is one of the current
// real, effective and saved ids.
bool tarvel_ids_may_set(int which, int64_t r, int64_t e, int64_t s);
// Linux's rules for reaching another process of the guest whose ids are
// given: reading its memory, descriptors and links (the ptrace access check:
// the caller's ids are all of the target's, or it is root), and changing its
// priority or scheduling (the caller's effective uid is the target's real or
// effective one, or it is root).
struct tarvel_sig_ids;
bool tarvel_may_inspect(const tarvel_sig_ids &to);
bool tarvel_may_renice(const tarvel_sig_ids &to);
// 0 when the caller may read the guest process pid's memory and descriptors,
// else -LX_EPERM, or -LX_ESRCH for a pid that is no process of the guest.
int64_t tarvel_may_inspect_pid(int pid);
// The process a pidfd names: its pid as the host's descriptor information
// gives it, -1 once it has ended, 0 for a descriptor that is no pidfd.
int tarvel_pidfd_pid(int fd);

// 1 in a process made by a guest fork, and the thread that forked (null
// when it was the main thread).
extern uint8_t g_forked_child;
extern tarvel_thread *g_fork_thread;

// clone without CLONE_VM: a host fork of the whole runner.
int64_t tarvel_fork(const lx_call &c);
// A host child started for the guest: its end raises SIGCHLD.
void tarvel_child_started(int pid);
