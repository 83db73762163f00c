/*
 * Builds and checks the signature attribute: file state, blob header, then one hash per page. The
 * check needs the file's size but not its contents, as it tests the blob against itself.
 */
#include "common/codesig.h"

#include "common/fnv1a.h"

#include <cstring>

void tarvel_codesig_make(const void *data, uint64_t size, int64_t mtime_sec, int64_t mtime_nsec, void *out) {
    auto *o = (unsigned char *)out;
    tarvel_codesig_head h{size, mtime_sec, mtime_nsec};
    memcpy(o, &h, sizeof h);
    tarvel_codesig_blob b{TARVEL_CODESIG_MAGIC, TARVEL_CODESIG_PAGE, size, tarvel_codesig_pages(size), 0};
    unsigned char *table = o + sizeof h + sizeof b;
    const auto *d = (const unsigned char *)data;
    // The table may lie unaligned in out: its hashes are made in runs.
    constexpr uint64_t RUN = 64;
    uint64_t hashes[RUN];
    for (uint64_t i = 0; i < b.npages; i += RUN) {
        // Only the last run can be short: 20000 bytes make two pages, so bytes stays 20000 and the
        // second hash covers 3616.
        uint64_t n = b.npages - i < RUN ? b.npages - i : RUN, at = i * TARVEL_CODESIG_PAGE,
                 bytes = size - at < n * TARVEL_CODESIG_PAGE ? size - at : n * TARVEL_CODESIG_PAGE;
        tarvel_fnv1a64_pages(d + at, bytes, TARVEL_CODESIG_PAGE, hashes);
        memcpy(table + 8 * i, hashes, 8 * n);
    }
    // The blob header is copied last because its hash needs the finished table.
    b.table_hash = tarvel_fnv1a64(table, 8 * b.npages);
    memcpy(o + sizeof h, &b, sizeof b);
}

bool tarvel_codesig_blob_ok(const void *blob, size_t len, uint64_t file_size) {
    tarvel_codesig_blob b;
    if (len < sizeof b) return false;
    memcpy(&b, blob, sizeof b);
    // The table length must match exactly before the hash below reads 8 * npages bytes; dividing
    // len avoids a product that could wrap.
    if (b.magic != TARVEL_CODESIG_MAGIC || b.page_size != TARVEL_CODESIG_PAGE || b.size != file_size ||
        b.npages != tarvel_codesig_pages(file_size) || (len - sizeof b) / 8 != b.npages ||
        (len - sizeof b) % 8)
        return false;
    return tarvel_fnv1a64((const unsigned char *)blob + sizeof b, 8 * b.npages) == b.table_hash;
}
