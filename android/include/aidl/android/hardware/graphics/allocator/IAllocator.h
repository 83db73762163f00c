// android.hardware.graphics.allocator.IAllocator (version 2): graphics buffer
// allocation, its descriptor and result types.
#pragma once
#include <aidl/android/hardware/common/NativeHandle.h>
#include <aidl/android/hardware/graphics/common/Types.h>
#include <android/binder_aidl.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace aidl::android::hardware::graphics::allocator {

// Service-specific errors of allocate and allocate2.
enum class AllocationError : int32_t { BAD_DESCRIPTOR = 1, NO_RESOURCES = 2, UNSUPPORTED = 3 };

// Describes a buffer by typed fields, where allocate takes a plain byte vector. The extents and
// the layer count start at 0, so a caller has to fill them in before asking for a real buffer.
struct BufferDescriptorInfo {
    // The braces zero all 128 bytes, so a shorter name is followed by zeros: 5 characters leave
    // 123 of them. A name that fills the array has no terminator.
    std::array<uint8_t, 128> name{};
    int32_t width = 0, height = 0, layerCount = 0;
    common::PixelFormat format = common::PixelFormat::UNSPECIFIED;
    // CPU_READ_NEVER and CPU_WRITE_NEVER are both 0, so this default sets no usage bit of either
    // kind.
    common::BufferUsage usage = common::BufferUsage::CPU_READ_NEVER;
    int64_t reservedSize = 0;
    std::vector<common::ExtendableType> additionalOptions;
    TARVEL_PARCELABLE_FIELDS(name, width, height, layerCount, format, usage, reservedSize, additionalOptions)
};

// One stride holds for the whole batch of buffers. The handles own their descriptors and cannot be
// copied, so a result is moved, or its handles are duplicated with NativeHandle::dup().
struct AllocationResult {
    int32_t stride = 0;
    // The full qualification is needed: inside the graphics namespace a plain common:: finds
    // graphics::common first, which has no NativeHandle.
    std::vector<::aidl::android::hardware::common::NativeHandle> buffers;
    TARVEL_PARCELABLE_FIELDS(stride, buffers)
};

class IAllocator : public ::ndk::ICInterface {
  public:
    static constexpr char descriptor[] = "android.hardware.graphics.allocator.IAllocator";
    static constexpr int32_t version = 2;
    static constexpr char hash[] = "tarvel-allocator-2";
    enum : transaction_code_t { ALLOCATE = 1, ALLOCATE2, IS_SUPPORTED, GET_IMAPPER_LIBRARY_SUFFIX };

    static const AIBinder_Class *clazz();
    static std::shared_ptr<IAllocator> fromBinder(const ::ndk::SpAIBinder &binder);

    virtual ::ndk::ScopedAStatus allocate(const std::vector<uint8_t> &descriptor, int32_t count,
                                          AllocationResult *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus allocate2(const BufferDescriptorInfo &descriptor, int32_t count,
                                           AllocationResult *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus isSupported(const BufferDescriptorInfo &descriptor, bool *_aidl_return) = 0;
    virtual ::ndk::ScopedAStatus getIMapperLibrarySuffix(std::string *_aidl_return) = 0;
};

class BpAllocator : public ::ndk::BpCInterface<IAllocator> {
  public:
    using BpCInterface::BpCInterface;
    ::ndk::ScopedAStatus allocate(const std::vector<uint8_t> &d, int32_t count,
                                  AllocationResult *r) override {
        // The descriptor bytes go in before the count, in the declared order, and the pointer for
        // the result comes last.
        return ::ndk::aidl::call(asBinder(), ALLOCATE, 0, d, count, r);
    }
    ::ndk::ScopedAStatus allocate2(const BufferDescriptorInfo &d, int32_t count,
                                   AllocationResult *r) override {
        return ::ndk::aidl::call(asBinder(), ALLOCATE2, 0, d, count, r);
    }
    ::ndk::ScopedAStatus isSupported(const BufferDescriptorInfo &d, bool *r) override {
        return ::ndk::aidl::call(asBinder(), IS_SUPPORTED, 0, d, r);
    }
    ::ndk::ScopedAStatus getIMapperLibrarySuffix(std::string *r) override {
        return ::ndk::aidl::call(asBinder(), GET_IMAPPER_LIBRARY_SUFFIX, 0, r);
    }
};

class BnAllocator : public ::ndk::BnCInterface<IAllocator> {
  protected:
    ::ndk::SpAIBinder createBinder() override { return newBinder(clazz()); }
};

} // namespace aidl::android::hardware::graphics::allocator
