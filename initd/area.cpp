// The property area: reset from the boot image, mapped shared, and changed
// only here, in the order the guest's readers rely on.
#include "initd/initd.h"

#include "common/prop_area.h"
#include "platform/futex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
// Holds the guest's properties in a shared mapping that is read while it changes. Names form a
// tree with one level per dotted part, the siblings of a level form a binary tree, and a node may
// point to a record with the value. props_start must run first: it resets and maps the area the
// other functions use. prop_check tells whether a set would succeed without changing anything, and
// prop_store does it. Readers take no lock, so new data is filled in before the link to it is
// stored, and writers must not overlap, since nothing here locks them out.
uint8_t *g_area;
uint32_t g_data_cap; // bytes the data part may use
// A boot image beyond this is not a property area of any guest image.
constexpr off_t BOOT_IMAGE_MAX = 64 << 20;

tarvel_prop_header *hdr() {
    return (tarvel_prop_header *)g_area;
}
// Offsets count from here. Offset 0 is the root node, which nothing links to, so 0 in a link can
// mean "none".
uint8_t *data() {
    return g_area + TARVEL_PROP_HEADER_SIZE;
}

uint32_t load_acquire(const uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void store_release(uint32_t *p, uint32_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// The node at a data offset, or null when it does not lie within the used
// data (the area comes from outside and may be damaged).
tarvel_prop_node *node_at(uint32_t off) {
    // Checked in two steps: the fixed part must fit before namelen may be read, then the name must
    // fit too. The sums are 64-bit so that an offset near the top of the range cannot wrap round
    // and pass.
    uint32_t used = hdr()->bytes_used;
    if (off % 4 || (uint64_t)off + TARVEL_PROP_NODE_NAME > used) return nullptr;
    tarvel_prop_node *n = (tarvel_prop_node *)(data() + off);
    if ((uint64_t)off + tarvel_prop_node_size(n->namelen) > used) return nullptr;
    return n;
}

tarvel_prop_record *record_at(uint32_t off) {
    // Covers the part before the name, which holds the serial and value used here. Offset 0 means
    // the node has no record.
    if (off == 0 || off % 4 || (uint64_t)off + TARVEL_PROP_RECORD_NAME > hdr()->bytes_used) return nullptr;
    return (tarvel_prop_record *)(data() + off);
}

// Takes space from the end of the used data; nothing is ever given back. Returns 0 when full,
// which cannot be mistaken for a block because map_area insists on a used start. The zeroing gives
// new nodes empty links and their names a terminator.
uint32_t alloc(uint32_t size) {
    uint32_t n = tarvel_prop_align4(size);
    uint32_t used = hdr()->bytes_used;
    if ((uint64_t)used + n > g_data_cap) return 0;
    memset(data() + used, 0, n);
    hdr()->bytes_used = used + n;
    return used;
}

// Siblings are ordered by length first, then by their bytes.
int compare(const char *a, uint32_t alen, const tarvel_prop_node *n) {
    // So "zz" comes before "aaa". Lookups must use the order the tree was built with, or existing
    // nodes are not found.
    if (alen != n->namelen) return alen < n->namelen ? -1 : 1;
    return memcmp(a, (const char *)n + TARVEL_PROP_NODE_NAME, alen);
}

// Walks from link to link, so at the end slot is the empty link itself and a new node can be hung
// right there. Returns 0 when the name is absent, the area is full or damaged.
uint32_t find_sibling(uint32_t *slot, const char *name, uint32_t len, bool create) {
    // Every step goes to a different node of at least 24 bytes; more steps
    // than that mean the area holds a cycle.
    for (uint32_t steps = 0; steps <= g_data_cap / 24; steps++) {
        uint32_t off = load_acquire(slot);
        if (off == 0) {
            if (!create) return 0;
            uint32_t nn = alloc(TARVEL_PROP_NODE_NAME + len + 1);
            if (!nn) return 0;
            tarvel_prop_node *n = (tarvel_prop_node *)(data() + nn);
            n->namelen = len;
            memcpy((char *)n + TARVEL_PROP_NODE_NAME, name, len);
            // The release store comes last: a reader that follows the link finds the length and
            // name already in place.
            store_release(slot, nn);
            return nn;
        }
        tarvel_prop_node *n = node_at(off);
        if (!n) return 0;
        int c = compare(name, len, n);
        if (c == 0) return off;
        slot = c < 0 ? &n->left : &n->right;
    }
    return 0;
}

// Data offset of the node of a full name, 0 when absent or not creatable.
uint32_t find_node(const char *name, bool create) {
    uint32_t cur = 0;
    for (const char *p = name;;) {
        const char *dot = strchr(p, '.');
        uint32_t len = dot ? (uint32_t)(dot - p) : (uint32_t)strlen(p);
        tarvel_prop_node *parent = node_at(cur);
        if (!parent) return 0;
        // For "a.b.c" this runs three times, each result being the parent of the next part. If
        // space runs out midway, the nodes already made stay, without a record.
        cur = find_sibling(&parent->children, p, len, create);
        if (!cur || !dot) return cur;
        p = dot + 1;
    }
}

// Refuses empty parts, as in ".a", "a." or "a..b", so the tree gets no node with an empty name.
bool valid_name(const char *name) {
    size_t n = strlen(name);
    return n > 0 && name[0] != '.' && name[n - 1] != '.' && !strstr(name, "..");
}

void reset_from_boot_image(int fd) {
    char path[4200];
    snprintf(path, sizeof path, "%s/.tarvel-boot-properties", g_root);
    int b = root_file("", ".tarvel-boot-properties", O_RDONLY);
    if (b < 0 && errno != ENOENT) {
        say("%s: not usable, the property area is the last run's\n", path);
        return;
    }
    if (b < 0) {
        say("no %s (a root built before round 45): the property area is the last run's\n", path);
        return;
    }
    struct stat st;
    // The image is checked and read in full before the live area is touched; if that fails, the
    // last run's content stays as it was.
    bool ok = fstat(b, &st) == 0 && st.st_size > TARVEL_PROP_HEADER_SIZE && st.st_size <= BOOT_IMAGE_MAX;
    std::unique_ptr<uint8_t[]> img;
    if (ok) {
        img.reset(new uint8_t[st.st_size]);
        ok = pread(b, img.get(), st.st_size, 0) == st.st_size;
    }
    uint32_t magic = 0;
    if (ok) memcpy(&magic, img.get() + 8, 4);
    // Each step runs only if the one before it succeeded, so a wrong magic leaves fd alone. The
    // truncation gives the area the image's size, from which map_area takes its capacity.
    ok = ok && magic == TARVEL_PROP_MAGIC && ftruncate(fd, st.st_size) == 0 &&
         pwrite(fd, img.get(), st.st_size, 0) == st.st_size;
    close(b);
    if (ok)
        say("properties: the area as built (%s)\n", path);
    else
        say("%s: not usable, the property area is the last run's\n", path);
}

void map_area(int fd, const char *path) {
    struct stat st;
    // Offsets are 32-bit, so the data part may not be larger than they can reach.
    bool ok = fstat(fd, &st) == 0 && st.st_size >= TARVEL_PROP_HEADER_SIZE + TARVEL_PROP_FRESH_USED &&
              st.st_size - TARVEL_PROP_HEADER_SIZE <= UINT32_MAX;
    void *m = ok ? mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (m != MAP_FAILED) {
        g_area = (uint8_t *)m;
        g_data_cap = (uint32_t)(st.st_size - TARVEL_PROP_HEADER_SIZE);
    }
    // Tests the mapping first, as hdr() is valid only if it succeeded. A bytes_used beyond the
    // capacity would let node_at accept offsets outside the mapping.
    if (m == MAP_FAILED || hdr()->magic != TARVEL_PROP_MAGIC || hdr()->bytes_used < TARVEL_PROP_FRESH_USED ||
        hdr()->bytes_used > g_data_cap) {
        say("%s is not a property area\n", path);
        exit(1);
    }
}
} // namespace

uint32_t prop_check(const char *name, const char *value, bool by_init) {
    if (!valid_name(name)) return PROP_ERR_INVALID_NAME;
    // The limit includes the terminator, so the longest value is one byte shorter.
    if (strlen(value) >= TARVEL_PROP_VALUE_MAX) return PROP_ERR_INVALID_VALUE;
    // The nodes still missing and the record, as prop_store would allocate them.
    uint64_t need = 0;
    uint32_t cur = 0;
    bool found = true;
    for (const char *p = name;;) {
        const char *dot = strchr(p, '.');
        uint32_t len = dot ? (uint32_t)(dot - p) : (uint32_t)strlen(p);
        if (found) {
            tarvel_prop_node *parent = node_at(cur);
            if (!parent) return PROP_ERR_SET_FAILED;
            cur = find_sibling(&parent->children, p, len, false);
            found = cur != 0;
        }
        // Once one part is missing, those below it are too. With only "a" present, "a.b.c" needs
        // nodes for b and c, plus the record.
        if (!found) need += tarvel_prop_align4(TARVEL_PROP_NODE_NAME + len + 1);
        if (!dot) break;
        p = dot + 1;
    }
    if (found) {
        tarvel_prop_node *n = node_at(cur);
        if (!n) return PROP_ERR_SET_FAILED;
        uint32_t roff = load_acquire(&n->prop);
        if (roff) {
            if (!record_at(roff)) return PROP_ERR_SET_FAILED;
            // Read-only names are refused only when they already have a record: the first set of a
            // "ro." name is allowed to anyone. An existing record is rewritten in place and needs
            // no space.
            return !by_init && strncmp(name, "ro.", 3) == 0 ? PROP_ERR_READ_ONLY : PROP_OK;
        }
    }
    need += tarvel_prop_align4(TARVEL_PROP_RECORD_NAME + (uint32_t)strlen(name) + 1);
    return hdr()->bytes_used + need > g_data_cap ? PROP_ERR_SET_FAILED : PROP_OK;
}

uint32_t prop_store(const char *name, const char *value, bool by_init) {
    if (!valid_name(name)) return PROP_ERR_INVALID_NAME;
    size_t vlen = strlen(value);
    if (vlen >= TARVEL_PROP_VALUE_MAX) return PROP_ERR_INVALID_VALUE;
    uint32_t off = find_node(name, true);
    tarvel_prop_node *n = off ? node_at(off) : nullptr;
    if (!n) return PROP_ERR_SET_FAILED;
    uint32_t roff = load_acquire(&n->prop);
    if (roff) {
        tarvel_prop_record *r = record_at(roff);
        if (!r) return PROP_ERR_SET_FAILED;
        if (!by_init && strncmp(name, "ro.", 3) == 0) return PROP_ERR_READ_ONLY;
        uint32_t serial = __atomic_load_n(&r->serial, __ATOMIC_RELAXED);
        // The old value is saved before the dirty bit is set, so a reader that finds the bit can
        // take the value from here. There is one such place for all records, so only one update
        // may be under way.
        memcpy(data() + TARVEL_PROP_DIRTY_BACKUP, r->value, TARVEL_PROP_VALUE_MAX);
        store_release(&r->serial, serial | 1);
        // The value must not change before the dirty bit is seen.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        memcpy(r->value, value, vlen + 1);
        // The top byte is the value's length, the low 24 bits a counter whose lowest bit means
        // dirty. Replacing a 3-byte value with a 5-byte one takes 0x03000004 through 0x03000005 to
        // 0x05000006.
        store_release(&r->serial, (uint32_t)vlen << 24 | (((serial | 1) + 1) & 0xffffff));
        tarvel_addr_wake(&r->serial, true, TARVEL_WAKE_ALL);
    } else {
        size_t nlen = strlen(name);
        roff = alloc(TARVEL_PROP_RECORD_NAME + (uint32_t)nlen + 1);
        if (!roff) return PROP_ERR_SET_FAILED;
        tarvel_prop_record *r = (tarvel_prop_record *)(data() + roff);
        r->serial = (uint32_t)vlen << 24;
        memcpy(r->value, value, vlen + 1);
        memcpy((char *)r + TARVEL_PROP_RECORD_NAME, name, nlen + 1);
        // Links the record only when it is complete. Until then readers see a node without a
        // value.
        store_release(&n->prop, roff);
    }
    // Raised for new and changed properties alike, after the change is in place, so waiters on the
    // whole area wake to find it.
    __atomic_add_fetch(&hdr()->serial, 1, __ATOMIC_RELEASE);
    tarvel_addr_wake(&hdr()->serial, true, TARVEL_WAKE_ALL);
    return PROP_OK;
}

bool prop_get(const char *name, char *out) {
    if (!valid_name(name)) return false;
    uint32_t off = find_node(name, false);
    tarvel_prop_node *n = off ? node_at(off) : nullptr;
    tarvel_prop_record *r = n ? record_at(load_acquire(&n->prop)) : nullptr;
    if (!r) return false;
    // out must have room for TARVEL_PROP_VALUE_MAX bytes. The whole field is copied and then
    // terminated, in case a damaged area holds no terminator. The serial is not consulted, so this
    // must not run alongside prop_store.
    memcpy(out, r->value, TARVEL_PROP_VALUE_MAX);
    out[TARVEL_PROP_VALUE_MAX - 1] = 0;
    return true;
}

uint32_t props_bytes_used() {
    return hdr()->bytes_used;
}

void props_start() {
    char path[4200];
    snprintf(path, sizeof path, "%s/dev/__properties__", g_root);
    // The guest may have put anything at that path: a link (to a host file
    // this daemon would overwrite), a FIFO, a folder.
    int fd = root_file("dev", "__properties__", O_RDWR);
    if (fd < 0 && errno == EINVAL) {
        say("%s is not a property area\n", path);
        exit(1);
    }
    if (fd < 0) {
        say("%s: %s\n", path, strerror(errno));
        exit(1);
    }
    // The file must have its final size and content before it is mapped. The mapping outlives the
    // descriptor, and the persisted and start-up properties come last, once the area is in place.
    reset_from_boot_image(fd);
    map_area(fd, path);
    close(fd);
    persist_load();
    startup_props();
}
