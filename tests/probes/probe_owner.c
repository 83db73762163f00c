// Ownership, attributes and the file checks: each argument is one operation
// "op:arg:arg..." and prints one line "op result ...".
#include "probe.h"

enum { AT_FDCWD = -100, NOFOLLOW = 0x100 };

// Cuts the piece up to the next colon out of the string in place and moves *p past it. After the
// last piece *p is null and further calls return "", so callers can test b[0] without a null
// check: "chmod:/f:0644" gives "chmod", "/f", "0644", then "".
static char *field(char **p) {
    char *s = *p;
    if (!s) return "";
    char *c = s;
    while (*c && *c != ':') c++;
    if (*c) *c++ = 0, *p = c;
    else *p = 0;
    return s;
}

// Modes are written with a leading 0: "0644" becomes 6*64 + 4*8 + 4 = 420. The number ends at the
// first character that is not an octal digit. A lone "0" and the "0x" prefix go to tv_atol.
static i64 num(const char *s) {
    if (s[0] == '0' && s[1] && s[1] != 'x') {  // octal
        i64 v = 0;
        for (s++; *s >= '0' && *s <= '7'; s++) v = v * 8 + (*s - '0');
        return v;
    }
    return tv_atol(s);
}

// Gives O_WRONLY, O_RDWR or O_WRONLY|O_TRUNC; anything else, an empty field included, opens
// read-only. O_CREAT is absent, so a missing file is an error.
static i64 open_flags(const char *how) {
    if (tv_strcmp(how, "w") == 0) return 1;
    if (tv_strcmp(how, "rw") == 0) return 2;
    if (tv_strcmp(how, "trunc") == 0) return 1 | 01000;
    return 0;
}

// Reads the raw arm64 stat buffer by position: st[0] is the device, w[4] the mode, w[6] and w[7]
// the owner and group. A negative r is printed alone, because the buffer was then not filled.
static void print_stat(const char *op, i64 r, u64 *st) {
    if (r < 0) {
        tv_printf("%s %ld\n", op, r);
        return;
    }
    u32 *w = (u32 *)st;
    // The major number is bits 8 to 19, the minor is bits 0 to 7 with bits 20 and up moved down by
    // 12. 0x10305 gives major 0x103 and minor 5, printed as 259:5.
    if (tv_strcmp(op, "dev") == 0)
        tv_printf("dev %u:%u\n", (u32)((st[0] >> 8) & 0xfff), (u32)((st[0] & 0xff) | ((st[0] >> 12) & ~0xfful)));
    else
        tv_printf("%s uid=%u gid=%u mode=%#x\n", op, w[6], w[7], w[4]);
}

