// The address-space books: range lists and the window bitmap.
#include "runner/linux/space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using ranges = std::vector<tarvel_range>;

constexpr tarvel_range R(uint64_t s, uint64_t e, uint64_t off) { return {s, e, off, -1, 0}; }

ranges contents(const tarvel_range_list &l) {
    ranges v(l.v, l.v + l.n);
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.start < b.start; });
    return v;
}

tarvel_range_list make(const ranges &rs) {
    tarvel_range_list l{nullptr, 0, 0, 2};
    for (auto &r : rs) range_add(l, r);
    return l;
}

bool same(const ranges &a, const ranges &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].off != b[i].off) return false;
    return true;
}

TEST(Books, RemoveRange) {
    const struct {
        const char *what;
        ranges before;
        uint64_t a, b;
        ranges after;
    } cases[] = {
        {"strictly inside: split, offset advanced", {R(100, 200, 1000)}, 120, 150, {R(100, 120, 1000), R(150, 200, 1050)}},
        {"overlapping the start", {R(100, 200, 0)}, 50, 150, {R(150, 200, 50)}},
        {"overlapping the end", {R(100, 200, 0)}, 150, 250, {R(100, 150, 0)}},
        {"covering", {R(100, 200, 0)}, 50, 250, {}},
        {"exactly", {R(100, 200, 0)}, 100, 200, {}},
        {"adjacent below and above", {R(100, 200, 0)}, 200, 300, {R(100, 200, 0)}},
        {"several hits with moved records re-examined",
         {R(0, 10, 0), R(10, 20, 0), R(20, 30, 0), R(30, 40, 0), R(40, 50, 0)},
         5, 45,
         {R(0, 5, 0), R(45, 50, 5)}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto l = make(c.before);
        range_remove(l, c.a, c.b);
        EXPECT_TRUE(same(contents(l), c.after));
        free(l.v);
    }
}

TEST(Books, AddReplacesOverlap) {
    auto l = make({R(100, 200, 0), R(300, 400, 0)});
    range_add(l, R(150, 350, 7));
    EXPECT_TRUE(same(contents(l), {R(100, 150, 0), R(150, 350, 7), R(350, 400, 50)}));
    EXPECT_TRUE(range_overlaps(l, 399, 500));
    EXPECT_FALSE(range_overlaps(l, 400, 500));
    free(l.v);
}

TEST(Books, MoveClipsAndReplaces) {
    // [100, 200) moved to 1000: the part of [50, 150) inside it moves with its
    // offset advanced, what was at the target goes, the rest stays.
    auto l = make({R(50, 150, 0), R(180, 300, 10), R(1020, 1040, 0)});
    range_move(l, 100, 200, 1000, false);
    EXPECT_TRUE(same(contents(l), {R(50, 100, 0), R(200, 300, 30), R(1000, 1050, 50), R(1080, 1100, 10)}));
    free(l.v);
    auto k = make({R(100, 200, 5)});
    range_move(k, 100, 200, 1000, true);
    EXPECT_TRUE(same(contents(k), {R(100, 200, 5), R(1000, 1100, 5)}));
    free(k.v);
}

TEST(Books, WindowBitmap) {
    win_mark(0x10000, 0x8000, true);
    EXPECT_TRUE(win_any_used(0x14000, 1));
    EXPECT_TRUE(win_any_used(0, 0x10001));
    EXPECT_FALSE(win_any_used(0x18000, 0x4000));
    EXPECT_FALSE(win_any_used(0xc000, 0x4000));
    // Past the window nothing is marked or found.
    win_mark(0xffffc000, 0x100000, true);
    EXPECT_TRUE(win_any_used(0xffffc000, 1));
    EXPECT_FALSE(win_any_used(0x100000000ull, 0x4000));
    win_mark(0, 1ull << 32, false);
    EXPECT_FALSE(win_any_used(0, 1ull << 32));
}

// The book of the address space, on a book of its own.
constexpr uint64_t P = 16384;

struct book_fixture {
    tarvel_book b;
    ~book_fixture() {
        free(b.v);
        free(b.scratch);
    }
};

uint32_t flags_at(const tarvel_book &b, uint64_t a) {
    const tarvel_book_range *r = b.at(a);
    return r ? r->flags : 0;
}

// The direct file offset at a, ~0 where a holds no direct mapping.
uint64_t off_at(const tarvel_book &b, uint64_t a) {
    const tarvel_book_range *r = b.at(a);
    return r && (r->flags & BK_DIRECT) ? r->off + (a - r->start) : ~0ull;
}

// Every range of the book: sorted, disjoint, flagged, none that its
// neighbour would join, and the counts of each flag right.
void expect_well_formed(const tarvel_book &b) {
    int count[BK_NFLAGS] = {};
    for (int i = 0; i < b.n; i++) {
        const tarvel_book_range &r = b.v[i];
        ASSERT_LT(r.start, r.end) << i;
        ASSERT_NE(r.flags, 0) << i;
        if (i) {
            ASSERT_LE(b.v[i - 1].end, r.start) << i;
        }
        if (i && b.v[i - 1].end == r.start && b.v[i - 1].flags == r.flags && b.v[i - 1].path == r.path &&
            b.v[i - 1].kind == r.kind) {
            ASSERT_TRUE((r.flags & BK_DIRECT) &&
                        b.v[i - 1].off + (b.v[i - 1].end - b.v[i - 1].start) != r.off)
                << "ranges " << i - 1 << " and " << i << " should be one";
        }
        for (int k = 0; k < BK_NFLAGS; k++) count[k] += r.flags >> k & 1;
    }
    for (int k = 0; k < BK_NFLAGS; k++) EXPECT_EQ(b.ranges_with(1u << k), count[k]) << k;
}

// Random edits against a page-by-page model: the flags, direct offsets and
// statistics fields of each page come out as the model has them.
TEST(Book, EditsAgreeWithAPageModel) {
    struct page {
        uint32_t flags;
        uint64_t off;
        int32_t path;
        uint32_t kind;
    };
    constexpr int N = 48;
    page model[N] = {};
    for (auto &m : model) m.path = -1;
    book_fixture f;
    uint64_t seed = 12345;
    auto rnd = [&](uint64_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (seed >> 33) % n;
    };
    for (int step = 0; step < 3000; step++) {
        uint64_t a = rnd(N), b = a + 1 + rnd(N - a);
        uint32_t clear = (uint32_t)rnd(1u << BK_NFLAGS), set = (uint32_t)rnd(1u << BK_NFLAGS);
        if (rnd(3) == 0) set = 0; // removals, as unmaps are
        uint64_t off = rnd(4) * P * 100;
        int32_t path = (int32_t)rnd(3);
        uint32_t kind = (uint32_t)rnd(2);
        f.b.edit(a * P, b * P, clear, set, off, path, kind);
        for (uint64_t i = a; i < b; i++) {
            page &m = model[i];
            m.flags = (m.flags & ~clear) | set;
            if (set & BK_DIRECT) m.off = off + (i - a) * P;
            if (set & BK_STATS) m.path = path, m.kind = kind;
        }
        expect_well_formed(f.b);
        if (HasFatalFailure()) return;
        for (int i = 0; i < N; i++) {
            const tarvel_book_range *r = f.b.at(i * P);
            uint32_t got = r ? r->flags : 0;
            ASSERT_EQ(got, model[i].flags) << "step " << step << " page " << i;
            if (got & BK_DIRECT) {
                ASSERT_EQ(r->off + (i * P - r->start), model[i].off) << "step " << step << " page " << i;
            }
            if (got & BK_STATS) {
                ASSERT_EQ(r->path, model[i].path) << "step " << step << " page " << i;
                ASSERT_EQ(r->kind, model[i].kind) << "step " << step << " page " << i;
            }
        }
    }
}

TEST(Book, Queries) {
    book_fixture f;
    f.b.edit(2 * P, 4 * P, 0, BK_SHARED_CODE);
    f.b.edit(4 * P, 6 * P, 0, BK_SHARED_CODE | BK_EXEC);
    f.b.edit(8 * P, 9 * P, 0, BK_SHARED_CODE);
    const struct {
        const char *what;
        uint64_t a, b;
        bool any, covers;
    } cases[] = {
        {"inside one range", 2 * P, 3 * P, true, true},
        {"across two ranges that touch", 3 * P, 5 * P, true, true},
        {"across a gap", 5 * P, 9 * P, true, false},
        {"in the gap", 6 * P, 8 * P, false, false},
        {"overlapping the start only", P, 3 * P, true, false},
        {"ending where a range starts", P, 2 * P, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.b.any(BK_SHARED_CODE, c.a, c.b), c.any);
        EXPECT_EQ(f.b.covers(BK_SHARED_CODE, c.a, c.b), c.covers);
    }
    EXPECT_FALSE(f.b.any(BK_EXEC, 0, 4 * P));
    EXPECT_TRUE(f.b.any(BK_EXEC | BK_WX, 0, 5 * P));
    const tarvel_book_range *r = f.b.first(BK_EXEC, 0, 100 * P);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 4 * P);
    r = f.b.first(BK_SHARED_CODE, 6 * P, 100 * P);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 8 * P);
}

