/*
 * Moves metadata between the map that code edits freely and the packed camera_metadata_t bytes
 * held in a CameraMetadata. Serializing checks the values against their tags' types, fills an
 * oversized temporary buffer, sorts it and copies it out compactly. Parsing goes the other way
 * through metadataOf, the one place where the raw bytes are validated. The remaining helpers work
 * on the packed form directly, without a map in between.
 */
#include "camera/metadata.h"

#include "camera/core/log.h"

namespace hw {

std::optional<CameraMetadata> serializeCameraMetadataMap(const CameraMetadataMap &m) {
    size_t data = 0;
    // Each value is rounded up to 8 bytes, the alignment of the buffer's data section: 5 bytes
    // count as 8, and 24 stay 24.
    for (const auto &[tag, v] : m)
        if (v.count) data += (v.data.size() + 7) & ~(size_t)7;
    // Leaves headroom over the need; the compact copy at the end drops it.
    camera_metadata_t *cm = allocate_camera_metadata(m.size() * 5 / 4, data * 3 / 2);
    if (!cm) return FAILURE_TEXT("allocate_camera_metadata", std::nullopt);
    unsigned wrong = 0;
    for (const auto &[tag, v] : m) {
        if (!v.count) continue;
        int type = get_camera_metadata_tag_type(tag);
        // A tag without a known type expects 0 bytes, so its value is counted as wrong; the test
        // also keeps -1 from indexing the size table.
        size_t expected = type < 0 ? 0 : (size_t)v.count * camera_metadata_type_size[type];
        if (expected != v.data.size()) {
            const char *section = get_camera_metadata_section_name(tag),
                       *name = get_camera_metadata_tag_name(tag);
            ::provider::log_print(
                ::provider::LOG_ERROR,
                "%s:%d: Incorrect tag (%s.%s(%u), %s[%u]) data size, expected=%zu, actual=%zu", __func__,
                __LINE__, section ? section : "?", name ? name : "?", tag,
                type < 0 ? "?" : camera_metadata_type_names[type], v.count, expected, v.data.size());
            // Counted rather than ended here, so the log names each bad tag before the fatal
            // message.
            wrong++;
            continue;
        }
        if (add_camera_metadata_entry(cm, tag, v.data.data(), v.count) != 0) {
            ::provider::log_print(::provider::LOG_ERROR,
                                  "%s:%d failure: failed to add tag=%s.%s(%u), count=%u", __func__, __LINE__,
                                  get_camera_metadata_section_name(tag), get_camera_metadata_tag_name(tag),
                                  tag, v.count);
            free_camera_metadata(cm);
            return std::nullopt;
        }
    }
    if (wrong)
        ::provider::log_fatal("there are %u tags with incorrect data size, see the messages above.", wrong);
    // Sorted entries let later lookups by tag use a binary search.
    if (sort_camera_metadata(cm) != 0) {
        free_camera_metadata(cm);
        return FAILURE_TEXT("sort_camera_metadata", std::nullopt);
    }
    CameraMetadata out;
    out.metadata.resize(get_camera_metadata_compact_size(cm));
    copy_camera_metadata(out.metadata.data(), out.metadata.size(), cm);
    free_camera_metadata(cm);
    return out;
}

// The result points into m's own bytes, so it is good only while m lives and its vector is not
// resized.
const camera_metadata_t *metadataOf(const CameraMetadata &m) {
    if (m.metadata.empty()) return nullptr;
    size_t size = m.metadata.size();
    auto *cm = (const camera_metadata_t *)m.metadata.data();
    if (validate_camera_metadata_structure(cm, &size) != 0) return nullptr;
    return cm;
}

camera_metadata_t *metadataOf(CameraMetadata &m) {
    // as_const picks the const overload; without it this would call itself without end.
    return const_cast<camera_metadata_t *>(metadataOf(std::as_const(m)));
}

CameraMetadataMap parseCameraMetadataMap(const CameraMetadata &m) {
    CameraMetadataMap out;
    const camera_metadata_t *cm = metadataOf(m);
    if (!cm) return out;
    size_t n = get_camera_metadata_entry_count(cm);
    for (size_t i = 0; i < n; i++) {
        camera_metadata_ro_entry_t e;
        if (get_camera_metadata_ro_entry(cm, i, &e) != 0) {
            ::provider::log_print(::provider::LOG_WARN, "%s:%d get_camera_metadata_ro_entry(%zu) failed",
                                  __func__, __LINE__, i);
            continue;
        }
        // An unknown tag yields -1, which no entry's type equals, so it is dropped as well.
        if (get_camera_metadata_tag_type(e.tag) != e.type) {
            ::provider::log_print(::provider::LOG_WARN, "%s:%d dropped tag %u of type %u", __func__, __LINE__,
                                  e.tag, e.type);
            continue;
        }
        CameraMetadataValue v;
        v.count = (uint32_t)e.count;
        v.data.assign(e.data.u8, e.data.u8 + e.count * camera_metadata_type_size[e.type]);
        // When a tag occurs twice in the buffer, the later entry wins.
        out[e.tag] = std::move(v);
    }
    return out;
}

CameraMetadata metadataCompact(const CameraMetadata &m) {
    CameraMetadata out;
    const camera_metadata_t *cm = metadataOf(m);
    if (!cm) return out;
    out.metadata.resize(get_camera_metadata_compact_size(cm));
    copy_camera_metadata(out.metadata.data(), out.metadata.size(), cm);
    return out;
}

// Overwrites the timestamp where it lies, so the entry must already be there; applyMetadata stores
// a 0 that can be replaced this way.
void metadataSetShutterTimestamp(CameraMetadata *m, int64_t ns) {
    camera_metadata_t *cm = metadataOf(*m);
    if (!cm) return;
    camera_metadata_ro_entry_t e;
    if (find_camera_metadata_ro_entry(cm, ANDROID_SENSOR_TIMESTAMP, &e) != 0) {
        ::provider::log_print(::provider::LOG_WARN,
                              "%s:%d: find_camera_metadata_ro_entry(ANDROID_SENSOR_TIMESTAMP) failed",
                              __func__, __LINE__);
        return;
    }
    if (update_camera_metadata_entry(cm, e.index, &ns, 1, nullptr) != 0)
        ::provider::log_print(::provider::LOG_WARN,
                              "%s:%d: update_camera_metadata_entry(ANDROID_SENSOR_TIMESTAMP) failed",
                              __func__, __LINE__);
}

} // namespace hw
