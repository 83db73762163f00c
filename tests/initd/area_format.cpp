/*
 * Builds a property area in memory and reads one back, as a trie of dotted names whose nodes and
 * records link by 32-bit offsets into the data after the header. The writer allocates by bumping
 * the used count at the start of the buffer, so that count must be set before the first property
 * is added. Lookup and check follow the same links and depend on the writer's sibling order:
 * shorter names first, then by bytes.
 */
#include "area_format.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace area {

namespace {
// FRESH is the 20-byte root node plus the 92-byte backup, so the first allocation lands at data
// offset 112, file offset 240.
constexpr uint32_t HDR = 128, VALUE = 92, BACKUP = 20, FRESH = 112;

// A read past the end gives 0, which is also the empty link, so a walk that leaves the buffer
// stops as if nothing were there.
uint32_t get(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
    return v;
}
void put(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

struct writer {
    std::vector<uint8_t> &b;
    // Rounds up to keep offsets 4-byte aligned: a node named "ro" needs 20 + 2 + 1 = 23 bytes and
    // takes 24, moving the count from 112 to 136.
    uint32_t take(uint32_t n) {
        uint32_t at = get(b, 0);
        put(b, 0, at + ((n + 3) & ~3u));
        return at;
    }
    size_t abs(uint32_t off) { return HDR + off; }
    // The offset of the node named by [p, p+n) under the slot at abs position slot.
    uint32_t node(size_t slot, const char *p, uint32_t n) {
        for (;;) {
            // Offset 0 is the root, which is no one's child or sibling, so 0 can mean an empty
            // slot.
            uint32_t off = get(b, slot);
            if (!off) {
                off = take(20 + n + 1);
                put(b, abs(off), n);
                memcpy(b.data() + abs(off) + 20, p, n);
                put(b, slot, off);
                return off;
            }
            uint32_t len = get(b, abs(off));
            // Length decides before content, so "z" sorts before "aa"; find and the checker must
            // use the same order.
            int c = n != len ? (n < len ? -1 : 1) : memcmp(p, b.data() + abs(off) + 20, n);
            if (c == 0) return off;
            slot = abs(off) + (c < 0 ? 8 : 12);
        }
    }
    void add(const std::string &name, const std::string &value) {
        uint32_t cur = 0;
        size_t start = 0;
        for (;;) {
            size_t dot = name.find('.', start);
            size_t end = dot == std::string::npos ? name.size() : dot;
            cur = node(abs(cur) + 16, name.data() + start, (uint32_t)(end - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // 4 bytes of serial and 92 of value put the name at 96; a value of up to 91 bytes keeps
        // its NUL. Adding a name again links a new record in place of the old.
        uint32_t rec = take(96 + (uint32_t)name.size() + 1);
        // The top byte holds the length, so "14" gives 0x02000000; the low bit stays clear,
        // meaning not in change.
        put(b, abs(rec), (uint32_t)value.size() << 24);
        memcpy(b.data() + abs(rec) + 4, value.c_str(), value.size() + 1);
        memcpy(b.data() + abs(rec) + 96, name.c_str(), name.size() + 1);
        put(b, abs(cur) + 4, rec);
    }
};
} // namespace

std::vector<uint8_t> build(size_t size, const std::vector<std::pair<std::string, std::string>> &props) {
    std::vector<uint8_t> b(size, 0);
    put(b, 0, FRESH);
    put(b, 8, 0x504f5250);
    put(b, 12, VERSION);
    writer w{b};
    for (const auto &p : props) w.add(p.first, p.second);
    return b;
}

uint32_t view::used() const {
    return get(bytes, 0);
}
uint32_t view::serial() const {
    return get(bytes, 4);
}
uint32_t view::magic() const {
    return get(bytes, 8);
}
std::string view::dirty_backup() const {
    return std::string((const char *)bytes.data() + HDR + BACKUP);
}

record view::find(const std::string &name) const {
    uint32_t cur = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        std::string part = name.substr(start, end - start);
        uint32_t off = get(bytes, HDR + cur + 16);
        while (off) {
            uint32_t len = get(bytes, HDR + off);
            std::string here((const char *)bytes.data() + HDR + off + 20, len);
            if (len == part.size() && here == part) break;
            bool left = part.size() < len || (part.size() == len && part < here);
            off = get(bytes, HDR + off + (left ? 8 : 12));
        }
        if (!off) return {};
        cur = off;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    uint32_t rec = get(bytes, HDR + cur + 4);
    // A node that is only a step on the way to longer names has no record and counts as absent.
    if (!rec) return {};
    return {rec, get(bytes, HDR + rec), std::string((const char *)bytes.data() + HDR + rec + 4)};
}

namespace {
struct checker {
    const std::vector<uint8_t> &b;
    uint32_t used;
    size_t nodes = 0, records = 0;
    std::string fault;

    // The sum is made in 64 bits, since an offset near the 32-bit limit would wrap and seem to
    // fit.
    bool inside(uint32_t off, uint32_t n) { return off % 4 == 0 && (uint64_t)off + n <= used; }
    // In-order walk of one sibling tree; prev holds the last name seen.
    void siblings(uint32_t off, const std::string &prefix, std::string &prev, int depth) {
        if (!off || !fault.empty()) return;
        // The depth limit also ends a walk whose links form a loop.
        if (depth > 4096 || !inside(off, 20)) {
            fault = "node out of the data at " + std::to_string(off);
            return;
        }
        uint32_t len = get(b, HDR + off);
        if (!inside(off, 20 + len + 1) || b[HDR + off + 20 + len] != 0) {
            fault = "node name out of the data at " + std::to_string(off);
            return;
        }
        nodes++;
        std::string name((const char *)b.data() + HDR + off + 20, len);
        siblings(get(b, HDR + off + 8), prefix, prev, depth + 1);
        // The comparison is strict, so a duplicate sibling is a fault too.
        if (!prev.empty() && !(prev.size() < name.size() || (prev.size() == name.size() && prev < name)))
            fault = "siblings out of order: " + prev + " before " + name;
        prev = name;
        std::string full = prefix.empty() ? name : prefix + "." + name;
        uint32_t rec = get(b, HDR + off + 4);
        if (rec) {
            records++;
            if (!inside(rec, 96 + (uint32_t)full.size() + 1)) {
                fault = "record out of the data: " + full;
                return;
            }
            uint32_t serial = get(b, HDR + rec);
            std::string value((const char *)b.data() + HDR + rec + 4);
            std::string rname((const char *)b.data() + HDR + rec + 96);
            if (rname != full) fault = "record of " + full + " names " + rname;
            if ((serial >> 24) != value.size()) fault = "serial length of " + full;
            if (serial & 1) fault = "record of " + full + " left in change";
        }
        // Order holds only among siblings, so the children start with an empty name of their own
        // and prev is kept for the right subtree.
        std::string down;
        siblings(get(b, HDR + off + 16), full, down, depth + 1);
        siblings(get(b, HDR + off + 12), prefix, prev, depth + 1);
    }
};
} // namespace

std::string view::check(size_t *nodes, size_t *records) const {
    // The size test comes first because the subtraction below would wrap on a file shorter than
    // the header. Both early returns leave the counts unset.
    if (bytes.size() < HDR + FRESH || magic() != 0x504f5250) return "not a property area";
    if (used() < FRESH || used() > bytes.size() - HDR) return "bytes used out of the file";
    checker c{bytes, used(), 0, 0, ""};
    std::string prev;
    c.siblings(get(bytes, HDR + 16), "", prev, 0);
    *nodes = c.nodes;
    *records = c.records;
    return c.fault;
}

// A file that cannot be opened gives an empty view, which check reports as not a property area.
view read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {})};
}

} // namespace area
