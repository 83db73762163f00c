// Camera channels of the real service: the queries and their framing, the
// test picture at asked sizes and formats, the sources the choice names
// (none, black, the desk picture) and the desk notifications.
#include "hw_rig.h"

#include "common/hwproto.h"
#include "common/notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// One query and its whole reply (status and data).
struct reply {
    std::string head; // length and status with ':' or NUL
    std::string data;
};

reply ask(int fd, const std::string &query) {
    hwt::send_all(fd, query + std::string(1, '\0'));
    reply r;
    r.head = hwt::read_n(fd, HW_CAMERA_REPLY_HEAD);
    long long len = r.head.size() == HW_CAMERA_REPLY_HEAD ? hw_camera_reply_length(r.head.data()) : -1;
    if (len > 3) r.data = hwt::read_n(fd, (size_t)len - 3, 20);
    return r;
}

std::string frame_query(unsigned w, unsigned h, uint32_t pix) {
    char q[96];
    hw_frame_query_line(q, sizeof q, w, h, pix);
    return q;
}

std::string rgba_at(const std::string &frame, unsigned w, unsigned x, unsigned y) {
    return frame.substr(((size_t)y * w + x) * 4, 4);
}

const std::string NO_FRAME = std::string("0000000bko:");

TEST(HwCamera, Queries) {
    auto root = hwt::make_root("cam-queries");
    auto d = hwt::start(root, {{"--camera-test"}});
    ASSERT_TRUE(d.wait_for("(a test picture)")) << d.text();
    // Bytes after the first line are the first query.
    int fd = hwt::open_channel(d, std::string("camera name=mac-back\nlist") + '\0');
    EXPECT_EQ(hwt::read_n(fd, 11 + 208), "000000d3ok:" + std::string(HW_CAMERA_LIST));
    EXPECT_TRUE(d.wait_for("a camera client came (camera name=mac-back)")) << d.text();
    for (const char *q : {"connect", "disconnect", "start", "stop", "stop"}) {
        reply r = ask(fd, q);
        EXPECT_EQ(r.head, std::string("00000003ok\0", 11)) << q;
    }
    reply u = ask(fd, "configure streams=0:640x480@23");
    EXPECT_EQ(u.head + u.data, "00000010ko:unknown query");
    EXPECT_TRUE(d.wait_for("camera: unknown query 'configure streams=0:640x480@23'")) << d.text();

    // Frames the service does not give.
    for (const std::string &q : {frame_query(640, 480, HW_PIX_YV12), frame_query(0, 10, HW_PIX_RGB4),
                                 frame_query(4097, 10, HW_PIX_RGB4), std::string("frame dim=axb pix=1 offset=0"),
                                 std::string("frame dim=10x10 pix=876758866 offset=1")}) {
        reply r = ask(fd, q);
        EXPECT_EQ(r.head + r.data, NO_FRAME + "no frame") << q;
    }

    // A query is answered only once its NUL arrives.
    std::string q = frame_query(8, 8, HW_PIX_RGB4);
    hwt::send_all(fd, q.substr(0, 10));
    EXPECT_EQ(hwt::read_for(fd, 0.3), "");
    hwt::send_all(fd, q.substr(10) + std::string(1, '\0'));
    EXPECT_EQ(hwt::read_n(fd, 11), "00000103ok:");
    hwt::read_n(fd, 8 * 8 * 4);

    // A query that never ends is not buffered without bound.
    hwt::send_all(fd, std::string(HW_CAMERA_QUERY_MAX + 100, 'q'));
    EXPECT_TRUE(hwt::closed_by_peer(fd));
    close(fd);
    EXPECT_TRUE(d.wait_for("the camera client left (camera name=mac-back, 1 frames sent)")) << d.text();
}

