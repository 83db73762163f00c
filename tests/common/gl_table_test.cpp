// The GL and EGL entry point table: every prototype is a valid function type
// of the Khronos types (checked by compiling them), the GL exports stand in
// ASCII order without repeats, every parameter type has a class, and the
// functions that take more than eight integer or pointer arguments are the
// twenty the runner has adapters for.
#include "common/gl/gl_table.h"
#include "common/gl/gl_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>

namespace {

// The entry list is expanded twice with different macro bodies. Here an entry turns into an alias
// such as type_glFlush for its function type, with params supplying the parentheses, so a
// prototype using an undeclared type stops the build. The two other macros forward to this one, so
// entries of the three kinds are covered.
#define TARVEL_GL(ret, name, params, args, origins) using type_##name = ret params;
#define TARVEL_GL_HOST TARVEL_GL
#define TARVEL_EGL TARVEL_GL
#include "common/gl/gl_entries.inc"

// The compiler's count of integer and pointer parameters, to hold the
// table's own classes against.
template <typename F> struct wide;
// Takes a function type apart into its parameter types and adds 1 for a type that is not floating
// point. A pointer to float counts as 1, since the pointer is what gets passed. The leading 0
// gives an empty parameter list the value 0.
template <typename R, typename... A> struct wide<R(A...)> {
    static constexpr int n = (0 + ... + (std::is_floating_point_v<A> ? 0 : 1));
};
// The second expansion makes one table row per entry, using the aliases from the first, so it has
// to come after them.
#define TARVEL_GL(ret, name, params, args, origins) {#name, wide<type_##name>::n},
#define TARVEL_GL_HOST TARVEL_GL
#define TARVEL_EGL TARVEL_GL
const struct {
    const char *name;
    int wide;
} g_compiled[] = {
#include "common/gl/gl_entries.inc"
};

TEST(GlTable, EntriesAndClasses) {
    // Fatal on purpose: the loop uses one index for both tables, and a shorter g_compiled would be
    // read past its end. Rows are matched by position, so both tables must keep the same order.
    ASSERT_EQ(sizeof g_compiled / sizeof g_compiled[0], tarvel_gl_count);
    int exports = 0, lookups = 0, egl = 0;
    std::string last;
    std::set<std::string> over_eight;
    for (size_t i = 0; i < tarvel_gl_count; i++) {
        const tarvel_gl_entry &e = tarvel_gl_entries[i];
        SCOPED_TRACE(e.name);
        auto ps = tarvel_gl_params(e);
        for (auto &p : ps) EXPECT_NE(p.cls, GLC_UNKNOWN) << p.type;
        EXPECT_EQ(tarvel_gl_wide_count(ps), g_compiled[i].wide);
        if (e.list == TARVEL_GL_EXPORT) {
            exports++;
            // Strictly less, so a repeated name fails as well as a misplaced one. The empty start
            // value sorts before any name, and a prefix such as glBlitFramebuffer sorts before
            // glBlitFramebufferANGLE.
            EXPECT_LT(last, e.name);
            last = e.name;
            // glTexImage2D, with nine such parameters, is just over the limit.
            if (tarvel_gl_wide_count(ps) > 8) over_eight.insert(e.name);
        }
        lookups += e.list == TARVEL_GL_LOOKUP;
        egl += e.list == TARVEL_GL_EGL;
    }
    EXPECT_EQ(exports, 687);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(egl, 13);
    // Comparing whole sets makes a missing name fail as well as an extra one.
    EXPECT_EQ(over_eight, (std::set<std::string>{"glBlitFramebuffer",
                                                 "glBlitFramebufferANGLE",
                                                 "glBlitFramebufferNV",
                                                 "glCompressedTexImage3D",
                                                 "glCompressedTexImage3DOES",
                                                 "glCompressedTexSubImage2D",
                                                 "glCompressedTexSubImage3D",
                                                 "glCompressedTexSubImage3DOES",
                                                 "glCopyImageSubData",
                                                 "glCopyImageSubDataEXT",
                                                 "glCopyImageSubDataOES",
                                                 "glCopyTexSubImage3D",
                                                 "glCopyTexSubImage3DOES",
                                                 "glTexImage2D",
                                                 "glTexImage3D",
                                                 "glTexImage3DOES",
                                                 "glTexStorageMem3DMultisampleEXT",
                                                 "glTexSubImage2D",
                                                 "glTexSubImage3D",
                                                 "glTexSubImage3DOES"}));
}

TEST(GlTable, ParametersSplitIntoTypeAndName) {
    for (const tarvel_gl_entry &e : tarvel_gl_entries) {
        if (std::string(e.name) == "glMultiDrawElementsBaseVertexEXT") {
            auto ps = tarvel_gl_params(e);
            ASSERT_EQ(ps.size(), 6u);
            // The split must keep the inner const and both stars with the type and leave the bare
            // name.
            EXPECT_EQ(ps[3].type, "const void *const *");
            EXPECT_EQ(ps[3].name, "indices");
            EXPECT_EQ(ps[3].cls, GLC_POINTER);
        }
        if (std::string(e.name) == "glClientWaitSync") {
            auto ps = tarvel_gl_params(e);
            ASSERT_EQ(ps.size(), 3u);
            // A sync object has a class of its own, apart from plain pointers, and the 64-bit
            // timeout is told from narrower integers.
            EXPECT_EQ(ps[0].cls, GLC_HANDLE);
            EXPECT_EQ(ps[2].cls, GLC_INT64);
        }
        if (std::string(e.name) == "glFlush") {
            // A function without parameters must give an empty list, not one parameter of type
            // void.
            EXPECT_TRUE(tarvel_gl_params(e).empty());
        }
    }
}

} // namespace
