// guest_hal_service as a runner guest, with the Binder daemon, the service
// manager fixture and client fixtures in runner processes of their own, and
// the shared files it writes read from the host.
#include "hal_rig.h"
#include "tests/hal/alloc_cases.h"

#include "common/gfx_buffer.h"
#include "common/screen_fb.h"
#include "common/screen_layers.h"
#include "platform/surface.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

using rig::has_line;

std::string host_out(const rig::result &r) {
    return r.out + "\n[stderr]\n" + r.err;
}

// The bytes of a host file mapped read-write (the display app's side).
struct mapped {
    uint8_t *p = nullptr;
    size_t n = 0;
    explicit mapped(const std::string &path) {
        int fd = open(path.c_str(), O_RDWR);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) return;
        n = (size_t)st.st_size;
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m != MAP_FAILED) p = (uint8_t *)m;
    }
    ~mapped() {
        if (p) munmap(p, n);
    }
    uint32_t u32(size_t off) const {
        uint32_t v;
        memcpy(&v, p + off, 4);
        return v;
    }
    uint64_t u64(size_t off) const {
        uint64_t v;
        memcpy(&v, p + off, 8);
        return v;
    }
};

uint64_t realtime_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec;
}

bool surfaces(const hal::guest &service) {
    return service.err_text().find("[allocator] buffer as IOSurface ") != std::string::npos;
}

// A u32 of a shared file read with pread: 0 where the file is cut (the test
// never maps a file that a guest may cut under it).
uint32_t file_u32(const std::string &path, off_t off) {
    uint32_t v = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && pread(fd, &v, 4, off) != 4) v = 0;
    if (fd >= 0) close(fd);
    return v;
}

// A host program in the background in a process group of its own, its
// output in a file; killed with its group at the end of the test.
struct host_proc {
    pid_t pid = -1;
    int status = -1;
    std::string log;
    host_proc(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string log_path)
        : log(std::move(log_path)) {
        pid = fork();
        if (pid != 0) {
            // Both sides, so that the group exists before either goes on.
            if (pid > 0) setpgid(pid, pid);
            return;
        }
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0u, 0);
        for (auto &e : env) putenv((char *)e.c_str());
        std::vector<char *> av;
        for (auto &a : argv) av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    ~host_proc() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            if (status < 0) waitpid(pid, nullptr, 0);
        }
    }
    bool running() {
        int st;
        if (status < 0 && waitpid(pid, &st, WNOHANG) == pid) status = st;
        return status < 0;
    }
    std::string text() const { return rig::read_file(log); }
    int count(const std::string &part) const {
        int n = 0;
        for (auto &l : rig::lines(text())) n += l.find(part) != std::string::npos;
        return n;
    }
};

