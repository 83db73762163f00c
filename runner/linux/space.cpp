#include "runner/linux/space.h"

#include "platform/icache.h"
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/dbt/dbt.h"
#include "runner/linux/state.h"
#include "runner/linux/syscall.h"
#include "runner/rewrite/rewrite.h"
#include "runner/run/settings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t g_gate, g_high_kept;
uint64_t g_stack_lo, g_stack_hi;
uint64_t g_win_used[TARVEL_WIN_PAGES / 64];
tarvel_range_list g_fm{nullptr, 0, 0, 256}, g_cm{nullptr, 0, 0, 256}, g_sm{nullptr, 0, 0, 256},
    g_wx{nullptr, 0, 0, 64}, g_ms{nullptr, 0, 0, 1024}, g_xm{nullptr, 0, 0, 64}, g_sx{nullptr, 0, 0, 16};
uint64_t g_keep_rw[TARVEL_KEEP_RW];
char g_ms_path[TARVEL_MS_PATHS][100];
int g_nmspath;

const char *const tarvel_map_kind_label[MS_NKINDS] = {
    "file copy, data",
    "file copy, native code",
    "file copy in the low window, data",
    "file copy in the low window, code (translator only)",
    "file mapped directly (pages shared)",
    "file mapped directly in the low window",
    "anonymous",
    "anonymous in the low window",
    "shared mapping (memfd or file)",
};

static uint64_t g_room_got;  // where the room's mapping landed, for the warning

void tarvel_gate_fill(uint32_t *w, uint64_t svc_entry, uint64_t dbt_entry) {
    auto put64 = [&](unsigned off, uint64_t v) { memcpy((char *)w + off, &v, 8); };
    w[0x000 / 4] = 0xa9b77bf0;  // stp x16, x30, [sp, #-0x90]!
    w[0x004 / 4] = 0x58000090;  // ldr x16, =tarvel_svc_entry
    w[0x008 / 4] = 0xd63f0200;  // blr x16
    w[0x00c / 4] = 0xa8c97bf0;  // ldp x16, x30, [sp], #0x90
    w[0x010 / 4] = 0xd61f0200;  // br x16
    put64(0x014, svc_entry);
    w[0x100 / 4] = 0xa8c947f0;  // ldp x16, x17, [sp], #0x90
    w[0x104 / 4] = 0xa9b77bf0;  // stp x16, x30, [sp, #-0x90]!
    w[0x108 / 4] = 0x580000d0;  // ldr x16, =tarvel_svc_entry
    w[0x10c / 4] = 0xd63f0200;  // blr x16
    w[0x110 / 4] = 0xa8c97bf0;  // ldp x16, x30, [sp], #0x90
    w[0x114 / 4] = 0xa9b747f0;  // stp x16, x17, [sp, #-0x90]!
    w[0x118 / 4] = 0x58000091;  // ldr x17, =dbt_indirect
    w[0x11c / 4] = 0xd61f0220;  // br x17
    put64(0x120, svc_entry);
    put64(0x128, dbt_entry);
}

