// The bridges' models on their own, without a screen: base64 texts, the
// desk camera's area and frame sizes, capture frame sizes and the test
// pattern, names of shared and picked files, the open panel's patterns,
// guest paths resolved inside the root, the frame files against a guest
// that cuts them short or writes over their heads, the language's tags, the
// click file's scroll events and the drawn images.
#include "drig.h"

#include "common/prefs/prefs.h"
#include "display/app/icon.h"
#include "display/bridges/ClickFile.h"
#include "display/bridges/DeskGeometry.h"
#include "display/bridges/FrameFile.h"
#include "display/bridges/HostCapture.h"
#include "display/bridges/LanguageWatch.h"
#include "display/bridges/PickFiles.h"
#include "display/bridges/PickTypes.h"
#include "display/bridges/ShareItem.h"
#include "display/bridges/Text64.h"
#include "display/guest/GuestFiles.h"

#include <QApplication>
#include <QLineEdit>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(Text64, Decoding) {
    struct Case {
        QByteArray in;
        QString share, plain; // null: none
    } cases[] = {
        {"", "", ""},
        {"aGVsbG8=", "hello", "hello"},
        {"5aW9", "好", "好"},
        {"aGVsbG8", "hello", "hello"},  // no filling: still the text
        {"aGV*bG8=", QString(), ""},    // a character outside the alphabet
        {"/w==", QString(), QString()}, // 0xff is not UTF-8
    };
    for (const Case &c : cases) {
        EXPECT_EQ(share_from64(c.in), c.share) << c.in.constData();
        EXPECT_EQ(share_from64(c.in).isNull(), c.share.isNull()) << c.in.constData();
        EXPECT_EQ(from64(c.in), c.plain) << c.in.constData();
        EXPECT_EQ(from64(c.in).isNull(), c.plain.isNull()) << c.in.constData();
    }
    EXPECT_EQ(to64("好"), "5aW9");
}

TEST(DeskGeometry, AreaAndFrame) {
    struct Case {
        QRectF screen, content;
        double scale;
        QSizeF area;
        QSize frame;
    } cases[] = {
        // Grown to 4:3 around a wide window, to 16:9 around a tall one.
        {{0, 0, 1440, 900}, {400, 300, 480, 270}, 1, {480, 360}, {480, 360}},
        {{0, 0, 1440, 900}, {400, 100, 300, 600}, 1, {1066.67, 600}, {1066, 600}},
        // Scale 2 and the 2048 limit.
        {{0, 0, 1600, 1200}, {0, 0, 1600, 1200}, 2, {1600, 1200}, {2048, 1536}},
        {{0, 0, 1440, 900}, {100, 100, 960, 540}, 2, {960, 720}, {1920, 1440}},
        {{0, 0, 1440, 900}, {0, 0, 960, 540}, 2, {960, 630}, {1920, 1260}},
        // Kept on the screen; a sliver gives the smallest frame.
        {{0, 0, 1440, 900}, {1300, 700, 400, 400}, 1, {247.78, 200}, {246, 200}},
        {{0, 0, 1440, 900}, {10, 10, 1, 1}, 1, {1.78, 1}, {2, 2}},
    };
    for (const Case &c : cases) {
        DeskConfig d = desk_config(c.screen, c.content, c.scale);
        EXPECT_NEAR(d.area.width(), c.area.width(), 0.01) << c.content.x();
        EXPECT_NEAR(d.area.height(), c.area.height(), 0.01) << c.content.x();
        EXPECT_EQ(d.frame, c.frame) << c.content.x();
    }
    // The window's place in the area, y from the top; the source rectangle in
    // the screen's top-left coordinates.
    DeskConfig d = desk_config({0, 0, 1440, 900}, {400, 300, 480, 270}, 1);
    EXPECT_EQ(d.area, QRectF(400, 255, 480, 360));
    EXPECT_EQ(d.winRel, QRectF(0, 45.0 / 360, 1, 270.0 / 360));
    EXPECT_EQ(d.source, QRectF(400, 900 - 615, 480, 360));
    EXPECT_EQ(desk_window_in(d.winRel, 480, 360), QRect(0, 45, 480, 270));
    // A 960 x 540 point window at scale 2 with room around it: 1920 x 1440.
    EXPECT_EQ(desk_config({0, 0, 3000, 2000}, {1000, 700, 960, 540}, 2).frame, QSize(1920, 1440));
}

