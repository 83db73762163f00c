// The guest memory calls, one group of cases per argument; each case prints
// "name=value" lines. Window memory is touched through the window base (no
// low-window patcher is needed); descriptor 3, when a group needs a file,
// holds the file made by file_pattern() in the test.
#include "probe.h"

enum {
    MMAP = LX_NR_mmap,
    MUNMAP = LX_NR_munmap,
    MREMAP = LX_NR_mremap,
    MPROTECT = LX_NR_mprotect,
    MSYNC = LX_NR_msync,
    MINCORE = LX_NR_mincore,
    MADVISE = LX_NR_madvise
};
enum { R = 1, W = 2, X = 4, RW = 3, RWX = 7 };
enum { SHARED = 1, PRIVATE = 2, FIXED = 0x10, ANON = 0x20, NOREPLACE = 0x100000 };
#define K 1024l
#define WIN_TOP 0x100000000l

static u64 g_base;
static char *win(u64 a) {
    return (char *)(g_base + a);
}

static i64 map(i64 addr, i64 len, int prot, int flags, int fd, i64 off) {
    return tv_sys(MMAP, addr, len, prot, flags, fd, off);
}
static i64 anon(i64 addr, i64 len, int prot, int flags) {
    return map(addr, len, prot, flags | PRIVATE | ANON, -1, 0);
}
static i64 unmap(i64 addr, i64 len) {
    return tv_sys2(MUNMAP, addr, len);
}
static i64 protect(i64 addr, i64 len, int prot) {
    return tv_sys3(MPROTECT, addr, len, prot);
}
static i64 advise(i64 addr, i64 len, int advice) {
    return tv_sys3(MADVISE, addr, len, advice);
}
static i64 remap(i64 old, i64 olen, i64 nlen, i64 flags, i64 to) {
    return tv_sys(MREMAP, old, olen, nlen, flags, to, 0);
}

static int all(const char *p, u64 n, int v) {
    for (u64 i = 0; i < n; i++)
        if ((u8)p[i] != (u8)v) return 0;
    return 1;
}
static int high(i64 a) {
    return a >= WIN_TOP && a % (16 * K) == 0;
}

// The file's byte at offset i, as the test writes it.
static u8 pattern(u64 i) {
    return (u8)(i * 7 + i / 4096);
}
static int is_file(const char *p, u64 off, u64 n) {
    for (u64 i = 0; i < n; i++)
        if ((u8)p[i] != pattern(off + i)) return 0;
    return 1;
}

static void placement(void) {
    tv_printf("len0=%ld\n", anon(0, 0, RW, 0));
    tv_printf("nohint_high=%d\n", high(anon(0, 16 * K, RW, 0)));
    i64 a = anon(0x10000000, 32 * K, RW, 0);
    tv_printf("hint=%#lx\n", a);
    win(0x10000000)[100] = 0x5a;
    tv_printf("again_high=%d\n", high(anon(0x10000000, 16 * K, RW, 0)));
    tv_printf("noreplace=%ld\n", anon(0x10000000, 16 * K, RW, NOREPLACE));
    tv_printf("fixed=%#lx\n", anon(0x10000000, 16 * K, RW, FIXED));
    tv_printf("fixed_replaced=%d\n", win(0x10000000)[100] == 0);
    tv_printf("fixed_4k=%ld\n", anon(0x10001000, 16 * K, RW, FIXED));
    tv_printf("crossing_high=%d\n", high(anon(0xffffc000, 32 * K, RW, 0)));
    tv_printf("fixed_crossing=%ld\n", anon(0xffffc000, 32 * K, RW, FIXED));
    tv_printf("wx_low=%#lx\n", anon(0x20000000, 16 * K, RWX, 0));
    tv_printf("unmap=%ld\n", unmap(0x10000000, 32 * K));
    tv_printf("hint_after_unmap=%#lx\n", anon(0x10000000, 16 * K, RW, 0));
    tv_printf("unmap_twice=%ld %ld\n", unmap(0x10000000, 16 * K), unmap(0x10000000, 16 * K));
}