static void reserve_gate() {
    void *p = mmap((void *)TARVEL_GATE_ADDR, TARVEL_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return;
    if ((uint64_t)p != TARVEL_GATE_ADDR) {
        munmap(p, TARVEL_PAGE);
        return;
    }
    tarvel_gate_fill((uint32_t *)p, (uint64_t)(uintptr_t)&tarvel_svc_entry, (uint64_t)(uintptr_t)&dbt_indirect);
    if (mprotect(p, TARVEL_PAGE, PROT_READ | PROT_EXEC) != 0) {
        perror("tarvel: gate mprotect");
        return;
    }
    tarvel_icache_invalidate((uint64_t)(uintptr_t)p, TARVEL_PAGE);
    g_gate = 1;
}

static void reserve_room() {
    uint64_t len = TARVEL_ROOM_HI - TARVEL_ROOM_LO;
    void *p = mmap((void *)TARVEL_ROOM_LO, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    g_room_got = (uint64_t)p;
    if ((uint64_t)p == TARVEL_ROOM_LO) g_high_kept = 1;
    else munmap(p, len);
}

static bool print_foreign_region(const tarvel_region &r, void *) {
    if (r.start > 0x139ffffffull) return false;
    if (r.end <= TARVEL_GATE_ADDR) return true;
    bool own = (g_gate && r.start == TARVEL_GATE_ADDR && r.end == TARVEL_GATE_ADDR + TARVEL_PAGE) ||
               (g_high_kept && r.start >= TARVEL_ROOM_LO && r.end <= TARVEL_ROOM_HI);
    if (!own)
        fprintf(stderr, "tarvel:   host region %#llx-%#llx (%llu KB), tag %u, prot %d\n",
                (unsigned long long)r.start, (unsigned long long)r.end,
                (unsigned long long)((r.end - r.start) / 1024), 0u, r.prot);
    return true;
}

void tarvel_high_reserve(char **argv) {
    reserve_gate();
    reserve_room();
    const char *tries = g_settings.start_tries;
    const char *test = g_settings.start_test;
    long n = tries ? strtol(tries, nullptr, 10) : 0;
    bool test_restart = test && n < strtol(test, nullptr, 10);
    if (g_gate && g_high_kept && !test_restart) {
        // Held: exec'd descendants start their own count from zero.
        unsetenv("TARVEL_START_TRIES");
        return;
    }
    if (g_settings.start_verbose) {
        fprintf(stderr, "tarvel: start %ld: gate %s, boot image room %s%s\n", n, g_gate ? "free" : "TAKEN",
                g_high_kept ? "free" : "TAKEN", test_restart ? " (a test restart)" : "");
        tarvel_vm_regions(print_foreign_region, nullptr);
    }
    if (n <= 7) {
        char self[4097];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len > 0) {
            self[len] = 0;
            char num[24];
            snprintf(num, sizeof num, "%ld", n + 1);
            setenv("TARVEL_START_TRIES", num, 1);
            execv(self, argv);
        }
    }
    unsetenv("TARVEL_START_TRIES");
    if (!g_gate)
        fprintf(stderr, "tarvel: the address of the system call gate (%#llx) is taken: a libc without svc will not run\n",
                (unsigned long long)TARVEL_GATE_ADDR);
    if (!g_high_kept)
        fprintf(stderr, "tarvel: the room above 4GB for boot image code is taken (got %p)\n", (void *)g_room_got);
}

void tarvel_window_init() {
    for (uint64_t k = 0; k < 16368; k++) {
        uint64_t at = (64ull << 30) + k * TARVEL_WINDOW;
        if (tarvel_vm_map_at(at, TARVEL_WINDOW, PROT_NONE)) {
            tarvel_win_base = at;
            break;
        }
    }
    if (!tarvel_win_base) {
        fprintf(stderr, "tarvel: cannot reserve a 4GB low-address window\n");
        exit(2);
    }
    // Nothing of the host lives below 4 GiB, so that a guest window address
    // used without its base always faults (the low-window patcher relies on
    // it): the host layer places nothing there (see vm.h). Reserving the
    // range instead would cost here as much as the window itself.
}

void tarvel_high_spares() {
    if (!g_high_kept) return;
    tarvel_spare_add(TARVEL_ROOM_LO, TARVEL_ROOM_SPARE);
    tarvel_spare_add(TARVEL_ROOM_HI - TARVEL_ROOM_SPARE, TARVEL_ROOM_SPARE);
}

void tarvel_exec_note(uint64_t start, uint64_t end) {
    g_mm_lock.lock();
    range_add(g_xm, {start, end, 0, -1, 0});
    g_mm_lock.unlock();
}

void tarvel_gate_register() {
    if (g_gate) tarvel_dbt_register(TARVEL_GATE_ADDR, TARVEL_GATE_ADDR + 0x100);
}

void tarvel_mm_init(uint64_t lo, uint64_t hi) {
    g_stack_lo = lo;
    g_stack_hi = hi;
}

bool win_any_used(uint64_t addr, uint64_t len) {
    if (addr >= TARVEL_WINDOW || len == 0) return false;
    uint64_t end = addr + len > TARVEL_WINDOW ? TARVEL_WINDOW : addr + len;
    for (uint64_t p = addr / TARVEL_PAGE; p < (end + TARVEL_PAGE - 1) / TARVEL_PAGE; p++)
        if (g_win_used[p / 64] >> (p % 64) & 1) return true;
    return false;
}

void win_mark(uint64_t addr, uint64_t len, bool used) {
    if (addr >= TARVEL_WINDOW || len == 0) return;
    uint64_t end = addr + len > TARVEL_WINDOW ? TARVEL_WINDOW : addr + len;
    for (uint64_t p = addr / TARVEL_PAGE; p < (end + TARVEL_PAGE - 1) / TARVEL_PAGE; p++) {
        if (used) g_win_used[p / 64] |= 1ull << (p % 64);
        else g_win_used[p / 64] &= ~(1ull << (p % 64));
    }
}

static void range_append(tarvel_range_list &l, const tarvel_range &r) {
    if (l.n == l.cap) {
        int cap = l.cap ? l.cap * 2 : l.initial;
        auto *v = (tarvel_range *)realloc(l.v, sizeof(tarvel_range) * (size_t)cap);
        if (!v) return;  // out of host memory: the record is lost, the mapping stays
        l.v = v;
        l.cap = cap;
    }
    l.v[l.n++] = r;
}

void range_remove(tarvel_range_list &l, uint64_t a, uint64_t b) {
    for (int i = 0; i < l.n;) {
        tarvel_range &r = l.v[i];
        if (r.end <= a || r.start >= b) {
            i++;
            continue;
        }
        if (r.start < a && r.end > b) {
            tarvel_range tail = r;
            tail.off += b - r.start;
            tail.start = b;
            r.end = a;
            range_append(l, tail);
            i++;
        } else if (r.start >= a) {
            if (r.end > b) {
                r.off += b - r.start;
                r.start = b;
                i++;
            } else {
                l.v[i] = l.v[--l.n];  // the moved record is examined next
            }
        } else {
            r.end = a;
            i++;
        }
    }
}

void range_add(tarvel_range_list &l, const tarvel_range &r) {
    range_remove(l, r.start, r.end);
    range_append(l, r);
}

bool range_overlaps(const tarvel_range_list &l, uint64_t a, uint64_t b) {
    for (int i = 0; i < l.n; i++)
        if (l.v[i].start < b && l.v[i].end > a) return true;
    return false;
}

void range_move(tarvel_range_list &l, uint64_t a, uint64_t b, uint64_t to, bool keep_old) {
    range_remove(l, to, to + (b - a));
    int n = l.n;  // records appended below lie outside [a, b)
    for (int i = 0; i < n; i++) {
        tarvel_range r = l.v[i];
        if (r.end <= a || r.start >= b) continue;
        if (r.start < a) {
            r.off += a - r.start;
            r.start = a;
        }
        if (r.end > b) r.end = b;
        r.start = r.start - a + to;
        r.end = r.end - a + to;
        range_append(l, r);
    }
    if (!keep_old) range_remove(l, a, b);
}

void sm_add(uint64_t addr, uint64_t len) { range_add(g_sm, {addr, addr + len, 0, -1, 0}); }

void sm_remove(uint64_t addr, uint64_t len) { range_remove(g_sm, addr, addr + len); }

bool sm_overlaps(uint64_t a, uint64_t b) {
    g_mm_lock.lock();
    bool r = range_overlaps(g_sm, a, b);
    g_mm_lock.unlock();
    return r;
}

bool ms_on() { return g_settings.mapstats; }

void ms_add(uint64_t start, uint64_t end, const char *path, tarvel_map_kind kind) {
    if (!ms_on()) return;
    int idx = -1;
    if (path && *path) {
        for (int i = 0; i < g_nmspath; i++)
            if (strncmp(g_ms_path[i], path, 99) == 0) idx = i;
        if (idx < 0 && g_nmspath < TARVEL_MS_PATHS) {
            idx = g_nmspath++;
            snprintf(g_ms_path[idx], sizeof g_ms_path[idx], "%s", path);
        }
    }
    range_add(g_ms, {start, end, 0, idx, kind});
}

void ms_forget(uint64_t addr, uint64_t len) { range_remove(g_ms, addr, addr + len); }

void ms_unmapped(uint64_t addr, uint64_t len) {
    if (!ms_on()) return;
    g_mm_lock.lock();
    ms_forget(addr, len);
    g_mm_lock.unlock();
}
