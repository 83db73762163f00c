// The file calls, each printed as one line of results: descriptors and their
// flags, reads and writes, the Linux stat, statx, statfs and dirent64
// records, links, the path calls, copies and locks. Relative paths are the
// guest root's, the guest's working directory.
#include "probe.h"

// Makes the file calls directly and prints their raw results, negative for a refusal, next to
// fields picked out of the kernel's records by position. put and get write and read small files,
// so a case can show what a path holds at that moment. Values that differ between runs, such as
// inode numbers, are printed as comparisons. The groups remove none of their files, so the first
// mkdir, symlink and exclusive open succeed only where no earlier run left its files.
enum {
    AT_FDCWD = -100,
    O_WRONLY = 1,
    O_RDWR = 2,
    O_CREAT = 0100,
    O_EXCL = 0200,
    O_TRUNC = 01000,
    O_APPEND = 02000,
    O_NONBLOCK = 04000,
    O_DIRECTORY = 040000,
    O_NOFOLLOW = 0100000,
    O_CLOEXEC = 02000000,
};

static i64 sys4(i64 nr, i64 a, i64 b, i64 c, i64 d) { return tv_sys(nr, a, b, c, d, 0, 0); }
static i64 open_at(const char *p, i64 flags, i64 mode) { return sys4(LX_NR_openat, AT_FDCWD, (i64)p, flags, mode); }
static i64 put(const char *p, const char *text) {
    i64 fd = open_at(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fd;
    tv_sys3(LX_NR_write, fd, (i64)text, (i64)tv_strlen(text));
    return tv_sys1(LX_NR_close, fd);
}
// The first bytes of a file, as text.
static const char *get(const char *p, char *buf, u64 n) {
    // A failed open gives the constant "(none)" and leaves buf alone; a failed read gives an empty
    // string. Otherwise the result is buf itself, so it holds until buf is next written, and one
    // printf that shows two files needs two buffers.
    i64 fd = open_at(p, 0, 0);
    if (fd < 0) return "(none)";
    i64 got = tv_sys3(LX_NR_read, fd, (i64)buf, (i64)n - 1);
    tv_sys1(LX_NR_close, fd);
    buf[got > 0 ? got : 0] = 0;
    return buf;
}

static void descriptors(void) {
    // dup takes the lowest free number and the close frees it again, so the open that follows has
    // to return the same one.
    i64 lowest = tv_sys1(LX_NR_dup, 0);
    tv_sys1(LX_NR_close, lowest);
    i64 fd = open_at("f", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK, 0600);
    tv_printf("open lowest: %d\n", fd == lowest);
    tv_printf("getfl: %#lx\n", tv_sys3(LX_NR_fcntl, fd, 3, 0));
    tv_printf("setfl: %ld %#lx\n", tv_sys3(LX_NR_fcntl, fd, 4, 0), tv_sys3(LX_NR_fcntl, fd, 3, 0));
    tv_printf("getfd: %ld %ld\n", tv_sys3(LX_NR_fcntl, fd, 1, 0),
              (tv_sys3(LX_NR_fcntl, fd, 2, 1), tv_sys3(LX_NR_fcntl, fd, 1, 0)));
    tv_printf("dup3 same: %ld\n", tv_sys3(LX_NR_dup3, fd, fd, 0));
    tv_printf("dup3 flags: %ld\n", tv_sys3(LX_NR_dup3, fd, 9, 1));
    i64 d = tv_sys3(LX_NR_dup3, fd, 9, O_CLOEXEC);
    tv_printf("dup3: %ld cloexec=%ld\n", d, tv_sys3(LX_NR_fcntl, 9, 1, 0));
    tv_printf("dupfd: %ld %ld\n", tv_sys3(LX_NR_fcntl, fd, 0, 20), tv_sys3(LX_NR_fcntl, fd, 1030, 30));
    tv_printf("fcntl other: %ld %ld\n", tv_sys3(LX_NR_fcntl, fd, 99, 0), tv_sys3(LX_NR_fcntl, fd, 9, 0));
    tv_printf("bad fd: %ld %ld %ld\n", tv_sys1(LX_NR_dup, 1000), tv_sys3(LX_NR_fcntl, 100000, 1, 0),
              tv_sys3(LX_NR_read, -1, 0, 0));
    // The runner's own descriptors lie high (at 32768, or below the host's
    // limit when that is lower): none of them answers the guest.
    int reached = 0;
    // Tries numbers one by one below 17000 and from about 32000 to 33500, and in steps of 97
    // elsewhere: 17000, 17097 and so on to 32035, then 32036. Each has to answer -9, as a closed
    // descriptor does, both to fcntl and as the source of dup3.
    for (i64 n = 15000; n < 40000; n += n < 17000 || (n > 32000 && n < 33500) ? 1 : 97)
        reached += tv_sys3(LX_NR_fcntl, n, 1, 0) != -9 || tv_sys3(LX_NR_dup3, n, 50, 0) != -9;
    tv_printf("private: %d\n", reached);
    // 20 and 30 are the duplicates asked for above with those minimums; 20 is closed twice, and
    // one of the two calls finds it gone. With 9 and fd closed as well, the exclusive open gets
    // the lowest number again.
    tv_printf("close: %ld %ld %ld\n", tv_sys1(LX_NR_close, 20), tv_sys1(LX_NR_close, 20), tv_sys1(LX_NR_close, 30));
    tv_sys1(LX_NR_close, 9);
    tv_sys1(LX_NR_close, fd);
    fd = open_at("/data/local/tmp/g", O_WRONLY | O_CREAT | O_EXCL, 0600);
    tv_printf("excl: %d %ld\n", fd == lowest, open_at("/data/local/tmp/g", O_WRONLY | O_CREAT | O_EXCL, 0600));
    tv_sys1(LX_NR_close, fd);
}

static void reads_and_writes(void) {
    i64 fd = open_at("rw", O_RDWR | O_CREAT | O_TRUNC, 0600);
    i64 w = tv_sys3(LX_NR_write, fd, (i64) "hello world", 11);
    i64 s = tv_sys3(LX_NR_lseek, fd, 6, 0);
    char b[32];
    i64 r = tv_sys3(LX_NR_read, fd, (i64)b, 5);
    b[r > 0 ? r : 0] = 0;
    tv_printf("write lseek read: %ld %ld %ld %s\n", w, s, r, b);
    i64 pw = sys4(LX_NR_pwrite64, fd, (i64) "W", 1, 0);
    i64 pr = sys4(LX_NR_pread64, fd, (i64)b, 11, 0);
    b[pr > 0 ? pr : 0] = 0;
    // pread and pwrite do not move the position: it is still 11, from the seek to 6 and the read
    // of 5. b now reads "Wello world".
    tv_printf("pwrite pread: %ld %ld %s pos=%ld\n", pw, pr, b, tv_sys3(LX_NR_lseek, fd, 0, 1));
    char x[4] = "abc", y[4] = "def";
    u64 iov[4] = {(u64)x, 3, (u64)y, 3};
    tv_sys3(LX_NR_lseek, fd, 0, 0);
    i64 wv = tv_sys3(LX_NR_writev, fd, (i64)iov, 2);
    tv_memset(x, 0, 3), tv_memset(y, 0, 3);
    tv_sys3(LX_NR_lseek, fd, 0, 0);
    i64 rv = tv_sys3(LX_NR_readv, fd, (i64)iov, 2);
    tv_printf("writev readv: %ld %ld %s%s\n", wv, rv, x, y);
    static u64 many[1025 * 2];
    // One call takes at most 1024 entries, so 1025 is refused. All entries name the same byte of b
    // and the file is 11 bytes long, so the call with 1024 returns 11.
    for (int i = 0; i < 1025; i++) many[2 * i] = (u64)b, many[2 * i + 1] = 1;
    tv_printf("readv 1025: %ld, 1024: %ld\n", tv_sys3(LX_NR_readv, fd, (i64)many, 1025),
              (tv_sys3(LX_NR_lseek, fd, 0, 0), tv_sys3(LX_NR_readv, fd, (i64)many, 1024)));
    tv_printf("lseek bad: %ld\n", tv_sys3(LX_NR_lseek, fd, 0, 7));
    tv_sys1(LX_NR_close, fd);
    i64 p[2];
    int pfd[2];
    tv_printf("pipe2: %ld\n", tv_sys2(LX_NR_pipe2, (i64)pfd, O_CLOEXEC));
    p[0] = pfd[0], p[1] = pfd[1];
    tv_printf("pipe rw: %ld %ld cloexec=%ld\n", tv_sys3(LX_NR_write, p[1], (i64) "xy", 2),
              tv_sys3(LX_NR_read, p[0], (i64)b, 8), tv_sys3(LX_NR_fcntl, p[0], 1, 0));
    char link[64];
    char fdpath[32] = "/proc/self/fd/";
    // "/proc/self/fd/" is 14 characters long and a single digit follows, so the path is right for
    // descriptors below 10.
    fdpath[14] = (char)('0' + p[0]);
    fdpath[15] = 0;
    i64 n = sys4(LX_NR_readlinkat, AT_FDCWD, (i64)fdpath, (i64)link, sizeof link);
    link[n > 0 ? n : 0] = 0;
    u64 num = 0;
    const char *q = link + 6;
    while (*q >= '0' && *q <= '9') num = num * 10 + (u64)(*q++ - '0');
    tv_printf("pipe link: %d in_range=%d\n", tv_strncmp(link, "pipe:[", 6) == 0 && *q == ']',
              num >= 10000 && num < 9010000);
    tv_sys1(LX_NR_close, p[0]), tv_sys1(LX_NR_close, p[1]);
}

static void records(void) {
    put("st", "12345");
    u64 st[16];
    i64 r = sys4(LX_NR_newfstatat, AT_FDCWD, (i64) "st", (i64)st, 0);
    // The record seen as 32-bit words: mode, link count, uid and gid are words 4 to 7, and the
    // block size is word 14. This is the arm64 layout; x86-64 puts the link count before the mode.
    u32 *w = (u32 *)st;
    tv_printf("stat: %ld mode=%#x nlink=%u uid=%u gid=%u size=%lu blksize=%u\n", r, w[4], w[5], w[6], w[7], st[6],
              w[14]);
    u64 fst[16];
    i64 fd = open_at("st", 0, 0);
    tv_printf("fstat: %ld same_ino=%d\n", tv_sys2(LX_NR_fstat, fd, (i64)fst), fst[1] == st[1]);
    u64 sx[32];
    r = tv_sys(LX_NR_statx, AT_FDCWD, (i64) "st", 0, 0xfff, (i64)sx, 0);
    // statx keeps the same facts elsewhere: the mode is a 16-bit field at byte 28, and the device
    // comes as major and minor. Joined as major << 8 | minor they equal the stat device while the
    // minor is below 256: 254 and 5 give 0xfe05.
    u32 *x = (u32 *)sx;
    tv_printf("statx: %ld mask=%#x mode=%#x size=%lu same_ino=%d btime=%d same_dev=%d\n", r, x[0], ((u16 *)sx)[14],
              sx[5], sx[4] == st[1], sx[10] != 0, ((u64)x[34] << 8 | x[35]) == st[0]);
    r = tv_sys(LX_NR_statx, fd, (i64) "", 0x1000, 0xfff, (i64)sx, 0);
    tv_printf("statx empty path: %ld size=%lu\n", r, sx[5]);
    tv_sys1(LX_NR_close, fd);
    u64 sf[15];
    r = tv_sys2(LX_NR_statfs, (i64) "st", (i64)sf);
    tv_printf("statfs: %ld type=%#lx namelen=%lu frsize_is_bsize=%d\n", r, sf[0], sf[8], sf[9] == sf[1]);
    r = tv_sys2(LX_NR_statfs, (i64) "/proc/self/status", (i64)sf);
    tv_printf("statfs proc: %ld type=%#lx bsize=%lu\n", r, sf[0], sf[1]);
    tv_printf("stat missing: %ld\n", sys4(LX_NR_newfstatat, AT_FDCWD, (i64) "nothing", (i64)st, 0));
    tv_printf("stat trailing slash: %ld\n", sys4(LX_NR_newfstatat, AT_FDCWD, (i64) "st/", (i64)st, 0));
}

static void listing(void) {
    sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "d", 0755, 0);
    put("d/one", "1");
    put("d/two", "2");
    i64 fd = open_at("d", O_DIRECTORY, 0);
    char buf[512];
    // No record fits into 8 bytes, so the call fails without moving the directory position, and
    // the next one still starts at the first entry.
    tv_printf("getdents tiny: %ld\n", tv_sys3(LX_NR_getdents64, fd, (i64)buf, 8));
    i64 n = tv_sys3(LX_NR_getdents64, fd, (i64)buf, sizeof buf);
    int count = 0, aligned = 1, one = 0, two = 0;
    for (i64 off = 0; off < n;) {
        u8 *e = (u8 *)buf + off;
        u16 reclen = *(u16 *)(e + 16);
        const char *name = (const char *)e + 19;
        // A record is 19 bytes of header, the name and its terminating zero, rounded up to a
        // multiple of 8: "one" makes 19 + 3 + 1 = 23, so 24. A single record that breaks this
        // leaves aligned at 0 for good.
        aligned &= reclen % 8 == 0 && reclen == ((19 + tv_strlen(name) + 1 + 7) & ~7ul) ? 1 : 0;
        if (tv_strcmp(name, "one") == 0) one = e[18] == 8;
        if (tv_strcmp(name, "two") == 0) two = e[18] == 8;
        count++;
        off += reclen;
    }
    tv_printf("getdents: entries=%d aligned=%d one=%d two=%d next=%ld\n", count, aligned, one, two,
              tv_sys3(LX_NR_getdents64, fd, (i64)buf, sizeof buf));
    tv_sys3(LX_NR_lseek, fd, 0, 0);
    tv_printf("getdents again: %d\n", tv_sys3(LX_NR_getdents64, fd, (i64)buf, sizeof buf) == n);
    tv_sys1(LX_NR_close, fd);
    fd = open_at("/proc/self/fd", O_DIRECTORY, 0);
    char big[4096];
    n = tv_sys3(LX_NR_getdents64, fd, (i64)big, sizeof big);
    long top = 0;
    for (i64 off = 0; off < n;) {
        u8 *e = (u8 *)big + off;
        long v = tv_atol((const char *)e + 19);
        if (v > top) top = v;
        off += *(u16 *)(e + 16);
    }
    tv_printf("fd listing: %d highest_below_1000=%d\n", n > 0, top < 1000);
    tv_sys1(LX_NR_close, fd);
}

