// The graphics mapper's interface: the stable C mapper table (version 5) that
// Android's mapper loader takes from AIMapper_loadIMapper, written from what
// its callers expect of it.
#pragma once
#include <cutils/native_handle.h>

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t AIMapper_Error;
enum : int32_t {
    AIMAPPER_ERROR_NONE = 0,
    AIMAPPER_ERROR_BAD_DESCRIPTOR = 1,
    AIMAPPER_ERROR_BAD_BUFFER = 2,
    AIMAPPER_ERROR_BAD_VALUE = 3,
    AIMAPPER_ERROR_NO_RESOURCES = 5,
    AIMAPPER_ERROR_UNSUPPORTED = 7,
};

enum : uint32_t { AIMAPPER_VERSION_5 = 5 };

struct AIMapper_MetadataType {
    const char *name;
    int64_t value;
};

struct AIMapper_MetadataTypeDescription {
    AIMapper_MetadataType metadataType;
    const char *description;
    bool isGettable, isSettable;
    uint8_t reserved[32];
};

struct ARect {
    int32_t left, top, right, bottom;
};

typedef void (*AIMapper_DumpBufferCallback)(void *context, AIMapper_MetadataType type, const void *value,
                                            size_t size);
typedef void (*AIMapper_BeginDumpBufferCallback)(void *context);

struct AIMapperV5 {
    AIMapper_Error (*importBuffer)(const native_handle_t *handle, buffer_handle_t *out);
    AIMapper_Error (*freeBuffer)(buffer_handle_t buffer);
    AIMapper_Error (*getTransportSize)(buffer_handle_t buffer, uint32_t *fds, uint32_t *ints);
    AIMapper_Error (*lock)(buffer_handle_t buffer, uint64_t usage, ARect region, int acquire_fence, void **out);
    AIMapper_Error (*unlock)(buffer_handle_t buffer, int *release_fence);
    AIMapper_Error (*flushLockedBuffer)(buffer_handle_t buffer);
    AIMapper_Error (*rereadLockedBuffer)(buffer_handle_t buffer);
    // The encoded size, or a negated AIMapper_Error.
    int32_t (*getMetadata)(buffer_handle_t buffer, AIMapper_MetadataType type, void *dst, size_t size);
    int32_t (*getStandardMetadata)(buffer_handle_t buffer, int64_t type, void *dst, size_t size);
    AIMapper_Error (*setMetadata)(buffer_handle_t buffer, AIMapper_MetadataType type, const void *value,
                                  size_t size);
    AIMapper_Error (*setStandardMetadata)(buffer_handle_t buffer, int64_t type, const void *value, size_t size);
    AIMapper_Error (*listSupportedMetadataTypes)(const AIMapper_MetadataTypeDescription **out, size_t *count);
    AIMapper_Error (*dumpBuffer)(buffer_handle_t buffer, AIMapper_DumpBufferCallback callback, void *context);
    AIMapper_Error (*dumpAllBuffers)(AIMapper_BeginDumpBufferCallback begin, AIMapper_DumpBufferCallback callback,
                                     void *context);
    AIMapper_Error (*getReservedRegion)(buffer_handle_t buffer, void **out, uint64_t *size);
};

struct AIMapper {
    alignas(alignof(max_align_t)) uint32_t version;
    AIMapperV5 v5;
};

AIMapper_Error AIMapper_loadIMapper(AIMapper **out);
}
