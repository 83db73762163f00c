// Property reads from the init daemon's property area, mapped read-only once
// it exists. The area comes from another process: every offset is checked
// against its used size, and a value is taken only when its serial read the
// same before and after the copy.
#include "common/prop_area.h"

#include <cutils/properties.h>
#include <sys/system_properties.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Looks up system properties in a shared mapping and offers string, bool and int32 reads on top. A
// read maps the area on first use, walks a tree with one level per dotted part of the name, and
// copies the record's value under its serial. The typed getters go through property_get, which
// goes through __system_property_get, so the lookup and its checks exist once. The mapping is kept
// for the life of the process once made.
constexpr char AREA_PATH[] = "/dev/__properties__";

std::mutex g_lock;
const uint8_t *g_base;
size_t g_size;

// Maps the area once under the lock. A failure leaves g_base null, so the next call tries again,
// which matters to a process that starts before the area exists. The helpers below read g_base
// without the lock and may run only after this returned true.
bool mapped() {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_base) return true;
    int fd = open(AREA_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    void *m = MAP_FAILED;
    // This minimum size also keeps the subtraction in used() from wrapping.
    if (fstat(fd, &st) == 0 && st.st_size >= (off_t)(TARVEL_PROP_HEADER_SIZE + TARVEL_PROP_FRESH_USED))
        m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return false;
    auto *h = (const tarvel_prop_header *)m;
    if (h->magic != TARVEL_PROP_MAGIC) {
        munmap(m, (size_t)st.st_size);
        return false;
    }
    g_size = (size_t)st.st_size;
    g_base = (const uint8_t *)m;
    return true;
}

uint32_t load(const uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

uint32_t used() {
    uint32_t u = load(&((const tarvel_prop_header *)g_base)->bytes_used);
    // Clamps the count to what was mapped, so a larger one in the header cannot lead reads past
    // the end.
    return (uint32_t)std::min<uint64_t>(u, g_size - TARVEL_PROP_HEADER_SIZE);
}

const uint8_t *data() {
    return g_base + TARVEL_PROP_HEADER_SIZE;
}

const tarvel_prop_node *node_at(uint32_t off) {
    uint32_t u = used();
    // The fixed part must fit before namelen can be read; the second check then covers the name
    // itself. The sums are 64-bit so that a large offset cannot wrap.
    if (off % 4 || (uint64_t)off + TARVEL_PROP_NODE_NAME > u) return nullptr;
    auto *n = (const tarvel_prop_node *)(data() + off);
    if ((uint64_t)off + tarvel_prop_node_size(n->namelen) > u) return nullptr;
    return n;
}

// Siblings are ordered by length first, then by their bytes.
int compare(const char *a, uint32_t len, const tarvel_prop_node *n) {
    // Shorter names come first whatever their letters: "z" sorts before "ab".
    if (len != n->namelen) return len < n->namelen ? -1 : 1;
    return memcmp(a, (const char *)n + TARVEL_PROP_NODE_NAME, len);
}

// Walks from the root node at offset 0. For "ro.build.id" it finds "ro" among the root's children,
// "build" below that, then "id", whose prop offset leads to the record. An empty part, as in
// "a..b" or "a.", finds nothing.
const tarvel_prop_record *find(const char *name) {
    // Bounds the steps at each level, so links that form a loop end as not found: 2400 used bytes
    // allow 101 steps.
    uint32_t cur = 0, limit = used() / 24 + 1;
    for (const char *p = name;;) {
        const char *dot = strchr(p, '.');
        uint32_t len = dot ? (uint32_t)(dot - p) : (uint32_t)strlen(p);
        const tarvel_prop_node *parent = node_at(cur);
        if (!parent || len == 0) return nullptr;
        uint32_t off = load(&parent->children);
        const tarvel_prop_node *n = nullptr;
        for (uint32_t steps = 0; off && steps < limit; steps++) {
            n = node_at(off);
            if (!n) return nullptr;
            int c = compare(p, len, n);
            if (c == 0) break;
            off = load(c < 0 ? &n->left : &n->right);
            // Cleared so that leaving the loop by a zero offset or the step limit counts as no
            // match.
            n = nullptr;
        }
        if (!n) return nullptr;
        cur = off;
        if (!dot) {
            uint32_t rec = load(&n->prop);
            if (!rec || rec % 4 || (uint64_t)rec + TARVEL_PROP_RECORD_NAME > used()) return nullptr;
            return (const tarvel_prop_record *)(data() + rec);
        }
        p = dot + 1;
    }
}

} // namespace

extern "C" {

int __system_property_get(const char *name, char *value) {
    value[0] = 0;
    if (!name || !mapped()) return 0;
    const tarvel_prop_record *r = find(name);
    if (!r) return 0;
    for (;;) {
        uint32_t serial = load(&r->serial);
        uint32_t len = std::min<uint32_t>(tarvel_prop_serial_len(serial), TARVEL_PROP_VALUE_MAX - 1);
        // While a value changes, its old one waits in the dirty backup.
        const char *src =
            tarvel_prop_serial_dirty(serial) ? (const char *)data() + TARVEL_PROP_DIRTY_BACKUP : r->value;
        memcpy(value, src, len);
        value[len] = 0;
        // Keeps the copy's reads ahead of the second serial load; otherwise a change during the
        // copy could go unnoticed.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (load(&r->serial) == serial) return (int)len;
    }
}

// An empty value counts as unset and yields the default; with a null default the result is an
// empty string and 0.
int property_get(const char *key, char *value, const char *default_value) {
    int n = __system_property_get(key, value);
    if (n > 0) return n;
    if (!default_value) return 0;
    strncpy(value, default_value, PROPERTY_VALUE_MAX - 1);
    value[PROPERTY_VALUE_MAX - 1] = 0;
    return (int)strlen(value);
}

// Matching is exact and case-sensitive, so "TRUE" or an unset property gives the default.
int8_t property_get_bool(const char *key, int8_t default_value) {
    char v[PROPERTY_VALUE_MAX];
    property_get(key, v, "");
    for (const char *t : {"1", "y", "yes", "on", "true"})
        if (!strcmp(v, t)) return 1;
    for (const char *f : {"0", "n", "no", "off", "false"})
        if (!strcmp(v, f)) return 0;
    return default_value;
}

int32_t property_get_int32(const char *key, int32_t default_value) {
    char v[PROPERTY_VALUE_MAX], *end;
    if (property_get(key, v, "") == 0) return default_value;
    // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8. Trailing text, as in
    // "12ms", gives the default.
    long n = strtol(v, &end, 0);
    return *end || n < INT32_MIN || n > INT32_MAX ? default_value : (int32_t)n;
}

} // extern "C"