// A mapping's facts replace what was known of its range, but for the window
// pages its placement took and the statistics records; an unmap takes all
// but the window pages.
TEST(Book, MapAndUnmap) {
    book_fixture f;
    f.b.edit(0, 8 * P, 0, BK_WINDOW);
    f.b.edit(0, 8 * P, 0, BK_STATS, 0, 1, MS_ANON_LOW);
    f.b.edit(2 * P, 6 * P, 0, BK_WX | BK_EXEC | BK_SHARED);
    f.b.map(P, 4 * P, BK_DIRECT | BK_EXEC, 7 * P);
    EXPECT_EQ(flags_at(f.b, P), BK_WINDOW | BK_STATS | BK_DIRECT | BK_EXEC);
    EXPECT_EQ(off_at(f.b, 3 * P), 9 * P);
    EXPECT_EQ(flags_at(f.b, 4 * P), BK_WINDOW | BK_STATS | BK_WX | BK_EXEC | BK_SHARED);
    f.b.unmap(0, 5 * P);
    for (uint64_t a : {(uint64_t)0, 2 * P, 4 * P}) {
        EXPECT_EQ(flags_at(f.b, a), BK_WINDOW) << a;
    }
    EXPECT_EQ(flags_at(f.b, 5 * P), BK_WINDOW | BK_STATS | BK_WX | BK_EXEC | BK_SHARED);
    expect_well_formed(f.b);
}