bool wait_for(const std::function<bool()> &cond, int ms) {
    for (int t = 0; t < ms; t += 20) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

TEST(Service, RegistersItsServicesAndAnswers) {
    hal::system s("queries", {{"ro.tarvel.display_size", "1080x1920"}});
    s.start();
    auto added = hal::lines_with(rig::read_file(s.manager->out), "service manager: added ");
    std::string pid = std::to_string(s.service->pid);
    EXPECT_EQ(
        added,
        (std::vector<std::string>{
            "service manager: added android.hardware.graphics.composer3.IComposer/default by pid " + pid,
            "service manager: added android.hardware.graphics.allocator.IAllocator/default by pid " + pid,
            "service manager: added android.hardware.health.IHealth/default by pid " + pid,
            "service manager: added android.hardware.power.IPower/default by pid " + pid}));
    std::string err = s.service->err_text();
    EXPECT_TRUE(has_line(err, "[composer] display 1080x1920")) << err;

    auto r = s.client({"queries"});
    ASSERT_EQ(r.status, 0) << host_out(r);
    std::vector<std::string> want = {
        "capabilities: ok, 0",
        "name: Tarvel",
        "attribute WIDTH: ok 1080",
        "attribute HEIGHT: ok 1920",
        "attribute VSYNC_PERIOD: ok 16666666",
        "attribute DPI_X: ok 160000",
        "attribute DPI_Y: ok 160000",
        "attribute CONFIG_GROUP: ok 0",
        "attribute INVALID: ok -1",
        "attribute WIDTH of config 2: service-specific 1 0",
        "attribute WIDTH of display 1: service-specific 2 0",
        "configs: 1 (1), active 1",
        "vsync period: 16666666",
        "configuration: id 1 1080x1920 dpi 160.0x160.0 group 0 period 16666666 vrr 0",
        "connection 0, orientation 0, colour modes 1 (0), intents 1 (0)",
        "saturation matrix: 16, identity 1",
        "hdr: 0 types, luminance 0 0 0",
        "decoration: 0",
        "virtual displays: 0",
        "createVirtualDisplay: service-specific 6",
        "destroyVirtualDisplay: service-specific 2",
        "getDisplayIdentificationData: service-specific 8",
        "getDisplayIdentificationData of display 3: service-specific 2",
        "setActiveConfig 1: ok, 2: service-specific 1",
        "setActiveConfigWithConstraints: ok, applied now 1, refresh 0 0",
        "setPowerMode ON: ok",
        "setVsyncEnabled on display 2: service-specific 2",
        "setBootDisplayConfig: service-specific 8",
        "setReadbackBuffer: service-specific 8",
        "notifyExpectedPresent: ok",
        "layers 1 2; on display 4: service-specific 2",
        "destroyLayer: ok, unknown: ok",
        "interface version: ok 4",
    };
    EXPECT_EQ(rig::lines(r.out), want) << host_out(r);
    err = s.service->err_text();
    for (const char *l :
         {"[composer] client created", "[composer] power mode 2", "[composer] layer 1 created"})
        EXPECT_TRUE(has_line(err, l)) << l;

    r = s.client({"health"});
    ASSERT_EQ(r.status, 0) << host_out(r);
    want = {
        "capacity: 100",
        "charge status: 5",
        "charge counter: 4000000",
        "current now: 0",
        "charging policy: 1",
        "info: ac 1 usb 0 max current 500000 voltage 5000000 status 5 health 2 present 1 level 100 4200 mV "
        "250 dC "
        "full 4000000 counter 4000000 Li-ion capacity level 5 to full 0 design 4000000 state 1 policy 1 data "
        "0",
        "energy counter: exception -7; storage info: exception -7; null callback: exception -4",
        "callbacks: 2 at registration, 2 per update, 1 after unregistering once, level 100",
        "mode supported: 0",
        "boost supported: 0",
        "setMode: ok, setBoost: ok",
        "hint session: exception -7, preferred rate: exception -7, headroom: exception -7",
        "support info: ok sessions 0 boosts 0 modes 0 composition 0 cpu 0 gpu 0 window 10000",
    };
    EXPECT_EQ(rig::lines(r.out), want) << host_out(r);
}

// Without a service manager every registration fails: the service ends
// with 1 after the first, having read its display size and made its files.
TEST(Service, DisplaySizeAndAFailedRegistration) {
    struct {
        const char *value;
        int w, h;
    } cases[] = {{"1920x1080", 1920, 1080}, {"63x1280", 720, 1280}, {"720x8193", 720, 1280},
                 {"720", 720, 1280},        {"abc", 720, 1280},     {"64x8192", 64, 8192}};
    for (auto &c : cases) {
        hal::system s(std::string("size-") + std::to_string(&c - cases),
                      {{"ro.tarvel.display_size", c.value}, {"ro.other", "1"}});
        rig::opts o;
        o.unset = {"TARVEL_BINDER"};
        auto r = rig::run_guest(s.root, hal::spec_for("guest_hal_service", {}), o);
        EXPECT_EQ(r.status, 1) << c.value << "\n" << r.err;
        std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_TRUE(has_line(r.err, "[composer] display " + size)) << c.value << "\n" << r.err;
        EXPECT_TRUE(has_line(r.err,
                             "[composer] registering android.hardware.graphics.composer3.IComposer/default "
                             "failed: exception -129"))
            << r.err;
        EXPECT_TRUE(hal::lines_with(r.err, "[composer] registered").empty());
        mapped fb(s.fb()), layers(s.layers());
        ASSERT_TRUE(fb.p && layers.p);
        EXPECT_EQ(fb.n, 16 + (size_t)c.w * c.h * 4);
        EXPECT_EQ(std::string((char *)fb.p, 4), "TAFB");
        EXPECT_EQ(fb.u32(4), (uint32_t)c.w);
        EXPECT_EQ(fb.u32(12), 0u);
        EXPECT_EQ(layers.n, 7216u);
        EXPECT_EQ(std::string((char *)layers.p, 4), "TALS");
        EXPECT_EQ(layers.u32(4), 3u);
        EXPECT_EQ(layers.u32(8), (uint32_t)c.w);
        EXPECT_EQ(layers.u32(12), (uint32_t)c.h);
    }
}

// The first refused registration ends the service; the services before
// it stay registered and the later ones are never asked for.
TEST(Service, ARefusedRegistrationEndsIt) {
    hal::system s("refused");
    s.start({"android.hardware.health.IHealth/default"});
    EXPECT_EQ(s.service->wait(), 1) << s.service->err_text();
    std::string err = s.service->err_text();
    EXPECT_TRUE(
        has_line(err, "[composer] registering android.hardware.health.IHealth/default failed: exception -1"))
        << err;
    EXPECT_TRUE(
        has_line(err, "[composer] registered android.hardware.graphics.allocator.IAllocator/default"));
    EXPECT_EQ(err.find("IPower"), std::string::npos);
    auto added = hal::lines_with(rig::read_file(s.manager->out), "service manager: added ");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_NE(added[1].find("IAllocator/default"), std::string::npos);
}

// With the runner's surfaces, and with them switched off (ENOSYS).
class Allocator : public ::testing::TestWithParam<bool> {};

TEST_P(Allocator, HandlesOfEveryFormat) {
    bool surf = GetParam();
    hal::system s(surf ? "alloc" : "alloc-memfd");
    if (!surf) s.env.push_back("TARVEL_IOSURFACE=0");
    s.start();
    auto r = s.client({"alloc"});
    ASSERT_EQ(r.status, 0) << host_out(r);
    ASSERT_EQ(surfaces(*s.service), surf) << s.service->err_text();
    std::vector<std::string> want = {"mapper suffix: tarvel"};
    for (auto &c : kAllocCases) {
        const tarvel_format_info *f = tarvel_format_lookup(c.format);
        // Without surfaces the first call keeps the surface layout for its
        // memfds; the later ones have stride = width.
        bool surface_layout = f->iosurface && !f->yuv && (surf || &c == kAllocCases);
        tarvel_buffer_layout l;
        ASSERT_TRUE(tarvel_buffer_layout_for(*f, c.w, c.h, c.reserved, surface_layout, &l));
        char line[400];
        snprintf(
            line, sizeof line,
            "format %#x %dx%d: stride %d, fds 1 ints 16, magic 1, %dx%d stride %d format %#x layers 1 bpp %d "
            "zero 0 usage %#llx data %llu reserved %llu, file %llu, next id +1",
            c.format, c.w, c.h, l.stride, c.w, c.h, l.stride, c.format, f->bytes_per_pixel,
            (unsigned long long)c.usage, (unsigned long long)l.data_size,
            (unsigned long long)(c.reserved > 0 ? c.reserved : 0), (unsigned long long)l.total);
        want.push_back(line);
    }
    for (const char *l :
         {"width 0: service-specific 1, 0 buffers", "height 0: service-specific 1, 0 buffers",
          "count -1: service-specific 1, 0 buffers", "format 0x99: service-specific 3, 0 buffers",
          "format 0: service-specific 3, 0 buffers", "huge: service-specific 1, 0 buffers",
          "count 0: ok, 0 buffers", "allocate: service-specific 3",
          "supported 1x1 RGBA: 1, YV12 height 0: 0, format 0x99: 0"})
        want.push_back(l);
    auto got = rig::lines(r.out);
    if (surf) {
        // A surface file is at least as long as it was asked to be.
        for (auto &g : got) g = std::regex_replace(g, std::regex(", file \\d+"), ", file");
        for (auto &w : want) w = std::regex_replace(w, std::regex(", file \\d+"), ", file");
    }
    EXPECT_EQ(got, want) << host_out(r);
    std::string err = s.service->err_text();
    auto logged = hal::lines_with(err, "[allocator] buffer ");
    std::vector<std::string> numbered;
    for (auto &l : logged)
        if (l.rfind("[allocator] buffer as IOSurface", 0) != 0) numbered.push_back(l);
    // Buffers 1 to 5, and the first three YUV ones (19, 20 and 25 here).
    ASSERT_EQ(numbered.size(), 8u) << err;
    EXPECT_EQ(numbered[0], "[allocator] buffer 1: 1x1 format 0x1 usage 0x300");
    EXPECT_EQ(numbered[5], "[allocator] buffer 19: 99x99 format 0x23 usage 0");
    EXPECT_EQ(numbered[7], "[allocator] buffer 25: 100x100 format 0x32315659 usage 0x33");
    EXPECT_TRUE(has_line(err, "[allocator] format 0x99 is not supported (4x4)")) << err;
    EXPECT_TRUE(hal::lines_with(err, "[allocator] no IOSurface").empty()) << "ENOSYS is taken silently";
}

INSTANTIATE_TEST_SUITE_P(Surfaces, Allocator, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "IOSurfaces" : "Memfds"; });