static void badargs(void) {
    tv_printf("type0=%ld\n", map(0, 16 * K, RW, ANON, -1, 0));
    tv_printf("validate_unknown=%ld\n", map(0, 16 * K, RW, 3 | ANON | 0x200, -1, 0));
    tv_printf("private_unknown_ignored=%d\n", high(map(0, 16 * K, RW, PRIVATE | ANON | 0x200, -1, 0)));
    tv_printf("huge=%ld\n", anon(0, -16 * K, RW, 0));
    tv_printf("fixed_odd=%ld\n", anon(0x7f0000000123, 16 * K, RW, FIXED));
    tv_printf("fixed_top=%ld\n", anon(0xffffffff0000, 1l << 20, RW, FIXED));
    tv_printf("badfd=%ld\n", map(0, 16 * K, R, PRIVATE, 999, 0));
    tv_printf("munmap_len0=%ld\n", unmap(0x7f0000000000, 0));
    tv_printf("munmap_odd=%ld\n", unmap(0x7f0000000123, 16 * K));
    tv_printf("munmap_wrap=%ld\n", unmap(0x7fffffffc000, -0x8000));
    tv_printf("mprotect_prot=%ld\n", protect(0x7f0000000000, 16 * K, 0x40));
    tv_printf("mprotect_wrap=%ld\n", protect(0x7fffffffc000, -0x8000, R));
    tv_printf("mprotect_free_window=%ld\n", protect(0x50000000, 16 * K, RW));
    tv_printf("madvise_advice=%ld\n", advise(0x7f0000000000, 16 * K, 77));
    tv_printf("mremap_flags=%ld\n", remap(0x7f0000000000, 16 * K, 16 * K, 8, 0));
    tv_printf("mremap_fixed_alone=%ld\n", remap(0x7f0000000000, 16 * K, 16 * K, 2, 0x7f1000000000));
    tv_printf("mremap_free_window=%ld\n", remap(0x50000000, 16 * K, 8 * K, 0, 0));
}

// Window calls reaching past 4 GiB act on the guest's own host addresses
// there, never on host memory behind the window.
static void bounds(void) {
    i64 behind = anon((i64)(g_base + WIN_TOP), 16 * K, RW, 0);
    if (behind != (i64)(g_base + WIN_TOP)) {
        tv_printf("behind=skipped\n");
        return;
    }
    *(volatile char *)behind = 0x33;
    anon(0xffff8000, 32 * K, RW, FIXED);
    tv_printf("munmap=%ld\n", unmap(0xffffc000, 32 * K));
    tv_printf("mprotect=%ld\n", protect(0xffff8000, 48 * K, R));
    tv_printf("madvise=%ld\n", advise(0xffff8000, 48 * K, 4));
    tv_printf("msync=%ld\n", tv_sys3(MSYNC, 0xffff8000, 48 * K, 4));
    tv_printf("mremap_to=%ld\n", remap(0xffff8000, 16 * K, 64 * K, 3, 0xffffc000));
    tv_printf("behind_kept=%d\n", *(volatile char *)behind == 0x33);
    *(volatile char *)behind = 0x34; // still writable
}