TEST(Capture, FrameSizeAndPattern) {
    EXPECT_EQ(HostCapture::frameSize({301, 199}), QSize(300, 198));
    EXPECT_EQ(HostCapture::frameSize({3840, 2160}), QSize(1920, 1080));
    EXPECT_EQ(HostCapture::frameSize({1, 5000}), QSize(2, 1920));
    std::vector<uint8_t> px(64 * 32 * 4);
    HostCapture::pattern(px.data(), 64, 32, 3);
    auto at = [&](int x, int y) {
        return std::vector<uint8_t>(&px[(y * 64 + x) * 4], &px[(y * 64 + x) * 4 + 4]);
    };
    EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{40, 0, 0, 255}));
    EXPECT_EQ(at(23, 31), (std::vector<uint8_t>{40, 31 * 255 / 32, 23 * 255 / 64, 255}));
    // The band of frame 3 starts at column 24, 40 wide.
    EXPECT_EQ(at(23, 5)[0], 40);
    EXPECT_EQ(at(24, 5), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(at(63, 5), (std::vector<uint8_t>{255, 255, 255, 255}));
}

// A stop that a capture's thread queued is for that capture only: queued
// for a capture whose file the guest cut short, it does not end the next
// request's capture, which started before the stop was taken.
TEST(Capture, AQueuedStopEndsOnlyItsOwnCapture) {
    drig::XSession x;
    std::string dir = drig::scratch("bridges-unit-capture-stop");
    std::string tmp = dir + "/root/data/local/tmp";
    fs::create_directories(tmp);
    drig::write_file(tmp + "/a.bin", "");
    drig::write_file(tmp + "/b.bin", "");
    GuestFiles files(QString::fromStdString(dir + "/root"));
    struct Conn {
        int fd[2] = {-1, -1};
        std::string got;
        Conn() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
        ~Conn() { close(fd[0]), close(fd[1]); }
        const std::string &take() {
            char buf[4096];
            for (ssize_t n; (n = read(fd[1], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
            return got;
        }
        bool wait_for(const std::string &text) {
            return drig::wait_until([&] {
                QApplication::processEvents();
                return take().find(text) != std::string::npos;
            });
        }
    } a, b;
    HostCapture capture(&files, false);
    auto pick = [&](Conn &c, const char *file) {
        QByteArray line =
            "capture pick " + QByteArray(file).toBase64() + " " + QByteArray("com.a").toBase64();
        capture.line(c.fd[0], line);
    };
    pick(a, "/data/local/tmp/a.bin");
    // The picker offers the screen first: Return takes it.
    QLineEdit *filter = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "tarvel-capture-picker" && w->isVisible())
            filter = w->findChild<QLineEdit *>();
    ASSERT_TRUE(filter);
    emit filter->returnPressed();
    ASSERT_TRUE(a.wait_for("\nf\n")) << a.got;
    ASSERT_EQ(a.got.rfind("capture ok ", 0), 0u) << a.got;
    // The file cut short: the capture's thread queues its stop at its next
    // frames, and the main thread takes none of them before the next request.
    ASSERT_EQ(truncate((tmp + "/a.bin").c_str(), 0), 0);
    usleep(300000);
    setenv("TARVEL_CAPTURE_TEST", "pattern:64x32", 1);
    pick(b, "/data/local/tmp/b.bin");
    unsetenv("TARVEL_CAPTURE_TEST");
    ASSERT_TRUE(b.wait_for("capture ok 64 32\nf\nf\nf\n")) << b.got;
    EXPECT_EQ(b.got.find("capture stop"), std::string::npos) << b.got;
    EXPECT_EQ(a.take().find("capture stop"), std::string::npos) << a.got;
    capture.closed(b.fd[0]);
}

TEST(Names, SharedAndPicked) {
    std::string dir = drig::scratch("bridges-unit-names");
    for (const char *f : {"a.txt", "a 2.txt", "abc", ".bashrc", "x.tar.gz"})
        drig::write_file(dir + "/" + f, "");
    QString d = QString::fromStdString(dir);
    EXPECT_EQ(share_free_name(d, "a.txt"), d + "/a 3.txt");
    EXPECT_EQ(share_free_name(d, "abc"), d + "/abc 2");
    EXPECT_EQ(share_free_name(d, ".bashrc"), d + "/.bashrc 2");
    EXPECT_EQ(share_free_name(d, "x.tar.gz"), d + "/x.tar 2.gz");
    EXPECT_EQ(share_free_name(d, "new.txt"), d + "/new.txt");
    ShareItem text, link, bare, file;
    link.kind = ShareItem::Url;
    link.url = QUrl("https://ex.org/a?b");
    bare.kind = ShareItem::Url;
    bare.url = QUrl("mailto:x@y");
    file.kind = ShareItem::File;
    file.url = QUrl::fromLocalFile("/r/data/photo.jpg");
    // In the session's language (the program runs once in each).
    bool zh = tarvel_texts_chinese();
    EXPECT_EQ(share_item_name(text), zh ? "分享的文字.txt" : "Shared Text.txt");
    EXPECT_EQ(share_item_name(link), "ex.org.webloc");
    EXPECT_EQ(share_item_name(bare), zh ? "链接.webloc" : "Link.webloc");
    EXPECT_EQ(share_item_name(file), "photo.jpg");
    EXPECT_NE(share_webloc(QUrl("https://ex.org/a&b")).indexOf("<string>https://ex.org/a&amp;b</string>"),
              -1);

    EXPECT_EQ(pick_copy_name("a.txt"), "a.txt");
    EXPECT_EQ(pick_copy_name(".x"), "_.x");
    EXPECT_EQ(pick_copy_name(""), "_");
    EXPECT_EQ(pick_copy_name("a/b\nc"), "a_b_c");
}

TEST(PickTypes, Patterns) {
    auto images_pdf = pick_patterns("image/*, Application/PDF");
    ASSERT_TRUE(images_pdf.has_value());
    for (const char *p : {"*.png", "*.jpg", "*.gif", "*.pdf"}) EXPECT_TRUE(images_pdf->contains(p)) << p;
    EXPECT_FALSE(images_pdf->contains("*.txt"));
    EXPECT_TRUE(pick_patterns("text/*")->contains("*.txt"));
    for (const char *open : {"", "*/*", "*", "application/*", "image/*,foo/bar-unknown", " , "})
        EXPECT_FALSE(pick_patterns(open).has_value()) << open;
}

TEST(GuestPaths, ResolvedInsideTheRoot) {
    std::string dir = drig::scratch("bridges-unit-paths");
    std::string root = dir + "/root", tmp = root + "/data/local/tmp";
    fs::create_directories(tmp);
    fs::create_directories(root + "/etc");
    drig::write_file(root + "/etc/hosts", "guest");
    drig::write_file(dir + "/hosts", "host");
    fs::create_symlink("/etc/hosts", tmp + "/abs");
    fs::create_symlink("../../../../../../hosts", tmp + "/up");
    GuestFiles files(QString::fromStdString(root));
    auto read = [&](const char *p) {
        int fd = files.openGuest(p, O_RDONLY);
        if (fd < 0) return std::string("error ") + strerror(errno);
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        close(fd);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    };
    // Links and ".." stop at the root, as the guest sees them.
    EXPECT_EQ(read("/data/local/tmp/abs"), "guest");
    EXPECT_EQ(read("/data/local/tmp/up"), "error No such file or directory");
    EXPECT_EQ(read("/../../../hosts"), "error No such file or directory");
    EXPECT_EQ(read("/../../etc/hosts"), "guest");
    EXPECT_EQ(read("data/local/tmp/abs"), "error Invalid argument");
    EXPECT_EQ(read("/etc/ho\nsts"), "error Invalid argument");
    EXPECT_LT(files.openGuest("/data/local/tmp/abs", O_RDONLY | O_NOFOLLOW), 0);
}

TEST(FrameFiles, ACutFileIsNoFault) {
    std::string dir = drig::scratch("bridges-unit-frames");
    std::string tmp = dir + "/root/data/local/tmp";
    fs::create_directories(tmp);
    GuestFiles files(QString::fromStdString(dir + "/root"));
    FrameFile desk(FrameFile::Desk);
    QString error;
    ASSERT_TRUE(desk.openDesk(files, "tarvel-desk.bgra", &error)) << error.toStdString();
    EXPECT_EQ(fs::file_size(tmp + "/tarvel-desk.bgra"), 16777248u);
    std::vector<uint32_t> px(64 * 48, 0xff102030u);
    ASSERT_TRUE(desk.write((const uint8_t *)px.data(), 64, 48, 64 * 4, QRect(8, 6, 32, 24)));
    std::string f = drig::read_file(tmp + "/tarvel-desk.bgra");
    EXPECT_EQ(f.substr(0, 4), "TDSK");
    uint32_t head[3];
    uint64_t seq;
    uint16_t rect[4];
    memcpy(head, f.data() + 4, 12);
    memcpy(&seq, f.data() + 16, 8);
    memcpy(rect, f.data() + 24, 8);
    EXPECT_EQ(head[0], 2u);
    EXPECT_EQ(head[1], 64u);
    EXPECT_EQ(head[2], 48u);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(rect[0], 8);
    EXPECT_EQ(rect[1], 6);
    EXPECT_EQ(rect[2], 32);
    EXPECT_EQ(rect[3], 24);
    // The guest cuts the file short, or writes over its head: the next
    // frame, whole or in parts, is written into a file of the full length
    // with its head again, not a fault.
    EXPECT_FALSE(desk.restored());
    std::string desk_path = tmp + "/tarvel-desk.bgra";
    struct Cut {
        const char *what;
        off_t length; // -1: not cut, the head written over
        bool in_parts;
    } cuts[] = {{"cut to nothing", 0, false},
                {"cut in the head", 6, true},
                {"head written over", -1, false},
                {"cut in the pixels", 4000, true}};
    uint64_t want = 2;
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        if (c.length >= 0) {
            ASSERT_EQ(truncate(desk_path.c_str(), c.length), 0);
        } else {
            int fd = open(desk_path.c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, "EVILEVIL", 8, 0), 8);
            close(fd);
        }
        if (c.in_parts) {
            ASSERT_TRUE(desk.begin(64, 48, QRect()));
            ASSERT_TRUE(desk.rows((const uint8_t *)px.data(), 0, 48, 64, 64 * 4));
            ASSERT_TRUE(desk.end());
        } else {
            ASSERT_TRUE(desk.write((const uint8_t *)px.data(), 64, 48, 64 * 4, QRect()));
        }
        EXPECT_EQ(desk.restored(), c.length >= 0);
        want += 2;
        f = drig::read_file(desk_path);
        ASSERT_EQ(f.size(), 16777248u);
        EXPECT_EQ(f.substr(0, 4), "TDSK");
        memcpy(head, f.data() + 4, 12);
        memcpy(&seq, f.data() + 16, 8);
        EXPECT_EQ(head[0], 2u);
        EXPECT_EQ(head[1], 64u);
        EXPECT_EQ(seq, want);
    }
    // Frames larger than 2048 a side are not written.
    EXPECT_FALSE(desk.write((const uint8_t *)px.data(), 4096, 1, 0, QRect()));
    // A frame in parts: odd while it is written; given up, the frame before
    // is still there with its size, its window and an even word.
    auto word = [&](const std::string &file) {
        uint64_t v;
        memcpy(&v, drig::read_file(file).data() + 16, 8);
        return v;
    };
    std::string desk_file = tmp + "/tarvel-desk.bgra";
    ASSERT_TRUE(desk.begin(32, 16, QRect(1, 2, 3, 4)));
    EXPECT_EQ(word(desk_file), want + 1);
    EXPECT_FALSE(desk.end(false));
    f = drig::read_file(desk_file);
    memcpy(head, f.data() + 4, 12);
    memcpy(rect, f.data() + 24, 8);
    EXPECT_EQ(word(desk_file), want);
    EXPECT_EQ(head[1], 64u);
    EXPECT_EQ(head[2], 48u);
    EXPECT_EQ(rect[0], 0);
    ASSERT_TRUE(desk.begin(32, 16, QRect(1, 2, 3, 4)));
    std::vector<uint32_t> part(32 * 16, 0xff405060u);
    ASSERT_TRUE(desk.rows((const uint8_t *)part.data(), 0, 16, 32, 32 * 4));
    ASSERT_TRUE(desk.end());
    f = drig::read_file(desk_file);
    memcpy(head, f.data() + 4, 12);
    memcpy(rect, f.data() + 24, 8);
    EXPECT_EQ(word(desk_file), want + 2);
    EXPECT_EQ(head[1], 32u);
    EXPECT_EQ(head[2], 16u);
    EXPECT_EQ(rect[0], 1);
    EXPECT_EQ(rect[3], 4);
    uint32_t last;
    memcpy(&last, f.data() + 32 + (32 * 16 - 1) * 4, 4);
    EXPECT_EQ(last, 0xff405060u);

    // A capture file is the guest's own: never made, and never a second name.
    FrameFile cap(FrameFile::Capture);
    EXPECT_FALSE(cap.openCapture(files, "/data/local/tmp/cap.bin", 4, 2, &error));
    drig::write_file(tmp + "/cap.bin", "");
    ASSERT_TRUE(cap.openCapture(files, "/data/local/tmp/cap.bin", 4, 2, &error)) << error.toStdString();
    std::vector<uint32_t> small(8 * 4, 0x11223344u);
    ASSERT_TRUE(cap.write((const uint8_t *)small.data(), 8, 4, 8 * 4));
    f = drig::read_file(tmp + "/cap.bin");
    EXPECT_EQ(f.size(), 32u + 4 * 2 * 4);
    EXPECT_EQ(f.substr(0, 4), "TCAP");
    memcpy(&seq, f.data() + 16, 8);
    EXPECT_EQ(seq, 2u);
    // Rows wider and longer than the file: its own width and height of them
    // go, rows packed at its width.
    ASSERT_TRUE(cap.begin(4, 2));
    EXPECT_EQ(word(tmp + "/cap.bin"), 3u);
    std::vector<uint32_t> rows(6 * 3);
    for (size_t i = 0; i < rows.size(); i++) rows[i] = (uint32_t)i + 1;
    ASSERT_TRUE(cap.rows((const uint8_t *)rows.data(), 0, 3, 6, 6 * 4));
    ASSERT_TRUE(cap.end());
    f = drig::read_file(tmp + "/cap.bin");
    EXPECT_EQ(f.size(), 32u + 4 * 2 * 4);
    std::vector<uint32_t> got(8);
    memcpy(got.data(), f.data() + 32, 32);
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 7, 8, 9, 10}));
    EXPECT_EQ(word(tmp + "/cap.bin"), 4u);
    fs::create_hard_link(tmp + "/cap.bin", dir + "/elsewhere.bin");
    EXPECT_FALSE(cap.openCapture(files, "/data/local/tmp/cap.bin", 4, 2, &error));
    EXPECT_EQ(error, "not a regular file of its own");
}

