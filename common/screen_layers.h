// The layer list: the shared file "/data/local/tmp/screen.layers" (7216
// bytes) in which the composer of guest_hal_service publishes every presented
// scene and which the display app maps and reads on every tick. A seqlock
// keeps the two consistent: the composer makes the sequence word odd before it
// touches records, count or scene counter and even afterwards; a reader takes
// a copy only when it read the same even word before and after copying.
// The reader writes its heartbeat (and, in frame buffer mode, the taken and
// done words); the composer only reads them. Little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the layer list is little-endian");

constexpr char TARVEL_LAYERS_PATH[] = "/data/local/tmp/screen.layers";
constexpr uint32_t TARVEL_LAYERS_MAGIC = 0x534c4154; // "TALS" in file order
constexpr uint32_t TARVEL_LAYERS_VERSION = 3;
constexpr uint32_t TARVEL_LAYERS_MAX = 64;
constexpr uint64_t TARVEL_LAYERS_SIZE = 7216;
// The display sizes the composer makes, each side in pixels. The header is
// in a guest file, so a reader takes no list whose sides are outside them.
constexpr uint32_t TARVEL_DISPLAY_SIDE_MIN = 64, TARVEL_DISPLAY_SIDE_MAX = 8192;
// A heartbeat further than this from the composer's CLOCK_REALTIME, either
// way, means no reader.
constexpr uint64_t TARVEL_HEARTBEAT_FRESH_NS = 1000000000;

enum : int32_t { TARVEL_BLEND_NONE = 1, TARVEL_BLEND_PREMULTIPLIED = 2, TARVEL_BLEND_COVERAGE = 3 };
enum : uint32_t { TARVEL_TRANSFORM_FLIP_H = 1, TARVEL_TRANSFORM_FLIP_V = 2 };

// One scene layer record. Colour layers carry only id, transform, frame,
// blend, alpha, colour and task tag; the rest is zero.
struct tarvel_scene_layer {
    int64_t id;          // -1 for the client target
    uint32_t surface;    // global surface id of the pixels; 0 for a colour layer
    uint32_t generation; // the buffer trailer's content generation at publication
    int32_t width, height;
    int32_t format; // Android pixel format of the buffer
    uint32_t transform;
    float crop[4];    // left, top, right, bottom in buffer pixels
    int32_t frame[4]; // left, top, right, bottom in display pixels
    int32_t blend;
    float alpha;        // plane alpha 0..1
    float color[4];     // red, green, blue, alpha 0..1
    uint32_t bgra;      // 1: a 4-byte buffer whose trailer says BGRA
    uint32_t copy;      // 1: the surface is a copy the composer made
    uint32_t owner_pid; // the process that allocated the buffer, 0 if unknown
    uint32_t client_target;
    int32_t task; // Android task id from the TARV per-frame metadata, 0 if none
    uint32_t zero;
};
static_assert(sizeof(tarvel_scene_layer) == 112);
static_assert(offsetof(tarvel_scene_layer, surface) == 8 && offsetof(tarvel_scene_layer, generation) == 12);
static_assert(offsetof(tarvel_scene_layer, width) == 16 && offsetof(tarvel_scene_layer, format) == 24);
static_assert(offsetof(tarvel_scene_layer, transform) == 28 && offsetof(tarvel_scene_layer, crop) == 32);
static_assert(offsetof(tarvel_scene_layer, frame) == 48 && offsetof(tarvel_scene_layer, blend) == 64);
static_assert(offsetof(tarvel_scene_layer, alpha) == 68 && offsetof(tarvel_scene_layer, color) == 72);
static_assert(offsetof(tarvel_scene_layer, bgra) == 88 && offsetof(tarvel_scene_layer, copy) == 92);
static_assert(offsetof(tarvel_scene_layer, owner_pid) == 96 &&
              offsetof(tarvel_scene_layer, client_target) == 100);
static_assert(offsetof(tarvel_scene_layer, task) == 104 && offsetof(tarvel_scene_layer, zero) == 108);

