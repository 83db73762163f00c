// The code-signature record of a guest code file, kept in its "tarvel.codesig"
// attribute: a 24-byte header naming the file state it was made for, then the
// signature blob that the host's signature registry takes. The blob is this
// system's own: a table of one FNV-1a-64 hash per 16 KiB page of the file,
// with a hash over the table. Written by the tools that sign guest code,
// checked by the runner's registry.
#pragma once
#include <cstddef>
#include <cstdint>

struct tarvel_codesig_head {
    uint64_t size;
    int64_t mtime_sec;
    int64_t mtime_nsec;
};
static_assert(sizeof(tarvel_codesig_head) == 24);

constexpr uint32_t TARVEL_CODESIG_MAGIC = 0x53435654; // "TVCS"
constexpr uint32_t TARVEL_CODESIG_PAGE = 16384;

// The blob: this header, then npages 64-bit page hashes.
struct tarvel_codesig_blob {
    uint32_t magic;
    uint32_t page_size;
    uint64_t size; // bytes of the file covered
    uint64_t npages;
    uint64_t table_hash; // FNV-1a-64 over the page hashes
};
static_assert(sizeof(tarvel_codesig_blob) == 32);

// Attribute sizes the runner accepts.
constexpr size_t TARVEL_CODESIG_MIN = 25, TARVEL_CODESIG_MAX = 67108863;

constexpr uint64_t tarvel_codesig_pages(uint64_t size) {
    return (size + TARVEL_CODESIG_PAGE - 1) / TARVEL_CODESIG_PAGE;
}
// Bytes of the whole attribute value for a file of this size.
constexpr size_t tarvel_codesig_attr_size(uint64_t size) {
    return sizeof(tarvel_codesig_head) + sizeof(tarvel_codesig_blob) + 8 * tarvel_codesig_pages(size);
}
// Writes the attribute value for the file contents data (size bytes, with the
// given modification time) into out, which holds tarvel_codesig_attr_size.
void tarvel_codesig_make(const void *data, uint64_t size, int64_t mtime_sec, int64_t mtime_nsec, void *out);
// Whether a blob is well formed for a file of this size: magic, page size,
// page count and table hash. The page hashes themselves are the registry's.
bool tarvel_codesig_blob_ok(const void *blob, size_t len, uint64_t file_size);
