// The property area: the file "dev/__properties__" of the guest root, which
// the init daemon writes and every guest process maps read-only. Its layout
// is the guest libc's: a 128-byte header, then a data part of bump
// allocations addressed by their offset from the start of the data. Names are
// kept in a trie with one dot-separated component per level; siblings form a
// binary search tree. All fields are little-endian u32s.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t TARVEL_PROP_MAGIC = 0x504f5250; // "PROP"
constexpr uint32_t TARVEL_PROP_HEADER_SIZE = 128;
constexpr uint32_t TARVEL_PROP_VALUE_MAX = 92; // with its NUL: at most 91 characters

struct tarvel_prop_header {
    uint32_t bytes_used; // of the data part
    uint32_t serial;     // incremented after every change
    uint32_t magic;
    uint32_t version;
    uint32_t reserved[28];
};
static_assert(sizeof(tarvel_prop_header) == TARVEL_PROP_HEADER_SIZE);
static_assert(offsetof(tarvel_prop_header, serial) == 4);
static_assert(offsetof(tarvel_prop_header, magic) == 8);
static_assert(offsetof(tarvel_prop_header, version) == 12);

// A trie node; the component's name and a NUL follow at TARVEL_PROP_NODE_NAME.
struct tarvel_prop_node {
    uint32_t namelen;
    uint32_t prop; // data offset of the property record, 0 = none
    uint32_t left; // smaller sibling
    uint32_t right;
    uint32_t children; // root of the next level
};
constexpr uint32_t TARVEL_PROP_NODE_NAME = 20;
static_assert(sizeof(tarvel_prop_node) == TARVEL_PROP_NODE_NAME);
static_assert(offsetof(tarvel_prop_node, prop) == 4);
static_assert(offsetof(tarvel_prop_node, left) == 8);
static_assert(offsetof(tarvel_prop_node, right) == 12);
static_assert(offsetof(tarvel_prop_node, children) == 16);

// A property record; the full property name and a NUL follow at
// TARVEL_PROP_RECORD_NAME.
struct tarvel_prop_record {
    uint32_t serial; // value length << 24 | change counter; bit 0 set while changing
    char value[TARVEL_PROP_VALUE_MAX];
};
constexpr uint32_t TARVEL_PROP_RECORD_NAME = 96;
static_assert(sizeof(tarvel_prop_record) == TARVEL_PROP_RECORD_NAME);
static_assert(offsetof(tarvel_prop_record, value) == 4);

// The root node (empty name) lies at data offset 0; the dirty backup area,
// which holds the old value while a record has bit 0 of its serial set,
// follows it. A fresh area's data part ends after the backup.
constexpr uint32_t TARVEL_PROP_DIRTY_BACKUP = 20;
constexpr uint32_t TARVEL_PROP_FRESH_USED = TARVEL_PROP_DIRTY_BACKUP + TARVEL_PROP_VALUE_MAX;
static_assert(TARVEL_PROP_FRESH_USED == 112);

constexpr uint32_t tarvel_prop_align4(uint32_t n) {
    return (n + 3) & ~3u;
}
constexpr uint32_t tarvel_prop_node_size(uint32_t namelen) {
    return tarvel_prop_align4(TARVEL_PROP_NODE_NAME + namelen + 1);
}
constexpr uint32_t tarvel_prop_record_size(uint32_t namelen) {
    return tarvel_prop_align4(TARVEL_PROP_RECORD_NAME + namelen + 1);
}
constexpr uint32_t tarvel_prop_serial_len(uint32_t serial) {
    return serial >> 24;
}
constexpr bool tarvel_prop_serial_dirty(uint32_t serial) {
    return serial & 1;
}
static_assert(tarvel_prop_node_size(0) == 24 && tarvel_prop_node_size(3) == 24 &&
              tarvel_prop_node_size(4) == 28);
static_assert(tarvel_prop_record_size(3) == 100 && tarvel_prop_record_size(4) == 104);