static void resize(void) {
    i64 a = anon(0x30000000, 32 * K, RW, 0);
    tv_printf("grow_window=%ld\n", remap(a, 32 * K, 64 * K, 1, 0));
    tv_printf("shrink_window=%#lx\n", remap(a, 32 * K, 16 * K, 0, 0));
    tv_printf("after_shrink_free=%d\n", anon(0x30004000, 16 * K, RW, NOREPLACE) == 0x30004000);
    tv_printf("fixed_odd=%ld\n", remap(a, 16 * K, 16 * K, 3, 0x40001000));
    i64 h = anon(0, 64 * K, RW, 0);
    unmap(h + 16 * K, 48 * K);
    tv_printf("grow_in_place=%d\n", remap(h, 16 * K, 48 * K, 0, 0) == h);
    ((char *)h)[40 * K] = 1;
    char *s = (char *)anon(0, 32 * K, RW, 0);
    s[0] = 0x41;
    s[20 * K] = 0x42;
    i64 m = remap((i64)s, 32 * K, 64 * K, 1 | 2, 0x40000000);
    tv_printf("move_to_window=%#lx kept=%d\n", m,
              win(0x40000000)[0] == 0x41 && win(0x40000000)[20 * K] == 0x42);
    char vec[4];
    tv_printf("old_gone=%ld\n", tv_sys3(MINCORE, (i64)s, 16 * K, (i64)vec));
    i64 t = anon(0, 64 * K, RW, 0);
    i64 back = remap(0x40000000, 64 * K, 64 * K, 1 | 2, t);
    tv_printf("move_back=%d kept=%d\n", back == t, ((char *)back)[20 * K] == 0x42);
    tv_printf("window_free_again=%d\n", anon(0x40000000, 16 * K, RW, NOREPLACE) == 0x40000000);
    char *d = (char *)anon(0, 16 * K, RW, 0);
    d[5] = 9;
    i64 moved = remap((i64)d, 16 * K, 16 * K, 1 | 4, 0);
    tv_printf("dontunmap=%d new=%d old=%d\n", high(moved), ((char *)moved)[5], d[5]);
}

// The rewriter's stubs: the svc of tv_svc became a branch into a stub arena.
static void stubs(void) {
    u32 insn = ((volatile u32 *)tv_svc)[7];
    if ((insn >> 26) != 5) {
        tv_printf("stub=none %#x\n", insn);
        return;
    }
    i64 off = (i64)(int)((insn & 0x3ffffff) << 6) >> 4;  // the stub may lie below the code
    u64 stub = ((u64)tv_svc + 28 + off) & ~(16 * K - 1);
    tv_printf("mmap_fixed=%ld munmap=%ld mprotect=%ld mremap=%ld\n", anon(stub, 16 * K, RW, FIXED),
              unmap(stub, 16 * K), protect(stub, 16 * K, RW),
              remap(anon(0, 16 * K, RW, 0), 16 * K, 16 * K, 3, stub));
    tv_printf("stub_call=%ld\n", tv_svc(LX_NR_getpid, 0, 0, 0, 0, 0, 0) > 0);
}

static void misc(void) {
    tv_printf("msync_free=%ld\n", tv_sys3(MSYNC, 0x60000000, 16 * K, 4));
    anon(0x60000000, 32 * K, RW, 0);
    tv_printf("msync_used=%ld\n", tv_sys3(MSYNC, 0x60000000, 16 * K, 4));
    char *vec = (char *)anon(0, 16 * K, RW, 0);
    tv_memset(vec, 7, 8);
    tv_printf("mincore=%ld %d%d%d\n", tv_sys3(MINCORE, 0x60000000, 20 * K, (i64)vec), vec[0], vec[1], vec[2]);
    tv_printf("mincore_free=%ld\n", tv_sys3(MINCORE, 0x70000000, 16 * K, (i64)vec));
    tv_printf("brk=%ld\n", tv_sys1(LX_NR_brk, 0));
    tv_printf("mlock=%ld\n", tv_sys2(LX_NR_mlock, (i64)vec, 16 * K));
    char *p = (char *)anon(0, 32 * K, RW, 0);
    tv_memset(p, 0x11, 32 * K);
    tv_printf("dontneed_private=%ld zero=%d\n", advise((i64)p, 32 * K, 4), all(p, 32 * K, 0));
    char *s = (char *)map(0, 16 * K, RW, SHARED | ANON, -1, 0);
    tv_memset(s, 0x22, 16 * K);
    tv_printf("dontneed_shared=%ld kept=%d\n", advise((i64)s, 16 * K, 4), all(s, 16 * K, 0x22));
    tv_printf("free_advice=%ld kept=%d\n", advise((i64)s, 16 * K, 8), all(s, 16 * K, 0x22));
}

