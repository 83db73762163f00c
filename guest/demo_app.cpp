// The built-in guest's app, standing in for an Android app and the surface
// flinger that composes it: it draws an animated picture with OpenGL ES 2
// through libGLES_trmetal into a window whose buffers come from the HAL
// service's allocator, and presents each frame the window queues, with a
// colour layer below it, through the composer, one frame per vsync
// callback. The driver waits on each buffer's hold deadline before it draws
// into it, so the display's picture never tears.
//   demo_app [SECONDS]    runs for SECONDS (0 or none: until killed)
//
// The picture: a header band, a vertical gradient and an orange disc that
// goes round once every 4 s, 360x580 pixels drawn twice as large above a
// dark navigation bar at the foot of the display.
#include "tests/gl/fixtures/buffer_queue.h"

#include <aidl/android/hardware/graphics/composer3/IComposer.h>
#include <aidlcommonsupport/NativeHandle.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

using namespace aidl::android::hardware::graphics::composer3;
namespace common = aidl::android::hardware::graphics::common;
using ndk::ScopedAStatus;

namespace {

constexpr int kW = 360, kH = 580, kScale = 2;
constexpr int kHeader = 60;   // rows of the header band
constexpr int kNavBar = 120;  // display rows of the navigation bar
constexpr double kTurn = 4.0; // seconds for one round of the disc

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Rectangles in picture pixels (first row at the top), each of one colour
// or shaded from its top colour to its bottom one; a disc is the rectangle
// around it with the pixels outside its circle left out.
const char *const kVertex = "uniform vec2 u_size;\n"
                            "attribute vec2 a_pos;\n"
                            "attribute vec4 a_colour;\n"
                            "varying vec4 v_colour;\n"
                            "void main() {\n"
                            "  v_colour = a_colour;\n"
                            "  gl_Position = vec4(a_pos.x / u_size.x * 2.0 - 1.0, 1.0 - a_pos.y / u_size.y * 2.0, 0.0, 1.0);\n"
                            "}\n";
const char *const kFragment = "precision mediump float;\n"
                              "uniform vec3 u_disc;\n" // centre in window pixels from the bottom, radius; 0: none
                              "varying vec4 v_colour;\n"
                              "void main() {\n"
                              "  if (u_disc.z > 0.0 && distance(gl_FragCoord.xy, u_disc.xy) > u_disc.z) discard;\n"
                              "  gl_FragColor = v_colour;\n"
                              "}\n";

GLuint shader(GLenum type, const char *src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        fprintf(stderr, "demo_app: a shader did not compile: %s\n", log);
    }
    return s;
}

struct Painter {
    GLuint prog = 0;
    GLint disc = -1;

    bool init() {
        prog = glCreateProgram();
        glAttachShader(prog, shader(GL_VERTEX_SHADER, kVertex));
        glAttachShader(prog, shader(GL_FRAGMENT_SHADER, kFragment));
        glBindAttribLocation(prog, 0, "a_pos");
        glBindAttribLocation(prog, 1, "a_colour");
        glLinkProgram(prog);
        GLint linked = 0;
        glGetProgramiv(prog, GL_LINK_STATUS, &linked);
        if (!linked) return false;
        glUseProgram(prog);
        glUniform2f(glGetUniformLocation(prog, "u_size"), kW, kH);
        disc = glGetUniformLocation(prog, "u_disc");
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        return true;
    }

    // Colours in 0-255.
    void rect(float x0, float y0, float x1, float y1, const float top[3], const float bottom[3]) {
        const float pos[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
        float col[16];
        for (int v = 0; v < 4; v++)
            for (int i = 0; i < 4; i++) col[v * 4 + i] = i == 3 ? 1.0f : (v < 2 ? top : bottom)[i] / 255.0f;
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, col);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }

    void frame(double t) {
        static const float teal[3] = {0, 150, 136}, head[3] = {30, 60, 140}, foot[3] = {10, 20, 50},
                           orange[3] = {255, 152, 0};
        glViewport(0, 0, kW, kH);
        glUniform3f(disc, 0, 0, 0);
        rect(0, 0, kW, kHeader, teal, teal);
        rect(0, kHeader, kW, kH, head, foot);
        const double a = 2 * M_PI * fmod(t, kTurn) / kTurn;
        const float cx = 180.5f + (float)lround(100 * cos(a)), cy = 320.5f + (float)lround(100 * sin(a)), r = 50;
        glUniform3f(disc, cx, kH - cy, r + 0.5f);
        rect(cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1, orange, orange);
    }
};

class Callback : public BnComposerCallback {
  public:
    ScopedAStatus onHotplug(int64_t, bool) override { return ScopedAStatus::ok(); }
    ScopedAStatus onRefresh(int64_t) override { return ScopedAStatus::ok(); }
    ScopedAStatus onSeamlessPossible(int64_t) override { return ScopedAStatus::ok(); }
    ScopedAStatus onVsync(int64_t, int64_t, int32_t) override {
        std::lock_guard<std::mutex> l(mMutex);
        mCount++;
        mCond.notify_one();
        return ScopedAStatus::ok();
    }
    ScopedAStatus onVsyncPeriodTimingChanged(int64_t, const VsyncPeriodChangeTimeline &) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus onVsyncIdle(int64_t) override { return ScopedAStatus::ok(); }