TEST(Language, Tags) {
    struct Case {
        QStringList settings;
        QString tag;
    } cases[] = {{{"LANG=zh_CN.UTF-8"}, "zh-CN"},
                 {{"LANGUAGE=zh-Hans-CN"}, "zh-Hans-CN"},
                 {{"LANG=en US"}, QString()},
                 {{"LANG=C"}, "en"},
                 {{"LANGUAGE=de_DE@euro:fr"}, "de-DE"},
                 // LANGUAGE, then LC_ALL, LC_MESSAGES and LANG, in any order.
                 {{"LANG=fr_FR.UTF-8", "LC_MESSAGES=it_IT.UTF-8"}, "it-IT"},
                 {{"LANG=fr_FR.UTF-8", "LANGUAGE=", "LC_ALL=pt_BR"}, "pt-BR"},
                 {{"LC_TIME=de_DE.UTF-8"}, QString()},
                 {{}, QString()}};
    for (const Case &c : cases)
        EXPECT_EQ(LanguageWatch::tagOf(c.settings), c.tag) << c.settings.join(' ').toStdString();
}

// The click file's scroll as the view gets it: a trackpad's gesture with
// its phases, then the momentum with its own beginning, changes and end; a
// wheel's notches without phases.
TEST(ClickFile, ScrollPhasesReachTheView) {
    auto ev = ClickFile::scrollEvents(true, 100, 200, QPointF(10, 20));
    ASSERT_EQ(ev.size(), 1u + 10 + 1 + 1 + 28 + 1);
    std::vector<std::pair<int, int>> phases;
    for (const auto &e : ev) {
        phases.push_back({e.input.phase, e.input.momentum});
        EXPECT_TRUE(e.input.precise);
        EXPECT_EQ(e.input.at, QPointF(10, 20));
    }
    std::vector<std::pair<int, int>> want = {{1, 0}};
    want.insert(want.end(), 10, {4, 0});
    want.push_back({8, 0});
    want.push_back({0, 1});
    want.insert(want.end(), 28, {0, 4});
    want.push_back({0, 8});
    EXPECT_EQ(phases, want);
    EXPECT_EQ(ev[1].input.dy, 10);
    EXPECT_DOUBLE_EQ(ev[1].at, 0.02);
    EXPECT_DOUBLE_EQ(ev[11].at, 0.208);
    EXPECT_DOUBLE_EQ(ev[12].at, 0.22);
    EXPECT_EQ(ev[12].input.dy, 10);
    EXPECT_EQ(ev[13].input.dy, 9); // 8.5, rounded
    EXPECT_NEAR(ev.back().at, 0.22 + 29 * 0.016, 1e-9);

    auto wheel = ClickFile::scrollEvents(false, -3, 30, QPointF(1, 2));
    ASSERT_EQ(wheel.size(), 3u);
    for (size_t k = 0; k < wheel.size(); k++) {
        EXPECT_EQ(wheel[k].input.phase, 0);
        EXPECT_EQ(wheel[k].input.momentum, 0);
        EXPECT_FALSE(wheel[k].input.precise);
        EXPECT_EQ(wheel[k].input.dy, -1);
        EXPECT_DOUBLE_EQ(wheel[k].at, 0.03 * k);
    }
}

