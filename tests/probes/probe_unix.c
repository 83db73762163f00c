// A client of a Unix socket: connects to the guest path of the first
// argument with the socket type of the second (1 stream, 5 sequenced
// packets), writes the bytes spelled in hex by the third, then reads until
// the number of bytes of the fourth has come (or the peer closes) and prints
// "connect=<result>" and "answer=<hex>".
#include "probe.h"

static int hexval(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc < 5) return 2;
    static char addr[110], req[4096], ans[4096];
    u64 plen = tv_strlen(argv[1]);
    if (plen > 100) return 2;
    addr[0] = 1; // AF_UNIX, little-endian
    tv_memcpy(addr + 2, argv[1], plen + 1);
    i64 fd = tv_sys3(LX_NR_socket, 1, tv_atol(argv[2]), 0);
    i64 r = tv_sys3(LX_NR_connect, fd, (i64)addr, (i64)(plen + 3));
    tv_printf("connect=%ld\n", r);
    if (r < 0) return 1;
    u64 n = tv_strlen(argv[3]) / 2;
    if (n > sizeof req) return 2;
    for (u64 i = 0; i < n; i++) req[i] = (char)(hexval(argv[3][2 * i]) << 4 | hexval(argv[3][2 * i + 1]));
    for (u64 off = 0; off < n;) {
        i64 w = tv_sys3(LX_NR_write, fd, (i64)(req + off), (i64)(n - off));
        if (w <= 0) return 1;
        off += (u64)w;
    }
    i64 want = tv_atol(argv[4]), got = 0;
    if (want > (i64)sizeof ans) want = sizeof ans;
    while (got < want) {
        i64 k = tv_sys3(LX_NR_read, fd, (i64)(ans + got), want - got);
        if (k <= 0) break;
        got += k;
    }
    char hex[2 * sizeof ans + 1];
    for (i64 i = 0; i < got; i++) {
        hex[2 * i] = "0123456789abcdef"[(u8)ans[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[ans[i] & 15];
    }
    hex[2 * got] = '\n';
    tv_write(1, "answer=", 7);
    tv_write(1, hex, (u64)(2 * got + 1));
    return 0;
}
