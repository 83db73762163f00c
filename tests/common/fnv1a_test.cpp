// The FNV-1a hash of each page of a buffer, several pages at once: every
// page's hash is the one-byte-at-a-time hash of that page, with the same
// golden values on both architectures.
#include "common/fnv1a.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Fnv1a, PagesGoldenValues) {
    // table: the hash over the page hashes, as a signature's table hash.
    const struct {
        size_t size, page;
        uint64_t table;
    } cases[] = {
        {0, 16384, 0xcbf29ce484222325ull},
        {1, 16384, 0x5669d2a532f56355ull},
        {100, 16384, 0x014a054fe3432444ull},
        {3 * 16384, 16384, 0x30931be9f4259a40ull},
        {4 * 16384, 16384, 0x995694dc9e9a67ffull},
        {4 * 16384 + 3, 16384, 0x044e7b70bba568e3ull},
        {9 * 16384 + 100, 16384, 0xdfd4bcee8670b35eull},
        {7 * 13 + 5, 13, 0x4e6fafe1f9eb0797ull},
        {8 * 8, 8, 0x9337e9a78bee3e8dull},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in pages of " << c.page);
        std::vector<unsigned char> data(c.size);
        uint32_t x = 2463534242u;
        for (auto &b : data) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = (unsigned char)x;
        }
        size_t n = (c.size + c.page - 1) / c.page;
        // One more slot than the pages: nothing is written past them.
        std::vector<uint64_t> out(n + 1, 0x5a5a5a5a5a5a5a5aull);
        tarvel_fnv1a64_pages(data.data(), c.size, c.page, out.data());
        for (size_t i = 0; i < n; i++) {
            size_t at = i * c.page, len = c.size - at < c.page ? c.size - at : c.page;
            EXPECT_EQ(out[i], tarvel_fnv1a64(data.data() + at, len)) << "page " << i;
        }
        EXPECT_EQ(out[n], 0x5a5a5a5a5a5a5a5aull);
        EXPECT_EQ(tarvel_fnv1a64(out.data(), 8 * n), c.table);
    }
}

} // namespace
