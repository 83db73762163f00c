// The mapper among the system's other programs: buffers of guest_hal_service
// handled in another process.
#include "gl_system.h"

#include <gtest/gtest.h>

namespace {

// Buffers allocated by guest_hal_service are imported, locked (CPU pointers,
// the planes of YUV buffers), described, unlocked and freed by mapper.tarvel
// in another process; handles that lie about their sizes are refused.
TEST(Mapper, BuffersOfAnotherProcess) {
    gl_system g("gl-mapper", {"gl_mapper_calls"});
    auto r = g.run({"gl_mapper_calls"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" checks, 0 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(gl_rig::exports(gl_rig::lib("mapper.tarvel.so")), 1u);
    EXPECT_EQ(gl_rig::needed(gl_rig::lib("mapper.tarvel.so")), "libc.so.6\n");
}

}  // namespace
