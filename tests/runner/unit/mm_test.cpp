// The memory calls against the host's own view: after every step of a random
// sequence of mmap, munmap, mprotect and mremap in the low window and at host
// addresses, the window bitmap and the shared-mapping list agree with
// /proc/self/maps and with a model of what the guest asked for.
#include "platform/page.h"
#include "platform/vm.h"
#include "runner/linux/calls.h"
#include "runner/linux/mm.h"
#include "runner/linux/space.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Requests and checks below go in steps of this page size, so addresses and lengths stay
// page-aligned.
constexpr uint64_t PG = TARVEL_PAGE;
constexpr int PAGES = 48;
constexpr uint64_t WIN_AREA = 0x40000000;

// Runs a handler directly with the guest's call number and arguments; argument slots not given
// stay zero. A number other than 222, 215 or 226 ends up in mremap, which the test calls as 216.
int64_t call(uint64_t nr, std::initializer_list<uint64_t> args) {
    lx_call c{nr, {}, nullptr, tarvel_self()};
    int i = 0;
    for (uint64_t a : args) c.a[i++] = a;
    switch (nr) {
    case 222:
        return lx_mmap(c);
    case 215:
        return lx_munmap(c);
    case 226:
        return lx_mprotect(c);
    default:
        return lx_mremap(c);
    }
}

// The model's idea of one page. The default value means unmapped, so assigning {} forgets a page.
struct page_state {
    bool mapped = false, shared = false;
    int prot = 0;
    int mapping = 0; // which mmap made it; 0 = none
};

struct area {
    uint64_t guest; // first guest address
    bool window;
    page_state page[PAGES];
    // The page's host address, which is what the host's regions and the shared list are asked
    // about; the window bitmap is asked with the guest address instead.
    uint64_t host(int i) const { return tarvel_g2h(guest + (uint64_t)i * PG); }
};

struct seen {
    bool present = false, shared = false;
    int prot = 0;
};

// Walks the host's regions and marks a page present when its first byte lies in one. Regions are
// page-aligned, so that byte decides for the whole page.
std::vector<seen> host_view(const area &a) {
    struct ctx {
        const area *a;
        std::vector<seen> v;
    } c{&a, std::vector<seen>(PAGES)};
    tarvel_vm_regions(
        [](const tarvel_region &r, void *arg) {
            // The callback is a plain function pointer and can capture nothing, so the area and
            // the result come through arg.
            auto *c = (ctx *)arg;
            for (int i = 0; i < PAGES; i++) {
                uint64_t h = c->a->host(i);
                if (h >= r.start && h < r.end) c->v[i] = {true, r.shared, r.prot};
            }
            return true;
        },
        &c);
    return c.v;
}

// Returns the first disagreement as text, or an empty string when bitmap, shared list and host all
// match the model.
std::string check(const area &a) {
    auto v = host_view(a);
    for (int i = 0; i < PAGES; i++) {
        const page_state &m = a.page[i];
        uint64_t h = a.host(i);
        // Both books are read under one hold of the lock, which is dropped before the early
        // returns below.
        g_book.lock.lock();
        bool used = a.window && win_any_used(a.guest + (uint64_t)i * PG, PG);
        bool in_sm = g_book.any(BK_SHARED, h, h + PG);
        g_book.lock.unlock();
        std::string where = (a.window ? "window page " : "host page ") + std::to_string(i);
        if (a.window && used != m.mapped) return where + ": bitmap says " + std::to_string(used);
        if (in_sm != (m.mapped && m.shared)) return where + ": shared list says " + std::to_string(in_sm);
        // An unmapped window page is the window's inaccessible reserve.
        bool present = m.mapped || a.window;
        if (v[i].present != present) return where + ": host presence " + std::to_string(v[i].present);
        if (!present) continue;
        int prot = m.mapped ? m.prot : PROT_NONE;
        if (v[i].prot != prot) return where + ": host prot " + std::to_string(v[i].prot);
        if (v[i].shared != (m.mapped && m.shared))
            return where + ": host sharing " + std::to_string(v[i].shared);
    }
    return "";
}