// 4 KiB pieces at host addresses.
static void pieces(void) {
    char *p = (char *)anon(0, 64 * K, R, 0);
    tv_printf("union=%d\n", anon((i64)p + 4 * K, 8 * K, RW, FIXED) == (i64)p + 4 * K);
    tv_printf("union_zero=%d\n", all(p + 4 * K, 8 * K, 0));
    p[0] = 1; // the whole host page is writable now
    p[15 * K] = 1;
    tv_printf("union_writable=1\n");

    char *q = (char *)anon(0, 64 * K, RW, 0);
    tv_memset(q, 0x11, 64 * K);
    tv_printf("mprotect_piece=%ld\n", protect((i64)q + 4 * K, 4 * K, R));
    q[5 * K] = 0x11; // still writable: the page keeps the union
    tv_printf("dontneed_piece=%ld\n", advise((i64)q + 4 * K, 4 * K, 4));
    tv_printf("piece_zero=%d around_kept=%d\n", all(q + 4 * K, 4 * K, 0),
              all(q, 4 * K, 0x11) && all(q + 8 * K, 56 * K, 0x11));
    tv_printf("unmap_piece=%ld\n", unmap((i64)q + 20 * K, 4 * K));
    tv_printf("piece_readable=%d\n", all(q + 20 * K, 4 * K, 0x11));
    tv_printf("shared_piece=%ld\n", map((i64)q + 4 * K, 4 * K, RW, SHARED | FIXED | ANON, -1, 0));

    // After an ordinary mapping of 20 KiB the same request again is ordinary:
    // whole host pages, so the rest of the last page is zeroed too.
    char *o = (char *)anon(0, 20 * K, RW, 0);
    tv_memset(o, 0x11, 32 * K);
    tv_printf("pad_remap=%d\n", anon((i64)o, 20 * K, RW, FIXED) == (i64)o);
    tv_printf("pad_whole_pages=%d\n", all(o, 32 * K, 0));
    // A piece unmapped in that last page makes it a split page: the same
    // request is then served piece by piece and the rest of the page stays.
    char *sp = (char *)anon(0, 20 * K, RW, 0);
    tv_memset(sp, 0x11, 32 * K);
    unmap((i64)sp + 20 * K, 4 * K);
    tv_printf("split_remap=%d\n", anon((i64)sp, 20 * K, RW, FIXED) == (i64)sp);
    tv_printf("split_zero=%d tail_kept=%d\n", all(sp, 20 * K, 0), all(sp + 20 * K, 12 * K, 0x11));
    // Without a pad entry the end is a filled piece.
    char *f = (char *)anon(0, 32 * K, RW, 0);
    tv_memset(f, 0x11, 32 * K);
    anon((i64)f, 20 * K, RW, FIXED);
    tv_printf("nopad_tail_kept=%d\n", all(f + 20 * K, 12 * K, 0x11));
}

