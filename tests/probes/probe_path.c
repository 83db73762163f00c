// Names each argument's file: every argument is "base|path", where base is
// "-" (the working directory) or a guest directory opened first. Prints the
// inode that newfstatat reports and the first bytes that openat reads.
#include "probe.h"

enum { AT_FDCWD = -100, O_DIRECTORY = 040000 };

static void show(int i, const char *arg) {
    char base[256];
    u64 n = 0;
    while (arg[n] && arg[n] != '|' && n < sizeof base - 1) base[n] = arg[n], n++;
    base[n] = 0;
    const char *path = arg[n] == '|' ? arg + n + 1 : "";
    i64 dir = AT_FDCWD;
    if (tv_strcmp(base, "-") != 0) dir = tv_sys(LX_NR_openat, AT_FDCWD, (i64)base, O_DIRECTORY, 0, 0, 0);
    u64 st[16];
    i64 s = tv_sys(LX_NR_newfstatat, dir, (i64)path, (i64)st, 0, 0, 0);
    i64 fd = tv_sys(LX_NR_openat, dir, (i64)path, 0, 0, 0, 0);
    char text[48];
    i64 got = 0;
    if (fd >= 0) {
        got = tv_sys3(LX_NR_read, fd, (i64)text, sizeof text - 1);
        tv_sys1(LX_NR_close, fd);
    }
    text[got > 0 ? got : 0] = 0;
    for (char *p = text; *p; p++)
        if (*p == '\n') *p = 0;
    if (s < 0) tv_printf("%d stat=%ld", i, s);
    else tv_printf("%d ino=%lu", i, st[1]);
    if (fd < 0) tv_printf(" open=%ld\n", fd);
    else tv_printf(" text=%s\n", text);
    if (dir >= 0) tv_sys1(LX_NR_close, dir);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    for (int i = 1; i < argc; i++) show(i, argv[i]);
    return 0;
}
