// Surfaces the runner makes for its guest (private calls 0xfff2 to 0xfff5):
// the create requests the runner takes and refuses, descriptors that are not
// surfaces, mappings and unmaps, a surface passed between two runners and read
// by a host program by its id, the keeper that gives it up once the last
// descriptor anywhere is closed (in a forked child too), and a descriptor that
// outlived its surface.
#include "platform/surface.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

// The runners and this process find surfaces in a directory of the test's
// own (tests run in parallel, each in a process of its own).
rig::opts with(std::vector<std::string> env = {}) {
    static std::string dir = [] {
        std::string d = rig::scratch(std::string("surfaces-") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("TARVEL_SURFACES", d.c_str(), 1);
        return d;
    }();
    env.push_back("TARVEL_SURFACES=" + dir);
    return rig::opts{env};
}

rig::root root_of(const std::string &name) {
    return rig::make_glibc_root(name, {"guest_iosurface_static"});
}

std::vector<std::string> spec(const std::vector<std::string> &args) {
    std::vector<std::string> s = {"exe /system/bin/guest_iosurface_static"};
    for (auto &a : args) s.push_back("arg " + a);
    return s;
}

bool alive(uint32_t id) {
    tarvel_surface *s = tarvel_surface_lookup(id);
    tarvel_surface_release(s);
    return s != nullptr;
}

// Seconds until the surface is gone (polled), or -1 when it stays past limit.
double seconds_until_gone(uint32_t id, double limit) {
    auto t0 = clk::now();
    while (std::chrono::duration<double>(clk::now() - t0).count() < limit) {
        if (!alive(id)) return std::chrono::duration<double>(clk::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

bool wait_file(const std::string &path, int seconds = 60) {
    for (int i = 0; i < seconds * 20; i++) {
        if (rig::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(IOSurface, CreateRequests) {
    auto root = root_of("iosurf-create");
    const struct {
        std::vector<std::string> args, env;
        std::string out;
    } cases[] = {
        {{"256", "256", "4", "0", "0"}, {}, "fd=1 pitch=1024 id=set size=262144 same_id=1"},
        {{"100", "3", "4", "0", "2048"}, {}, "fd=1 pitch=2048 id=set size=16384 same_id=1"},
        {{"16", "16", "4", "1000000", "0"}, {}, "fd=1 pitch=64 id=set size=1015808 same_id=1"},
        {{"16384", "1", "4", "0", "0"}, {}, "fd=1 pitch=65536 id=set size=65536 same_id=1"},
        {{"0", "16", "4", "0", "0"}, {}, "err=-22 next_fd_same=1"},
        {{"16385", "16", "4", "0", "0"}, {}, "err=-22 next_fd_same=1"},
        {{"16", "16385", "4", "0", "0"}, {}, "err=-22 next_fd_same=1"},
        {{"16", "16", "0", "0", "0"}, {}, "err=-22 next_fd_same=1"},
        // Pitches the surfaces do not take as asked: below the row, and one they round.
        {{"256", "16", "4", "0", "1000"}, {}, "err=-12 next_fd_same=1"},
        {{"256", "16", "4", "0", "1032"}, {}, "err=-12 next_fd_same=1"},
        {{"16", "16", "4", "0", "0"}, {"TARVEL_IOSURFACE=0"}, "err=-38 next_fd_same=1"},
        {{"16", "16", "4", "0", "0"}, {"TARVEL_IOSURFACE=00"}, "fd=1 pitch=64 id=set size=16384 same_id=1"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = rig::run_guest(root, spec(args), with(c.env));
        EXPECT_EQ(r.out, c.out + "\n") << c.args[0] << "x" << c.args[1] << " " << c.args[4] << "\n" << r.err;
    }
}

TEST(IOSurface, DescriptorsThatAreNoSurfaces) {
    auto root = root_of("iosurf-calls");
    auto r = rig::run_guest(root, spec({"calls"}), with());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bad pointer: -14\n"
                     "ref of a file: 0, id of a file: 0\n"
                     "unref 0: 0, unref 0x1234: 0\n"
                     "ref of a surface: host, unref: 0\n");
}

TEST(IOSurface, MappingsAndUnmaps) {
    auto root = root_of("iosurf-maps");
    auto r = rig::run_guest(root, spec({"maps"}), with());
    EXPECT_EQ(r.status, 0) << r.err;
    // A fixed mapping shows the scratch file, not the pixels; no unmap of any
    // shape takes the pixels from their other users.
    EXPECT_EQ(r.out, "second view: same memory 5a\n"
                     "past the end: -22\n"
                     "fixed: in place 0\n"
                     "unmap inside: 0, unmap around: 0\n"
                     "still there: 5a\n"
                     "unmap start: 0, again: 0\n"
                     "still held: 5a 5a\n"
                     "fixed over it: -12\n");
}

TEST(IOSurface, SharedBetweenRunnersAndReadByIdUntilTheLastDescriptorCloses) {
    auto root = root_of("iosurf-share");
    std::string dir = root.host("/data");
    std::filesystem::create_directories(dir);
    rig::result a, b;
    rig::opts o = with();
    std::thread ta([&] { a = rig::run_guest(root, spec({"share-serve", "/data"}), o); });
    uint32_t id = wait_file(dir + "/id") ? (uint32_t)std::stoul(rig::read_file(dir + "/id")) : 0;
    std::thread tb([&] { b = rig::run_guest(root, spec({"share-call", "/data"}), o); });
    // The first runner has read what the second wrote and closed its own
    // descriptor; the second still holds its copy.
    bool closed = wait_file(dir + "/closed", 120);
    int seen = -1;
    if (tarvel_surface *s = tarvel_surface_lookup(id)) {
        seen = ((uint8_t *)tarvel_surface_base(s))[100];
        EXPECT_EQ(tarvel_surface_width(s), 64u);
        tarvel_surface_release(s);
    }
    // Two keeper passes later it is still there, held by that one copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    bool held = alive(id);
    rig::write_file(dir + "/release", "");
    tb.join();
    double gone = seconds_until_gone(id, 30);
    rig::write_file(dir + "/end", "");
    ta.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(seen, 0x22);
    EXPECT_TRUE(held);
    EXPECT_GE(gone, 0);
    EXPECT_LE(gone, 10); // a keeper pass (2 s) on a busy machine
    EXPECT_EQ(a.out, "the other wrote: 22\n") << a.err;
    EXPECT_EQ(b.out, "id " + std::to_string(id) + ", first wrote: 11\n") << b.err;
}

TEST(IOSurface, AForkedChildHasAKeeperOfItsOwn) {
    auto root = root_of("iosurf-fork");
    std::string dir = root.host("/data");
    std::filesystem::create_directories(dir);
    rig::result r;
    rig::opts o = with();
    std::thread t([&] { r = rig::run_guest(root, spec({"fork-keeper", "/data"}), o); });
    bool made = wait_file(dir + "/child-id", 120);
    uint32_t id = made ? (uint32_t)std::stoul(rig::read_file(dir + "/child-id")) : 0;
    double gone = made ? seconds_until_gone(id, 30) : -1;
    rig::write_file(dir + "/end", "");
    t.join();
    EXPECT_TRUE(made);
    EXPECT_GE(gone, 0);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(IOSurface, ADescriptorOutlivesItsSurface) {
    auto root = root_of("iosurf-orphan");
    std::string dir = root.host("/data");
    std::filesystem::create_directories(dir);
    auto r = rig::run_guest(root, spec({"orphan", "/data"}), with());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_file(dir + "/orphan", 120));
    EXPECT_EQ(rig::read_file(dir + "/orphan"), "map: -19, ref: 0, id kept: 1\n");
}

} // namespace