// A buffer allocated by the service, written by one client process and
// read by another, as a surface and as a memfd.
class Buffers : public ::testing::TestWithParam<bool> {};

TEST_P(Buffers, ABufferCrossesThreeProcesses) {
    bool surf = GetParam();
    hal::system s(surf ? "share" : "share-memfd");
    if (!surf) s.env.push_back("TARVEL_IOSURFACE=0");
    s.start();
    auto keeper = s.client_bg("keeper", {"keep"});
    ASSERT_TRUE(keeper->wait_out("keeper: buffer ")) << keeper->err_text();
    auto r = s.client({"read"});
    ASSERT_EQ(r.status, 0) << host_out(r);
    std::string id = std::regex_replace(keeper->out_lines()[0], std::regex("keeper: buffer (\\d+).*"), "$1");
    EXPECT_EQ(rig::lines(r.out),
              (std::vector<std::string>{"reader: buffer " + id + " 64x16, generation 1, 0 pixels wrong"}));
    EXPECT_TRUE(has_line(keeper->out_lines()[0], "keeper: buffer " + id + " written, registered 0"));
    EXPECT_EQ(surfaces(*s.service), surf);
}

INSTANTIATE_TEST_SUITE_P(Surfaces, Buffers, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "IOSurfaces" : "Memfds"; });