static void path_calls(void) {
    char b[64];
    tv_printf("mkdir: %ld %ld\n", sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "m", 0700, 0),
              sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "m", 0700, 0));
    put("m/in", "x");
    // A directory needs the flag 0x200 to be removed at all, and m still holds "in", so both calls
    // are refused.
    tv_printf("unlink dir: %ld rmdir full: %ld\n", tv_sys3(LX_NR_unlinkat, AT_FDCWD, (i64) "m", 0),
              tv_sys3(LX_NR_unlinkat, AT_FDCWD, (i64) "m", 0x200));
    tv_printf("unlink slash: %ld\n", tv_sys3(LX_NR_unlinkat, AT_FDCWD, (i64) "m/in/", 0));
    tv_printf("symlink: %ld %ld %ld\n", tv_sys3(LX_NR_symlinkat, (i64) "/etc/target", AT_FDCWD, (i64) "ln"),
              tv_sys3(LX_NR_symlinkat, (i64) "/etc/target", AT_FDCWD, (i64) "ln"),
              tv_sys3(LX_NR_symlinkat, (i64) "/etc/other", AT_FDCWD, (i64) "ln"));
    i64 n = sys4(LX_NR_readlinkat, AT_FDCWD, (i64) "ln", (i64)b, sizeof b);
    b[n > 0 ? n : 0] = 0;
    // The short call returns 4 and writes "/etc" over the same four characters of b, so the full
    // text is printed in any case.
    tv_printf("readlink: %ld %s short=%ld\n", n, b, sys4(LX_NR_readlinkat, AT_FDCWD, (i64) "ln", (i64)b, 4));
    put("ra", "A");
    put("rb", "B");
    char c1[8], c2[8];
    tv_printf("rename noreplace: %ld %s %s\n", tv_sys(LX_NR_renameat2, AT_FDCWD, (i64) "ra", AT_FDCWD, (i64) "rb", 1, 0),
              get("ra", c1, sizeof c1), get("rb", c2, sizeof c2));
    tv_printf("rename exchange: %ld %s %s\n", tv_sys(LX_NR_renameat2, AT_FDCWD, (i64) "ra", AT_FDCWD, (i64) "rb", 2, 0),
              get("ra", c1, sizeof c1), get("rb", c2, sizeof c2));
    tv_printf("rename flags: %ld %ld\n", tv_sys(LX_NR_renameat2, AT_FDCWD, (i64) "ra", AT_FDCWD, (i64) "rb", 4, 0),
              tv_sys(LX_NR_renameat2, AT_FDCWD, (i64) "ra", AT_FDCWD, (i64) "rb", 3, 0));
    tv_printf("rename: %ld %s\n", sys4(LX_NR_renameat, AT_FDCWD, (i64) "ra", AT_FDCWD, (i64) "rc"),
              get("rc", c1, sizeof c1));
    put("t", "0123456789");
    u64 st[16];
    i64 fd = open_at("t", O_RDWR, 0);
    tv_printf("truncate: %ld %ld", tv_sys2(LX_NR_truncate, (i64) "t", 4), tv_sys2(LX_NR_ftruncate, fd, 2));
    tv_sys2(LX_NR_fstat, fd, (i64)st);
    tv_printf(" size=%lu\n", st[6]);
    tv_printf("fallocate: %ld", sys4(LX_NR_fallocate, fd, 0, 0, 100));
    tv_sys2(LX_NR_fstat, fd, (i64)st);
    // Mode 1 reserves space without changing the size. st still holds the earlier fstat, so this
    // prints 100, and the next fstat has to give 100 again.
    tv_printf(" size=%lu keep=%ld", st[6], sys4(LX_NR_fallocate, fd, 1, 0, 500));
    tv_sys2(LX_NR_fstat, fd, (i64)st);
    tv_printf(" size=%lu", st[6]);
    sys4(LX_NR_pwrite64, fd, (i64) "zzzz", 4, 0);
    // Mode 3 keeps the size and punches a hole over bytes 1 and 2, so "zzzz" turns into z, 0, 0,
    // z. The four digits printed are one test per byte, and 1111 means that all hold.
    i64 punch = sys4(LX_NR_fallocate, fd, 3, 1, 2);
    sys4(LX_NR_pread64, fd, (i64)b, 4, 0);
    tv_printf(" punch=%ld %d%d%d%d collapse=%ld\n", punch, b[0] == 'z', b[1] == 0, b[2] == 0, b[3] == 'z',
              sys4(LX_NR_fallocate, fd, 8, 0, 16384));
    tv_sys1(LX_NR_close, fd);
    i64 ts[4] = {1000000, 5, 2000000, 7};
    tv_printf("utimensat: %ld", sys4(LX_NR_utimensat, AT_FDCWD, (i64) "t", (i64)ts, 0));
    sys4(LX_NR_newfstatat, AT_FDCWD, (i64) "t", (i64)st, 0);
    tv_printf(" atime=%lu.%lu mtime=%lu.%lu\n", st[9], st[10], st[11], st[12]);
    for (int i = 0; i < 4; i++) tv_printf("%ld ", tv_sys(LX_NR_mount, (i64) "src", (i64) "/mnt/x", 0, 0, 0, 0));
    tv_printf("mounted\n");
    tv_printf("getcwd: %ld %s\n", tv_sys2(LX_NR_getcwd, (i64)b, sizeof b), b);
}

