#include "runner/linux/process.h"

#include "runner/linux/calls.h"
#include "runner/linux/state.h"
#include "runner/run/diag.h"

#include <unistd.h>

void tarvel_set_guest_ids(int64_t uid, int64_t gid) {
    g_guest_uid = uid;
    g_guest_gid = gid;
}

void tarvel_ids_init() {
    if (g_guest_uid < 0) g_guest_uid = getuid();
    if (g_guest_gid < 0) g_guest_gid = getgid();
}

int64_t tarvel_guest_uid() { return g_guest_uid; }
int64_t tarvel_guest_gid() { return g_guest_gid; }

void tarvel_ids_fill() {
    if (g_ids[0] == -2) g_ids[0] = g_ids[1] = g_ids[2] = g_guest_uid;
    if (g_ids[3] == -2) g_ids[3] = g_ids[4] = g_ids[5] = g_guest_gid;
    if (g_caps_perm == -1) g_caps_perm = g_caps_eff = g_guest_uid == 0 ? 0xc0 : 0;
}

static int g_pdeathsig;

void tarvel_pdeathsig_init() {}

void tarvel_pdeathsig_set(int sig) { g_pdeathsig = sig; }

int tarvel_pdeathsig_get() { return g_pdeathsig; }

int64_t lx_getpid(const lx_call &) { return getpid(); }
int64_t lx_getppid(const lx_call &) { return getppid(); }
int64_t lx_gettid(const lx_call &) { return tarvel_cur_tid(); }

int64_t lx_getuid(const lx_call &) {
    tarvel_ids_fill();
    return g_ids[0];
}
int64_t lx_geteuid(const lx_call &) {
    tarvel_ids_fill();
    return g_ids[1];
}
int64_t lx_getgid(const lx_call &) {
    tarvel_ids_fill();
    return g_ids[3];
}
int64_t lx_getegid(const lx_call &) {
    tarvel_ids_fill();
    return g_ids[4];
}

int64_t lx_exit_group(const lx_call &c) {
    tarvel_report_exit((int)(c.a[0] & 0xff));
    _exit((int)(c.a[0] & 0xff));
}

// With no other guest thread there is nothing left to run: the process ends.
int64_t lx_exit(const lx_call &c) {
    tarvel_report_exit((int)(c.a[0] & 0xff));
    _exit((int)(c.a[0] & 0xff));
}