static void files(void) {
    char *d = (char *)map(0, 32 * K, R, PRIVATE, 3, 0);
    tv_printf("direct=%d content=%d\n", high((i64)d), is_file(d, 0, 32 * K));
    char *c = (char *)map(0, 32 * K, RW, PRIVATE, 3, 4 * K);
    tv_printf("copy=%d content=%d\n", high((i64)c), is_file(c, 4 * K, 32 * K));
    // A direct mapping shows the file's pages, so a write into the file
    // through a shared mapping shows there, and not in a copy.
    char *w = (char *)map(0, 16 * K, RW, SHARED, 3, 0);
    w[8 * K] = 0x5c;
    tv_printf("direct_shares_file=%d copy_does_not=%d\n", d[8 * K] == 0x5c, c[4 * K] == (char)pattern(8 * K));
    w[8 * K] = (char)pattern(8 * K);
    tv_memset(c, 0, 32 * K);
    tv_printf("copy_dontneed=%ld refilled=%d\n", advise((i64)c, 32 * K, 4), is_file(c, 4 * K, 32 * K));
    // A direct private mapping drops the guest's writes: the file's bytes
    // come back, for whole pages and for a 4 KiB piece alike.
    char *dw = (char *)map(0, 32 * K, RW, PRIVATE, 3, 16 * K);
    tv_memset(dw, 0, 32 * K);
    tv_printf("direct_dontneed=%ld refilled=%d\n", advise((i64)dw, 16 * K, 4), is_file(dw, 16 * K, 16 * K));
    tv_printf("direct_piece_dontneed=%ld refilled=%d rest=%d\n", advise((i64)dw + 20 * K, 4 * K, 4),
              is_file(dw + 20 * K, 36 * K, 4 * K), all(dw + 16 * K, 4 * K, 0) && all(dw + 24 * K, 8 * K, 0));
    dw[0] = 1;
    tv_printf("direct_writable=%d\n", dw[0] == 1);
    // The file is 100 KiB: its last host page holds the end, then zeroes.
    char *e = (char *)map(0, 160 * K, R, PRIVATE, 3, 0);
    tv_printf("past_end=%d %d\n", is_file(e + 96 * K, 96 * K, 4 * K), all(e + 100 * K, 60 * K, 0));
    char *wl = (char *)map(0x70000000, 16 * K, RW, PRIVATE, 3, 8 * K);
    tv_printf("window_copy=%#lx content=%d\n", (i64)wl, is_file(win(0x70000000), 8 * K, 16 * K));
    // 20 KiB at a 16 KiB-aligned host address: a whole page and a filled piece.
    char *g = (char *)anon(0, 64 * K, RW, 0);
    tv_memset(g, 0x11, 64 * K);
    tv_printf("fixed_20k=%d\n", map((i64)g, 20 * K, R, PRIVATE | FIXED, 3, 16 * K) == (i64)g);
    tv_printf("fixed_20k_content=%d tail_kept=%d\n", is_file(g, 16 * K, 20 * K),
              all(g + 20 * K, 12 * K, 0x11));
    tv_printf("piece_dontneed=%ld refilled=%d\n", advise((i64)g + 16 * K, 4 * K, 4),
              is_file(g + 16 * K, 32 * K, 4 * K));
    char *s = (char *)map(0, 8 * K, RW, SHARED, 3, 0);
    s[1] = (char)0xee;
    tv_printf("private_piece_on_shared=%ld\n", anon((i64)s + 8 * K, 4 * K, RW, FIXED));
    tv_printf("shared_page_kept=%d\n", is_file(s + 8 * K, 8 * K, 8 * K));
    s[1] = (char)pattern(1);
    tv_printf("shared_dontneed=%ld kept=%d\n", advise((i64)s, 16 * K, 4), is_file(s, 0, 16 * K));
}

// A copy of code is never discarded (its rewritten words would be lost).
static void code(void) {
    char *c = (char *)map(0, 32 * K, R | X, PRIVATE, 3, 4 * K);
    i64 r = 0;
    for (int i = 0; i < 5; i++) r |= advise((i64)c, 32 * K, 4);
    tv_printf("code_dontneed=%ld content=%d\n", r, is_file(c, 4 * K, 32 * K));
}

// Descriptor 4 is an ELF file whose RELRO region ends inside the host page at
// 16 KiB. Every mapping of it keeps that page writable through a read-only
// mprotect of the RELRO pages, the 257th too (past the slot table).
static void relro(void) {
    i64 first = 0, last = 0;
    for (int i = 0; i < 257; i++) {
        last = map(0, 64 * K, RW, PRIVATE, 4, 0);
        if (!first) first = last;
    }
    tv_printf("mprotect=%ld %ld\n", protect(first, 32 * K, R), protect(last, 32 * K, R));
    *(volatile char *)(first + 28 * K) = 1;
    *(volatile char *)(last + 28 * K) = 1;
    tv_printf("relro_end_pages_writable=1\n");
}

// Descriptor 4 is an ELF file linked for 4 KiB pages, loaded as a loader for
// such pages does it: the whole file first, then each segment over it at its
// 4 KiB address. Segments share host pages, and no data may lose its bytes.
typedef struct {
    u32 type, flags;
    u64 off, vaddr, paddr, filesz, memsz, align;
} phdr_t;

