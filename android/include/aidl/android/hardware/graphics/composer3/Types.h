// android.hardware.graphics.composer3: the enumerations and parcelables of
// the composer, its display commands and their results.
#pragma once
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/android/hardware/graphics/common/Types.h>
#include <android/binder_parcel_utils.h>

#include <optional>
#include <variant>
#include <vector>

namespace aidl::android::hardware::graphics::composer3 {

using ::aidl::android::hardware::common::NativeHandle;
using common::BlendMode;
using common::Dataspace;
using common::FRect;
using common::PixelFormat;
using common::Point;
using common::Rect;
using common::Transform;

// Values cross the process boundary as plain int32 numbers, so an existing entry keeps its number
// and a new one takes an unused number. The numbering is separate from DisplayCapability:
// SKIP_CLIENT_COLOR_TRANSFORM is 2 here and 1 there, so a cast between the two changes the
// meaning.
enum class Capability : int32_t {
    INVALID = 0,
    SIDEBAND_STREAM = 1,
    SKIP_CLIENT_COLOR_TRANSFORM = 2,
    PRESENT_FENCE_IS_NOT_RELIABLE = 3,
    SKIP_VALIDATE = 4,
    BOOT_DISPLAY_CONFIG = 5,
    HDR_OUTPUT_CONVERSION_CONFIG = 6,
    REFRESH_RATE_CHANGED_CALLBACK_DEBUG = 7,
    LAYER_LIFECYCLE_BATCH_COMMAND = 8,
};

// Zero is INVALID, which is also the default in ParcelableComposition, so a wrapper that was
// created but not filled can be told from a real choice.
enum class Composition : int32_t {
    INVALID = 0,
    CLIENT = 1,
    DEVICE = 2,
    SOLID_COLOR = 3,
    CURSOR = 4,
    SIDEBAND = 5,
    DISPLAY_DECORATION = 6,
    REFRESH_RATE_INDICATOR = 7,
};

// The number 6 has no entry, so code that walks the attributes from 1 to 7 meets one value that
// matches none of these names.
enum class DisplayAttribute : int32_t {
    INVALID = 0,
    WIDTH = 1,
    HEIGHT = 2,
    VSYNC_PERIOD = 3,
    DPI_X = 4,
    DPI_Y = 5,
    CONFIG_GROUP = 7,
};

// The numbers are not consecutive, and the fixed underlying type lets a variable hold other int32
// values, such as 2. A switch over a mode read from a parcel therefore needs a default branch.
enum class ColorMode : int32_t { NATIVE = 0, STANDARD_BT601_625 = 1, SRGB = 7, DISPLAY_P3 = 9 };
enum class RenderIntent : int32_t {
    COLORIMETRIC = 0,
    ENHANCE = 1,
    TONE_MAP_COLORIMETRIC = 2,
    TONE_MAP_ENHANCE = 3
};
enum class DisplayCapability : int32_t {
    INVALID = 0,
    SKIP_CLIENT_COLOR_TRANSFORM = 1,
    DOZE = 2,
    BRIGHTNESS = 3
};
enum class DisplayConnectionType : int32_t { INTERNAL = 0, EXTERNAL = 1 };
// The numbers do not rise with activity: DOZE_SUSPEND is 3 while ON is 2, so a test such as mode
// >= ON would also accept a doze state.
enum class PowerMode : int32_t { OFF = 0, DOZE = 1, ON = 2, DOZE_SUSPEND = 3, ON_SUSPEND = 4 };
enum class ContentType : int32_t { NONE = 0, GRAPHICS = 1, PHOTO = 2, CINEMA = 3, GAME = 4 };
enum class PerFrameMetadataKey : int32_t { DISPLAY_RED_PRIMARY_X = 0, HDR10_PLUS_SEI = 18 };
enum class LayerLifecycleBatchCommandType : int32_t { MODIFY = 0, CREATE = 1, DESTROY = 2 };
enum class FormatColorComponent : int8_t { FORMAT_COMPONENT_0 = 1, FORMAT_COMPONENT_1 = 2 };

struct Color {
    float r = 0, g = 0, b = 0, a = 0;
    TARVEL_PARCELABLE_FIELDS(r, g, b, a)
};
// Wraps a single value because AIDL cannot mark a primitive or an enum as nullable. The wrapper
// lets LayerCommand hold an optional one and so tell "not sent" from a value of zero; the blend
// mode, composition, dataspace, transform and z wrappers work the same way.
struct PlaneAlpha {
    float alpha = 0;
    TARVEL_PARCELABLE_FIELDS(alpha)
};
struct ZOrder {
    int32_t z = 0;
    TARVEL_PARCELABLE_FIELDS(z)
};
struct ParcelableBlendMode {
    BlendMode blendMode = BlendMode::INVALID;
    TARVEL_PARCELABLE_FIELDS(blendMode)
};
struct ParcelableComposition {
    Composition composition = Composition::INVALID;
    TARVEL_PARCELABLE_FIELDS(composition)
};
struct ParcelableDataspace {
    Dataspace dataspace = Dataspace::UNKNOWN;
    TARVEL_PARCELABLE_FIELDS(dataspace)
};
struct ParcelableTransform {
    Transform transform = Transform::NONE;
    TARVEL_PARCELABLE_FIELDS(transform)
};
struct LayerBrightness {
    float brightness = 0;
    TARVEL_PARCELABLE_FIELDS(brightness)
};
struct DisplayBrightness {
    float brightness = 0, brightnessNits = 0;
    TARVEL_PARCELABLE_FIELDS(brightness, brightnessNits)
};
struct ClockMonotonicTimestamp {
    int64_t timestampNanos = 0;
    TARVEL_PARCELABLE_FIELDS(timestampNanos)
};
struct PerFrameMetadata {
    // There is no invalid key: the default is number 0, a real key, so an entry left unfilled
    // reads as that key set to 0.
    PerFrameMetadataKey key = PerFrameMetadataKey::DISPLAY_RED_PRIMARY_X;
    float value = 0;
    TARVEL_PARCELABLE_FIELDS(key, value)
};
struct PerFrameMetadataBlob {
    PerFrameMetadataKey key = PerFrameMetadataKey::DISPLAY_RED_PRIMARY_X;
    std::vector<uint8_t> blob;
    TARVEL_PARCELABLE_FIELDS(key, blob)
};
struct PictureProfileId {
    int64_t id = 0;
    TARVEL_PARCELABLE_FIELDS(id)
};
struct LutProperties {
    int32_t dimension = 0, size = 0;
    std::vector<int32_t> samplingKeys;
    TARVEL_PARCELABLE_FIELDS(dimension, size, samplingKeys)
};
// The file descriptor has a single owner, so a Luts can be moved but not copied. LayerCommand, and
// through it DisplayCommand, is bound by the same limit.
struct Luts {
    ::ndk::ScopedFileDescriptor pfd;
    std::optional<std::vector<int32_t>> offsets;
    std::vector<LutProperties> lutProperties;
    TARVEL_PARCELABLE_FIELDS(pfd, offsets, lutProperties)
};

// A buffer of a layer: its slot and, when new, its handle and fence.
struct Buffer {
    int32_t slot = 0;
    // Empty when an earlier command already filled the slot, so the receiver has to remember
    // handles per slot between commands.
    std::optional<NativeHandle> handle;
    ::ndk::ScopedFileDescriptor fence;
    TARVEL_PARCELABLE_FIELDS(slot, handle, fence)
};

struct ClientTarget {
    Buffer buffer;
    Dataspace dataspace = Dataspace::UNKNOWN;
    std::vector<Rect> damage;
    TARVEL_PARCELABLE_FIELDS(buffer, dataspace, damage)
};

// Carries the changes to one layer. An empty optional says nothing about its piece of state, so
// the receiver must not treat it as a reset; a present optional that holds an empty vector is a
// real value and differs from absence.
struct LayerCommand {
    int64_t layer = 0;
    std::optional<Point> cursorPosition;
    std::optional<Buffer> buffer;
    // The nesting gives three cases to tell apart: no list, an empty list, and a list with null
    // entries. Each element needs its own check before it is dereferenced, unlike
    // ClientTarget::damage, whose elements are plain Rects.
    std::optional<std::vector<std::optional<Rect>>> damage;
    std::optional<ParcelableBlendMode> blendMode;
    std::optional<Color> color;
    std::optional<ParcelableComposition> composition;
    std::optional<ParcelableDataspace> dataspace;
    std::optional<Rect> displayFrame;
    std::optional<PlaneAlpha> planeAlpha;
    std::optional<NativeHandle> sidebandStream;
    std::optional<FRect> sourceCrop;
    std::optional<ParcelableTransform> transform;
    std::optional<std::vector<std::optional<Rect>>> visibleRegion;
    std::optional<ZOrder> z;
    // The type does not fix the number of floats, so a reader has to check the size before it
    // indexes the vector as a matrix.
    std::optional<std::vector<float>> colorTransform;
    std::optional<LayerBrightness> brightness;
    std::optional<std::vector<std::optional<PerFrameMetadata>>> perFrameMetadata;
    std::optional<std::vector<std::optional<PerFrameMetadataBlob>>> perFrameMetadataBlob;
    std::optional<std::vector<std::optional<Rect>>> blockingRegion;
    std::optional<std::vector<int32_t>> bufferSlotsToClear;
    // Not optional, so a value is there in each command; one that leaves it alone counts as
    // MODIFY, a change to an existing layer.
    LayerLifecycleBatchCommandType layerLifecycleBatchCommandType = LayerLifecycleBatchCommandType::MODIFY;
    int32_t newBufferSlotCount = 0;
    std::optional<Luts> luts;
    std::optional<PictureProfileId> pictureProfileId;
    TARVEL_PARCELABLE_FIELDS(layer, cursorPosition, buffer, damage, blendMode, color, composition, dataspace,
                             displayFrame, planeAlpha, sidebandStream, sourceCrop, transform, visibleRegion,
                             z, colorTransform, brightness, perFrameMetadata, perFrameMetadataBlob,
                             blockingRegion, bufferSlotsToClear, layerLifecycleBatchCommandType,
                             newBufferSlotCount, luts, pictureProfileId)
};

struct DisplayCommand {
    int64_t display = 0;
    std::vector<LayerCommand> layers;
    std::optional<std::vector<float>> colorTransformMatrix;
    std::optional<DisplayBrightness> brightness;
    std::optional<ClientTarget> clientTarget;
    std::optional<Buffer> virtualDisplayOutputBuffer;
    std::optional<ClockMonotonicTimestamp> expectedPresentTime;
    // The four requests are independent booleans, not one enum, so the type allows several in one
    // command and the receiver has to settle their order. All start false, so a command can carry
    // state changes alone.
    bool validateDisplay = false;
    bool acceptDisplayChanges = false;
    bool presentDisplay = false;
    bool presentOrValidateDisplay = false;
    int32_t frameIntervalNs = 0;
    TARVEL_PARCELABLE_FIELDS(display, layers, colorTransformMatrix, brightness, clientTarget,
                             virtualDisplayOutputBuffer, expectedPresentTime, validateDisplay,
                             acceptDisplayChanges, presentDisplay, presentOrValidateDisplay, frameIntervalNs)
};

struct CommandError {
    int32_t commandIndex = 0, errorCode = 0;
    TARVEL_PARCELABLE_FIELDS(commandIndex, errorCode)
};

// Answers presentOrValidateDisplay. PRESENTED means the frame is already out; VALIDATED means that
// only validation took place and a present still has to follow. The default is the second, so an
// unfilled result does not claim a shown frame.
struct PresentOrValidate {
    enum class Result : int32_t { VALIDATED = 0, PRESENTED = 1 };
    int64_t display = 0;
    Result result = Result::VALIDATED;
    TARVEL_PARCELABLE_FIELDS(display, result)
};

// The results of a batch of display commands: a tag, then its member. The
// composer produces errors and present-or-validate results only.
struct CommandResultPayload {
    // The tags keep the numbers of the whole union although the variant holds just two
    // alternatives, so a tag is not a variant index: PresentOrValidate has index 1 but tag 5.
    enum Tag : int32_t {
        error = 0,
        changedCompositionTypes = 1,
        displayRequest = 2,
        presentFence = 3,
        releaseFences = 4,
        presentOrValidateResult = 5,
        clientTargetProperty = 6,
    };
    std::variant<CommandError, PresentOrValidate> value;

