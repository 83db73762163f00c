// Camera metadata buffers. A buffer is one allocation: the header, the entry
// array (entry_capacity entries of 16 bytes from entries_start) and the data
// area (data_capacity bytes from data_start). An entry of at most 4 bytes
// keeps its values in the entry itself; a larger one points into the data
// area, its bytes rounded up to 8.
#include <system/camera_metadata.h>

#include <cstdlib>
#include <cstring>

namespace {

// place_camera_metadata stamps this into a new buffer, and validate_camera_metadata_structure
// rejects a buffer with another value.
constexpr uint32_t kVersion = 1;
// Says the entries are in ascending tag order, which lets the find functions use a binary search.
// Sorting sets it and adding clears it; deleting or updating an entry keeps the order and so
// leaves it alone.
constexpr uint32_t kFlagSorted = 1;
constexpr size_t kEntryAlign = 4, kDataAlign = 8, kPacketAlign = 8;

// Nothing in the record says which union member is in use; that follows from count times the size
// of type. The offset counts from data_start, so records stay valid when the whole buffer is
// copied elsewhere.
struct entry_rec {
    uint32_t tag;
    uint32_t count;
    union {
        uint32_t offset;
        uint8_t value[4];
    } data;
    uint8_t type;
    uint8_t reserved[3];
};
static_assert(sizeof(entry_rec) == 16);

// Rounds v up to a multiple of a: 12 with 8 gives 16, and 16 stays 16.
constexpr size_t align_to(size_t v, size_t a) { return (v + a - 1) / a * a; }

// end is exclusive, so end - start is the number of tags in the section.
struct section_info {
    const char *name;
    uint32_t start, end;
};

struct tag_info {
    const char *name;
    int type;
};

// The tag list is included twice with different macros. This pass keeps the sections and drops the
// tags.
#define SECTION(S, name) {name, ANDROID_##S##_START, ANDROID_##S##_END},
#define SECTION_END(S)
#define TAG(S, T, name, type)
constexpr section_info kSections[] = {
#include <system/camera_metadata_tag_list.h>
};
#undef SECTION
#undef SECTION_END
#undef TAG
// The upper half of a tag indexes kSections directly, so there must be one row for each section
// number.
static_assert(sizeof kSections / sizeof kSections[0] == ANDROID_SECTION_COUNT);

// The second pass drops the sections and keeps the tags, giving one flat table in list order.
#define SECTION(S, name)
#define SECTION_END(S)
#define TAG(S, T, name, type) {name, TYPE_##type},
constexpr tag_info kTags[] = {
#include <system/camera_metadata_tag_list.h>
};
#undef SECTION
#undef SECTION_END
#undef TAG

// The index of each section's first tag in kTags.
struct section_first {
    // The extra last slot holds the total number of tags.
    size_t first[ANDROID_SECTION_COUNT + 1];
    constexpr section_first() : first() {
        size_t n = 0;
        // A running sum: sections of 3 and 5 tags would start at 0 and 3, with a total of 8.
        for (size_t s = 0; s < ANDROID_SECTION_COUNT; s++) {
            first[s] = n;
            n += kSections[s].end - kSections[s].start;
        }
        first[ANDROID_SECTION_COUNT] = n;
    }
};
constexpr section_first kFirst;
// Fails the build when the section ranges and the listed tags disagree in number, since later
// lookups would then hit the wrong row.
static_assert(kFirst.first[ANDROID_SECTION_COUNT] == sizeof kTags / sizeof kTags[0]);

// Splits a tag into its section (upper 16 bits) and its place there. Tag 0x00010002 is row
// first[1] + 2. Tags outside the list, vendor tags among them, give null.
const tag_info *tag_lookup(uint32_t tag) {
    uint32_t section = tag >> 16;
    if (section >= ANDROID_SECTION_COUNT) return nullptr;
    if (tag >= kSections[section].end) return nullptr;
    return &kTags[kFirst.first[section] + (tag - kSections[section].start)];
}

} // namespace

// The header at the start of the buffer. It holds offsets instead of pointers, so the buffer can
// be moved or copied as plain bytes.
struct camera_metadata {
    uint32_t size;
    uint32_t version;
    uint32_t flags;
    uint32_t entry_count;
    uint32_t entry_capacity;
    uint32_t entries_start; // from the start of the buffer
    // Counts bytes, padding included, not values.
    uint32_t data_count;
    uint32_t data_capacity;
    uint32_t data_start; // from the start of the buffer
    uint32_t padding;
    uint64_t vendor_id;
};
static_assert(sizeof(camera_metadata) == 48);