// The fixture scene (see the client fixture) on a 320 x 480 display
// without a reader: drawn into the frame buffer file.
TEST(Composer, TheFixtureSceneInTheFrameBuffer) {
    hal::system s("scene", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    auto c = s.client_bg("scene", {"scene", "2"});
    ASSERT_TRUE(c->wait_out("scene presented 2 times: ok")) << rig::read_file(c->out) << c->err_text();
    mapped fb(s.fb());
    ASSERT_TRUE(fb.p);
    EXPECT_EQ(fb.u32(12), 2u) << "two frames";
    using px = std::array<int, 3>;
    auto expected = [](int x, int y) -> px {
        px p{0, 0, 0};
        if (x < 160 && y < 160) p = x < 80 ? px{255, 0, 0} : px{0, 255, 0};
        if (x >= 100 && x < 200 && y >= 100 && y < 200)
            for (int k = 0; k < 3; k++) p[k] = (k == 2 ? 128 : 0) + ((255 - 128) * p[k] + 127) / 255;
        if (x >= 200 && x < 264 && y < 64) p = {255, 255, 255};
        // The blue first column, doubled and flipped to the right edge.
        if (x < 32 && y >= 300 && y < 332) p = x >= 30 ? px{0, 0, 255} : px{255, 0, 0};
        if (x >= 280 && y >= 400) p = {10, 20, 30};
        return p;
    };
    int wrong = 0;
    std::string first;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 320; x++) {
            const uint8_t *p = fb.p + 16 + ((size_t)y * 320 + x) * 4;
            px want = expected(x, y);
            if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255) {
                if (!wrong++)
                    first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + " " +
                            std::to_string(p[1]) + " " + std::to_string(p[2]);
            }
        }
    EXPECT_EQ(wrong, 0) << "first wrong pixel " << first;

    std::string err = s.service->err_text();
    auto ids = rig::lines(rig::read_file(c->out));
    ASSERT_GE(ids.size(), 2u);
    EXPECT_TRUE(has_line(
        err, "[composer] layer 5 (type 2) is not drawn: it has a pixel format the screen cannot draw"))
        << err;
    EXPECT_TRUE(
        has_line(err, "[composer] layer 2 drawn: type 3, z 1, 0x0 format 0 at (100,100)-(200,200), blend 2, "
                      "alpha 0.50"))
        << err;
    EXPECT_TRUE(has_line(err, "[composer] frame 1 presented (6 layer updates in this command)"));
    EXPECT_TRUE(has_line(err, "[composer] frame 2 presented (0 layer updates in this command)"));
    EXPECT_TRUE(has_line(err, "[composer] vsync: a timer"));
    EXPECT_TRUE(has_line(err, "[composer] callback registered; announcing display 0"));
    EXPECT_TRUE(has_line(rig::read_file(c->out), "hotplug: display 0 connected 1"));

    // The layer list: the colour layer, and the buffer layers as their own
    // surfaces or copies of them.
    mapped l(s.layers());
    ASSERT_TRUE(l.p);
    EXPECT_EQ(l.u32(16), 4u) << "two scenes";
    EXPECT_EQ(l.u64(24), 2u);
    std::vector<int64_t> published;
    for (uint32_t i = 0; i < l.u32(20); i++) published.push_back((int64_t)l.u64(40 + 112 * i));
    auto record = [&](int64_t id) -> const uint8_t * {
        for (uint32_t i = 0; i < l.u32(20); i++)
            if ((int64_t)l.u64(40 + 112 * i) == id) return l.p + 40 + 112 * i;
        return nullptr;
    };
    const uint8_t *blue = record(2);
    ASSERT_TRUE(blue) << "the colour layer";
    int32_t task;
    memcpy(&task, blue + 104, 4);
    EXPECT_EQ(task, 12) << "the last TARV blob holds";
    EXPECT_EQ(record(5), nullptr) << "RGB_565 is not published";
    ASSERT_TRUE(surfaces(*s.service)) << err;
    EXPECT_EQ(published, (std::vector<int64_t>{1, 2, 3, 4, 6}));
    uint32_t copy1, copy3, copy4, owner;
    memcpy(&copy1, record(1) + 92, 4);
    memcpy(&copy3, record(3) + 92, 4);
    memcpy(&copy4, record(4) + 92, 4);
    memcpy(&owner, record(1) + 96, 4);
    EXPECT_EQ(copy1, 0u) << "an RGBA buffer of a CPU-written surface is shown as it is";
    EXPECT_EQ(copy3, 1u) << "YUV is shown through a copy";
    EXPECT_EQ(copy4, 0u);
    EXPECT_EQ(owner, (uint32_t)c->pid);
    // The display app's side: each record's surface looked up by its id
    // alone shows the layer's pixels, and a buffer's trailer lies where
    // the display app computes it from the surface (bytes per row x
    // height rounded up to 16 KiB), holding the generation published.
    struct probe {
        int64_t layer;
        uint32_t format;
        int w, h, x, y;
        std::array<uint8_t, 4> bytes;
    } probes[] = {{1, 0x52474241, 64, 64, 5, 5, {255, 0, 0, 255}},
                  {1, 0x52474241, 64, 64, 40, 63, {0, 255, 0, 255}},
                  {3, 0x52474241, 32, 32, 31, 0, {255, 255, 255, 255}},
                  {4, 0x42475241, 16, 16, 5, 5, {0, 0, 255, 255}},
                  {4, 0x42475241, 16, 16, 0, 9, {255, 0, 0, 255}},
                  {6, 0x52474241, 8, 8, 7, 7, {10, 20, 30, 0}}};
    for (auto &p : probes) {
        const uint8_t *rec = record(p.layer);
        uint32_t id, generation, copy;
        memcpy(&id, rec + 8, 4);
        memcpy(&generation, rec + 12, 4);
        memcpy(&copy, rec + 92, 4);
        tarvel_surface *sf = tarvel_surface_lookup(id);
        ASSERT_TRUE(sf) << "layer " << p.layer << ": no surface " << id;
        EXPECT_EQ(tarvel_surface_pixel_format(sf), p.format) << "layer " << p.layer;
        EXPECT_EQ(tarvel_surface_width(sf), (uint32_t)p.w);
        EXPECT_EQ(tarvel_surface_height(sf), (uint32_t)p.h);
        auto *px = (const uint8_t *)tarvel_surface_base(sf);
        uint64_t row = (uint64_t)tarvel_surface_bytes_per_row(sf);
        const uint8_t *at = px + p.y * row + p.x * 4;
        EXPECT_EQ((std::array<uint8_t, 4>{at[0], at[1], at[2], at[3]}), p.bytes)
            << "layer " << p.layer << " at " << p.x << "," << p.y;
        if (!copy) {
            uint64_t trailer = (row * (uint64_t)p.h + 16383) / 16384 * 16384;
            ASSERT_GE(tarvel_surface_alloc_size(sf), trailer + 16384);
            uint32_t g;
            memcpy(&g, px + trailer + 8, 4);
            EXPECT_EQ(g, generation) << "layer " << p.layer;
            EXPECT_EQ(g, 1u);
        }
        tarvel_surface_release(sf);
    }
}