static void load4k(void) {
    char *file = (char *)anon(0, 256 * K, RW, 0);
    i64 size = 0, n;
    while ((n = tv_sys3(LX_NR_read, 4, (i64)file + size, 256 * K - size)) > 0) size += n;
    const phdr_t *ph = (const phdr_t *)(file + *(u64 *)(file + 32));
    int nph = *(unsigned short *)(file + 56), nload = 0;
    u64 span = 0;
    for (int i = 0; i < nph; i++)
        if (ph[i].type == 1 && ph[i].vaddr + ph[i].memsz > span) span = ph[i].vaddr + ph[i].memsz;
    char *base = 0;
    for (int i = 0; i < nph; i++) {
        if (ph[i].type != 1) continue;
        int prot = (ph[i].flags & 4 ? R : 0) | (ph[i].flags & 2 ? W : 0) | (ph[i].flags & 1 ? X : 0);
        u64 start = ph[i].vaddr & ~4095ul, end = (ph[i].vaddr + ph[i].filesz + 4095) & ~4095ul;
        i64 r = base ? map((i64)base + start, end - start, prot, PRIVATE | FIXED, 4, ph[i].off & ~4095ul)
                     : map(0, (span + 4095) & ~4095ul, prot, PRIVATE, 4, 0);
        if (!base)
            base = (char *)r;
        else if (r != (i64)(base + start))
            tv_printf("segment %d: %ld\n", i, r);
        nload++;
    }
    int same = 1; // code is rewritten once executable: its bytes change
    for (int i = 0; i < nph; i++)
        if (ph[i].type == 1 && !(ph[i].flags & 1))
            for (u64 k = 0; k < ph[i].filesz; k++) same &= base[ph[i].vaddr + k] == file[ph[i].off + k];
    for (int i = 0; i < nph; i++)
        if (ph[i].type == 1 && (ph[i].flags & 2)) base[ph[i].vaddr] = base[ph[i].vaddr];
    i64 relro = 0;
    for (int i = 0; i < nph; i++)
        if (ph[i].type == 0x6474e552) relro = protect((i64)base + (ph[i].vaddr & ~4095ul), 4 * K, R);
    tv_printf("load4k segments=%d content=%d relro=%ld\n", nload, same, relro);
}

static i64 memfd(const char *name, int flags, i64 size) {
    i64 fd = tv_sys2(LX_NR_memfd_create, (i64)name, flags);
    tv_sys2(LX_NR_ftruncate, fd, size);
    return fd;
}

// Memory files: every shared mapping of a JIT one shows the same memory,
// executable ones too; write seals hold against shared writable mappings.
static void memfds(void) {
    i64 fd = memfd("jit-cache", 0, 64 * K);
    tv_sys3(LX_NR_write, fd, (i64) "hello", 5);
    char *rw = (char *)map(0, 64 * K, RW, SHARED, fd, 0);
    char *rx = (char *)map(0, 64 * K, R | X, SHARED, fd, 0);
    rw[100] = 0x42;
    tv_printf("jit_views=%d file_bytes=%d\n", rx[100] == 0x42, !tv_strncmp(rx, "hello", 5));
    u32 *code = (u32 *)(rw + 8 * K);
    code[0] = 0x528000e0; // mov w0, #7
    code[1] = 0xd65f03c0; // ret
    __asm__ volatile("dc cvau, %0\n\tdsb ish\n\tic ivau, %1\n\tdsb ish\n\tisb" ::"r"(code), "r"(rx + 8 * K)
                     : "memory");
    tv_printf("jit_call=%d\n", ((int (*)(void))(rx + 8 * K))());
    tv_printf("jit_past_end=%ld\n", map(0, 16 * K, R, SHARED, fd, 64 * K));
    tv_sys1(LX_NR_close, fd);
    rw[101] = 0x43;
    tv_printf("jit_views_after_close=%d\n", rx[101] == 0x43 && rx[100] == 0x42);

    i64 sealed = memfd("sealed", 2, 16 * K);
    tv_printf("add_seal=%ld\n", tv_sys3(LX_NR_fcntl, sealed, 1033, 8));
    tv_printf("shared_rw=%ld\n", map(0, 16 * K, RW, SHARED, sealed, 0));
    i64 ro = map(0, 16 * K, R, SHARED, sealed, 0);
    tv_printf("shared_ro=%d mprotect_rw=%ld\n", high(ro), protect(ro, 16 * K, RW));
    tv_printf("private_rw=%d\n", high(map(0, 16 * K, RW, PRIVATE, sealed, 0)));
}

