// main of the runner: from its first instruction to the jump into guest code.
#include "runner/run/run.h"

#include "platform/fd.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/fsview.h"
#include "runner/linux/process.h"
#include "runner/linux/signal.h"
#include "runner/linux/space.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/diag.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

static ssize_t report_cookie_write(void *cookie, const char *buf, size_t len) {
    return report_write((int)(intptr_t)cookie, buf, len);
}

// TARVEL_GUEST_STDIO_NULL: the guest's 0, 1 and 2 become the null device and
// the runner's reports go to a private copy of the old descriptor 2.
static void hide_reports() {
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int priv = fd >= 0 ? tarvel_priv_fd(fd) : -1;
    FILE *s = priv >= 0 ? fopencookie((void *)(intptr_t)priv, "w", {nullptr, report_cookie_write, nullptr, nullptr})
                        : nullptr;
    if (!s) {
        fprintf(stderr, "tarvel: TARVEL_GUEST_STDIO_NULL: no hidden copy of the log (%d), stdio left as it is\n",
                priv >= 0 ? priv : fd);
        return;
    }
    setvbuf(s, nullptr, _IONBF, 0);
    stderr = s;
    g_err_path[0] = 0;
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        for (int i = 0; i < 3; i++) dup2(nul, i);
        if (nul > 2) close(nul);
        tarvel_stdio_mirror_set(priv);
        fprintf(stderr, "tarvel: the guest's 0, 1 and 2 are the null device; reports go here (descriptor %d)\n",
                priv);
    } else {
        fprintf(stderr, "tarvel: cannot open the null device: %s\n", strerror(errno));
        tarvel_stdio_mirror_set(priv);
    }
}

static void fatal_handler(int sig, siginfo_t *si, void *uc) {
    tarvel_note_sigtramp((uint64_t)__builtin_return_address(0));
    tarvel_on_fatal(sig, si, uc);
}

static void install_handlers() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_sigaction = fatal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGSYS, SIGTRAP, SIGFPE, SIGUSR2}) sigaction(sig, &sa, nullptr);
    struct sigaction du = {};
    du.sa_sigaction = tarvel_dump_handler;
    du.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&du.sa_mask);
    sigaction(SIGUSR1, &du, nullptr);
    // A runner started by execve or a spawn has SIGUSR1 blocked, and perhaps
    // pending with a signal posted meanwhile: it is taken now.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}

// Before the C++ library's constructors and main: the emulator's switch to
// the code form for threads and shared memory costs least before anything
// else is mapped or run (see tarvel_vm_early).
static void early(int, char **, char **) {
    tarvel_vm_early();
}
[[gnu::section(".preinit_array"), gnu::used]] static void (*const s_early)(int, char **, char **) = early;

int main(int argc, char **argv) {
    tarvel_settings_read();
    if (argc == 2 && strcmp(argv[1], "--settings") == 0) {
        tarvel_settings_print(stdout);
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s <rootfs> <launch spec file>\n", argv[0]);
        return 2;
    }
    tarvel_trace = g_settings.trace;
    tarvel_confined_check();
    tarvel_high_reserve(argv);
    tarvel_window_init();
    tarvel_dbt_init();
    tarvel_rewrite_init();
    tarvel_high_spares();
    tarvel_thread_setup();
    tarvel_fd_raise_limit(40960);
    if (g_settings.verbose) tarvel_fd_say_limit(stderr);

    read_spec(argv[2]);
    if (g_argc < 1) die("launch spec has no exe line", argv[2]);
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "GUEST_", 6) == 0 && g_envc < TARVEL_VEC - 1) g_env[g_envc++] = strdup(*e + 6);

    tarvel_fs_init(argv[1], argc, argv);
    make_sockets();
    // Every runner has its id file: the others know it as a guest process by
    // it, and a runner started by execve takes the signals posted to it.
    tarvel_sock_dir();

    // The programs are read by descriptor, from where the walk inside the
    // root found them.
    char host[4096];
    int exe = tarvel_open_in_root(g_args[0], host, sizeof host);
    if (exe < 0) die("cannot open", host[0] ? host : g_args[0]);
    load(exe, host, &g_exe);
    uint64_t entry = g_exe.entry;
    if (g_exe.interp[0]) {
        int interp = tarvel_open_in_root(g_exe.interp, host, sizeof host);
        if (interp < 0) die("cannot open", host[0] ? host : g_exe.interp);
        load(interp, host, &g_interp);
        entry = g_interp.entry;
    }
    if (g_argv0) g_args[0] = g_argv0;

    uint64_t sp = build_stack(g_argc, g_envc);
    g_main_thread.init_sp = sp;  // the top of the main stack, for the reports
    tarvel_host_thread_init();
    tarvel_signal_init();
    err_remember();
    if (g_settings.guest_stdio_null) hide_reports();
    tarvel_pdeathsig_init();
    g_sp_emulate = g_settings.sp_align_emulate;
    install_handlers();
    tarvel_sig_pending_init();
    if (tarvel_trace)
        fprintf(stderr, "[load] exe bias=%#llx entry=%#llx | interp %s bias=%#llx entry=%#llx\n",
                (unsigned long long)g_exe.bias, (unsigned long long)g_exe.entry, g_exe.interp,
                (unsigned long long)(g_interp.map_start ? g_interp.bias : 0),
                (unsigned long long)g_interp.entry);
    tarvel_fs_enter_root();
    if (g_settings.dbt_all) tarvel_enter_translated(entry, sp);
    tarvel_enter(entry, sp);
}
