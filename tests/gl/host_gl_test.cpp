// The GL libraries under the runner with the host GL (Mesa): the bridge's
// self-test; a guest program drawing a known picture through libGLES_trmetal
// into a window surface, swapping, and handing its last frame to
// guest_hal_service's composer as the surface flinger would, which composes it
// into the frame buffer file (no reader of the layer list) upright whichever
// path drew it; EGL images of the allocator's buffers; a guest that forks
// after it drew.
#include "common/screen_fb.h"
#include "gl_system.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace {

std::string angle_env() {
    return "TARVEL_ANGLE=" + gl_rig::angle();
}

// The self-test's report on a working system, inside a runner with the host GL.
TEST(BridgeSelfTest, PassesWithTheHostGL) {
    auto root = gl_rig::make_root("gl-bridge-mesa", {}, {});
    std::filesystem::copy_file(gl_rig::lib("gl_bridge_test"), root.host("/system/bin/gl_bridge_test"));
    auto r =
        rig::run_guest(root, {"exe /system/bin/gl_bridge_test"}, {.env = {angle_env()}, .timeout_s = 240});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "gl bridge: EGL 1.5, OpenGL ES 3.2 Mesa 22.3.6\n"
              "gl bridge: framebuffer 0x8cd5, shaders 1/1/1, triangle pixel ff0080ff, clear pixel ffff0000, "
              "upload ok, error 0\n"
              "gl bridge: PASS\n")
        << r.err;
}

