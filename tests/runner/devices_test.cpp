// The emulated devices seen from guests: the evdev touch screen and keyboard
// fed through the root's FIFOs (a probe of every ioctl answer, and Debian's
// evtest), and the Android log socket.
#include "rig.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>

namespace {

struct input_event_rec {
    int64_t sec, usec;
    uint16_t type, code;
    int32_t value;
};

std::string records(std::initializer_list<input_event_rec> r) {
    return std::string((const char *)r.begin(), r.size() * sizeof(input_event_rec));
}

void make_fifos(const rig::root &root) {
    std::filesystem::create_directories(root.host("/dev/input"));
    ASSERT_EQ(mkfifo(root.host("/dev/input/event0").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(root.host("/dev/input/event1").c_str(), 0600), 0);
}

// Writes bytes into a FIFO as the touch tool does: opened write-only and
// non-blocking, which fails while no runner has it open; retried for a while.
bool feed(const std::string &fifo, const std::string &bytes, int wait_ms = 0) {
    int fd = -1;
    for (int i = 0; i < 1200 && fd < 0; i++) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

TEST(Devices, InputIoctlsAsTheKernelsEvdev) {
    auto root = rig::make_glibc_root("input-ioctls", {"guest_input"});
    make_fifos(root);
    struct size_case {
        const char *env;
        const char *x, *y;
    };
    for (const size_case &c : {size_case{"", "0..719", "0..1279"}, size_case{"1080x2400", "0..1079", "0..2399"},
                               size_case{"32x32", "0..719", "0..1279"}}) {
        rig::opts o;
        if (*c.env) o.env.push_back(std::string("TARVEL_DISPLAY_SIZE=") + c.env);
        else o.unset.push_back("TARVEL_DISPLAY_SIZE");
        auto r = rig::run_guest(root, {"exe /system/bin/guest_input"}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(rig::has_line(r.out, std::string("touch.abs0x35=") + c.x)) << c.env << "\n" << r.out;
        EXPECT_TRUE(rig::has_line(r.out, std::string("touch.abs0x36=") + c.y)) << c.env;
        if (*c.env) continue;
        for (const char *want : {
                 "touch.version=0x10001", "touch.id=6 0x5441 1 1", "touch.name=13 tarvel-touch",
                 "touch.name4=4 tarv--", "touch.phys=-1 2", "touch.prop=96 0x2", "touch.types=96 0xb 0",
                 "touch.keys=96 1 touch=1", "touch.abs=8 0x260800000000000", "touch.abs6=6 0x80 0x60",
                 "touch.abs0x2f=0..9", "touch.abs0x39=0..65535", "touch.abs0=errno 22", "touch.grab=0",
                 "touch.other=25", "touch.unknown=22",
                 "keys.id=6 0x5441 2 1", "keys.name=16 tarvel-keyboard", "keys.prop=96 0", "keys.types=96 0x3 0",
                 "keys.keys=96 255 touch=0", "keys.abs=8 000000000000000", "keys.abs0x35=errno 22",
             })
            EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;
    }
}

// Records reach the guest whole, stamped with the time they were read;
// epoll and poll wake for them.
TEST(Devices, InputRecordsWakeAndAreStamped) {
    auto root = rig::make_glibc_root("input-read", {"guest_input"});
    make_fifos(root);
    std::thread touch([&] {
        feed(root.host("/dev/input/event0"),
             records({{0, 0, 3, 47, 0}, {0, 0, 3, 57, 5}, {0, 0, 0, 0, 0}}), 500);
    });
    std::thread keys([&] { feed(root.host("/dev/input/event1"), records({{0, 0, 1, 30, 1}}), 1500); });
    auto r = rig::run_guest(root, {"exe /system/bin/guest_input", "arg read"});
    touch.join();
    keys.join();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *want : {"short=22", "epoll=1 7", "read=48 same=1 fresh=1", "rec=3 47 0 / 3 57 5",
                             "rest=24 0 0 0", "empty=11", "poll=1 0x1 key=24 1 30 1"})
        EXPECT_TRUE(rig::has_line(r.out, want)) << want << "\n" << r.out;
}

// Debian's evtest lists both devices as the kernel would and prints a tap
// written into the FIFO.
TEST(Devices, EvtestListsTheDevicesAndPrintsATap) {
    auto root = rig::make_deb_root("evtest");
    make_fifos(root);
    rig::write_file(root.path + "/../spec", "exe /usr/bin/evtest\n");
    spawn::proc p;
    spawn::start(p, {rig::runner(), root.path, root.path + "/../spec"}, {}, "0\n");
    ASSERT_TRUE(p.wait_for("Testing ... (interrupt to exit)", 120)) << p.text;
    for (const char *want : {"/dev/input/event0:\ttarvel-touch", "/dev/input/event1:\ttarvel-keyboard",
                             "Input device ID: bus 0x6 vendor 0x5441 product 0x1 version 0x1",
                             "    Event code 53 (ABS_MT_POSITION_X)", "      Max      719",
                             "      Max     1279", "  Property type 1 (INPUT_PROP_DIRECT)"})
        EXPECT_NE(p.text.find(want), std::string::npos) << want << "\n" << p.text;
    // A touch down and a lift, as the touch tool writes them.
    ASSERT_TRUE(feed(root.host("/dev/input/event0"),
                     records({{0, 0, 3, 47, 0}, {0, 0, 3, 57, 1}, {0, 0, 3, 53, 100}, {0, 0, 3, 54, 200},
                              {0, 0, 1, 330, 1}, {0, 0, 0, 0, 0}})));
    ASSERT_TRUE(feed(root.host("/dev/input/event0"), records({{0, 0, 3, 57, -1}, {0, 0, 1, 330, 0}, {0, 0, 0, 0, 0}})));
    EXPECT_TRUE(p.wait_for("code 330 (BTN_TOUCH), value 0", 60)) << p.text;
    for (const char *want : {"type 3 (EV_ABS), code 53 (ABS_MT_POSITION_X), value 100",
                             "type 3 (EV_ABS), code 54 (ABS_MT_POSITION_Y), value 200",
                             "type 1 (EV_KEY), code 330 (BTN_TOUCH), value 1", "-------------- SYN_REPORT ------------"})
        EXPECT_NE(p.text.find(want), std::string::npos) << want << "\n" << p.text;
    EXPECT_EQ(p.text.find("time 0.000000"), std::string::npos) << "records keep the writer's zero times";
}

TEST(Devices, LogRecordsBecomeLines) {
    auto root = rig::make_glibc_root("logd", {"guest_logd"});
    auto r = rig::run_guest(root, {"exe /system/bin/guest_logd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> want = {
        "[logd] prio2: a verbose line", "[logd] prio3: a debug line", "[logd] prio4: a info line",
        "[logd] prio5: a warn line",    "[logd] prio6: a error line", "[logd] prio7: a fatal line",
        "[logd] Tag: hello",            "[logd] Unended: the tag has no NUL",
        "[logd] log: three entries",    "[logd] Tabs: a\tb\nc",       "[logd] Msg: by sendmsg",
    };
    // The tab-and-newline message is one record over two lines.
    std::vector<std::string> joined;
    for (const auto &l : rig::lines(r.err))
        if (l.rfind("[logd]", 0) == 0) joined.push_back(l);
        else if (!joined.empty() && l == "c") joined.back() += "\nc";
    EXPECT_EQ(joined, want) << r.err;
    // Every write is taken whole: the sum of its entries.
    for (const char *res : {"writev=23", "writev=26", "writev=20", "writev=37", "writev=21", "writev=10",
                            "sendmsg=27", "setsockopt=0"})
        EXPECT_TRUE(rig::has_line(r.out, res)) << res << "\n" << r.out;
    auto quiet = rig::run_guest(root, {"exe /system/bin/guest_logd"}, {{"TARVEL_NOLOGD=1"}});
    EXPECT_EQ(quiet.err.find("[logd]"), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.out, r.out);
}

}  // namespace
