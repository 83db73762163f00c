// Reads the synthesized /proc: each argument is one operation "op:path" and
// prints one line, with bytes that are not printable written as \xNN.
#include "probe.h"

enum { AT_FDCWD = -100, O_DIRECTORY = 040000, O_CLOEXEC = 02000000 };

// Bounds of the argument strings, from the first byte of argv[0] to the null that ends the last
// one. probe_main sets both before any run, and rename depends on the strings lying one after
// another, as Linux lays them out.
static char *g_argv0, *g_args_end;

// A backslash is escaped too, so \xNN in the output always stands for a byte. One byte takes up to
// four characters, and the loop stops 8 short of the end of out, so longer input is cut. A null
// becomes \x00.
static void put_escaped(const char *s, i64 n) {
    char out[8192];
    u64 o = 0;
    for (i64 i = 0; i < n && o < sizeof out - 8; i++) {
        u8 c = (u8)s[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[o++] = (char)c;
        } else {
            const char *hex = "0123456789abcdef";
            out[o++] = '\\', out[o++] = 'x', out[o++] = hex[c >> 4], out[o++] = hex[c & 15];
        }
    }
    tv_write(1, out, o);
}

static i64 open_at(const char *p, i64 flags) { return tv_sys(LX_NR_openat, AT_FDCWD, (i64)p, flags, 0, 0, 0); }

// Reads until end of file, an error or a full buffer, where the count left is 0. An open error
// comes back negative; a read error after that returns the bytes gathered so far. No null is
// added.
static i64 slurp(const char *p, char *buf, u64 n) {
    i64 fd = open_at(p, 0);
    if (fd < 0) return fd;
    i64 got = 0, r;
    while ((r = tv_sys3(LX_NR_read, fd, (i64)buf + got, (i64)(n - (u64)got))) > 0) got += r;
    tv_sys1(LX_NR_close, fd);
    return got;
}

static u64 ino_of(i64 fd) {
    u64 st[16];
    tv_sys2(LX_NR_fstat, fd, (i64)st);
    return st[1];
}