TEST(HwCamera, TestPictureInBothFormats) {
    auto root = hwt::make_root("cam-test");
    auto d = hwt::start(root, {{"--camera-test"}});
    ASSERT_TRUE(d.wait_for("serving at")) << d.text();
    int fd = hwt::open_channel(d, "camera\n");
    reply r = ask(fd, frame_query(1280, 720, HW_PIX_RGB4));
    EXPECT_EQ(r.head, "00384003ok:");
    ASSERT_EQ(r.data.size(), 1280u * 720 * 4);
    // Row 0 holds the bars alone, each 160 pixels wide.
    const char *bars[] = {"\xff\xff\xff", "\xff\xff\x00", "\x00\xff\xff", "\x00\xff\x00",
                          "\xff\x00\xff", "\xff\x00\x00", "\x00\x00\xff", "\x00\x00\x00"};
    for (unsigned b = 0; b < 8; b++)
        for (unsigned x : {b * 160, b * 160 + 159})
            EXPECT_EQ(rgba_at(r.data, 1280, x, 0), std::string(bars[b], 3) + "\xff") << "column " << x;
    // The square: 180 white pixels in a row somewhere on row 300.
    std::string row = r.data.substr(300 * 1280 * 4, 1280 * 4);
    size_t white = 0;
    for (unsigned x = 160; x < 1280; x++) white += rgba_at(row, 1280, x, 0) == "\xff\xff\xff\xff";
    EXPECT_LE(white, 180u);
    EXPECT_GE(white, 20u);

    // Scaled to 4:3 the middle 960 columns are kept: column 0 is yellow.
    r = ask(fd, frame_query(640, 480, HW_PIX_YU12));
    EXPECT_EQ(r.head, "00070803ok:");
    ASSERT_EQ(r.data.size(), 460800u);
    EXPECT_EQ((uint8_t)r.data[0], 226);          // Y of yellow
    EXPECT_EQ((uint8_t)r.data[307200], 0);       // U
    EXPECT_EQ((uint8_t)r.data[307200 + 76800], 148); // V
    r = ask(fd, frame_query(641, 481, HW_PIX_YU12));
    EXPECT_EQ(r.data.size(), 308321u + 2 * 77361);
    close(fd);
    EXPECT_TRUE(d.wait_for("camera: sent RGBA frame 1, 1280x720, mean brightness")) << d.text();
}

TEST(HwCamera, ChosenSources) {
    {
        // No camera on this host: "start" is answered, frames are not.
        auto root = hwt::make_root("cam-none");
        auto d = hwt::start(root);
        int fd = hwt::open_channel(d, "camera\n");
        EXPECT_EQ(ask(fd, "start").head, std::string("00000003ok\0", 11));
        EXPECT_TRUE(d.wait_for("no camera on this Mac")) << d.text();
        reply r = ask(fd, frame_query(64, 48, HW_PIX_RGB4));
        EXPECT_EQ(r.head + r.data, NO_FRAME + "no frame");
        close(fd);
    }
    // Black frames; two channels start the source once, and it keeps
    // running until the second stops.
    auto root = hwt::make_root("cam-off");
    auto d = hwt::start(root, {{}, {"TARVEL_CAMERA=off"}});
    int a = hwt::open_channel(d, "camera\n"), b = hwt::open_channel(d, "camera\n");
    ask(a, "start");
    ask(b, "start");
    EXPECT_TRUE(d.wait_for("camera: off (chosen): black frames")) << d.text();
    EXPECT_EQ(d.count("camera: off (chosen)"), 1);
    ask(a, "stop");
    reply r = ask(b, frame_query(32, 18, HW_PIX_RGB4));
    ASSERT_EQ(r.head, "00000903ok:");
    EXPECT_EQ(r.data, [] {
        std::string s;
        for (int i = 0; i < 32 * 18; i++) s += std::string("\0\0\0\xff", 4);
        return s;
    }());
    ask(b, "stop");
    r = ask(b, frame_query(32, 18, HW_PIX_RGB4));
    EXPECT_EQ(r.head + r.data, NO_FRAME + "no frame");
    close(a);
    close(b);
}

// The most memory a process has held, in KiB.
unsigned long peak_kib(pid_t pid) {
    for (const auto &l : rig::lines(rig::read_file("/proc/" + std::to_string(pid) + "/status")))
        if (l.rfind("VmHWM:", 0) == 0) return strtoul(l.c_str() + 6, nullptr, 10);
    return 0;
}

