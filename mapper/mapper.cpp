// mapper.tarvel: the graphics mapper of this system's buffers. It imports the
// handles a process receives, maps their memory for the CPU and answers the
// standard metadata. Everything it knows comes from the handle and the
// buffer's trailer; the only values it stores (dataspace and blend mode) live
// in the trailer, where every process sees them.
#include "common/gfx_buffer.h"
#include "mapper/aimapper.h"
#include "mapper/metadata.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

namespace {

struct imported {
    uint8_t *mapping;  // null until the first need
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<const native_handle_t *, imported> g_buffers;

bool ours(buffer_handle_t h) {
    return h && tarvel_handle_is_ours(h->numFds, h->numInts, h->data, true);
}

tarvel_buffer_ints ints_of(buffer_handle_t h) { return tarvel_buffer_from_ints(h->data + 1); }

uint64_t mapping_length(const tarvel_buffer_ints &b) {
    return tarvel_buffer_data_size(b) + tarvel_buffer_reserved(b) + TARVEL_TRAILER_SIZE;
}

// The imported buffer's memory, mapped on first need; null for a handle that
// is not ours or was not imported here, or when the mapping fails (a later
// call tries again).
uint8_t *base_of(buffer_handle_t h) {
    if (!ours(h)) return nullptr;
    pthread_mutex_lock(&g_lock);
    uint8_t *base = nullptr;
    auto it = g_buffers.find(h);
    if (it != g_buffers.end()) {
        if (!it->second.mapping) {
            void *m = mmap(nullptr, mapping_length(ints_of(h)), PROT_READ | PROT_WRITE, MAP_SHARED, h->data[0], 0);
            if (m != MAP_FAILED) it->second.mapping = static_cast<uint8_t *>(m);
        }
        base = it->second.mapping;
    }
    pthread_mutex_unlock(&g_lock);
    return base;
}

uint8_t *trailer_of(buffer_handle_t h) {
    uint8_t *base = base_of(h);
    return base ? tarvel_trailer(base, tarvel_buffer_data_size(ints_of(h))) : nullptr;
}

bool standard(const AIMapper_MetadataType &t) { return t.name && strcmp(t.name, TARVEL_MD_STANDARD) == 0; }

AIMapper_Error import_buffer(const native_handle_t *handle, buffer_handle_t *out) {
    if (!ours(handle) || !out) return AIMAPPER_ERROR_BAD_BUFFER;
    // The handle comes from another process: its sizes must lie inside its
    // memory before anything maps or reads through them.
    struct stat st;
    if (fstat(handle->data[0], &st) != 0 || st.st_size < 0 ||
        tarvel_buffer_check(ints_of(handle), static_cast<uint64_t>(st.st_size)) != TARVEL_BUFFER_OK)
        return AIMAPPER_ERROR_BAD_BUFFER;
    native_handle_t *clone = native_handle_create(1, TARVEL_BUFFER_NUM_INTS);
    if (!clone) return AIMAPPER_ERROR_NO_RESOURCES;
    clone->data[0] = fcntl(handle->data[0], F_DUPFD_CLOEXEC, 0);
    if (clone->data[0] < 0) {
        native_handle_delete(clone);
        return AIMAPPER_ERROR_NO_RESOURCES;
    }
    memcpy(clone->data + 1, handle->data + 1, sizeof(int) * TARVEL_BUFFER_NUM_INTS);
    pthread_mutex_lock(&g_lock);
    g_buffers[clone] = {nullptr};
    pthread_mutex_unlock(&g_lock);
    *out = clone;
    return AIMAPPER_ERROR_NONE;
}

AIMapper_Error free_buffer(buffer_handle_t h) {
    if (!ours(h)) return AIMAPPER_ERROR_BAD_BUFFER;
    pthread_mutex_lock(&g_lock);
    auto it = g_buffers.find(h);
    bool found = it != g_buffers.end();
    if (found) {
        if (it->second.mapping) munmap(it->second.mapping, mapping_length(ints_of(h)));
        g_buffers.erase(it);
    }
    pthread_mutex_unlock(&g_lock);
    if (!found) return AIMAPPER_ERROR_BAD_BUFFER;
    native_handle_close(h);
    native_handle_delete(const_cast<native_handle_t *>(h));
    return AIMAPPER_ERROR_NONE;
}

AIMapper_Error get_transport_size(buffer_handle_t h, uint32_t *fds, uint32_t *ints) {
    if (!ours(h)) return AIMAPPER_ERROR_BAD_BUFFER;
    *fds = TARVEL_BUFFER_NUM_FDS;
    *ints = TARVEL_BUFFER_NUM_INTS;
    return AIMAPPER_ERROR_NONE;
}

// The whole buffer is mapped for every usage and region.
AIMapper_Error lock(buffer_handle_t h, uint64_t, ARect, int fence, void **out) {
    if (fence >= 0) close(fence);
    uint8_t *base = base_of(h);
    if (!base) return AIMAPPER_ERROR_BAD_BUFFER;
    *out = base;
    return AIMAPPER_ERROR_NONE;
}

AIMapper_Error unlock(buffer_handle_t h, int *release_fence) {
    if (!ours(h)) return AIMAPPER_ERROR_BAD_BUFFER;
    // New content is complete: a GL texture of the buffer uploads it again.
    if (uint8_t *t = trailer_of(h)) tarvel_trailer_bump_generation(t);
    if (release_fence) *release_fence = -1;
    return AIMAPPER_ERROR_NONE;
}

AIMapper_Error check_only(buffer_handle_t h) { return ours(h) ? AIMAPPER_ERROR_NONE : AIMAPPER_ERROR_BAD_BUFFER; }

int32_t get_standard_metadata(buffer_handle_t h, int64_t type, void *dst, size_t size) {
    if (!ours(h)) return -AIMAPPER_ERROR_BAD_BUFFER;
    if (type <= TARVEL_MD_INVALID || type >= TARVEL_MD_COUNT) return -AIMAPPER_ERROR_UNSUPPORTED;
    tarvel_buffer_ints b = ints_of(h);
    tarvel_md_buffer md{b.width,
                        b.height,
                        b.stride,
                        b.format,
                        b.layer_count,
                        b.bytes_per_pixel,
                        tarvel_buffer_usage(b),
                        tarvel_buffer_id(b),
                        tarvel_buffer_data_size(b),
                        tarvel_buffer_reserved(b),
                        0,
                        0};
    if (type == TARVEL_MD_DATASPACE || type == TARVEL_MD_BLEND_MODE) {
        if (uint8_t *t = trailer_of(h)) {
            memcpy(&md.dataspace, t + TARVEL_TRAILER_DATASPACE, 4);
            memcpy(&md.blend_mode, t + TARVEL_TRAILER_BLEND, 4);
        }
    }
    return static_cast<int32_t>(tarvel_md_encode(md, type, dst, size));
}

int32_t get_metadata(buffer_handle_t h, AIMapper_MetadataType type, void *dst, size_t size) {
    if (!standard(type)) return -AIMAPPER_ERROR_UNSUPPORTED;
    return get_standard_metadata(h, type.value, dst, size);
}

AIMapper_Error set_standard_metadata(buffer_handle_t h, int64_t type, const void *value, size_t size) {
    if (!ours(h)) return AIMAPPER_ERROR_BAD_BUFFER;
    if (type <= TARVEL_MD_INVALID || type >= TARVEL_MD_COUNT) return AIMAPPER_ERROR_UNSUPPORTED;
    int32_t v = 0;
    bool empty_ok = type == TARVEL_MD_CTA861_3 && size == 0;
    if (!empty_ok && !tarvel_md_decode(type, value, size, &v)) return AIMAPPER_ERROR_BAD_VALUE;
    uint8_t *t = trailer_of(h);
    if (type == TARVEL_MD_DATASPACE || type == TARVEL_MD_BLEND_MODE) {
        if (!t) return AIMAPPER_ERROR_BAD_BUFFER;
        __atomic_store_n(reinterpret_cast<int32_t *>(
                             t + (type == TARVEL_MD_DATASPACE ? TARVEL_TRAILER_DATASPACE : TARVEL_TRAILER_BLEND)),
                         v, __ATOMIC_RELAXED);
        return AIMAPPER_ERROR_NONE;
    }
    // The HDR values are taken and dropped; the handle's own values cannot change.
    return type >= TARVEL_MD_SMPTE2086 && type <= TARVEL_MD_SMPTE2094_10 ? AIMAPPER_ERROR_NONE
                                                                          : AIMAPPER_ERROR_UNSUPPORTED;
}

AIMapper_Error set_metadata(buffer_handle_t h, AIMapper_MetadataType type, const void *value, size_t size) {
    if (!standard(type)) return AIMAPPER_ERROR_UNSUPPORTED;
    return set_standard_metadata(h, type.value, value, size);
}

AIMapper_Error list_supported(const AIMapper_MetadataTypeDescription **out, size_t *count) {
    *out = nullptr;
    *count = 0;
    return AIMAPPER_ERROR_NONE;
}

AIMapper_Error dump_buffer(buffer_handle_t h, AIMapper_DumpBufferCallback, void *) { return check_only(h); }
AIMapper_Error dump_all(AIMapper_BeginDumpBufferCallback, AIMapper_DumpBufferCallback, void *) {
    return AIMAPPER_ERROR_NONE;
}

AIMapper_Error reserved_region(buffer_handle_t h, void **out, uint64_t *size) {
    if (!ours(h)) return AIMAPPER_ERROR_BAD_BUFFER;
    tarvel_buffer_ints b = ints_of(h);
    *size = tarvel_buffer_reserved(b);
    *out = nullptr;
    if (!*size) return AIMAPPER_ERROR_NONE;
    uint8_t *base = base_of(h);
    if (!base) return AIMAPPER_ERROR_BAD_BUFFER;
    *out = base + tarvel_buffer_data_size(b) + TARVEL_TRAILER_SIZE;
    return AIMAPPER_ERROR_NONE;
}

AIMapper g_mapper = {AIMAPPER_VERSION_5,
                     {import_buffer, free_buffer, get_transport_size, lock, unlock, check_only, check_only,
                      get_metadata, get_standard_metadata, set_metadata, set_standard_metadata, list_supported,
                      dump_buffer, dump_all, reserved_region}};

}  // namespace

__attribute__((visibility("default"))) AIMapper_Error AIMapper_loadIMapper(AIMapper **out) {
    *out = &g_mapper;
    return AIMAPPER_ERROR_NONE;
}