// Copies the composer makes and the display app finds by their ids: the
// client target holding only the box of the client-composed layer, and a
// buffer whose bytes are BGRA in an RGBA surface, swapped into RGBA.
TEST(LayerList, CopiesShowTheClientTargetAndDisagreeingBytes) {
    hal::system s("copies", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    auto c = s.client_bg("copies", {"copies"});
    ASSERT_TRUE(c->wait_out("copies presented: ok")) << rig::read_file(c->out) << c->err_text();
    mapped l(s.layers());
    ASSERT_TRUE(l.p);
    ASSERT_EQ(l.u32(20), 3u) << s.service->err_text();
    struct rec {
        int64_t id;
        uint32_t surface, bgra, copy, target;
    };
    auto at = [&](uint32_t i) {
        const uint8_t *r = l.p + 40 + 112 * i;
        rec v{};
        memcpy(&v.id, r, 8);
        memcpy(&v.surface, r + 8, 4);
        memcpy(&v.bgra, r + 88, 4);
        memcpy(&v.copy, r + 92, 4);
        memcpy(&v.target, r + 100, 4);
        return v;
    };
    rec target = at(0), swapped = at(1), direct = at(2);
    EXPECT_EQ(target.id, -1);
    EXPECT_EQ((std::array<uint32_t, 3>{target.bgra, target.copy, target.target}),
              (std::array<uint32_t, 3>{0, 1, 1}));
    EXPECT_EQ((std::array<uint32_t, 3>{swapped.bgra, swapped.copy, swapped.target}),
              (std::array<uint32_t, 3>{1, 1, 0}));
    EXPECT_EQ((std::array<uint32_t, 3>{direct.bgra, direct.copy, direct.target}),
              (std::array<uint32_t, 3>{0, 0, 0}));
    auto pixel = [](uint32_t id, int x, int y) {
        std::array<int, 5> v{-1, -1, -1, -1, 0};
        tarvel_surface *sf = tarvel_surface_lookup(id);
        if (!sf) return v;
        const uint8_t *p =
            (const uint8_t *)tarvel_surface_base(sf) + y * tarvel_surface_bytes_per_row(sf) + x * 4;
        v = {p[0], p[1], p[2], p[3], (int)tarvel_surface_pixel_format(sf)};
        tarvel_surface_release(sf);
        return v;
    };
    constexpr int RGBA = 0x52474241;
    EXPECT_EQ(pixel(target.surface, 10, 20), (std::array<int, 5>{100, 100, 100, 255, RGBA}));
    EXPECT_EQ(pixel(target.surface, 49, 39), (std::array<int, 5>{100, 100, 100, 255, RGBA}));
    for (auto [x, y] : {std::pair{9, 20}, {50, 39}, {30, 19}, {30, 40}, {300, 400}})
        EXPECT_EQ(pixel(target.surface, x, y), (std::array<int, 5>{0, 0, 0, 0, RGBA})) << x << "," << y;
    EXPECT_EQ(pixel(swapped.surface, 7, 7), (std::array<int, 5>{3, 2, 1, 255, RGBA}));
    EXPECT_EQ(pixel(direct.surface, 7, 7), (std::array<int, 5>{1, 2, 3, 255, RGBA}));
}

TEST(Composer, BadBuffersAndCommandLists) {
    hal::system s("bad");
    s.start();
    auto r = s.client({"bad"});
    ASSERT_EQ(r.status, 0) << host_out(r);
    std::vector<std::string> want = {
        "15 ints: presented",
        "another magic: presented",
        "no descriptor: presented",
        "data beyond its file: presented",
        "stride beyond its data: presented",
        "rows beyond its data: presented",
        "unknown format: presented",
        "empty slot: presented",
        "cut short: status -22",
        "a count beyond the data: status -22",
        "still answers: ok Tarvel",
    };
    EXPECT_EQ(rig::lines(r.out), want) << host_out(r);
    std::string err = s.service->err_text();
    std::vector<std::string> refusals = hal::lines_with(err, "[composer] layer 1: ");
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            "[composer] layer 1: a buffer that is not ours",
                            "[composer] layer 1: a buffer that is not ours",
                            "[composer] layer 1: a buffer that is not ours",
                            "[composer] layer 1: a buffer with a descriptor shorter than the buffer",
                            "[composer] layer 1: a buffer with sizes that do not fit its data",
                            "[composer] layer 1: a buffer with sizes that do not fit its data",
                            "[composer] layer 1: a buffer with an unknown format",
                        }))
        << err;
    // Nothing of the lists that could not be read was applied.
    EXPECT_TRUE(has_line(err, "[composer] frame 8 presented (1 layer updates in this command)"));
    EXPECT_TRUE(hal::lines_with(err, "[composer] frame 9 ").empty()) << err;
    EXPECT_EQ(kill(s.service->pid, 0), 0);
}