    // Maps index 0 to tag 0 and each other index to tag 5. A third alternative in the variant
    // would be sent as presentOrValidateResult unless this mapping grows with it. A
    // default-constructed payload holds a CommandError and so reports error.
    Tag getTag() const { return value.index() == 0 ? error : presentOrValidateResult; }
    // The tag goes first because the reader needs it to choose the type of what follows. A failed
    // tag write ends the call before the member is written.
    binder_status_t writeToParcel(AParcel *p) const {
        binder_status_t s = AParcel_writeInt32(p, getTag());
        if (s != STATUS_OK) return s;
        // The generic lambda is instantiated for each alternative, so the member's own type
        // selects how it is written.
        return std::visit([p](const auto &v) { return ::ndk::AParcel_writeData(p, v); }, value);
    }
    // Mirrors writeToParcel: tag, then member. The member is stored before its read status is
    // returned, so the value is to be used only when the result is STATUS_OK.
    binder_status_t readFromParcel(const AParcel *p) {
        int32_t tag;
        binder_status_t s = AParcel_readInt32(p, &tag);
        if (s != STATUS_OK) return s;
        if (tag == error) {
            CommandError e;
            s = ::ndk::AParcel_readData(p, &e);
            value = e;
        } else if (tag == presentOrValidateResult) {
            PresentOrValidate r;
            s = ::ndk::AParcel_readData(p, &r);
            value = r;
        } else {
            // Reached for known tags without an alternative, such as presentFence (3), as well as
            // for unknown numbers. The member's bytes stay unread and value keeps what it held
            // before.
            s = STATUS_BAD_VALUE;
        }
        return s;
    }
};

struct VsyncPeriodChangeConstraints {
    int64_t desiredTimeNanos = 0;
    bool seamlessRequired = false;
    TARVEL_PARCELABLE_FIELDS(desiredTimeNanos, seamlessRequired)
};

struct VsyncPeriodChangeTimeline {
    int64_t newVsyncAppliedTimeNanos = 0;
    bool refreshRequired = false;
    // Has a meaning only when refreshRequired is true; otherwise it can stay 0.
    int64_t refreshTimeNanos = 0;
    TARVEL_PARCELABLE_FIELDS(newVsyncAppliedTimeNanos, refreshRequired, refreshTimeNanos)
};

struct HdrCapabilities {
    std::vector<common::Hdr> types;
    float maxLuminance = 0, maxAverageLuminance = 0, minLuminance = 0;
    TARVEL_PARCELABLE_FIELDS(types, maxLuminance, maxAverageLuminance, minLuminance)
};

struct DisplayDecorationSupport {
    PixelFormat format = PixelFormat::UNSPECIFIED;
    int32_t alphaInterpretation = 0;
    TARVEL_PARCELABLE_FIELDS(format, alphaInterpretation)
};

struct Dpi {
    float x = 0, y = 0;
    TARVEL_PARCELABLE_FIELDS(x, y)
};

// Variable refresh; this composer's one configuration has none.
struct VrrConfig {
    int32_t minFrameIntervalNs = 0;
    TARVEL_PARCELABLE_FIELDS(minFrameIntervalNs)
};

struct DisplayConfiguration {
    int32_t configId = 0, width = 0, height = 0;
    std::optional<Dpi> dpi;
    // The period is in nanoseconds, the inverse of a refresh rate: 60 Hz gives about 16,666,666.
    // An int32 reaches 2,147,483,647, a little over two seconds, which leaves ample room.
    int32_t configGroup = 0, vsyncPeriod = 0;
    std::optional<VrrConfig> vrrConfig;
    TARVEL_PARCELABLE_FIELDS(configId, width, height, dpi, configGroup, vsyncPeriod, vrrConfig)
};

// Answers of operations this composer does not support: never written.
struct Unsupported {
    TARVEL_PARCELABLE_FIELDS()
};

} // namespace aidl::android::hardware::graphics::composer3