// Buffers of the allocator as EGL images: sampled (RGBA, RGBX, BGRA, the YUV
// formats), rendered into and read back by glFinish, external bindings,
// texture images, handles that are not ours refused with their message; the
// extension list the app sees; the trace of state calls.
TEST(Images, BuffersAsTexturesAndRenderTargets) {
    gl_system g("gl-images", {"gl_images"}, {{"debug.tarvel.gltrace", "1"}});
    auto r = g.run({"gl_images"}, {angle_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" checks, 0 failed\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("[angle] an EGL image from a buffer that is not ours\n"), std::string::npos)
        << r.err;
    // The state calls' trace stops at 80 lines, however many calls follow.
    int traced = 0, clears = 0;
    for (const auto &l : rig::lines(r.err))
        for (const char *call : {"glColorMask ", "glClearColor ", "glBlendFuncSeparate "})
            if (l.find(std::string("tarvel-gl: ") + call) != std::string::npos) {
                traced++;
                clears += l.find("glClearColor 0.25 0.50 0.75 1.00") != std::string::npos;
            }
    EXPECT_EQ(traced, 80) << r.err;
    EXPECT_GT(clears, 0) << r.err;
}

// held: the Mac shows every window buffer with no end known, so each
// dequeue waits its 50 ms and gives up, unless mac_wait is "0"; encoder: the
// window's consumer is not the composer, which a copy serves unless
// gl_direct is "all".
struct window_case {
    const char *name, *es, *config, *gl_direct;
    bool direct, held;
    const char *mac_wait;
    bool encoder;
};

void PrintTo(const window_case &c, std::ostream *os) {
    *os << c.name;
}

class Window : public testing::TestWithParam<window_case> {};

// The frame buffer file once the composer has written a frame into it.
std::string composed_frame(const gl_system &g) {
    std::string fb;
    for (int i = 0; i < 100; i++) {
        fb = rig::read_file(g.sys.fb());
        tarvel_fb_header h{};
        if (fb.size() >= sizeof h) memcpy(&h, fb.data(), sizeof h);
        if (h.counter >= 1 && !(h.counter & TARVEL_FB_BUSY)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fb;
}

// The third frame of gl_window_draw (64 x 32) at the display's top left, on a
// 64 x 64 display: a clear of (0, 51, 255), a 2 x 2 texture stretched over the
// middle half, its first row at the bottom of the quad; opaque on the screen.
void expected(int x, int row, uint8_t out[4]) {
    static const uint8_t tex[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 128};
    static const uint8_t clear[4] = {0, 51, 255, 255}, black[4] = {0, 0, 0, 255};
    int y = 31 - row; // GL counts rows from the bottom
    if (row >= 32)
        memcpy(out, black, 4);
    else if (x >= 16 && x < 48 && y >= 8 && y < 24)
        memcpy(out, tex + ((y >= 16) * 2 + (x >= 32)) * 4, 4);
    else
        memcpy(out, clear, 4);
    out[3] = 255;
}

TEST_P(Window, TheComposerShowsTheKnownPicture) {
    const window_case &c = GetParam();
    std::vector<std::pair<std::string, std::string>> props = {{"ro.tarvel.display_size", "64x64"}};
    if (*c.gl_direct) props.push_back({"debug.tarvel.gl_direct", c.gl_direct});
    if (*c.mac_wait) props.push_back({"debug.tarvel.mac_wait", c.mac_wait});
    gl_system g(std::string("gl-window-") + c.name, {"gl_window_draw"}, props);
    std::vector<std::string> args = {"gl_window_draw", c.es, c.config, "3", "present"};
    if (c.held) args.push_back("held");
    if (c.encoder) args.push_back("encoder");
    auto r = g.run(args, {angle_env()});
    // The first wait's line: one wait, given up.
    size_t wait_line = r.err.find("[angle] waited for the Mac window to let go of a buffer 1 times, ");
    bool waited = c.held && strcmp(c.mac_wait, "0") != 0;
    EXPECT_EQ(wait_line != std::string::npos, waited) << r.err;
    if (waited && wait_line != std::string::npos) {
        EXPECT_EQ(r.err.substr(r.err.find(" in all, ", wait_line), 25), " in all, gave up 1 times\n")
            << r.err;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.direct ? "surface 64x32, drawn directly\n" : "surface 64x32, copied\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(
        r.err.find("[angle] a window surface whose consumer is not the composer (usage 0x10000): copied, not "
                   "drawn directly\n") != std::string::npos,
        c.encoder && !c.direct)
        << r.err;
    EXPECT_NE(r.out.find("frame 2 presented: yes\nwindow: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPASS\n"), std::string::npos) << r.out << r.err;

    std::string fb = composed_frame(g);
    ASSERT_EQ(fb.size(), tarvel_fb_size(64, 64));
    tarvel_fb_header h;
    memcpy(&h, fb.data(), sizeof h);
    EXPECT_EQ(h.magic, TARVEL_FB_MAGIC);
    int wrong = 0;
    for (int row = 0; row < 64; row++)
        for (int x = 0; x < 64; x++) {
            uint8_t want[4];
            expected(x, row, want);
            const char *p = fb.data() + sizeof h + (row * 64 + x) * 4;
            if (memcmp(p, want, 4) != 0 && wrong++ < 4)
                ADD_FAILURE() << "screen pixel " << x << "," << row << ": " << +(uint8_t)p[0] << " "
                              << +(uint8_t)p[1] << " " << +(uint8_t)p[2] << " " << +(uint8_t)p[3];
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Window,
    testing::Values(window_case{"Es2Direct", "es2", "rgba", "", true, false, "", false},
                    window_case{"Es3DirectHeld", "es3", "rgba", "", true, true, "", false},
                    window_case{"Es2DirectHeldNoWait", "es2", "rgba", "", true, true, "0", false},
                    window_case{"Es3CopiedOpaque", "es3", "rgb", "0", false, false, "", false},
                    window_case{"Es2CopiedHeld", "es2", "rgba", "0", false, true, "", false},
                    window_case{"Es2CopiedForAnEncoder", "es2", "rgba", "", false, false, "", true},
                    window_case{"Es3DirectForAllWindows", "es3", "rgba", "all", true, false, "", true}),
    [](const auto &i) { return std::string(i.param.name); });

// Records destroyed while current and a peer whose buffer handles lie: a
// context and a pbuffer destroyed while current keep their addresses for
// good (no later record takes them, a second destroy is refused); a copy
// window surface handed a handle with a buffer id seen before but other
// sizes fills it by its own sizes, and one whose sizes lie beyond its memory
// is queued unchanged with the driver's line.
TEST(Records, DestroyedWhileCurrentAndLyingHandles) {
    gl_system g("gl-egl-records", {"gl_egl_records"});
    auto r = g.run({"gl_egl_records"}, {angle_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nPASS\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("WRONG"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[angle] a window buffer the driver cannot fill (format "), std::string::npos) << r.err;
}

// A guest that forks after it drew, with a clear left unflushed: neither
// process waits for ever on rasterizer threads that the fork did not copy.
// The parent goes on drawing. The child's GL is lost when Mesa's threads had
// started (GL_CONTEXT_LOST, EGL_CONTEXT_LOST, no context made current); a
// child forked before any GL call, or of a GL without threads, draws.
struct fork_case {
    const char *name, *threads, *arg;
    bool child_draws;
};

void PrintTo(const fork_case &c, std::ostream *os) {
    *os << c.name;
}

class Fork : public testing::TestWithParam<fork_case> {};

TEST_P(Fork, TheChildNeverHangs) {
    const fork_case &c = GetParam();
    auto root = gl_rig::make_root(std::string("gl-fork-") + c.name, {"gl_fork"}, {"libGLES_trmetal.so"});
    std::vector<std::string> spec = {"exe /system/bin/gl_fork"};
    if (*c.arg) spec.push_back(std::string("arg ") + c.arg);
    auto r = rig::run_guest(root, spec,
                            {.env = {angle_env(), std::string("TARVEL_GL_THREADS=") + c.threads}, .timeout_s = 240});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const char *drawn = ", GL error 0, another context current, EGL error 0x3000\n";
    std::string want = *c.arg ? "" : std::string("before: pixel ff0000ff") + drawn;
    want += c.child_draws ? std::string("child: pixel 0000ffff") + drawn
                          : "child: pixel 00000000, GL error 0x507, another context refused, EGL error 0x3003\n";
    want += std::string("parent: pixel ffff00ff") + drawn + "child status 0\n";
    EXPECT_EQ(r.out, want) << r.err;
    // The driver's refusal (EGL_BAD_ALLOC) stands for the host GL's EGL_CONTEXT_LOST.
    EXPECT_EQ(r.err.find("[angle] ANGLE refused a context (version 2): 0x300e\n") != std::string::npos,
              !c.child_draws)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Threads, Fork,
                         testing::Values(fork_case{"RasterizerThreads", "4", "", false},
                                         fork_case{"NoRasterizerThreads", "0", "", true},
                                         fork_case{"ForkedBeforeGL", "4", "early", true}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