// A sender that cuts the memory of a buffer it presented: the allocator's
// buffers are sealed against it, and a memfd of the sender's own that can
// still shrink is never shown; the service composes on and answers the next
// client.
TEST(Composer, ABufferItsSenderCutsShortIsNeverFatal) {
    hal::system s("shrink");
    s.start();
    auto r = s.client({"shrink"});
    ASSERT_EQ(r.status, 0) << host_out(r) << s.service->err_text();
    std::vector<std::string> want = {
        "allocator's buffer: presented",
        "allocator's buffer cut: Operation not permitted",
        "allocator's buffer after the cut: presented",
        "own memfd: presented",
        "own memfd cut: cut",
        "own memfd after the cut: presented",
    };
    EXPECT_EQ(rig::lines(r.out), want) << host_out(r) << s.service->err_text();
    std::string err = s.service->err_text();
    EXPECT_EQ(hal::lines_with(err, "[composer] layer 1: ").size(), 1u) << err;
    EXPECT_NE(err.find("[composer] layer 1: a buffer whose memory can shrink (not sealed)"), std::string::npos)
        << err;
    EXPECT_EQ(kill(s.service->pid, 0), 0);
    auto q = s.client({"queries"});
    EXPECT_EQ(q.status, 0) << host_out(q) << s.service->err_text();
}

// Vsync callbacks from the 60 Hz timer, and from stamps in the vsync FIFO
// (here written by the test in place of the display app).
TEST(Composer, VsyncFromTheTimerAndFromTheFifo) {
    {
        hal::system s("vsync-timer");
        s.start();
        auto r = s.client({"vsync", "30"});
        ASSERT_EQ(r.status, 0) << host_out(r);
        auto l = rig::lines(r.out);
        ASSERT_EQ(l.size(), 3u) << r.out;
        EXPECT_EQ(l[0], "hotplug: display 0 connected 1");
        EXPECT_TRUE(std::regex_match(
            l[1], std::regex("vsync: 30 callbacks, times rising 1, period 16666666, spacing .*")))
            << l[1];
        EXPECT_EQ(l[2], "vsync off: 0 more");
        EXPECT_TRUE(has_line(s.service->err_text(), "[composer] vsync: a timer"));
    }
    // A FIFO whose reader went away: EPIPE, as the display app takes it.
    signal(SIGPIPE, SIG_IGN);
    hal::system s("vsync-fifo");
    std::string fifo = s.root.host("/dev/tarvel_vsync");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    s.start();
    // Stamps of a 50 Hz display, the host's monotonic clock being the guest's.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = -1;
        while (!stop && fd < 0) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        while (!stop) {
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            uint64_t stamp = (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec;
            (void)!write(fd, &stamp, 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd >= 0) close(fd);
    });
    auto r = s.client({"vsync", "40"});
    stop = true;
    writer.join();
    ASSERT_EQ(r.status, 0) << host_out(r);
    auto l = rig::lines(r.out);
    ASSERT_GE(l.size(), 2u) << r.out;
    std::smatch m;
    // Where the timer hands over to the stamps a stamp may be older than the
    // timer's last tick, so the times need not rise here.
    ASSERT_TRUE(std::regex_match(
        l[1], m, std::regex("vsync: 40 callbacks, times rising \\d, period (\\d+), spacing .*")))
        << l[1];
    // The period follows the stamps (20 ms apart) rather than the timer's
    // 16.67 ms; a loaded machine delays stamps, so only roughly.
    int64_t period = std::stoll(m[1]);
    EXPECT_GT(period, 17000000) << l[1];
    EXPECT_LT(period, 40000000) << l[1];
    EXPECT_TRUE(has_line(
        s.service->err_text(),
        "[composer] vsync: the Mac display's refreshes when they come (/dev/tarvel_vsync), else a timer"));
    // The client is gone: its vsync thread ends with it and lets go of the
    // FIFO (the service's own writer end is no reader), and a new client
    // gets a thread of its own.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        gone = fd < 0 && errno == ENXIO;
        if (fd >= 0) close(fd);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the vsync thread of a client that went away still reads the FIFO";
    r = s.client({"vsync", "5"});
    EXPECT_EQ(r.status, 0) << host_out(r);
    EXPECT_EQ(kill(s.service->pid, 0), 0);
}

