// The generated forwarders and table fill, against recording host functions:
// what each kind of forwarder hands the host, register by register, and what
// the fill asks the runner for. Runs on aarch64, without a runner.
#define GL_GLEXT_PROTOTYPES 1
#include "gl_bridge_gen.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// What the generated code expects of the hand-written bridge.
extern "C" {
// The tests that need the window set this to BASE and put it back to 0 at their end, since the
// global outlives them.
uint64_t tarvel_gl_win_base;
std::vector<std::string> *g_asked;
// Notes the name only while g_asked is set, so a test can capture one fill. The answer is 0
// throughout, which means no host address ever comes from here.
uint64_t tarvel_host_sym(const char *name) {
    if (g_asked) g_asked->push_back(name);
    return 0;
}
}

namespace {

// The low 32 bits are zero, so a moved pointer stays readable: 0x1000000 becomes 0x5501000000.
const uint64_t BASE = 0x5500000000;

uint64_t g_regs[8];
uint64_t g_block[15];

// Eight 64-bit parameters take x0 to x7 on aarch64, so the whole registers are seen, upper halves
// included. The 77 lets a test check that the host's result comes back to the caller.
uint64_t record(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g, uint64_t h) {
    const uint64_t r[8] = {a, b, c, d, e, f, g, h};
    memcpy(g_regs, r, sizeof r);
    return 77;
}

void record_block(const uint64_t *b) { memcpy(g_block, b, sizeof g_block); }

using raw8 = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
using raw15 = void (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Calling through eight 64-bit parameters lets a test put stray bits above a narrow argument,
// which the real prototype would not allow. The step through void (*)() keeps compilers from
// warning about mismatched function types.
template <typename F> raw8 raw(F f) { return reinterpret_cast<raw8>(reinterpret_cast<void (*)()>(f)); }
// With fifteen parameters, the ninth and later ones go on the stack in 8-byte slots, where the
// forwarder has to fetch them.
template <typename F> raw15 raw_block(F f) { return reinterpret_cast<raw15>(reinterpret_cast<void (*)()>(f)); }
template <typename S> void route(S &slot) { slot = reinterpret_cast<S>(reinterpret_cast<void (*)()>(&record)); }

TEST(Forwarders, TheFillAsksForEveryNameInOrder) {
    std::vector<std::string> asked;
    g_asked = &asked;
    tarvel_gl_resolve();
    // The vector is local to this test, so the recorder must let go of it before the test returns.
    g_asked = nullptr;
    ASSERT_EQ(asked.size(), 687u);
    EXPECT_EQ(asked.front(), "glActiveShaderProgram");
    EXPECT_EQ(asked.back(), "glWeightPointerOES");
    int adapters = 0;
    std::string last;
    for (const auto &name : asked) {
        // Searching from position 0 alone makes this a prefix test; the prefix is 13 characters
        // long, hence the substr below.
        bool adapter = name.rfind("tarvel_adapt_", 0) == 0;
        adapters += adapter;
        std::string gl = adapter ? name.substr(13) : name;
        // Adapters sort under their plain GL name. The strict comparison also rules out
        // duplicates, and the empty first value of last lets the first name pass.
        EXPECT_LT(last, gl);
        last = gl;
    }
    EXPECT_EQ(adapters, 20);
    EXPECT_NE(std::find(asked.begin(), asked.end(), "tarvel_adapt_glTexImage2D"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "tarvel_adapt_glTexSubImage2D"), asked.end());
}

// Covers a forwarder with a result, one without, and one that passes a block. The last two have
// nothing to compare: they only have to return.
TEST(Forwarders, AnEmptySlotAnswersZero) {
    h_glCreateProgram = nullptr;
    h_glDrawArrays = nullptr;
    h_glTexImage2D = nullptr;
    EXPECT_EQ(glCreateProgram(), 0u);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

// Values from 0x1000000 to 0xFFFFFFFF get the base added. Smaller ones stay, as GL also takes
// buffer offsets in pointer arguments, and larger ones are already full addresses. The cases sit
// on both sides of each bound.
TEST(Forwarders, PointersFollowTheWindowRule) {
    tarvel_gl_win_base = BASE;
    route(h_glVertexAttribPointer);
    struct {
        uint64_t in, out;
    } cases[] = {
        {0, 0}, {0x10, 0x10}, {0xFFFFFF, 0xFFFFFF}, {0x1000000, BASE + 0x1000000}, {0xFFFFFFFF, BASE + 0xFFFFFFFF},
        {0x100000000, 0x100000000}, {0x7f0012345678, 0x7f0012345678},
    };
    for (const auto &c : cases) {
        // The normalized flag arrives cut to its 8 bits, whatever the register held above them.
        raw(glVertexAttribPointer)(3, 2, GL_FLOAT, 0xABCDEF01, 16, c.in, 0, 0);
        EXPECT_EQ(g_regs[5], c.out) << std::hex << c.in;
        EXPECT_EQ(g_regs[3], 1u);
        EXPECT_EQ(g_regs[0], 3u);
        EXPECT_EQ(g_regs[4], 16u);
    }
    // Handles pass unchanged even inside the window's range; only the pointers move.
    route(h_glGetSynciv);
    raw(glGetSynciv)(0x2000000, GL_SYNC_STATUS, 4, 0x3000000, 0x4000000, 0, 0, 0);
    EXPECT_EQ(g_regs[0], 0x2000000u);
    EXPECT_EQ(g_regs[3], BASE + 0x3000000);
    EXPECT_EQ(g_regs[4], BASE + 0x4000000);
    route(h_glCreateShaderProgramv);
    // The addresses here are made up, which works because record never follows them.
    EXPECT_EQ(raw(glCreateShaderProgramv)(GL_VERTEX_SHADER, 1, 0x2000000, 0, 0, 0, 0, 0), 77u);
    EXPECT_EQ(g_regs[2], BASE + 0x2000000);
    route(h_glDrawElements);
    raw(glDrawElements)(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, 0, 0, 0, 0, 0);
    // A null index pointer means offset 0 in the bound buffer, so it must not turn into BASE.
    EXPECT_EQ(g_regs[3], 0u);
    tarvel_gl_win_base = 0;
}

TEST(Forwarders, NarrowIntegersAreExtended) {
    route(h_glColor4ub);
    // GLubyte is unsigned: 0xFFFFFF80 is cut to 0x80 and not sign-extended.
    raw(glColor4ub)(0x1FF, 0xFFFFFF80, 0x12345600, 0x7F, 0, 0, 0, 0);
    EXPECT_EQ(g_regs[0], 0xFFu);
    EXPECT_EQ(g_regs[1], 0x80u);
    EXPECT_EQ(g_regs[2], 0u);
    EXPECT_EQ(g_regs[3], 0x7Fu);
    route(h_glDrawTexsOES);
    // GLshort is signed: 0x18000 is cut to 0x8000, which is -32768, or 0xFFFF8000. The extension
    // stops at 32 bits, so the upper half of the register is expected to be zero.
    raw(glDrawTexsOES)(0xABCDFFFF, 0x7FFF, 0x18000, 5, 0xFFFF8000, 0, 0, 0);
    EXPECT_EQ(g_regs[0], 0xFFFFFFFFu);  // -1 as a 32-bit value
    EXPECT_EQ(g_regs[1], 0x7FFFu);
    EXPECT_EQ(g_regs[2], 0xFFFF8000u);
    EXPECT_EQ(g_regs[3], 5u);
    EXPECT_EQ(g_regs[4], 0xFFFF8000u);
}

TEST(Forwarders, ArgumentBlocksHoldEveryParameter) {
    tarvel_gl_win_base = BASE;
    h_glTexImage2D = &record_block;
    for (uint64_t pixels : {0x0ull, 0x20ull, 0x2000000ull, 0x7f0000001000ull}) {
        raw_block(glTexImage2D)(GL_TEXTURE_2D, 0xFFFFFFFF /* level -1 */, GL_RGBA, 64, 0x80000000, 0, GL_RGBA,
                                GL_UNSIGNED_BYTE, pixels, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(g_block[0], uint64_t(GL_TEXTURE_2D));
        EXPECT_EQ(g_block[1], ~0ull);                 // GLint: sign-extended
        EXPECT_EQ(g_block[4], 0xFFFFFFFF80000000ull);  // GLsizei too
        EXPECT_EQ(g_block[7], uint64_t(GL_UNSIGNED_BYTE));
        // One unsigned comparison checks both bounds: 0x20 - 0x1000000 wraps to a huge number and
        // fails, while 0x2000000 leaves 0x1000000 and passes.
        EXPECT_EQ(g_block[8], pixels - 0x1000000 < 0xFF000000ull ? BASE + pixels : pixels);
    }
    // Ten parameters: the last two come from the caller's stack.
    h_glBlitFramebuffer = &record_block;
    // The mask is 32 bits wide, so 0xAB00004000 must arrive as 0x4000, the color buffer bit,
    // without the 0xAB above it.
    raw_block(glBlitFramebuffer)(1, 2, 3, 4, 5, 6, 7, 0xFFFFFFF8, 0xAB00004000, 0x2600, 0, 0, 0, 0, 0);
    const uint64_t blit[] = {1, 2, 3, 4, 5, 6, 7, ~7ull, GL_COLOR_BUFFER_BIT, GL_NEAREST};
    for (int i = 0; i < 10; i++) EXPECT_EQ(g_block[i], blit[i]) << i;
    // Fifteen: seven on the stack, each read at its own width and sign.
    h_glCopyImageSubData = &record_block;
    // The ninth argument, 0x1FFFFFFFF, is read as a 32-bit GLint, -1, and then widened to 64 one
    // bits; the fifteenth goes the same way.
    raw_block(glCopyImageSubData)(1, 2, 3, 4, 5, 6, 7, 8, 0x1FFFFFFFF, 10, 0xFFFFFFFF, 12, 13, 14, 0x5FFFFFFFF);
    const uint64_t copy[] = {1, 2, 3, 4, 5, 6, 7, 8, ~0ull, 10, ~0ull, 12, 13, 14, ~0ull};
    for (int i = 0; i < 15; i++) EXPECT_EQ(g_block[i], copy[i]) << i;
    tarvel_gl_win_base = 0;
}

}  // namespace
