// The guest GL libraries as guests of the runner: the null driver answers
// every call it exports.
#include "gl_rig.h"

#include <filesystem>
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

namespace {

const std::vector<std::string> k_no_host = {
    "one display: 1",
    "initialize: 0 0x3001, version 7.7, then 0x3000",
    "vendor: Tarvel",
    "version: 1.4 Tarvel (ANGLE in the runner)",
    "apis: OpenGL_ES",
    "extensions: [EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_surfaceless_context EGL_KHR_no_config_context "
    "EGL_KHR_create_context EGL_ANDROID_image_native_buffer EGL_ANDROID_get_native_client_buffer "
    "EGL_KHR_gl_colorspace EGL_KHR_wait_sync EGL_KHR_gl_texture_2D_image ]",
    "configs: 2, rgba rgb none",
    "size 1: 1 rgba",
    "no array: 2",
    "preserved: 0 none",
    "preserved first: 0 none",
    "rgba: 0x20 0x8 0x18 0x8 0x1 0x5 0x45 0x1 0x1 0x333a 0",
    "rgb: 0x18 0 0x18 0x8 0x2 0x5 0x45 0x1 0x1 0x333a 0",
    "context version: 3",
    "context: 0 0x3001",
    "pbuffer: 0 0x3001",
    "make current: 0 0x3001",
    "window of no window: 0 0x3001",
    "pixmap: 0 0x3009",
    "copy buffers: 0 0x3009",
    "swap nothing: 0 0x300d",
    "destroy no surface: 0 0x300d",
    "destroy no context: 0 0x3006",
    "query no surface: 0 0x300d",
    "image of a foreign buffer: 0 0x300c",
    "image of another target: 0 0x300c",
    "destroy a foreign image: 0 0x300c",
    "api: 1 0 0x30a0",
    "sync: 1 0x30f6 0x30f2",
    "proc address: (nil)",
    "current: (nil) (nil) (nil)",
    "gl version: (nil), error 0",
    "done",
};

int count_lines(const std::string &text, const std::string &part) {
    int n = 0;
    for (const auto &l : rig::lines(text)) n += l.find(part) != std::string::npos;
    return n;
}

// Outside a runner the private calls get the kernel's ENOSYS, and a runner
// without TARVEL_ANGLE answers no GL name: either way the driver says so once
// and every call fails cleanly.
TEST(Driver, WithoutAHostGLEveryCallFailsCleanly) {
    auto root = gl_rig::make_root("gl-egl", {"gl_egl_calls"}, {"libGLES_trmetal.so"});
    auto in_runner = rig::run_guest(root, {"exe /system/bin/gl_egl_calls"}, {.unset = {"TARVEL_ANGLE"}});
    auto direct = rig::run_direct(root, {"/system/bin/gl_egl_calls"});
    for (const auto *r : {&in_runner, &direct}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(rig::lines(r->out), k_no_host) << r->out;
        EXPECT_EQ(count_lines(r->err, "[angle] the runner has no ANGLE (TARVEL_ANGLE is not set): no OpenGL ES"), 1)
            << r->err;
        EXPECT_EQ(count_lines(r->err, "[angle] an EGL image from a buffer that is not ours"), 1);
        EXPECT_EQ(count_lines(r->err, "tarvel-gl"), 0);
    }
    // 687 GL and 42 EGL entry points, and only the C library underneath.
    EXPECT_EQ(gl_rig::exports(gl_rig::lib("libGLES_trmetal.so")), 729u);
    EXPECT_EQ(gl_rig::needed(gl_rig::lib("libGLES_trmetal.so")), "libc.so.6\n");
}

// The switches: preserved swaps when nothing is drawn directly, texture images off.
TEST(Driver, PropertySwitches) {
    auto root = gl_rig::make_root("gl-egl-props", {"gl_egl_calls"}, {"libGLES_trmetal.so"});
    gl_rig::set_props(root, {{"debug.tarvel.gltrace", "1"}, {"debug.tarvel.gl_direct", "0"},
                             {"debug.tarvel.gl_teximage", "0"}});
    auto r = rig::run_guest(root, {"exe /system/bin/gl_egl_calls"}, {.unset = {"TARVEL_ANGLE"}});
    EXPECT_EQ(r.status, 0) << r.err;
    auto want = k_no_host;
    want[5] = "extensions: [EGL_KHR_image_base EGL_KHR_fence_sync EGL_KHR_surfaceless_context "
              "EGL_KHR_no_config_context EGL_KHR_create_context EGL_ANDROID_image_native_buffer "
              "EGL_ANDROID_get_native_client_buffer EGL_KHR_gl_colorspace EGL_KHR_wait_sync ]";
    want[9] = "preserved: 1 rgba";
    want[10] = "preserved first: 1 rgba";
    EXPECT_EQ(rig::lines(r.out), want);
}

}  // namespace

namespace {

// Without a host GL the self-test says so in one line and exits 2, inside a
// runner and outside one alike.
TEST(BridgeSelfTest, WithoutAHostGL) {
    auto root = gl_rig::make_root("gl-bridge-none", {}, {});
    std::filesystem::copy_file(gl_rig::lib("gl_bridge_test"), root.host("/system/bin/gl_bridge_test"));
    auto in_runner = rig::run_guest(root, {"exe /system/bin/gl_bridge_test"}, {.unset = {"TARVEL_ANGLE"}});
    auto direct = rig::run_direct(root, {"/system/bin/gl_bridge_test"});
    for (const auto *r : {&in_runner, &direct}) {
        EXPECT_EQ(r->status, 2) << r->err;
        EXPECT_EQ(r->out, "gl bridge: the runner has no ANGLE (TARVEL_ANGLE)\n");
    }
}

}  // namespace
