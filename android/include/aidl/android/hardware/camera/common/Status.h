// android.hardware.camera.common: the camera status codes (service-specific
// errors of the camera interfaces), the resource cost of a device and the
// vendor tag sections.
#pragma once
#include <android/binder_parcel_utils.h>

#include <string>
#include <vector>

namespace aidl::android::hardware::camera::common {

enum class Status : int32_t {
    OK = 0,
    ILLEGAL_ARGUMENT = 1,
    CAMERA_IN_USE = 2,
    MAX_CAMERAS_IN_USE = 3,
    OPERATION_NOT_SUPPORTED = 4,
    CAMERA_DISCONNECTED = 5,
    INTERNAL_ERROR = 6,
};

enum class CameraDeviceStatus : int32_t { NOT_PRESENT = 0, PRESENT = 1, ENUMERATING = 2 };
enum class TorchModeStatus : int32_t { NOT_AVAILABLE = 0, AVAILABLE_OFF = 1, AVAILABLE_ON = 2 };

struct CameraResourceCost {
    int32_t resourceCost = 0;
    std::vector<std::string> conflictingDevices;
    TARVEL_PARCELABLE_FIELDS(resourceCost, conflictingDevices)
};

struct VendorTag {
    int64_t tagId = 0;
    std::string tagName;
    int32_t tagType = 0;
    TARVEL_PARCELABLE_FIELDS(tagId, tagName, tagType)
};

struct VendorTagSection {
    std::string sectionName;
    std::vector<VendorTag> tags;
    TARVEL_PARCELABLE_FIELDS(sectionName, tags)
};

} // namespace aidl::android::hardware::camera::common