static void copies(void) {
    put("src", "abcdefghij");
    i64 in = open_at("src", 0, 0);
    i64 out = open_at("dst", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With an offset pointer sendfile advances off and not the file position: "cdef" is copied,
    // off goes from 2 to 6 and the position stays 0. The next call, without a pointer, takes "abc"
    // and moves the position to 3.
    i64 off = 2;
    i64 r = sys4(LX_NR_sendfile, out, in, (i64)&off, 4);
    tv_printf("sendfile offset: %ld off=%ld pos=%ld\n", r, off, tv_sys3(LX_NR_lseek, in, 0, 1));
    r = sys4(LX_NR_sendfile, out, in, 0, 3);
    char b[32];
    tv_printf("sendfile: %ld pos=%ld dst=%s\n", r, tv_sys3(LX_NR_lseek, in, 0, 1), get("dst", b, sizeof b));
    i64 ioff = 5;
    // 100 bytes are asked for but 5 remain after offset 5, so r is 5, ioff ends at 10 and dst
    // holds "cdefabcfghij".
    r = tv_sys(LX_NR_copy_file_range, in, (i64)&ioff, out, 0, 100, 0);
    tv_printf("copy_file_range: %ld ioff=%ld dst=%s flags=%ld\n", r, ioff, get("dst", b, sizeof b),
              tv_sys(LX_NR_copy_file_range, in, 0, out, 0, 1, 1));
    tv_sys1(LX_NR_close, in), tv_sys1(LX_NR_close, out);
    // A pipe that takes only part of a copy: the input gives the rest back.
    int p[2];
    tv_sys2(LX_NR_pipe2, (i64)p, O_NONBLOCK);
    tv_sys3(LX_NR_fcntl, p[1], 1031, 4096);
    i64 big = open_at("big", O_RDWR | O_CREAT | O_TRUNC, 0600);
    static char chunk[100000];
    tv_sys3(LX_NR_write, big, (i64)chunk, sizeof chunk);
    tv_sys3(LX_NR_lseek, big, 0, 0);
    // Nothing reads the pipe, and O_NONBLOCK makes the call return a short count instead of
    // waiting. The position of big has to advance by exactly that count, or the rest of the input
    // would be skipped.
    r = sys4(LX_NR_sendfile, p[1], big, 0, sizeof chunk);
    tv_printf("sendfile short: moved_matches_pos=%d\n", r > 0 && r == tv_sys3(LX_NR_lseek, big, 0, 1));
    tv_sys1(LX_NR_close, p[0]), tv_sys1(LX_NR_close, p[1]), tv_sys1(LX_NR_close, big);
}

static void locks(void) {
    put("lk", "locks");
    // Two opens give two open file descriptions, so locks taken through a and b can conflict
    // within one process; a dup of a would share its locks.
    i64 a = open_at("lk", O_RDWR, 0), b = open_at("lk", O_RDWR, 0);
    // struct flock in 16-bit units: the type at 0, whence at 1, the 64-bit start at 4 and the
    // 64-bit length at 8.
    short fl[16];
    tv_memset(fl, 0, sizeof fl);
    fl[0] = 1;  // F_WRLCK, whence 0, start 0, len 0: the whole file
    i64 ex = tv_sys2(LX_NR_flock, a, 2 | 4);
    i64 rec = tv_sys3(LX_NR_fcntl, b, 6, (i64)fl);
    fl[0] = 2;
    tv_printf("flock and record lock: %ld %ld unlock=%ld\n", ex, rec, tv_sys3(LX_NR_fcntl, b, 6, (i64)fl));
    // This also zeroes the process id, which the open-file-description commands require to be 0.
    tv_memset(fl, 0, sizeof fl);
    fl[0] = 1;
    tv_printf("ofd setlk: %ld", tv_sys3(LX_NR_fcntl, a, 37, (i64)fl));
    tv_memset(fl, 0, sizeof fl);
    fl[0] = 0;
    // The query overwrites fl with the lock that stands in the way: asked about a read lock (0),
    // it comes back as 1, the write lock held through a.
    i64 g = tv_sys3(LX_NR_fcntl, b, 36, (i64)fl);
    tv_printf(" getlk: %ld type=%d start=%ld len=%ld\n", g, fl[0], *(i64 *)(fl + 4), *(i64 *)(fl + 8));
    tv_printf("flock conflict: %ld unlock=%ld again=%ld\n", tv_sys2(LX_NR_flock, b, 2 | 4), tv_sys2(LX_NR_flock, a, 8),
              tv_sys2(LX_NR_flock, b, 2 | 4));
    tv_printf("flock bad: %ld\n", tv_sys2(LX_NR_flock, a, 0));
    tv_memset(fl, 0, sizeof fl);
    fl[0] = 3;
    tv_printf("lock bad type: %ld\n", tv_sys3(LX_NR_fcntl, a, 6, (i64)fl));
    tv_sys1(LX_NR_close, a), tv_sys1(LX_NR_close, b);
}

// Directories named again by a path that now leads elsewhere: each lookup
// finds what the path names at that moment.
static void renamed_dirs(void) {
    char b[32];
    sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "/data/local/tmp/cd", 0700, 0);
    put("/data/local/tmp/cd/f", "one");
    const char *first = get("/data/local/tmp/cd/f", b, sizeof b);
    tv_printf("renamed dirs: %s", first);
    sys4(LX_NR_renameat, AT_FDCWD, (i64) "/data/local/tmp/cd", AT_FDCWD, (i64) "/data/local/tmp/cd_old");
    tv_printf(" %s", get("/data/local/tmp/cd/f", b, sizeof b));
    sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "/data/local/tmp/cd", 0700, 0);
    put("/data/local/tmp/cd/f", "two");
    tv_printf(" %s", get("/data/local/tmp/cd/f", b, sizeof b));
    sys4(LX_NR_renameat, AT_FDCWD, (i64) "/data/local/tmp/cd", AT_FDCWD, (i64) "/data/local/tmp/cd2");
    tv_sys3(LX_NR_symlinkat, (i64) "/data/local/tmp/cd_old", AT_FDCWD, (i64) "/data/local/tmp/cd");
    tv_printf(" %s", get("/data/local/tmp/cd/f", b, sizeof b));
    // Renamed by another process (a forked runner): the next lookup here
    // finds the new directory.
    sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "/data/local/tmp/ce", 0700, 0);
    put("/data/local/tmp/ce/f", "three");
    tv_printf(" %s", get("/data/local/tmp/ce/f", b, sizeof b));
    i64 pid = tv_sys(LX_NR_clone, 17, 0, 0, 0, 0, 0);
    if (pid == 0) {
        sys4(LX_NR_renameat, AT_FDCWD, (i64) "/data/local/tmp/ce", AT_FDCWD, (i64) "/data/local/tmp/ce_old");
        sys4(LX_NR_mkdirat, AT_FDCWD, (i64) "/data/local/tmp/ce", 0700, 0);
        put("/data/local/tmp/ce/f", "four");
        // The child has to end here; falling through would run the rest of the probe twice.
        tv_sys1(LX_NR_exit, 0);
    }
    // Waiting puts the child's renames before the next lookup, so "four" is the one right answer
    // there and "three" is found under ce_old.
    tv_sys(LX_NR_wait4, pid, 0, 0, 0, 0, 0);
    tv_printf(" %s", get("/data/local/tmp/ce/f", b, sizeof b));
    tv_printf(" %s\n", get("/data/local/tmp/ce_old/f", b, sizeof b));
}