TEST(MemoryBooks, AgreeWithHostMapsAfterRandomSteps) {
    // Another test in the same process may already have set the window up.
    if (!tarvel_win_base) tarvel_window_init();
    // A host area made free again, so that fixed requests land on nothing else.
    void *hole = tarvel_vm_map_aligned(PAGES * PG, PG, PROT_NONE);
    ASSERT_NE(hole, nullptr);
    munmap(hole, PAGES * PG);
    area areas[2] = {{WIN_AREA, true, {}}, {(uint64_t)hole, false, {}}};
    const int prots[] = {PROT_READ, PROT_READ | PROT_WRITE, PROT_NONE};
    // The fixed seed repeats the same choices on each run, so a failing step number can be reached
    // again.
    std::mt19937 rnd(1234);
    int next_mapping = 1;
    for (int step = 0; step < 400; step++) {
        area &a = areas[rnd() % 2];
        int first = (int)(rnd() % PAGES), n = 1 + (int)(rnd() % 6);
        // Clips the run at the area's end: first 45 with n 6 would reach 51, so n becomes 3.
        if (first + n > PAGES) n = PAGES - first;
        uint64_t addr = a.guest + (uint64_t)first * PG, len = (uint64_t)n * PG;
        std::string what;
        switch (rnd() % 4) {
        case 0: {
            int prot = prots[rnd() % 3];
            bool shared = rnd() % 3 == 0;
            what = "mmap " + std::to_string(first) + "+" + std::to_string(n);
            // 0x30 is MAP_FIXED with MAP_ANONYMOUS, giving 0x31 for shared and 0x32 for private. A
            // fixed request replaces what was there, so the model overwrites the pages without
            // looking at them.
            ASSERT_EQ(call(222, {addr, len, (uint64_t)prot, (shared ? 1u : 2u) | 0x30, (uint64_t)-1, 0}),
                      (int64_t)addr)
                << what;
            for (int i = first; i < first + n; i++) a.page[i] = {true, shared, prot, next_mapping};
            next_mapping++;
            break;
        }
        case 1:
            what = "munmap " + std::to_string(first) + "+" + std::to_string(n);
            ASSERT_EQ(call(215, {addr, len}), 0) << what;
            // The range may hold gaps, as munmap of unmapped pages still succeeds.
            for (int i = first; i < first + n; i++) a.page[i] = {};
            break;
        case 2: {
            bool all = true;
            for (int i = first; i < first + n; i++) all &= a.page[i].mapped;
            // mprotect fails with ENOMEM across a gap. Skipping also passes over the checks below,
            // as nothing has changed.
            if (!all) continue;
            int prot = prots[rnd() % 3];
            what = "mprotect " + std::to_string(first) + "+" + std::to_string(n);
            ASSERT_EQ(call(226, {addr, len, (uint64_t)prot}), 0) << what;
            for (int i = first; i < first + n; i++) a.page[i].prot = prot;
            break;
        }
        default: {
            // A whole mapping, as the host moves one mapping at a time.
            int id = a.page[first].mapping;
            if (!id) continue;
            int s = first, e = first;
            while (s > 0 && a.page[s - 1].mapping == id) s--;
            while (e < PAGES && a.page[e].mapping == id) e++;
            // An mprotect of part of a mapping splits it in the host, so a run with mixed
            // protections is not one mapping there and is left alone.
            bool same = true;
            for (int i = s; i < e; i++) same &= a.page[i].prot == a.page[s].prot;
            area &b = areas[rnd() % 2];
            int len_pages = e - s, to = (int)(rnd() % (PAGES - len_pages + 1));
            // mremap refuses a target that overlaps its source. With s 4 and e 7, to 6 overlaps,
            // while to 7 just clears it.
            if (!same || (&b == &a && to < e && s < to + len_pages)) continue;
            what = "mremap " + std::to_string(s) + "+" + std::to_string(len_pages) + " to " +
                   (b.window ? "window " : "host ") + std::to_string(to);
            uint64_t dest = b.guest + (uint64_t)to * PG;
            // Flags 3 are MREMAP_MAYMOVE with MREMAP_FIXED, and equal sizes make it a pure move,
            // possibly between window and host area.
            ASSERT_EQ(call(216, {a.guest + (uint64_t)s * PG, (uint64_t)len_pages * PG,
                                 (uint64_t)len_pages * PG, 3, dest}),
                      (int64_t)dest)
                << what;
            // The states are copied out before the source is cleared. They keep their mapping
            // number, so a later step can move the run again.
            page_state moved[PAGES];
            for (int i = 0; i < len_pages; i++) moved[i] = a.page[s + i];
            for (int i = s; i < e; i++) a.page[i] = {};
            for (int i = 0; i < len_pages; i++) b.page[to + i] = moved[i];
            break;
        }
        }
        // Both areas are checked, since a move can touch two and a step in one must leave the
        // other as it was.
        for (const area &x : areas) {
            std::string bad = check(x);
            ASSERT_EQ(bad, "") << "after step " << step << ": " << what;
        }
    }
    call(215, {WIN_AREA, PAGES * PG});
    call(215, {(uint64_t)hole, PAGES * PG});
}

} // namespace