// A fork child's writes: seen by the parent through shared anonymous memory
// and a shared memory file, not through private memory.
static void forked(void) {
    i64 fd = memfd("shared", 0, 16 * K);
    volatile char *sa = (volatile char *)map(0, 16 * K, RW, SHARED | ANON, -1, 0);
    volatile char *sf = (volatile char *)map(0, 16 * K, RW, SHARED, fd, 0);
    volatile char *pa = (volatile char *)anon(0, 16 * K, RW, 0);
    volatile char *sw = (volatile char *)map(0x50000000, 16 * K, RW, SHARED | ANON, -1, 0);
    sw = (volatile char *)win(0x50000000);
    i64 pid = tv_sys(LX_NR_clone, 17, 0, 0, 0, 0, 0);
    if (pid == 0) {
        sa[0] = 1, sf[0] = 2, pa[0] = 3, sw[0] = 4;
        tv_sys1(LX_NR_exit_group, 0);
    }
    int st = -1;
    tv_sys(LX_NR_wait4, pid, (i64)&st, 0, 0, 0, 0);
    tv_printf("child=%d shared_anon=%d shared_file=%d private=%d shared_window=%d\n", st, sa[0], sf[0], pa[0],
              sw[0]);
}

// A thread that unmaps its own stack keeps running on it; the stack goes
// when the thread has ended.
static char *g_stack;
static int g_ctid, g_ptid;
static volatile int g_seen;

static int unmapper(void *arg) {
    (void)arg;
    volatile int local = 5;
    i64 r = unmap((i64)g_stack, 64 * K);
    local++;
    g_seen = (int)r * 100 + local;
    return 0;
}

static void ownstack(void) {
    g_stack = (char *)anon(0, 64 * K, RW, 0);
    g_ctid = -1;
    tv_clone(0x3d0f00ul, g_stack + 64 * K, &g_ptid, 0, &g_ctid, unmapper, 0);
    while (__atomic_load_n(&g_ctid, __ATOMIC_ACQUIRE)) tv_sys0(LX_NR_sched_yield);
    char vec[4];
    tv_printf("own_stack=%d gone=%ld\n", g_seen, tv_sys3(MINCORE, (i64)g_stack, 16 * K, (i64)vec));
}

// Two runners map the file shared: each sees the other's byte.
static void share(int first) {
    volatile char *s = (volatile char *)map(0, 16 * K, RW, SHARED, 3, 0);
    if (first) s[0] = 'A';
    long spins = 0;
    while (s[first ? 1 : 0] != (first ? 'B' : 'A') && spins < 400000000) spins++;
    int saw = s[first ? 1 : 0] == (first ? 'B' : 'A');
    if (!first) s[1] = 'B';
    tv_printf("share_%s=%s\n", first ? "a" : "b", saw ? (first ? "saw B" : "saw A") : "timed out");
}

static void share_a(void) {
    share(1);
}
static void share_b(void) {
    share(0);
}

static const struct {
    const char *name;
    void (*run)(void);
} groups[] = {
    {"placement", placement}, {"badargs", badargs}, {"bounds", bounds},   {"resize", resize},
    {"misc", misc},           {"pieces", pieces},   {"files", files},     {"relro", relro},
    {"code", code},           {"load4k", load4k},   {"memfd", memfds},    {"stubs", stubs},
    {"ownstack", ownstack},   {"fork", forked},     {"share_a", share_a}, {"share_b", share_b},
};

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    g_base = (u64)tv_sys1(0xfff1, (i64) "tarvel_win_base");
    for (int i = 1; i < argc; i++) {
        if (!tv_strcmp(argv[i], "touch") && i + 1 < argc) {
            *(volatile char *)win(tv_atol(argv[++i])) = 1;
            continue;
        }
        unsigned k = 0;
        while (k < sizeof groups / sizeof groups[0] && tv_strcmp(argv[i], groups[k].name)) k++;
        if (k < sizeof groups / sizeof groups[0])
            groups[k].run();
        else
            tv_printf("unknown group %s\n", argv[i]);
    }
    return 0;
}