static void memfds(void) {
    i64 m = tv_sys2(LX_NR_memfd_create, (i64) "x", 0);
    char b[64];
    char path[32] = "/proc/self/fd/";
    // Writes two digits, then replaces them by one when m is below 10: 12 gives "12", while 7
    // gives "07" and then "7". Numbers up to 99 work.
    path[14] = (char)('0' + m / 10), path[15] = (char)('0' + m % 10), path[16] = 0;
    if (m < 10) path[14] = (char)('0' + m), path[15] = 0;
    i64 n = sys4(LX_NR_readlinkat, AT_FDCWD, (i64)path, (i64)b, sizeof b);
    b[n > 0 ? n : 0] = 0;
    tv_printf("memfd: %s seals=%ld add=%ld\n", b, tv_sys3(LX_NR_fcntl, m, 1034, 0), tv_sys3(LX_NR_fcntl, m, 1033, 8));
    tv_sys1(LX_NR_close, m);
    tv_printf("memfd flags: %ld %ld\n", tv_sys2(LX_NR_memfd_create, (i64) "y", 0x18),
              tv_sys2(LX_NR_memfd_create, (i64) "y", 0x20));
    m = tv_sys2(LX_NR_memfd_create, (i64) "s", 2);
    i64 w1 = tv_sys3(LX_NR_write, m, (i64) "abcd", 4);
    // The file is 4 bytes long and may now neither grow nor shrink: appending "e" and both
    // truncates fail, while overwriting byte 0 in place still works.
    i64 grow = tv_sys3(LX_NR_fcntl, m, 1033, 4 | 2);
    i64 w2 = tv_sys3(LX_NR_write, m, (i64) "e", 1);
    i64 w3 = sys4(LX_NR_pwrite64, m, (i64) "A", 1, 0);
    i64 t1 = tv_sys2(LX_NR_ftruncate, m, 2), t2 = tv_sys2(LX_NR_ftruncate, m, 8);
    // Adds the write seal, 8. Seals belong to the file and not to a descriptor, so the write
    // through the duplicate d is refused too, and the final set is 2 | 4 | 8 = 0xe.
    i64 ws = tv_sys3(LX_NR_fcntl, m, 1033, 8);
    i64 w4 = sys4(LX_NR_pwrite64, m, (i64) "B", 1, 1);
    i64 d = tv_sys1(LX_NR_dup, m);
    i64 w5 = sys4(LX_NR_pwrite64, d, (i64) "C", 1, 1);
    tv_printf("seals: %ld %ld %ld %ld %ld %ld %ld %ld %ld seals=%#lx\n", w1, grow, w2, w3, t1, t2, ws, w4, w5,
              tv_sys3(LX_NR_fcntl, m, 1034, 0));
    tv_sys1(LX_NR_close, m), tv_sys1(LX_NR_close, d);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)argc, (void)argv, (void)envp, (void)auxv;
    descriptors();
    reads_and_writes();
    records();
    listing();
    path_calls();
    copies();
    locks();
    renamed_dirs();
    memfds();
    return 0;
}
