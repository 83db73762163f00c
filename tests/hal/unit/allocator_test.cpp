// The allocator called in-process, in a process of its own: outside a
// runner surfaces answer ENOSYS, which the allocator remembers for good.
#include "common/gfx_buffer.h"
#include "hal/hal.h"

#include <aidl/android/hardware/graphics/allocator/IAllocator.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace aidl::android::hardware::graphics::allocator;

namespace {

TEST(Allocator, MemfdLayoutsAndTheOwnerTable) {
    auto a = std::static_pointer_cast<IAllocator>(tarvel_make_allocator());
    BufferDescriptorInfo d;
    d.width = 1, d.height = 1, d.layerCount = 1;
    d.format = aidl::android::hardware::graphics::common::PixelFormat::RGBA_8888;
    AllocationResult r;
    // Outside a runner surfaces answer ENOSYS: this call keeps the surface
    // layout for both its memfds; later calls use the memfd one.
    ASSERT_TRUE(a->allocate2(d, 2, &r).isOk());
    ASSERT_EQ(r.buffers.size(), 2u);
    EXPECT_EQ(r.stride, 16);
    EXPECT_EQ(r.buffers[1].ints[3], 16);
    uint64_t first = tarvel_buffer_id(tarvel_buffer_from_ints(r.buffers[0].ints.data()));
    ASSERT_TRUE(a->allocate2(d, 1, &r).isOk());
    EXPECT_EQ(r.stride, 1);
    bool ok = true;
    d.height = 0;
    a->isSupported(d, &ok);
    EXPECT_FALSE(ok);
    d.height = 1;
    uint64_t last = 0;
    for (int n = 0; n < 70; n++) {
        ASSERT_TRUE(a->allocate2(d, 1000, &r).isOk());
        last = tarvel_buffer_id(tarvel_buffer_from_ints(r.buffers.back().ints.data()));
    }
    EXPECT_EQ(tarvel_buffer_owner(first), 0) << "dropped";
    EXPECT_EQ(tarvel_buffer_owner(last), getpid());
    EXPECT_EQ(tarvel_buffer_owner(last - 65536), getpid()) << "the 65,537 newest are kept";
    EXPECT_EQ(tarvel_buffer_owner(last - 65537), 0);
    EXPECT_EQ(tarvel_buffer_owner(last + 1), 0) << "never allocated";
}

} // namespace