// A reader written from the layer list's description alone follows 150
// presents of four layers and checks every scene it takes.
TEST(LayerList, AnIndependentReaderChecksEveryScene) {
    hal::system s("reader", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    pid_t reader_pid;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::string reader = rig::host_program("tests/hal/layer_reader");
    reader_pid = fork();
    if (reader_pid == 0) {
        dup2(out[1], 1);
        close_range(3, ~0u, 0);
        execl(reader.c_str(), reader.c_str(), s.layers().c_str(), "240", "--beat", "--scenes", "150",
              (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    auto r = s.client({"layers", "150"}, 240);
    int st = 0;
    waitpid(reader_pid, &st, 0);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(out[0]);
    ASSERT_EQ(r.status, 0) << host_out(r);
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m,
                                  std::regex("reader: (\\d+) scenes taken, (\\d+) skipped, last scene 150, "
                                             "sequence 300, \\d+ busy, \\d+ torn: all sound")))
        << text;
    EXPECT_GT(std::stoi(m[1]), 10) << "the reader saw the scenes as they came";
    // The reader's heartbeat was fresh: the service composed nothing itself.
    std::string err = s.service->err_text();
    EXPECT_TRUE(has_line(err, "[composer] the Mac side shows the layers: no composing here")) << err;
    mapped fb(s.fb());
    ASSERT_TRUE(fb.p);
    EXPECT_LT(fb.u32(12), 150u) << "frames drawn while the reader was alive";
}

// Who draws follows the heartbeat: none or a stale one (1.5 s off either
// way) means the service composes into the frame buffer file.
TEST(LayerList, TheHeartbeatDecidesWhoDraws) {
    hal::system s("heartbeat", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    mapped l(s.layers()), fb(s.fb());
    ASSERT_TRUE(l.p && fb.p);
    auto c = s.client_bg("paced", {"layers", "100000", "50"});
    auto counter = [&] { return __atomic_load_n((uint32_t *)(fb.p + 12), __ATOMIC_ACQUIRE) & 0x7fffffff; };
    auto scenes = [&] { return __atomic_load_n((uint64_t *)(l.p + 24), __ATOMIC_ACQUIRE); };
    auto wait_scenes = [&](uint64_t n) {
        for (int i = 0; i < 3000 && scenes() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return scenes() >= n;
    };
    ASSERT_TRUE(wait_scenes(3)) << c->err_text();
    EXPECT_GT(counter(), 0u) << "no reader: the service composes";
    std::atomic<uint64_t> beat_offset{0};
    std::atomic<bool> stop{false}, fresh{true};
    std::thread beat([&] {
        while (!stop) {
            uint64_t v = fresh ? realtime_ns() : realtime_ns() + beat_offset.load();
            __atomic_store_n((uint64_t *)(l.p + 32), v, __ATOMIC_RELEASE);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Let a scene pass with the heartbeat fresh, then compare.
    uint64_t from = scenes() + 2;
    ASSERT_TRUE(wait_scenes(from));
    uint32_t frozen = counter();
    ASSERT_TRUE(wait_scenes(from + 5));
    EXPECT_EQ(counter(), frozen) << "a fresh heartbeat: the Mac side draws";
    for (uint64_t off : {(uint64_t)1500000000, (uint64_t)-1500000000ll}) {
        beat_offset = off;
        fresh = false;
        uint64_t at = scenes() + 2;
        ASSERT_TRUE(wait_scenes(at));
        uint32_t before = counter();
        ASSERT_TRUE(wait_scenes(at + 3));
        EXPECT_GT(counter(), before) << "a heartbeat 1.5 s off counts as none";
        fresh = true;
        ASSERT_TRUE(wait_scenes(scenes() + 2));
    }
    stop = true;
    beat.join();
    std::string err = s.service->err_text();
    auto changes = hal::lines_with(err, "[composer] the Mac side shows the layers");
    auto nobody = hal::lines_with(err, "[composer] nobody reads the layer list");
    EXPECT_EQ(changes.size(), 3u) << err;
    EXPECT_EQ(nobody.size(), 2u) << err;
}

// Two clients presenting 3000 scenes each at once: every scene in the layer list is one
// client's whole scene, never records of one over the other's count, nor one
// client's colour over the other's buffers.
TEST(LayerList, TwoClientsAtOnceNeverMixTheirScenes) {
    hal::system s("two", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::string reader = rig::host_program("tests/hal/layer_reader");
    pid_t reader_pid = fork();
    if (reader_pid == 0) {
        dup2(out[1], 1);
        close_range(3, ~0u, 0);
        execl(reader.c_str(), reader.c_str(), s.layers().c_str(), "240", "--beat", "--clients", "--scenes", "6000",
              (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    auto one = s.client_bg("one", {"layers", "3000", "0", "1"});
    auto two = s.client_bg("two", {"layers", "3000", "0", "2"});
    EXPECT_EQ(one->wait(240000), 0) << one->err_text();
    EXPECT_EQ(two->wait(240000), 0) << two->err_text();
    int st = 0;
    waitpid(reader_pid, &st, 0);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
    close(out[0]);
    EXPECT_EQ(WEXITSTATUS(st), 0) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("reader: (\\d+) scenes taken, \\d+ skipped, last scene 6000, sequence 12000, .*: all sound")))
        << text;
    EXPECT_GT(std::stoi(m[1]), 10) << text;
    EXPECT_EQ(kill(s.service->pid, 0), 0);
}

// The display app (a window and the frame buffer mode) beside a HAL service
// started again 20 times, and beside guests that cut the layer list and the
// frame buffer file to 0 bytes and back while scenes come: neither app
// ends; each says once that a file was cut, and both take whole scenes
// again.
TEST(LayerList, TheDisplayAppOutlivesRestartsAndCutFiles) {
    hal::system s("restarts", {{"ro.tarvel.display_size", "320x480"}});
    s.start();
    ASSERT_EQ(s.client({"layers", "3"}).status, 0);
    std::string dir = rig::scratch("hal-restarts-display");
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir};
    std::string app = rig::host_program("display/tarvel_display");
    host_proc window({app, s.layers(), "--window", "--headless", dir + "/headless"}, env, dir + "/window.log");
    host_proc fb({app, s.layers(), "--fb", s.fb(), "--seconds", "900"}, env, dir + "/fb.log");
    const std::string layers = s.layers();
    auto seq = [&] { return file_u32(layers, offsetof(tarvel_layer_list, seq)); };
    auto done = [&] { return file_u32(layers, offsetof(tarvel_layer_list, reader_done)); };
    // The frame buffer mode has drawn the last scene.
    auto drawn = [&] {
        uint32_t q = seq();
        return q != 0 && !(q & 1) && done() == q;
    };
    ASSERT_TRUE(wait_for(drawn, 30000)) << window.text() << fb.text();

    for (int i = 0; i < 20; i++) {
        s.service.reset();
        ASSERT_TRUE(window.running()) << "restart " << i << "\n" << window.text();
        ASSERT_TRUE(fb.running()) << "restart " << i << "\n" << fb.text();
        s.service = std::make_unique<hal::guest>(s.root, "service-" + std::to_string(i),
                                                 hal::spec_for("guest_hal_service", {}), s.env);
        ASSERT_TRUE(s.service->wait_err("[composer] registered android.hardware.power.IPower/default"))
            << s.service->err_text();
        if (i % 5 == 4) {
            ASSERT_EQ(s.client({"layers", "2"}).status, 0) << "restart " << i;
        }
        ASSERT_TRUE(window.running()) << "restart " << i << "\n" << window.text();
        ASSERT_TRUE(fb.running()) << "restart " << i << "\n" << fb.text();
    }
    ASSERT_TRUE(wait_for(drawn, 30000)) << fb.text();
    EXPECT_EQ(window.count("was cut short while mapped"), 0) << window.text();
    EXPECT_EQ(fb.count("was cut short while mapped"), 0) << fb.text();

    // Scenes keep coming while guests cut the files.
    auto pacer = s.client_bg("pacer", {"layers", "100000", "20"});
    ASSERT_TRUE(wait_for([&] { return seq() > 20; }, 30000));
    auto cut = s.client({"cut", "/data/local/tmp/screen.layers", std::to_string(TARVEL_LAYERS_SIZE), "300"});
    ASSERT_EQ(cut.status, 0) << host_out(cut);
    const char *list_line = "[display] layer list ";
    ASSERT_TRUE(wait_for([&] { return window.count("was cut short while mapped") >= 1; }, 10000)) << window.text();
    ASSERT_TRUE(wait_for([&] { return fb.count("was cut short while mapped") >= 1; }, 10000)) << fb.text();
    uint32_t after = done();
    ASSERT_TRUE(wait_for([&] { return done() > after + 8; }, 20000)) << fb.text() << s.service->err_text();
    cut = s.client({"cut", "/data/local/tmp/screen.fb", std::to_string(tarvel_fb_size(320, 480)), "300"});
    ASSERT_EQ(cut.status, 0) << host_out(cut);
    ASSERT_TRUE(wait_for([&] { return fb.count("frame buffer file") >= 1; }, 10000)) << fb.text();
    // Whole again: frames go into the file once more, under its header.
    const std::string fbpath = s.fb();
    uint32_t counter = file_u32(fbpath, offsetof(tarvel_fb_header, counter));
    ASSERT_TRUE(wait_for(
        [&] {
            uint32_t c = file_u32(fbpath, offsetof(tarvel_fb_header, counter));
            return c != counter && !(c & TARVEL_FB_BUSY) && file_u32(fbpath, 0) == TARVEL_FB_MAGIC;
        },
        20000))
        << fb.text();
    EXPECT_TRUE(window.running()) << window.text();
    EXPECT_TRUE(fb.running()) << fb.text();
    int list_cuts = 0;
    for (auto &l : rig::lines(window.text())) list_cuts += l.rfind(list_line, 0) == 0 && l.find("was cut short") != std::string::npos;
    EXPECT_EQ(list_cuts, 1) << window.text();
    EXPECT_EQ(fb.count("layer list " + layers + " was cut short while mapped"), 1) << fb.text();
    EXPECT_EQ(fb.count("frame buffer file " + fbpath + " was cut short while mapped"), 1) << fb.text();
    EXPECT_EQ(kill(s.service->pid, 0), 0);
}

} // namespace
