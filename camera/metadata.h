// The metadata map in which the provider builds all its metadata before it
// becomes a camera_metadata_t buffer, and the helpers between the two forms.
#pragma once
#include <aidl/android/hardware/camera/device/Types.h>
#include <system/camera_metadata.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace hw {

using aidl::android::hardware::camera::device::CameraMetadata;

struct CameraMetadataValue {
    std::vector<uint8_t> data;
    uint32_t count = 0;

    template <class T> CameraMetadataValue &add(T v) {
        size_t at = data.size();
        data.resize(at + sizeof(T));
        memcpy(data.data() + at, &v, sizeof(T));
        count++;
        return *this;
    }
    template <class T> CameraMetadataValue &add(std::initializer_list<T> vs) {
        for (T v : vs) add(v);
        return *this;
    }
};

using CameraMetadataMap = std::unordered_map<uint32_t, CameraMetadataValue>;

// A value of the given values, replacing any earlier one.
template <class T> void setValue(CameraMetadataMap &m, uint32_t tag, std::initializer_list<T> vs) {
    CameraMetadataValue v;
    v.add(vs);
    m[tag] = std::move(v);
}

std::optional<CameraMetadata> serializeCameraMetadataMap(const CameraMetadataMap &m);
// Entries whose type is not their tag's published one are dropped: they come
// from the peer and would not serialize again.
CameraMetadataMap parseCameraMetadataMap(const CameraMetadata &m);
CameraMetadata metadataCompact(const CameraMetadata &m);
void metadataSetShutterTimestamp(CameraMetadata *m, int64_t ns);

// The metadata buffer of m, or null when m is empty or not a sound buffer of
// its own size.
const camera_metadata_t *metadataOf(const CameraMetadata &m);
camera_metadata_t *metadataOf(CameraMetadata &m);

// A value of the buffer's entry of tag, if present with at least one value.
template <class T> std::optional<T> findValue(const camera_metadata_t *m, uint32_t tag) {
    camera_metadata_ro_entry_t e;
    if (!m || find_camera_metadata_ro_entry(m, tag, &e) != 0 || e.count < 1 ||
        camera_metadata_type_size[e.type] != sizeof(T))
        return std::nullopt;
    T v;
    memcpy(&v, e.data.u8, sizeof(T));
    return v;
}

} // namespace hw