struct tarvel_layer_list {
    uint32_t magic; // stored last, with release ordering, when the header is complete
    uint32_t version;
    uint32_t width, height; // display pixels
    uint32_t seq;           // odd while a scene is being written
    uint32_t count;         // records in use, 0..64
    uint64_t scenes;        // scenes published so far
    uint64_t heartbeat;     // reader's CLOCK_REALTIME ns, 0 = never
    tarvel_scene_layer layers[TARVEL_LAYERS_MAX];
    uint32_t reader_taken; // sequence value of the scene the reader took for drawing
    uint32_t reader_done;  // ... and has finished drawing
};
static_assert(sizeof(tarvel_layer_list) == TARVEL_LAYERS_SIZE);
static_assert(offsetof(tarvel_layer_list, seq) == 16 && offsetof(tarvel_layer_list, count) == 20);
static_assert(offsetof(tarvel_layer_list, scenes) == 24 && offsetof(tarvel_layer_list, heartbeat) == 32);
static_assert(offsetof(tarvel_layer_list, layers) == 40);
static_assert(offsetof(tarvel_layer_list, reader_taken) == 7208 &&
              offsetof(tarvel_layer_list, reader_done) == 7212);

constexpr bool tarvel_display_side_ok(int64_t v) {
    return v >= TARVEL_DISPLAY_SIDE_MIN && v <= TARVEL_DISPLAY_SIDE_MAX;
}

// ---- The composer's side ----

// Header of a freshly made file: everything but the magic, then the magic.
inline void tarvel_layers_init(tarvel_layer_list *l, uint32_t width, uint32_t height) {
    l->version = TARVEL_LAYERS_VERSION;
    l->width = width;
    l->height = height;
    __atomic_store_n(&l->magic, TARVEL_LAYERS_MAGIC, __ATOMIC_RELEASE);
}

// Opens a scene for writing; returns the odd word.
inline uint32_t tarvel_layers_begin(tarvel_layer_list *l) {
    uint32_t s = __atomic_load_n(&l->seq, __ATOMIC_RELAXED) | 1;
    __atomic_store_n(&l->seq, s, __ATOMIC_RELEASE);
    // Records written after this store must not be seen before it.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return s;
}

// Closes the scene opened with odd word s: count, scene counter, then the
// even word; returns it.
inline uint32_t tarvel_layers_end(tarvel_layer_list *l, uint32_t s, uint32_t count) {
    __atomic_store_n(&l->count, count, __ATOMIC_RELAXED);
    __atomic_store_n(&l->scenes, __atomic_load_n(&l->scenes, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&l->seq, s + 1, __ATOMIC_RELEASE);
    return s + 1;
}

// Whether a heartbeat says a reader is alive at now (both CLOCK_REALTIME ns):
// non-zero and less than 1 s away on either side, compared unsigned.
constexpr bool tarvel_heartbeat_fresh(uint64_t heartbeat, uint64_t now) {
    return heartbeat != 0 && heartbeat < now + TARVEL_HEARTBEAT_FRESH_NS &&
           now < heartbeat + TARVEL_HEARTBEAT_FRESH_NS;
}

// ---- A reader's side ----

// Copies the whole file into out when a complete scene is there: the magic
// is set and the sequence word was the same even value before and after the
// copy. Returns false when the writer was busy (try again) or the file is not
// ready.
inline bool tarvel_layers_read(const tarvel_layer_list *l, tarvel_layer_list *out) {
    if (__atomic_load_n(&l->magic, __ATOMIC_ACQUIRE) != TARVEL_LAYERS_MAGIC) return false;
    uint32_t s0 = __atomic_load_n(&l->seq, __ATOMIC_ACQUIRE);
    if (s0 & 1) return false;
    memcpy((void *)out, (const void *)l, sizeof *out);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint32_t s1 = __atomic_load_n(&l->seq, __ATOMIC_RELAXED);
    return s0 == s1 && out->count <= TARVEL_LAYERS_MAX;
}

inline void tarvel_layers_beat(tarvel_layer_list *l, uint64_t realtime_ns) {
    __atomic_store_n(&l->heartbeat, realtime_ns, __ATOMIC_RELEASE);
}

// clang-format off
// Golden record: one buffer layer built from known values, as hex text, held
// against the layout on both architectures (the values are in the test).
inline constexpr char tarvel_scene_layer_golden[] =
    "0700000000000000" "2a000000" "05000000" "d0020000" "00050000" "01000000" "01000000"
    "00000000" "00000000" "00003444" "0000a044"
    "00000000" "0a000000" "d0020000" "0a050000"
    "02000000" "0000003f"
    "00000000" "00000000" "00000000" "0000803f"
    "01000000" "00000000" "39300000" "00000000" "03000000" "00000000";
static_assert(sizeof(tarvel_scene_layer_golden) - 1 == 2 * sizeof(tarvel_scene_layer));
// clang-format on
