// Prints what the runner told the program: arguments, environment, the
// auxiliary vector, ids and uname.
#include "probe.h"

// Prints the start state as labelled lines. Argument and environment strings pass through
// print_escaped, which writes backslashes and bytes outside printable ASCII as \xNN, so a newline
// becomes \x0a and each string stays on one line.
static void print_escaped(const char *label, int i, const char *s) {
    char buf[600];
    u64 n = 0;
    // A step adds at most 4 bytes from n = 591, so the terminator lands at 595 or below; longer
    // strings are cut.
    for (; *s && n < sizeof buf - 8; s++) {
        u8 c = (u8)*s;
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            buf[n++] = (char)c;
        } else {
            const char *hex = "0123456789abcdef";
            buf[n++] = '\\', buf[n++] = 'x', buf[n++] = hex[c >> 4], buf[n++] = hex[c & 15];
        }
    }
    buf[n] = 0;
    tv_printf("%s[%d]=%s\n", label, i, buf);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    tv_printf("argc=%d\n", argc);
    for (int i = 0; i < argc; i++) print_escaped("argv", i, argv[i]);
    int envc = 0;
    for (; envp[envc]; envc++) print_escaped("env", envc, envp[envc]);
    tv_printf("envc=%d\n", envc);
    // Linux puts argc in the word just below argv, at the initial stack pointer.
    u64 sp = (u64)argv - 8;
    tv_printf("sp_mod16=%lu\n", sp % 16);
    int pairs = 0;
    for (u64 *a = auxv;; a += 2) {
        pairs++;
        if (a[0] == 31) tv_printf("auxv[%d]=31 execfn=%s\n", pairs - 1, (const char *)a[1]);
        else if (a[0] == 25) tv_printf("auxv[%d]=25 random=%s\n", pairs - 1, a[1] < sp ? "below-sp?" : "ok");
        else tv_printf("auxv[%d]=%lu %#lx\n", pairs - 1, a[0], a[1]);
        // Tested after printing, so the type 0 terminator is listed and counted too.
        if (a[0] == 0) break;
    }
    tv_printf("auxv_pairs=%d\n", pairs);
    tv_printf("uid=%ld euid=%ld gid=%ld egid=%ld\n", tv_sys0(LX_NR_getuid), tv_sys0(LX_NR_geteuid), tv_sys0(LX_NR_getgid), tv_sys0(LX_NR_getegid));
    i64 pid = tv_sys0(LX_NR_getpid);
    tv_printf("pid_is_tid=%d\n", pid == tv_sys0(LX_NR_gettid));
    char u[390];
    tv_memset(u, 'x', sizeof u);
    i64 r = tv_sys1(LX_NR_uname, (i64)u);
    tv_printf("uname=%ld sysname=%s nodename=%s release=%s version=%s machine=%s domain=[%s]\n", r, u, u + 65,
              u + 130, u + 195, u + 260, u + 325);
    return 0;
}