// Writes lowercase digits without prefix, leading zeros or null and returns their count. The
// digits come out lowest first and are then reversed; 0 still gives "0".
static u64 put_hex(char *p, u64 v) {
    char tmp[16];
    u64 n = 0;
    do tmp[n++] = "0123456789abcdef"[v & 15]; while (v >>= 4);
    for (u64 i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
    return n;
}

// Splits at the first colon alone, so the path may hold further ones.
static void run(const char *arg) {
    const char *colon = arg;
    while (*colon && *colon != ':') colon++;
    char op[32];
    u64 n = (u64)(colon - arg) < sizeof op - 1 ? (u64)(colon - arg) : sizeof op - 1;
    tv_memcpy(op, arg, n);
    op[n] = 0;
    const char *path = *colon ? colon + 1 : "";
    static char buf[1 << 16];
    if (tv_strcmp(op, "cat") == 0) {
        i64 got = slurp(path, buf, sizeof buf);
        tv_printf("%s: ", path);
        if (got < 0) tv_printf("%ld", got);
        else put_escaped(buf, got);
        tv_puts("\n");
    } else if (tv_strcmp(op, "look") == 0) {
        // What a path answers: its open, its stat's type and the first bytes
        // read. '@' in the path stands for the probe's own pid.
        char p[256];
        u64 o = 0;
        // The 24 spare bytes hold the longest pid text, 20 digits, and the final null.
        for (const char *s = path; *s && o < sizeof p - 24; s++) {
            if (*s != '@') {
                p[o++] = *s;
                continue;
            }
            char d[24];
            u64 nd = 0, v = (u64)tv_sys0(172);
            do d[nd++] = (char)('0' + v % 10); while (v /= 10);
            while (nd) p[o++] = d[--nd];
        }
        p[o] = 0;
        i64 fd = open_at(p, 0);
        i64 got = fd >= 0 ? tv_sys3(63, fd, (i64)buf, 40) : 0;
        if (fd >= 0) tv_sys1(57, fd);
        u64 st[16];
        i64 sr = tv_sys(79, AT_FDCWD, (i64)p, (i64)st, 0, 0, 0);
        // st is filled only when the stat succeeded, so a failure gives type 0, shown as "none".
        u32 type = sr == 0 ? ((u32 *)st)[4] & 0170000 : 0;
        tv_printf("look %s: open %ld stat %ld %s read ", path, fd < 0 ? fd : 0, sr,
                  type == 040000 ? "dir" : type == 0100000 ? "file" : type ? "other" : "none");
        if (got < 0) tv_printf("%ld", got);
        else put_escaped(buf, got);
        tv_puts("\n");
    } else if (tv_strcmp(op, "cloexec") == 0) {
        i64 a = open_at(path, 0), b = open_at(path, O_CLOEXEC);
        tv_printf("cloexec %ld %ld\n", tv_sys3(LX_NR_fcntl, a, 1, 0), tv_sys3(LX_NR_fcntl, b, 1, 0));
        tv_sys1(LX_NR_close, a), tv_sys1(LX_NR_close, b);
    } else if (tv_strcmp(op, "pool") == 0) {
        // A closed file is used again; a duplicated one is not.
        i64 a = open_at(path, 0);
        // Inode numbers tell whether two opens got the same file behind them: ia == ib means the
        // closed one was reused.
        u64 ia = ino_of(a);
        tv_sys1(LX_NR_close, a);
        i64 b = open_at(path, 0);
        u64 ib = ino_of(b);
        // The duplicate keeps the file in use after b is closed, so the next open must get another
        // one. Reading c after that open shows whether its text was overwritten.
        i64 c = tv_sys1(LX_NR_dup, b);
        tv_sys1(LX_NR_close, b);
        i64 d = open_at(path, 0);
        u64 id = ino_of(d);
        i64 got = tv_sys3(LX_NR_read, c, (i64)buf, 6);
        int kept = got == 6 && tv_strncmp(buf, "Name:\t", 6) == 0;
        tv_sys1(LX_NR_close, c), tv_sys1(LX_NR_close, d);
        i64 held[9];
        u64 ino[9];
        int distinct = 1, texts = 1;
        for (int i = 0; i < 9; i++) held[i] = open_at(path, 0), ino[i] = ino_of(held[i]);
        // The reads come after all nine opens, so a file shared or rewritten by a later open shows
        // in distinct or texts.
        for (int i = 0; i < 9; i++) {
            for (int j = 0; j < i; j++) distinct &= ino[i] != ino[j];
            i64 got = tv_sys3(LX_NR_read, held[i], (i64)buf, 6);
            texts &= got == 6 && tv_strncmp(buf, "Name:\t", 6) == 0;
        }
        for (int i = 0; i < 9; i++) tv_sys1(LX_NR_close, held[i]);
        tv_printf("pool reused=%d after_dup_new=%d kept=%d nine_distinct=%d texts=%d\n", ia == ib, id != ib, kept,
                  distinct, texts);
    } else if (tv_strcmp(op, "list") == 0) {
        i64 fd = open_at(path, O_DIRECTORY);
        tv_printf("%s:", path);
        i64 got;
        // The small 700-byte buffer makes a long listing take several calls. In a record the
        // length is at byte 16, the type at 18 and the name at 19. The loop ends with 0 at the end
        // of the directory or a negative error, which is printed in brackets.
        while ((got = tv_sys3(LX_NR_getdents64, fd, (i64)buf, 700)) > 0) {
            for (i64 off = 0; off < got;) {
                u8 *e = (u8 *)buf + off;
                const char *name = (const char *)e + 19;
                if (tv_strcmp(name, ".") && tv_strcmp(name, "..")) tv_printf(" %s/%u", name, e[18]);
                off += *(u16 *)(e + 16);
            }
        }
        tv_printf(" (%ld)\n", got);
        tv_sys1(LX_NR_close, fd);
    } else if (tv_strcmp(op, "readlink") == 0) {
        i64 got = tv_sys(LX_NR_readlinkat, AT_FDCWD, (i64)path, (i64)buf, 200, 0, 0);
        buf[got > 0 ? got : 0] = 0;
        tv_printf("readlink %s: %ld %s\n", path, got, buf);
    } else if (tv_strcmp(op, "lstat") == 0 || tv_strcmp(op, "stat") == 0) {
        u64 st[16];
        i64 r = tv_sys(LX_NR_newfstatat, AT_FDCWD, (i64)path, (i64)st, op[0] == 'l' ? 0x100 : 0, 0, 0);
        u32 *w = (u32 *)st;
        tv_printf("%s %s: %ld mode=%#x nlink=%u size=%lu dev=%lu\n", op, path, r, w[4], w[5], st[6], st[0]);
    } else if (tv_strcmp(op, "rename") == 0) {
        // The guest renames itself by clearing its argument area and writing
        // the new name at its start.
        u64 len = (u64)(g_args_end - g_argv0);
        char name[32];
        u64 nl = tv_strlen(path) < sizeof name ? tv_strlen(path) : sizeof name - 1;
        tv_memcpy(name, path, nl);  // the argument itself lies in the area cleared
        tv_memset(g_argv0, 0, len);
        tv_memcpy(g_argv0, name, nl);
        i64 got = slurp("/proc/self/cmdline", buf, sizeof buf);
        tv_printf("renamed: ");
        put_escaped(buf, got);
        tv_puts("\n");
    } else if (tv_strcmp(op, "name") == 0) {
        tv_printf("prctl %ld\n", tv_sys(LX_NR_prctl, 15, (i64)path, 0, 0, 0, 0));
    } else if (tv_strcmp(op, "forkpool") == 0) {
        // A pool file free at the fork: the parent uses it again, the child
        // never does.
        i64 a = open_at(path, 0), b = open_at(path, 0);
        u64 ia = ino_of(a);
        tv_sys1(LX_NR_close, a);
        i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
        if (pid == 0) {
            i64 c = open_at(path, 0);
            u64 ic = ino_of(c);
            i64 got = tv_sys3(LX_NR_read, c, (i64)buf, sizeof buf - 1);
            buf[got > 0 ? got : 0] = 0;
            // The leading newline keeps "PPid:" and "TracerPid:" lines from matching. For pid 1234
            // the digits go to want[6] to want[9], filled from the last.
            char want[32] = "\nPid:\t";
            u64 me = (u64)tv_sys0(LX_NR_getpid), digits = 1;
            for (u64 v = me; v >= 10; v /= 10) digits++;
            for (u64 i = 0, v = me; i < digits; i++, v /= 10) want[6 + digits - 1 - i] = (char)('0' + v % 10);
            int own = 0;
            for (char *q = buf; *q && !own; q++) own = tv_strncmp(q, want, 6 + digits) == 0;
            tv_printf("forkpool child new=%d own_text=%d\n", ic != ia, own);
            // Without this exit the child would go on to the remaining arguments and print them a
            // second time.
            tv_exit(0);
        }
        int status = 0;
        tv_sys(LX_NR_wait4, pid, (i64)&status, 0, 0, 0, 0);
        i64 d = open_at(path, 0);
        tv_printf("forkpool parent reused=%d child_status=%d\n", ino_of(d) == ia, status);
        tv_sys1(LX_NR_close, b), tv_sys1(LX_NR_close, d);
    } else if (tv_strcmp(op, "lowmap") == 0) {
        // Anonymous memory the guest asks for below 4 GiB.
        i64 a = tv_sys(LX_NR_mmap, 0x40000000, 32768, 3, 0x22, -1, 0);
        tv_printf("lowmap %#lx\n", a);
    } else if (tv_strcmp(op, "mapfile") == 0) {
        // The second 16 KiB of a file, mapped; its map_files link names it.
        i64 fd = open_at(path, 0);
        i64 a = tv_sys(LX_NR_mmap, 0, 16384, 1, 2, fd, 16384);
        // The mapping keeps the file alive without its descriptor. The link name is start-end in
        // hex: a mapping at 0x7000000000 is "7000000000-7000004000".
        tv_sys1(LX_NR_close, fd);
        char link[80] = "/proc/self/map_files/";
        u64 at = 21;
        at += put_hex(link + at, (u64)a);
        link[at++] = '-';
        at += put_hex(link + at, (u64)a + 16384);
        link[at] = 0;
        i64 got = tv_sys(LX_NR_readlinkat, AT_FDCWD, (i64)link, (i64)buf, 200, 0, 0);
        buf[got > 0 ? got : 0] = 0;
        tv_printf("mapfile %#lx %ld %s\n", a, got, buf);
    } else if (tv_strcmp(op, "pid") == 0) {
        tv_printf("pid %ld ppid %ld\n", tv_sys0(LX_NR_getpid), tv_sys0(LX_NR_getppid));
    } else if (tv_strcmp(op, "waitfor") == 0) {
        // Until the file exists, as long as a test looks at the running process.
        long ts[2] = {0, 20000000};
        // 3000 rounds of 20 ms, so about a minute at most; it then goes on without an error.
        for (int i = 0; i < 3000 && tv_sys(LX_NR_newfstatat, AT_FDCWD, (i64)path, (i64)buf, 0, 0, 0) != 0; i++)
            tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
    }
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    g_argv0 = argv[0];
    g_args_end = argv[argc - 1] + tv_strlen(argv[argc - 1]);
    for (int i = 1; i < argc; i++) run(argv[i]);
    return 0;
}