// Works on a copy, because field writes nulls into it, and keeps whole intact for fscreate. An
// argument longer than 511 bytes is cut in the copy.
static void run(const char *whole) {
    char arg[512];
    u64 n = tv_strlen(whole);
    if (n >= sizeof arg) n = sizeof arg - 1;
    tv_memcpy(arg, whole, n);
    arg[n] = 0;
    char *p = arg;
    char *op = field(&p);
    char *a = field(&p), *b = field(&p), *c = field(&p), *d = field(&p);
    u64 st[16];
    char buf[300];
    if (tv_strcmp(op, "create") == 0) {
        // Opens with O_WRONLY|O_CREAT but without O_EXCL, so an existing file also counts as
        // success. Prints 0 instead of the descriptor, whose number depends on what else is open.
        i64 fd = tv_sys(LX_NR_openat, AT_FDCWD, (i64)a, 1 | 0100, b[0] ? num(b) : 0666, 0, 0);
        if (fd >= 0) tv_sys1(LX_NR_close, fd);
        tv_printf("create %ld\n", fd < 0 ? fd : 0);
    } else if (tv_strcmp(op, "open") == 0) {
        i64 fd = tv_sys(LX_NR_openat, AT_FDCWD, (i64)a, open_flags(b), 0, 0, 0);
        if (fd >= 0) tv_sys1(LX_NR_close, fd);
        tv_printf("open %ld\n", fd < 0 ? fd : 0);
    } else if (tv_strcmp(op, "stat") == 0 || tv_strcmp(op, "lstat") == 0 || tv_strcmp(op, "dev") == 0) {
        i64 r = tv_sys(LX_NR_newfstatat, AT_FDCWD, (i64)a, (i64)st, op[0] == 'l' ? NOFOLLOW : 0, 0, 0);
        print_stat(op, r, st);
    } else if (tv_strcmp(op, "fstat") == 0) {
        i64 fd = tv_sys(LX_NR_openat, AT_FDCWD, (i64)a, 0, 0, 0, 0);
        i64 r = tv_sys2(LX_NR_fstat, fd, (i64)st);
        tv_sys1(LX_NR_close, fd);
        print_stat(op, r, st);
    } else if (tv_strcmp(op, "chown") == 0 || tv_strcmp(op, "lchown") == 0) {
        tv_printf("%s %ld\n", op, tv_sys(LX_NR_fchownat, AT_FDCWD, (i64)a, num(b), num(c), op[0] == 'l' ? NOFOLLOW : 0, 0));
    } else if (tv_strcmp(op, "chmod") == 0) {
        tv_printf("chmod %ld\n", tv_sys(LX_NR_fchmodat, AT_FDCWD, (i64)a, num(b), 0, 0, 0));
    } else if (tv_strcmp(op, "access") == 0) {
        tv_printf("access %ld\n", tv_sys(LX_NR_faccessat, AT_FDCWD, (i64)a, num(b), 0, 0, 0));
    } else if (tv_strcmp(op, "mkdir") == 0) {
        tv_printf("mkdir %ld\n", tv_sys(LX_NR_mkdirat, AT_FDCWD, (i64)a, b[0] ? num(b) : 0777, 0, 0, 0));
    } else if (tv_strcmp(op, "unlink") == 0) {
        tv_printf("unlink %ld\n", tv_sys(LX_NR_unlinkat, AT_FDCWD, (i64)a, 0, 0, 0, 0));
    } else if (tv_strcmp(op, "rename") == 0) {
        tv_printf("rename %ld\n", tv_sys(LX_NR_renameat, AT_FDCWD, (i64)a, AT_FDCWD, (i64)b, 0, 0));
    } else if (tv_strcmp(op, "truncate") == 0) {
        tv_printf("truncate %ld\n", tv_sys2(LX_NR_truncate, (i64)a, 0));
    } else if (tv_strcmp(op, "symlink") == 0) {
        tv_printf("symlink %ld\n", tv_sys3(LX_NR_symlinkat, (i64)a, AT_FDCWD, (i64)b));
    } else if (tv_strcmp(op, "setx") == 0 || tv_strcmp(op, "lsetx") == 0) {
        i64 nr = op[0] == 'l' ? 6 : 5;
        // The length leaves out the terminating null, so the stored value is the bare text. An
        // absent last field means flags 0, which lets the call create or replace the attribute.
        tv_printf("%s %ld\n", op, tv_sys(nr, (i64)a, (i64)b, (i64)c, (i64)tv_strlen(c), d[0] ? num(d) : 0, 0));
    } else if (tv_strcmp(op, "getx") == 0 || tv_strcmp(op, "lgetx") == 0) {
        i64 nr = op[0] == 'l' ? 9 : 8;
        i64 size = c[0] ? num(c) : (i64)sizeof buf - 1;
        i64 r = tv_sys(nr, (i64)a, (i64)b, size ? (i64)buf : 0, size, 0, 0);
        buf[r > 0 && size ? r : 0] = 0;
        tv_printf("%s %ld %s\n", op, r, buf);
    } else if (tv_strcmp(op, "rmx") == 0) {
        tv_printf("rmx %ld\n", tv_sys(LX_NR_removexattr, (i64)a, (i64)b, 0, 0, 0, 0));
    } else if (tv_strcmp(op, "statfs") == 0) {
        u64 sf[15];
        i64 r = tv_sys2(LX_NR_statfs, (i64)a, (i64)sf);
        u32 *fsid = (u32 *)&sf[7];
        tv_printf("statfs %ld type=%#lx fsid=%#x:%#x\n", r, sf[0], fsid[0], fsid[1]);
    } else if (tv_strcmp(op, "fscreate") == 0) {
        i64 fd = tv_sys(LX_NR_openat, AT_FDCWD, (i64) "/proc/thread-self/attr/fscreate", 2, 0, 0, 0);
        const char *label = whole + 9;  // the rest after "fscreate:", colons and all
        i64 w = tv_sys3(LX_NR_write, fd, (i64)label, (i64)tv_strlen(label));
        i64 r = tv_sys3(LX_NR_read, fd, (i64)buf, sizeof buf - 1);
        buf[r > 0 ? r : 0] = 0;
        tv_sys1(LX_NR_close, fd);
        tv_printf("fscreate %ld %s\n", w, buf);
    } else if (tv_strcmp(op, "jit") == 0) {
        i64 r = 0, n = num(a);
        for (i64 i = 0; i < n && r >= 0; i++) r = tv_sys2(LX_NR_memfd_create, (i64) "jit-cache", 0);
        tv_printf("jit %ld\n", r < 0 ? r : 0);
    } else if (tv_strcmp(op, "ashmem") == 0) {
        i64 fd = tv_sys2(LX_NR_memfd_create, (i64) "ashmem", 2);
        tv_sys2(LX_NR_ftruncate, fd, 8192);
        // The order is the test: the mask is read, narrowed to 1 (read), read again, then widening
        // to 3 is tried, and after that the seals and a write show what the narrowing left.
        i64 size = tv_sys3(LX_NR_ioctl, fd, 0x7704, 0), mask = tv_sys3(LX_NR_ioctl, fd, 0x7706, 0);
        i64 ro = tv_sys3(LX_NR_ioctl, fd, 0x40087705, 1), mask2 = tv_sys3(LX_NR_ioctl, fd, 0x7706, 0);
        i64 rw = tv_sys3(LX_NR_ioctl, fd, 0x40087705, 3), seals = tv_sys3(LX_NR_fcntl, fd, 1034, 0);
        i64 w = tv_sys3(LX_NR_write, fd, (i64) "x", 1);
        i64 plain = tv_sys(LX_NR_openat, AT_FDCWD, (i64) "/data/local/tmp", 040000, 0, 0, 0);
        tv_printf("ashmem size=%ld mask=%ld ro=%ld mask=%ld rw=%ld seals=%#lx write=%ld plain=%ld %ld\n", size,
                  mask, ro, mask2, rw, seals, w, tv_sys3(LX_NR_ioctl, plain, 0x7706, 0), tv_sys3(LX_NR_ioctl, plain, 0x7704, 0));
    } else {
        tv_printf("%s ?\n", op);
    }
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    for (int i = 1; i < argc; i++) run(argv[i]);
    return 0;
}