TEST(Images, MenubarAndIcon) {
    QImage m = tarvel_menubar_image(180, Qt::black); // 10 pixels a point
    auto alpha = [&](double x, double y) { return qAlpha(m.pixel((int)(x * 10), (int)((18 - y) * 10))); };
    EXPECT_GT(alpha(1.2, 9), 200);  // the window's outline
    EXPECT_EQ(alpha(4, 9), 0);      // inside it
    EXPECT_GT(alpha(3.6, 12), 200); // a button
    EXPECT_EQ(alpha(9.7, 9), 0);    // the gap around the phone
    EXPECT_GT(alpha(13.7, 9), 200); // the phone
    EXPECT_EQ(alpha(13.7, 3.1), 0); // its slot

    // One picture at two sizes; the plate's shadow falls below the plate.
    QImage big = tarvel_icon_image(1024), small = tarvel_icon_image(16);
    ASSERT_EQ(big.size(), QSize(1024, 1024));
    QImage down = big.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int off = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            QRgb a = down.pixel(x, y), b = small.pixel(x, y);
            if (std::abs(qRed(a) - qRed(b)) > 40 || std::abs(qAlpha(a) - qAlpha(b)) > 40) off++;
        }
    EXPECT_LE(off, 12) << "of 256 pixels";
    EXPECT_GT(qAlpha(big.pixel(512, 934)), 2 * qAlpha(big.pixel(512, 90)) + 10);
    EXPECT_EQ(qAlpha(big.pixel(512, 1020)), 0);
    EXPECT_EQ(qAlpha(big.pixel(512, 512)), 255);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string config = drig::scratch("bridges-unit-config");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
