// Global surfaces: the host's stand-in for IOSurface. A surface is a block of
// pixel memory that every process on the host can reach by its 32-bit id.
//
// How other programs use it (the display app, tools, the GL layer):
//   tarvel_surface *s = tarvel_surface_lookup(id);   // null: no such surface
//   uint8_t *px = (uint8_t *)tarvel_surface_base(s);  // row r at r * bytes_per_row
//   ... tarvel_surface_width/height/bytes_per_row/pixel_format(s) ...
//   tarvel_surface_release(s);
// Nothing else is needed: the id alone names the surface. Every program
// derives the one directory of surfaces with the same rule
// (tarvel_surface_dir): $TARVEL_SURFACES when set, else
// /dev/shm/tarvel-surfaces-<uid> (/tmp when there is no /dev/shm).
//
// Each surface is a shared memory file "surface.<id>" in that directory: a
// 16 KiB header (tarvel_surface_header) and then the pixels. Ids come from
// one counter file of the directory and are never handed out twice.
//
// Lifetime: a surface lives while any process holds a reference (made by
// create or lookup, counted per process). Each holding process keeps a
// shared lock on its own open of the file; the process that lets go last
// finds the lock free and removes the file, so that later lookups of the id
// fail. A process that dies holding a surface leaves a file nobody locks,
// which the next lookup of that id, or a later create's sweep, removes.
// Lookups within one process return the one reference object of that id, so
// its pixels lie at one address per process. A forked child holds the
// surfaces it inherited on its own open of each file.
//
// Row pitch and size rules: bytes per row default to width x bytes per
// element rounded up to 64; a pitch asked for must be at least width x bytes
// per element and is rounded up to a multiple of 16 (so a caller that needs
// an exact pitch compares). The allocation is at least bytes per row x
// height, the asked size when larger, rounded up to 16 KiB, at most 4 GiB.
//
// The calls answer like the platform's: null or -1 with errno set.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t TARVEL_SURFACE_MAGIC = 0x46525354; // "TSRF" in file order
constexpr uint64_t TARVEL_SURFACE_DATA = 16384;       // pixels start here in the file
constexpr uint64_t TARVEL_SURFACE_MAX_ALLOC = 4ull << 30;
constexpr uint32_t TARVEL_SURFACE_LOCK_READ_ONLY = 1;

// The header at the start of every surface file, little-endian on both hosts.
struct tarvel_surface_header {
    uint32_t magic;
    uint32_t version; // 1
    uint32_t id;
    uint32_t width;
    uint32_t height;
    uint32_t bytes_per_element;
    uint32_t pixel_format; // a FourCC such as 'BGRA' = 0x42475241
    uint32_t creator;      // pid of the process that made it
    int64_t bytes_per_row;
    uint64_t alloc_size; // bytes of pixel memory after the header
    uint32_t seed;       // moves at every unlock after a write lock
    uint32_t reserved;
};
static_assert(sizeof(tarvel_surface_header) == 56);
static_assert(offsetof(tarvel_surface_header, id) == 8);
static_assert(offsetof(tarvel_surface_header, bytes_per_row) == 32);
static_assert(offsetof(tarvel_surface_header, alloc_size) == 40);
static_assert(offsetof(tarvel_surface_header, seed) == 48);

struct tarvel_surface_props {
    uint32_t width, height, bytes_per_element, pixel_format;
    uint64_t alloc_size;   // 0: the least that holds the rows
    int64_t bytes_per_row; // 0: the default pitch
};

struct tarvel_surface;

// A new surface, referenced once by the caller. EINVAL for a size of 0 or a
// pitch below the row's bytes, ENOMEM above the size limit.
tarvel_surface *tarvel_surface_create(const tarvel_surface_props &p);
// A reference to the live surface of that id; ENOENT when there is none.
tarvel_surface *tarvel_surface_lookup(uint32_t id);
void tarvel_surface_retain(tarvel_surface *s);
// Drops one reference (nothing for null); the process's last one unmaps it.
void tarvel_surface_release(tarvel_surface *s);

uint32_t tarvel_surface_id(const tarvel_surface *s);
uint32_t tarvel_surface_width(const tarvel_surface *s);
uint32_t tarvel_surface_height(const tarvel_surface *s);
uint32_t tarvel_surface_bytes_per_element(const tarvel_surface *s);
uint32_t tarvel_surface_pixel_format(const tarvel_surface *s);
int64_t tarvel_surface_bytes_per_row(const tarvel_surface *s);
uint64_t tarvel_surface_alloc_size(const tarvel_surface *s);
// The pixels, mapped read-write shared, 16 KiB aligned, for as long as the
// process holds the surface.
void *tarvel_surface_base(const tarvel_surface *s);

// CPU access brackets. Unlock after a lock without TARVEL_SURFACE_LOCK_READ_ONLY
// moves the seed; both give the seed after the change when seed is not null.
// -1 with EINVAL when unlocking a surface that is not locked.
int tarvel_surface_lock(tarvel_surface *s, uint32_t options, uint32_t *seed);
int tarvel_surface_unlock(tarvel_surface *s, uint32_t options, uint32_t *seed);

// Whether s is a reference this process holds (callers that are handed a
// reference from elsewhere check it before use).
bool tarvel_surface_held(const tarvel_surface *s);

// Whether [lo, hi) overlaps the memory of a surface this process holds.
bool tarvel_surface_overlaps(uint64_t lo, uint64_t hi);

// The directory of surfaces, made (mode 0700) on first use; null with errno
// when it cannot be made or is not the user's own private directory.
const char *tarvel_surface_dir();

// A program whose low descriptors belong to someone else (the runner's guest)
// moves the layer's descriptors away with this: move returns the new number,
// or -1 to keep the old one.
void tarvel_surface_place_fds(int (*move)(int fd));