// A desk frame file: w x h BGRA with B = 4x, G = 8y, R = 100, the sequence
// word, and (version 2) the window rectangle.
void write_desk(const std::string &path, int w, int h, uint64_t seq, uint16_t rx, uint16_t ry, uint16_t rw,
                uint16_t rh, size_t cut = 0) {
    std::string f = "TDSK";
    uint32_t version = 2;
    int32_t ww = w, hh = h;
    uint16_t rect[4] = {rx, ry, rw, rh};
    f.append((const char *)&version, 4).append((const char *)&ww, 4).append((const char *)&hh, 4);
    f.append((const char *)&seq, 8).append((const char *)rect, 8);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) f += std::string{(char)(x * 4), (char)(y * 8), 100, 0};
    rig::write_file(path + ".new", f.substr(0, f.size() - cut));
    rename((path + ".new").c_str(), path.c_str());
}

TEST(HwCamera, DeskPicture) {
    hwt::bus bus;
    ASSERT_TRUE(hwt::start_bus(&bus, "cam-desk"));
    auto notes = hwt::listen_notes(bus, rig::scratch("cam-desk-notes") + "/notes");
    auto root = hwt::make_root("cam-desk");
    std::string desk = root.path + "/data/local/tmp/tarvel-desk.bgra";
    write_desk(desk, 64, 32, 2, 0, 0, 0, 0);
    auto d = hwt::start(root, {{}, {"TARVEL_CAMERA=desktop", bus.env()}});
    int back = hwt::open_channel(d, "camera name=mac-back\n"), front = hwt::open_channel(d, "camera name=mac-front\n");
    ask(back, "start");
    EXPECT_TRUE(d.wait_for("camera: the Mac's screen behind the app's window (chosen)")) << d.text();
    EXPECT_TRUE(hwt::eventually([&] { return notes.text().find("org.tarvel.desk.on") != std::string::npos; }))
        << notes.text();
    EXPECT_NE(notes.text().find("string \"" + root.path + "/data/local/tmp\""), std::string::npos) << notes.text();

    // At its own size the picture comes back as it is; the front camera sees it mirrored.
    reply r = ask(back, frame_query(64, 32, HW_PIX_RGB4));
    ASSERT_EQ(r.data.size(), 64u * 32 * 4) << r.head;
    const std::string px53 = {100, 24, 20, (char)255};
    EXPECT_EQ(rgba_at(r.data, 64, 5, 3), px53);
    r = ask(front, frame_query(64, 32, HW_PIX_RGB4));
    ASSERT_EQ(r.data.size(), 64u * 32 * 4) << r.head;
    EXPECT_EQ(rgba_at(r.data, 64, 58, 3), px53);

    // A portrait window near the right edge: a landscape picture shows its
    // area centred, the screen around it, and black beyond the screen.
    write_desk(desk, 64, 32, 4, 40, 0, 16, 32);
    r = ask(back, frame_query(32, 16, HW_PIX_RGB4));
    ASSERT_EQ(r.data.size(), 32u * 16 * 4) << r.head;
    EXPECT_EQ(rgba_at(r.data, 32, 30, 8), std::string("\0\0\0\xff", 4));
    EXPECT_EQ(rgba_at(r.data, 32, 16, 8)[0], 100);
    EXPECT_EQ((uint8_t)rgba_at(r.data, 32, 16, 8)[2], 194); // halfway between source columns 48 and 49

    // A frame being written, and a file cut short, give no frame.
    write_desk(desk, 64, 32, 5, 0, 0, 0, 0);
    EXPECT_EQ(ask(back, frame_query(64, 32, HW_PIX_RGB4)).data, "no frame");
    write_desk(desk, 64, 32, 6, 0, 0, 0, 0, 100);
    EXPECT_EQ(ask(back, frame_query(64, 32, HW_PIX_RGB4)).data, "no frame");
    // A header that claims a 16384 x 16384 picture in a file of 32 bytes
    // gives no frame, and the service never takes a gigabyte for it.
    write_desk(desk, 16384, 0, 8, 0, 0, 0, 0);
    {
        std::string f = rig::read_file(desk);
        int32_t h = 16384;
        f.replace(12, 4, (const char *)&h, 4);
        rig::write_file(desk + ".new", f);
        rename((desk + ".new").c_str(), desk.c_str());
    }
    EXPECT_EQ(ask(back, frame_query(64, 32, HW_PIX_RGB4)).data, "no frame");
    EXPECT_LT(peak_kib(d.pid), 256u * 1024) << "KiB at the peak";

    hwt::post(bus, TARVEL_NOTE_CAMERA);
    EXPECT_TRUE(d.wait_for("camera: a new choice (desktop): switching")) << d.text();
    ask(back, "stop");
    EXPECT_TRUE(hwt::eventually([&] { return notes.text().find("org.tarvel.desk.off") != std::string::npos; }))
        << notes.text();
    EXPECT_TRUE(d.wait_for("camera: the screen no longer")) << d.text();
    close(back);
    close(front);
}