namespace {

// Drops const so that the same helper serves readers and writers; callers holding a const buffer
// must not write through it.
entry_rec *entries_of(const camera_metadata_t *m) {
    return (entry_rec *)((uint8_t *)m + m->entries_start);
}
uint8_t *data_of(const camera_metadata_t *m) {
    return (uint8_t *)m + m->data_start;
}

// Fills either the writable or the read-only entry struct. The data pointer leads into the buffer
// itself, so a later delete, update or sort can leave it on other bytes. The type must be below
// NUM_TYPES, because it indexes the size table unchecked.
template <class E> void fill_entry(const camera_metadata_t *m, size_t index, E *out) {
    entry_rec *e = entries_of(m) + index;
    out->index = index;
    out->tag = e->tag;
    out->type = e->type;
    out->count = e->count;
    // One int32 is 4 bytes and sits in the record; two are 8 and sit in the data area.
    void *p = e->count * camera_metadata_type_size[e->type] > 4 ? data_of(m) + e->data.offset : e->data.value;
    out->data.u8 = (uint8_t *)p;
}

// Compares instead of subtracting, because the difference of two 32-bit unsigned tags may not fit
// an int.
int compare_entries(const void *a, const void *b) {
    uint32_t x = ((const entry_rec *)a)->tag, y = ((const entry_rec *)b)->tag;
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

extern "C" {

// Indexed by the TYPE_ constants, so the order must match theirs, as must that of the names below.
const size_t camera_metadata_type_size[NUM_TYPES] = {1, 4, 4, 8, 8, 8};
const char *camera_metadata_type_names[NUM_TYPES] = {"byte", "int32", "float", "int64", "double", "rational"};

// data_count is in bytes here. With 2 entries and 20 bytes: 48 + 32 = 80, already aligned, then
// 100, rounded up to 104.
size_t calculate_camera_metadata_size(size_t entry_count, size_t data_count) {
    size_t n = align_to(sizeof(camera_metadata_t), kEntryAlign);
    n += sizeof(entry_rec) * entry_count;
    n = align_to(n, kDataAlign);
    n += data_count;
    return align_to(n, kPacketAlign);
}

// Bytes an entry takes in the data area, with 0 meaning it takes none: three int32 need 12 and get
// 16, one int32 gives 0. An unknown type also gives 0.
size_t calculate_camera_metadata_entry_data_size(uint8_t type, size_t data_count) {
    if (type >= NUM_TYPES) return 0;
    size_t bytes = data_count * camera_metadata_type_size[type];
    return bytes <= 4 ? 0 : align_to(bytes, kDataAlign);
}

// Lays out an empty buffer in memory the caller owns. Just the header is written; the entry and
// data areas keep their old bytes.
camera_metadata_t *place_camera_metadata(void *dst, size_t dst_size, size_t entry_capacity, size_t data_capacity) {
    if (!dst || entry_capacity > UINT32_MAX / 16 || data_capacity > UINT32_MAX / 2) return nullptr;
    size_t size = calculate_camera_metadata_size(entry_capacity, data_capacity);
    // The header stores sizes and offsets in 32 bits, so a larger total is refused even when dst
    // has room.
    if (size > dst_size || size > UINT32_MAX) return nullptr;
    auto *m = (camera_metadata_t *)dst;
    m->version = kVersion;
    m->flags = 0;
    m->entry_count = 0;
    m->entry_capacity = (uint32_t)entry_capacity;
    m->entries_start = (uint32_t)align_to(sizeof(camera_metadata_t), kEntryAlign);
    m->data_count = 0;
    m->data_capacity = (uint32_t)data_capacity;
    m->size = (uint32_t)size;
    m->data_start = (uint32_t)align_to(m->entries_start + entry_capacity * sizeof(entry_rec), kDataAlign);
    m->padding = 0;
    m->vendor_id = CAMERA_METADATA_INVALID_VENDOR_ID;
    return m;
}

// The caller owns the result and releases it with free_camera_metadata.
camera_metadata_t *allocate_camera_metadata(size_t entry_capacity, size_t data_capacity) {
    if (entry_capacity > UINT32_MAX / 16 || data_capacity > UINT32_MAX / 2) return nullptr;
    size_t size = calculate_camera_metadata_size(entry_capacity, data_capacity);
    // A failed calloc needs no test of its own: place_camera_metadata returns null for a null dst,
    // and free accepts null.
    void *p = calloc(1, size);
    camera_metadata_t *m = place_camera_metadata(p, size, entry_capacity, data_capacity);
    if (!m) free(p);
    return m;
}

void free_camera_metadata(camera_metadata_t *m) { free(m); }

size_t get_camera_metadata_size(const camera_metadata_t *m) { return m ? m->size : 0; }
// The size without spare capacity, which is the dst_size that copy_camera_metadata needs.
size_t get_camera_metadata_compact_size(const camera_metadata_t *m) {
    return m ? calculate_camera_metadata_size(m->entry_count, m->data_count) : 0;
}
size_t get_camera_metadata_entry_count(const camera_metadata_t *m) { return m ? m->entry_count : 0; }
size_t get_camera_metadata_entry_capacity(const camera_metadata_t *m) { return m ? m->entry_capacity : 0; }
size_t get_camera_metadata_data_count(const camera_metadata_t *m) { return m ? m->data_count : 0; }
size_t get_camera_metadata_data_capacity(const camera_metadata_t *m) { return m ? m->data_capacity : 0; }

// Trims the capacities to the counts in use, so the copy is full and add_camera_metadata_entry
// fails on it.
camera_metadata_t *copy_camera_metadata(void *dst, size_t dst_size, const camera_metadata_t *src) {
    if (!src) return nullptr;
    camera_metadata_t *m = place_camera_metadata(dst, dst_size, src->entry_count, src->data_count);
    if (!m) return nullptr;
    m->flags = src->flags;
    m->entry_count = src->entry_count;
    m->data_count = src->data_count;
    m->vendor_id = src->vendor_id;
    // Records are copied unchanged although data_start may differ, since their offsets are
    // relative to it.
    memcpy(entries_of(m), entries_of(src), sizeof(entry_rec) * src->entry_count);
    memcpy(data_of(m), data_of(src), src->data_count);
    return m;
}

camera_metadata_t *clone_camera_metadata(const camera_metadata_t *src) {
    if (!src) return nullptr;
    camera_metadata_t *m = allocate_camera_metadata(src->entry_count, src->data_count);
    if (m && !copy_camera_metadata(m, m->size, src)) {
        free(m);
        return nullptr;
    }
    return m;
}

// Returns 0 when the header, each entry's type, count and offset, and the claimed order are
// consistent. Without expected_size the buffer's own size field is the limit.
int validate_camera_metadata_structure(const camera_metadata_t *m, const size_t *expected_size) {
    if (!m || ((uintptr_t)m & (kPacketAlign - 1))) return CAMERA_METADATA_VALIDATION_ERROR;
    size_t have = expected_size ? *expected_size : m->size;
    if (have < sizeof(camera_metadata_t) || m->size > have) return CAMERA_METADATA_VALIDATION_ERROR;
    if (m->version != kVersion) return CAMERA_METADATA_VALIDATION_ERROR;
    if (m->entry_count > m->entry_capacity || m->data_count > m->data_capacity) return CAMERA_METADATA_VALIDATION_ERROR;
    // Summed in 64 bits, because large 32-bit header values could wrap round and appear to fit.
    uint64_t entries_end = (uint64_t)m->entries_start + (uint64_t)m->entry_capacity * sizeof(entry_rec);
    uint64_t data_end = (uint64_t)m->data_start + m->data_capacity;
    // Enforces the order header, entries, data, end of buffer, with no overlap.
    if (m->entries_start < sizeof(camera_metadata_t) || m->entries_start % kEntryAlign || entries_end > m->size ||
        m->data_start % kDataAlign || m->data_start < entries_end || data_end > m->size)
        return CAMERA_METADATA_VALIDATION_ERROR;
    const entry_rec *e = entries_of(m);
    for (uint32_t i = 0; i < m->entry_count; i++) {
        if (e[i].type >= NUM_TYPES) return CAMERA_METADATA_VALIDATION_ERROR;
        int known = get_camera_metadata_tag_type(e[i].tag);
        // A tag missing from the table gives -1 and passes with whatever valid type it carries; a
        // listed tag must have its listed type.
        if (known >= 0 && known != e[i].type) return CAMERA_METADATA_VALIDATION_ERROR;
        // Keeps count times the largest value size, 8, within 32 bits.
        if (e[i].count > UINT32_MAX / 8) return CAMERA_METADATA_VALIDATION_ERROR;
        size_t bytes = calculate_camera_metadata_entry_data_size(e[i].type, e[i].count);
        // The union holds the values here, so there is no offset to check.
        if (bytes == 0) continue;
        // The limit is data_count, not the capacity: an entry may not point into the unused part
        // of the data area.
        if (e[i].data.offset % kDataAlign || (uint64_t)e[i].data.offset + bytes > m->data_count)
            return CAMERA_METADATA_VALIDATION_ERROR;
    }
    // Equal neighbours are allowed, since adding does not reject a tag that is already present.
    if ((m->flags & kFlagSorted))
        for (uint32_t i = 1; i < m->entry_count; i++)
            if (e[i - 1].tag > e[i].tag) return CAMERA_METADATA_VALIDATION_ERROR;
    return 0;
}

// data_count is a number of values, not bytes. The type comes from the tag table, so a tag without
// a row fails with -1.
int add_camera_metadata_entry(camera_metadata_t *dst, uint32_t tag, const void *data, size_t data_count) {
    int type = get_camera_metadata_tag_type(tag);
    if (!dst || type < 0 || (data_count && !data)) return -1;
    if (dst->entry_count == dst->entry_capacity || data_count > UINT32_MAX / 8) return -1;
    size_t bytes = calculate_camera_metadata_entry_data_size((uint8_t)type, data_count);
    // Both capacities are checked before the first write, so a failed call leaves the buffer as it
    // was.
    if (bytes + dst->data_count > dst->data_capacity) return -1;
    entry_rec *e = entries_of(dst) + dst->entry_count;
    // Clears the reserved bytes and the inline bytes that a short value leaves unused.
    memset(e, 0, sizeof *e);
    e->tag = tag;
    e->type = (uint8_t)type;
    e->count = (uint32_t)data_count;
    size_t raw = data_count * camera_metadata_type_size[type];
    if (bytes == 0) {
        memcpy(e->data.value, data, raw);
    } else {
        // New data goes at the end of the used area. Sizes are rounded to 8, so the next offset
        // stays aligned; three int32 copy 12 bytes and zero 4.
        e->data.offset = dst->data_count;
        memcpy(data_of(dst) + e->data.offset, data, raw);
        memset(data_of(dst) + e->data.offset + raw, 0, bytes - raw);
        dst->data_count += (uint32_t)bytes;
    }
    dst->entry_count++;
    // Cleared without comparing tags, so lookups scan from the start until the next sort.
    dst->flags &= ~kFlagSorted;
    return 0;
}

// Moves the records alone; the data stays put because each record carries its offset. Entry
// indexes obtained earlier may now name other entries, and qsort promises no order among equal
// tags.
int sort_camera_metadata(camera_metadata_t *dst) {
    if (!dst) return -1;
    if (dst->flags & kFlagSorted) return 0;
    qsort(entries_of(dst), dst->entry_count, sizeof(entry_rec), compare_entries);
    dst->flags |= kFlagSorted;
    return 0;
}

int get_camera_metadata_entry(camera_metadata_t *src, size_t index, camera_metadata_entry_t *entry) {
    if (!src || !entry || index >= src->entry_count) return -1;
    fill_entry(src, index, entry);
    return 0;
}

int get_camera_metadata_ro_entry(const camera_metadata_t *src, size_t index, camera_metadata_ro_entry_t *entry) {
    if (!src || !entry || index >= src->entry_count) return -1;
    fill_entry(src, index, entry);
    return 0;
}

// With duplicate tags, the scan returns the first one, while the binary search may return
// whichever it meets.
int find_camera_metadata_entry(camera_metadata_t *src, uint32_t tag, camera_metadata_entry_t *entry) {
    if (!src) return -1;
    entry_rec *e = entries_of(src);
    // One past the last entry stands for "not found".
    size_t index = src->entry_count;
    if (src->flags & kFlagSorted) {
        entry_rec key{};
        key.tag = tag;
        auto *hit = (entry_rec *)bsearch(&key, e, src->entry_count, sizeof(entry_rec), compare_entries);
        if (hit) index = (size_t)(hit - e);
    } else {
        for (size_t i = 0; i < src->entry_count; i++)
            if (e[i].tag == tag) {
                index = i;
                break;
            }
    }
    if (index == src->entry_count) return -1;
    return get_camera_metadata_entry(src, index, entry);
}

// Searches into a local entry, so a null entry works as a plain test for presence.
int find_camera_metadata_ro_entry(const camera_metadata_t *src, uint32_t tag, camera_metadata_ro_entry_t *entry) {
    camera_metadata_entry_t e;
    int r = find_camera_metadata_entry((camera_metadata_t *)src, tag, &e);
    // Relies on the two entry structs having the same layout.
    if (r == 0 && entry) memcpy(entry, &e, sizeof e);
    return r;
}

// Removes an entry's bytes from the data area, moving the later data down.
static void drop_entry_data(camera_metadata_t *m, size_t index) {
    // The record itself keeps its old count and offset; the caller must remove or rewrite it.
    entry_rec *e = entries_of(m);
    size_t bytes = calculate_camera_metadata_entry_data_size(e[index].type, e[index].count);
    if (bytes == 0) return;
    uint32_t start = e[index].data.offset;
    uint8_t *d = data_of(m);
    // The ranges can overlap, hence memmove. Dropping 16 bytes at 0 from 40 moves the last 24 to
    // the front.
    memmove(d + start, d + start + bytes, m->data_count - start - bytes);
    m->data_count -= (uint32_t)bytes;
    // Entries behind the gap shift down with their data: offsets 16 and 24 become 0 and 8. Inline
    // entries are skipped, because their union holds values that must not be changed as offsets.
    for (size_t i = 0; i < m->entry_count; i++)
        if (i != index && calculate_camera_metadata_entry_data_size(e[i].type, e[i].count) &&
            e[i].data.offset > start)
            e[i].data.offset -= (uint32_t)bytes;
}

int delete_camera_metadata_entry(camera_metadata_t *dst, size_t index) {
    if (!dst || index >= dst->entry_count) return -1;
    // Must come before the record is overwritten, as its type and count tell how much data to
    // drop.
    drop_entry_data(dst, index);
    entry_rec *e = entries_of(dst);
    memmove(e + index, e + index + 1, sizeof(entry_rec) * (dst->entry_count - index - 1));
    dst->entry_count--;
    return 0;
}

// Replaces an entry's values but keeps its tag and type. data_count counts values. A failed call
// changes nothing.
int update_camera_metadata_entry(camera_metadata_t *dst, size_t index, const void *data, size_t data_count,
                                 camera_metadata_entry_t *updated_entry) {
    if (!dst || index >= dst->entry_count || (data_count && !data) || data_count > UINT32_MAX / 8) return -1;
    entry_rec *e = entries_of(dst) + index;
    size_t old_bytes = calculate_camera_metadata_entry_data_size(e->type, e->count);
    size_t new_bytes = calculate_camera_metadata_entry_data_size(e->type, data_count);
    size_t raw = data_count * camera_metadata_type_size[e->type];
    // An equal rounded size is rewritten in place: going from three to four int32 stays at 16
    // bytes.
    if (new_bytes != old_bytes) {
        // Counts the old bytes as free already, and runs before anything moves.
        if (dst->data_count - old_bytes + new_bytes > dst->data_capacity) return -1;
        drop_entry_data(dst, index);
        if (new_bytes) {
            // After the drop, the new data goes to the end of the used area, so the data order can
            // differ from the entry order.
            e->data.offset = dst->data_count;
            dst->data_count += (uint32_t)new_bytes;
        }
    }
    if (new_bytes) {
        memcpy(data_of(dst) + e->data.offset, data, raw);
        memset(data_of(dst) + e->data.offset + raw, 0, new_bytes - raw);
    } else {
        memset(e->data.value, 0, 4);
        memcpy(e->data.value, data, raw);
    }
    // Set last, because drop_entry_data needs the old count to know the size being removed.
    e->count = (uint32_t)data_count;
    if (updated_entry) get_camera_metadata_entry(dst, index, updated_entry);
    return 0;
}

int get_camera_metadata_tag_type(uint32_t tag) {
    const tag_info *t = tag_lookup(tag);
    return t ? t->type : -1;
}

// Looks at the upper half of the tag alone, so an undefined tag in a known section still gets a
// section name.
const char *get_camera_metadata_section_name(uint32_t tag) {
    uint32_t section = tag >> 16;
    return section < ANDROID_SECTION_COUNT ? kSections[section].name : nullptr;
}

const char *get_camera_metadata_tag_name(uint32_t tag) {
    const tag_info *t = tag_lookup(tag);
    return t ? t->name : nullptr;
}

} // extern "C"
