// The guest GL libraries as guests of the runner: the null driver answers
// every call it exports.
#include "gl_rig.h"

#include <gtest/gtest.h>

namespace {

TEST(NullDriver, AnswersEveryCallItExports) {
    auto root = gl_rig::make_root("gl-null", {"gl_null_calls"}, {"libGLES_tarvel.so"});
    auto r = rig::run_guest(root, {"exe /system/bin/gl_null_calls"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" checks, 0 failed\n"), std::string::npos) << r.out;
    // Exactly its 237 entry points, and only the C library underneath.
    EXPECT_EQ(gl_rig::exports(gl_rig::lib("libGLES_tarvel.so")), 237u);
    EXPECT_EQ(gl_rig::needed(gl_rig::lib("libGLES_tarvel.so")), "libc.so.6\n");
}

}  // namespace
