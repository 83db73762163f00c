// Camera metadata: one packed buffer of tagged entries, laid out as Android's
// camera metadata library lays it out (a 48-byte header, 16-byte entries,
// then the data of entries larger than 4 bytes, 8-byte aligned), so that a
// buffer passes between processes as plain bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <system/camera_metadata_tags.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TYPE_BYTE = 0, TYPE_INT32 = 1, TYPE_FLOAT = 2, TYPE_INT64 = 3, TYPE_DOUBLE = 4, TYPE_RATIONAL = 5, NUM_TYPES };

typedef struct camera_metadata_rational {
    int32_t numerator;
    int32_t denominator;
} camera_metadata_rational_t;

typedef struct camera_metadata_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        uint8_t *u8;
        int32_t *i32;
        float *f;
        int64_t *i64;
        double *d;
        camera_metadata_rational_t *r;
    } data;
} camera_metadata_entry_t;

typedef struct camera_metadata_ro_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        const uint8_t *u8;
        const int32_t *i32;
        const float *f;
        const int64_t *i64;
        const double *d;
        const camera_metadata_rational_t *r;
    } data;
} camera_metadata_ro_entry_t;

typedef struct camera_metadata camera_metadata_t;

extern const size_t camera_metadata_type_size[NUM_TYPES];
extern const char *camera_metadata_type_names[NUM_TYPES];

#define CAMERA_METADATA_INVALID_VENDOR_ID UINT64_MAX
// validate_camera_metadata_structure's answers besides 0.
#define CAMERA_METADATA_VALIDATION_ERROR 1
#define CAMERA_METADATA_VALIDATION_SHIFTED 2

camera_metadata_t *allocate_camera_metadata(size_t entry_capacity, size_t data_capacity);
// Lays a buffer out in dst (dst_size bytes); null when it does not fit.
camera_metadata_t *place_camera_metadata(void *dst, size_t dst_size, size_t entry_capacity, size_t data_capacity);
void free_camera_metadata(camera_metadata_t *metadata);
size_t calculate_camera_metadata_size(size_t entry_count, size_t data_count);
size_t get_camera_metadata_size(const camera_metadata_t *metadata);
size_t get_camera_metadata_compact_size(const camera_metadata_t *metadata);
size_t get_camera_metadata_entry_count(const camera_metadata_t *metadata);
size_t get_camera_metadata_entry_capacity(const camera_metadata_t *metadata);
size_t get_camera_metadata_data_count(const camera_metadata_t *metadata);
size_t get_camera_metadata_data_capacity(const camera_metadata_t *metadata);
// A compact copy in dst; null when dst_size is too small.
camera_metadata_t *copy_camera_metadata(void *dst, size_t dst_size, const camera_metadata_t *src);
camera_metadata_t *clone_camera_metadata(const camera_metadata_t *src);
// Whether a buffer of data_size bytes that came from elsewhere is a sound
// metadata buffer: its header, its entries, their types and data all inside
// it. 0 when it is.
int validate_camera_metadata_structure(const camera_metadata_t *metadata, const size_t *expected_size);
size_t calculate_camera_metadata_entry_data_size(uint8_t type, size_t data_count);

int add_camera_metadata_entry(camera_metadata_t *dst, uint32_t tag, const void *data, size_t data_count);
int sort_camera_metadata(camera_metadata_t *dst);
int get_camera_metadata_entry(camera_metadata_t *src, size_t index, camera_metadata_entry_t *entry);
int get_camera_metadata_ro_entry(const camera_metadata_t *src, size_t index, camera_metadata_ro_entry_t *entry);
int find_camera_metadata_entry(camera_metadata_t *src, uint32_t tag, camera_metadata_entry_t *entry);
int find_camera_metadata_ro_entry(const camera_metadata_t *src, uint32_t tag, camera_metadata_ro_entry_t *entry);
int delete_camera_metadata_entry(camera_metadata_t *dst, size_t index);
int update_camera_metadata_entry(camera_metadata_t *dst, size_t index, const void *data, size_t data_count,
                                 camera_metadata_entry_t *updated_entry);

// The published type of a tag, -1 for a tag this table does not know.
int get_camera_metadata_tag_type(uint32_t tag);
const char *get_camera_metadata_section_name(uint32_t tag);
const char *get_camera_metadata_tag_name(uint32_t tag);

#ifdef __cplusplus
}
#endif