    // Waits for the next vsync after `seen`, 100 ms at most, so that frames
    // still come when no vsync does.
    uint64_t next(uint64_t seen) {
        std::unique_lock<std::mutex> l(mMutex);
        mCond.wait_for(l, std::chrono::milliseconds(100), [&] { return mCount > seen; });
        return mCount;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCond;
    uint64_t mCount = 0;
};

LayerCommand layer(int64_t id, Composition type, Rect frame, int32_t z) {
    LayerCommand c;
    c.layer = id;
    c.composition = ParcelableComposition{type};
    c.displayFrame = frame;
    c.z = ZOrder{z};
    return c;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0;
    ABinderProcess_setThreadPoolMaxThreadCount(2);
    ABinderProcess_startThreadPool();
    auto composer =
        IComposer::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService("android.hardware.graphics.composer3.IComposer/default")));
    std::shared_ptr<IComposerClient> client;
    if (!composer || !composer->createClient(&client).isOk() || !client) {
        fprintf(stderr, "demo_app: no composer\n");
        return 1;
    }
    auto cb = ndk::SharedRefBase::make<Callback>();
    client->registerCallback(cb);
    int32_t config = 0, dw = 0, dh = 0;
    client->getActiveConfig(0, &config);
    client->getDisplayAttribute(0, config, DisplayAttribute::WIDTH, &dw);
    client->getDisplayAttribute(0, config, DisplayAttribute::HEIGHT, &dh);
    if (dw <= 0 || dh <= kNavBar) {
        fprintf(stderr, "demo_app: a display of %dx%d\n", dw, dh);
        return 1;
    }

    bq_options o;
    o.width = kW, o.height = kH;
    buffer_queue *window = bq_create(o);
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLConfig cfg;
    EGLint n = 0;
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = EGL_NO_CONTEXT;
    EGLSurface s = EGL_NO_SURFACE;
    if (window && eglInitialize(d, nullptr, nullptr) && eglChooseConfig(d, nullptr, &cfg, 1, &n) && n == 1) {
        ctx = eglCreateContext(d, cfg, EGL_NO_CONTEXT, version);
        s = eglCreateWindowSurface(d, cfg, reinterpret_cast<EGLNativeWindowType>(&window->window), nullptr);
    }
    Painter painter;
    if (!ctx || !s || !eglMakeCurrent(d, s, s, ctx) || !painter.init()) {
        fprintf(stderr, "demo_app: no GL window (EGL error %#x)\n", eglGetError());
        return 1;
    }
    int64_t bar, pic;
    client->createLayer(0, (int32_t)window->opts.buffers, &bar);
    client->createLayer(0, (int32_t)window->opts.buffers, &pic);
    client->setVsyncEnabled(0, true);
    printf("demo_app: drawing %dx%d with GLES on a display of %dx%d\n", kW, kH, dw, dh);
    fflush(stdout);

    std::vector<const bq_buffer *> slots; // the buffer the composer holds in each slot
    const int64_t start = now_ns();
    uint64_t seen = 0;
    for (long frame = 0;; frame++) {
        double t = (double)(now_ns() - start) / 1e9;
        if (seconds > 0 && t >= seconds) break;
        painter.frame(t);
        if (!eglSwapBuffers(d, s) || window->queued.empty()) {
            fprintf(stderr, "demo_app: frame %ld not drawn (EGL error %#x)\n", frame, eglGetError());
            return 1;
        }
        bq_queued q = window->queued.back();
        window->queued.clear();

        std::vector<LayerCommand> layers;
        LayerCommand nav = layer(bar, Composition::SOLID_COLOR, {0, dh - kNavBar, dw, dh}, 0);
        nav.color = Color{0.1f, 0.1f, 0.1f, 1};
        layers.push_back(std::move(nav));
        LayerCommand l = layer(pic, Composition::DEVICE, {0, 0, kW * kScale, kH * kScale}, 1);
        size_t slot = 0;
        while (slot < slots.size() && slots[slot] != q.buffer) slot++;
        l.buffer = Buffer{};
        l.buffer->slot = (int32_t)slot;
        if (slot == slots.size()) {
            slots.push_back(q.buffer);
            l.buffer->handle = android::dupToAidl(q.buffer->handle);
        }
        l.sourceCrop = FRect{0, 0, (float)kW, (float)kH};
        l.blendMode = ParcelableBlendMode{common::BlendMode::NONE};
        l.planeAlpha = PlaneAlpha{1.0f};
        l.transform = ParcelableTransform{static_cast<common::Transform>(q.transform)};
        layers.push_back(std::move(l));

        DisplayCommand dc;
        dc.display = 0;
        dc.layers = std::move(layers);
        dc.presentOrValidateDisplay = true;
        std::vector<DisplayCommand> list;
        list.push_back(std::move(dc));
        std::vector<CommandResultPayload> results;
        if (!client->executeCommands(list, &results).isOk()) {
            fprintf(stderr, "demo_app: the composer refused frame %ld\n", frame);
            return 1;
        }
        if (frame == 0) {
            printf("demo_app: first frame presented\n");
            fflush(stdout);
        }
        seen = cb->next(seen);
    }
    client->setVsyncEnabled(0, false);
    printf("demo_app: done\n");
    fflush(stdout);
    _exit(0);
}