// A move takes the facts of the moved pages to the new place, direct offsets
// and keep-writable pages with them; a shared mapping's growth is shared,
// the old range is unmapped unless kept, and window pages stay where their
// placement put them.
TEST(Book, Move) {
    const struct {
        const char *what;
        uint64_t old_len, new_len;
        bool keep_old;
    } cases[] = {
        {"moved whole", 4 * P, 4 * P, false},
        {"moved and grown", 4 * P, 6 * P, false},
        {"moved and shrunk", 4 * P, 2 * P, false},
        {"copied, the old kept", 4 * P, 4 * P, true},
    };
    constexpr uint64_t FROM = 10 * P, TO = 100 * P;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        book_fixture f;
        f.b.edit(FROM, FROM + 4 * P, 0, BK_WINDOW);
        f.b.edit(FROM, FROM + 2 * P, 0, BK_DIRECT | BK_EXEC, 3 * P);
        f.b.edit(FROM + 2 * P, FROM + 4 * P, 0, BK_SHARED | BK_SEALED);
        f.b.edit(TO + P, TO + 2 * P, 0, BK_WX); // stale, replaced
        f.b.keep_add(FROM + P);
        uint64_t moved = c.old_len < c.new_len ? c.old_len : c.new_len;
        f.b.move(FROM, c.old_len, c.new_len, TO, c.keep_old);
        expect_well_formed(f.b);
        EXPECT_EQ(flags_at(f.b, TO), BK_DIRECT | BK_EXEC);
        EXPECT_EQ(off_at(f.b, TO + P), 4 * P);
        EXPECT_FALSE(f.b.any(BK_WINDOW | BK_WX, TO, TO + c.new_len));
        if (moved > 2 * P) {
            EXPECT_EQ(flags_at(f.b, TO + 2 * P), BK_SHARED | BK_SEALED);
        }
        if (c.new_len > moved) {
            EXPECT_EQ(flags_at(f.b, TO + moved), BK_SHARED);
        }
        uint64_t kept[4];
        ASSERT_EQ(f.b.keep_in(TO, TO + moved, kept, 4), 1);
        EXPECT_EQ(kept[0], TO + P);
        EXPECT_EQ(f.b.keep_in(FROM, FROM + 4 * P, kept, 4), c.keep_old ? 1 : 0);
        EXPECT_TRUE(f.b.covers(BK_WINDOW, FROM, FROM + 4 * P));
        EXPECT_EQ(f.b.any(BK_DIRECT | BK_SHARED, FROM, FROM + 4 * P), c.keep_old);
    }
}

