// The address-space books: range lists and the window bitmap.
#include "runner/linux/space.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