// The desk file is the display app's: a regular file in the guest's own
// data/local/tmp. A link there (to a FIFO, to a host file, or the folder
// itself a link) and a FIFO in its place give no frame at once, hold no
// channel, and never show a file from outside the root.
TEST(HwCamera, TheDeskFileIsReadOnlyInsideTheRoot) {
    const std::string cases[] = {"fifo", "link to a fifo", "link out", "folder link out"};
    for (size_t i = 0; i < 4; i++) {
        const std::string &c_ = cases[i];
        SCOPED_TRACE(c_);
        auto root = hwt::make_root("cam-desk-hostile-" + std::to_string(i));
        std::string tmp = root.path + "/data/local/tmp", outside = root.path + "/../outside";
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        write_desk(outside + "/tarvel-desk.bgra", 8, 4, 2, 0, 0, 0, 0);
        mkfifo((outside + "/fifo").c_str(), 0600);
        if (c_ == "fifo") {
            ASSERT_EQ(mkfifo((tmp + "/tarvel-desk.bgra").c_str(), 0600), 0);
        } else if (c_ == "link to a fifo") {
            ASSERT_EQ(symlink((outside + "/fifo").c_str(), (tmp + "/tarvel-desk.bgra").c_str()), 0);
        } else if (c_ == "link out") {
            ASSERT_EQ(symlink((outside + "/tarvel-desk.bgra").c_str(), (tmp + "/tarvel-desk.bgra").c_str()), 0);
        } else {
            std::filesystem::remove_all(tmp);
            ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
        }
        auto d = hwt::start(root, {{}, {"TARVEL_CAMERA=desktop"}});
        for (int channel = 0; channel < 2; channel++) {
            int fd = hwt::open_channel(d, "camera name=mac-back\n");
            ask(fd, "start");
            double t0 = hwt::now();
            reply r = ask(fd, frame_query(8, 4, HW_PIX_RGB4));
            EXPECT_EQ(r.head + r.data, NO_FRAME + "no frame");
            EXPECT_LT(hwt::now() - t0, 2.0);
            close(fd);
        }
        EXPECT_TRUE(d.wait_for("the camera client left (camera name=mac-back, 0 frames sent)")) << d.text();
        EXPECT_EQ(d.count("is a link or lies behind one: no desk picture"), c_ == "fifo" ? 0 : 1) << d.text();
    }
}

// A camera whose stream has ended is said to be not running when no frame
// has come 3 s after it started; one that only waits is running.
TEST(HwCamera, TheNoFrameLineSaysWhetherTheSessionRuns) {
    for (const char *mode : {"silent", "fails"}) {
        SCOPED_TRACE(mode);
        auto root = hwt::make_root(std::string("cam-v4l2-") + mode);
        auto d = hwt::start(root, {{}, {std::string("LD_PRELOAD=") + TARVEL_FAKE_V4L2, "TARVEL_CAMERA=",
                                        std::string("TARVEL_TEST_V4L2=") + mode}});
        int fd = hwt::open_channel(d, "camera\n");
        ask(fd, "start");
        EXPECT_TRUE(d.wait_for("camera on (Fake cam)")) << d.text();
        EXPECT_TRUE(d.wait_for("camera: no frame 3 s after starting (session running: " +
                                   std::string(strcmp(mode, "fails") ? "1" : "0") +
                                   "; the camera in use by another app?)",
                               8))
            << d.text();
        close(fd);
    }
}

} // namespace
