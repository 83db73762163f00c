// Host symbols (private call 0xfff1): the window base, the GL adapters by
// name, GL and EGL names from the host GL the runner loads from TARVEL_ANGLE
// (a fake that records what the adapters pass, and the real layer over Mesa),
// one report when loading fails, and a fork in the middle of a load.
#include "platform/surface.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

rig::root root_of(const std::string &name) {
    return rig::make_glibc_root(name, {"guest_hostgl_static"});
}

std::vector<std::string> spec(const std::vector<std::string> &args) {
    std::vector<std::string> s = {"exe /system/bin/guest_hostgl_static"};
    for (auto &a : args) s.push_back("arg " + a);
    return s;
}

std::string fake_angle() {
    return rig::aarch64_built("tests/guest/fake_angle");
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(HostSym, NamesWithoutAHostGL) {
    auto root = root_of("hostgl-none");
    std::vector<std::string> names = {"syms",
                                      "tarvel_win_base",
                                      "glGetString",
                                      "GLGetString",
                                      "eg",
                                      "xyz",
                                      "tarvel_adapt_glTexImage2D",
                                      "tarvel_adapt_glTexImage",
                                      "tarvel_adapt_glCopyImageSubDataOES"};
    auto r = rig::run_guest(root, spec(names), {{}, {"TARVEL_ANGLE"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tarvel_win_base: window ok\n"
                     "glGetString=0\nGLGetString=0\neg=0\nxyz=0\n"
                     "tarvel_adapt_glTexImage2D=host\ntarvel_adapt_glTexImage=0\n"
                     "tarvel_adapt_glCopyImageSubDataOES=host\n");
    EXPECT_EQ(r.err.find("ANGLE"), std::string::npos) << r.err;
}

TEST(HostSym, OneReportWhenTheHostGLCannotBeLoaded) {
    auto root = root_of("hostgl-missing");
    for (const std::string &dir : {std::string("/nonexistent"), rig::scratch("hostgl-empty-dir")}) {
        auto r = rig::run_guest(
            root, spec({"syms", "glGetString", "glClear", "eglInitialize", "glFlush", "glFinish"}),
            {{"TARVEL_ANGLE=" + dir}});
        EXPECT_EQ(r.out, "glGetString=0\nglClear=0\neglInitialize=0\nglFlush=0\nglFinish=0\n");
        EXPECT_EQ(count(r.err, "tarvel: cannot load ANGLE from " + dir + ": "), 1) << r.err;
    }
}

TEST(HostSym, TheAdaptersPassEveryArgumentWhole) {
    auto root = root_of("hostgl-fake");
    auto r = rig::run_guest(root, spec({"fake"}), {{"TARVEL_ANGLE=" + fake_angle()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // gl names from the GLES library first, egl names from the EGL library
    // first, either from the other when the first lacks them.
    EXPECT_EQ(r.out, "glGetString: fake gles, eglGetProcAddress: 2, only in egl\n"
                     "glBlitFramebuffer 0 1 2 3 4 5 6 7 0x4000 0x2600\n"
                     "glCopyImageSubData 1 0xde1 2 -3 4 5 6 0x806f 7 8 9 10 11 12 13\n"
                     "glTexStorageMem3DMultisampleEXT 0x9102 4 0x8058 16 8 2 1 9 0x100000010\n"
                     "glTexSubImage3D 0x806f 0 1 2 3 4 5 6 0x1908 0x1401 (nil)\n"
                     "no function: 0 0\n");
    EXPECT_EQ(count(r.err, "tarvel: the host GL has no glTexImage3D: its calls do nothing\n"), 1) << r.err;
}

TEST(HostSym, AForkDuringTheLoadFindsItLoaded) {
    auto root = root_of("hostgl-fork");
    auto r =
        rig::run_guest(root, spec({"fork-load"}), {{"TARVEL_ANGLE=" + fake_angle(), "FAKE_ANGLE_SLOW=1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "thread: found, child: loaded\n");
}

// Mesa under the real layer: one guest run, since bringing Mesa up is slow
// under the emulator.
TEST(HostSym, AGuestDrawsIntoASurfaceThroughTheHostGL) {
    std::string surfaces = rig::scratch("hostgl-mesa-surfaces");
    setenv("TARVEL_SURFACES", surfaces.c_str(), 1);
    auto root = root_of("hostgl-mesa");
    std::string dir = root.host("/data");
    std::filesystem::create_directories(dir);
    rig::result r;
    rig::opts o = {{"TARVEL_ANGLE=" + rig::aarch64_built("angle"), "TARVEL_SURFACES=" + surfaces}};
    std::thread t([&] { r = rig::run_guest(root, spec({"gl", "/data"}), o); });
    bool written = false;
    for (int i = 0; i < 1800 && !(written = rig::exists(dir + "/id")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint32_t id = written ? (uint32_t)std::stoul(rig::read_file(dir + "/id")) : 0;
    tarvel_surface *s = tarvel_surface_lookup(id);
    int wrong = -1;
    if (s) {
        // The clear colour in every pixel, as BGRA.
        wrong = 0;
        auto *px = (const uint8_t *)tarvel_surface_base(s);
        for (uint32_t y = 0; y < 32; y++)
            for (uint32_t x = 0; x < 64; x++) {
                const uint8_t *p = px + y * tarvel_surface_bytes_per_row(s) + x * 4;
                wrong += !(p[0] == 0x80 && p[1] == 0x40 && p[2] == 0x20 && p[3] == 0xff);
            }
        tarvel_surface_release(s);
    }
    rig::write_file(dir + "/end", "");
    t.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "OpenGL ES 3.2 Mesa 22.3.6, x18 kept\nupload through the adapter: whole\n") << r.err;
    EXPECT_EQ(wrong, 0);
}

} // namespace