// An mprotect with execute notes the range as executable and marks a shared
// mapping's executable views; once plain, its pages leave the W^X pages and
// writable ones are no shared code any more.
TEST(Book, Protect) {
    book_fixture f;
    f.b.edit(0, 2 * P, 0, BK_SHARED | BK_SHARED_EXEC);
    f.b.edit(2 * P, 4 * P, 0, BK_SHARED_CODE | BK_WX);
    f.b.protect(0, 4 * P, true);
    EXPECT_TRUE(f.b.covers(BK_EXEC, 0, 4 * P));
    EXPECT_TRUE(f.b.covers(BK_SHARED_EXEC, 0, 4 * P));
    f.b.protect(P, 3 * P, false);
    EXPECT_FALSE(f.b.any(BK_SHARED_EXEC, P, 3 * P));
    EXPECT_TRUE(f.b.covers(BK_EXEC, 0, 4 * P)); // more than what is executable, never less
    f.b.protect_plain(3 * P, 4 * P, false);
    EXPECT_TRUE(f.b.any(BK_SHARED_CODE, 3 * P, 4 * P));
    EXPECT_FALSE(f.b.any(BK_WX, 3 * P, 4 * P));
    f.b.protect_plain(2 * P + 4096, 3 * P, true); // the whole host page stops being shared code
    EXPECT_FALSE(f.b.any(BK_SHARED_CODE, 2 * P, 3 * P));
    EXPECT_TRUE(f.b.any(BK_SHARED_CODE, 3 * P, 4 * P));
    expect_well_formed(f.b);
}

// Keep-writable pages past the table's slots are kept in the book's ranges,
// found in order and freed as the table's are.
TEST(Book, KeepWritablePastTheTable) {
    book_fixture f;
    for (int i = 0; i < TARVEL_KEEP_RW; i++) EXPECT_TRUE(f.b.keep_add((uint64_t)(2 * i + 1) * P));
    EXPECT_FALSE(f.b.keep_add(2 * P));
    EXPECT_FALSE(f.b.keep_add(10000 * P));
    EXPECT_TRUE(f.b.keep_add(P)); // already kept
    uint64_t got[4];
    ASSERT_EQ(f.b.keep_in(P + 1, 4 * P, got, 4), 3);
    EXPECT_EQ(got[0], P);
    EXPECT_EQ(got[1], 2 * P);
    EXPECT_EQ(got[2], 3 * P);
    f.b.keep_free(2 * P, 4 * P); // a page past the table and one in it
    ASSERT_EQ(f.b.keep_in(0, 4 * P, got, 4), 1);
    EXPECT_EQ(got[0], P);
    EXPECT_EQ(f.b.keep_in(9999 * P, 10001 * P, got, 4), 1);
    EXPECT_TRUE(f.b.keep_add(20000 * P)); // the freed slot takes it
}

}  // namespace
