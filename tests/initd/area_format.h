// The property area as the guest's C library documents it, written here a
// second time for the tests, without the daemon's header: a writer that
// builds the boot images and a reader that checks what the daemon made.
//
// File: u32 bytes used, u32 serial, u32 magic "PROP", u32 version, 112
// reserved bytes, then data. Data offset 0: the root node; 20..112 the dirty
// backup. Node: u32 namelen, prop, left, right, children, name, NUL (4-byte
// aligned). Record: u32 serial (length << 24), 92-byte value, name, NUL.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace area {

constexpr uint32_t VERSION = 0xfc6ed0ab;

// A fresh area of size bytes holding these properties.
std::vector<uint8_t> build(size_t size, const std::vector<std::pair<std::string, std::string>> &props);

struct record {
    uint32_t offset; // in the data part
    uint32_t serial;
    std::string value;
};

struct view {
    std::vector<uint8_t> bytes;
    uint32_t used() const;
    uint32_t serial() const;
    uint32_t magic() const;
    std::string dirty_backup() const;
    // The record of a property, found by walking the trie; offset 0 when absent.
    record find(const std::string &name) const;
    // Walks the whole trie and checks it: every node and record inside the
    // used data and aligned, siblings in order, each record's name the path
    // to it, value lengths as the serials say, no record in change. Returns
    // an empty string when sound, else what is wrong. Counts go to the
    // arguments.
    std::string check(size_t *nodes, size_t *records) const;
};

view read(const std::string &path);

} // namespace area
