// The bridges' models on their own, without a screen: base64 texts, the
// desk camera's area and frame sizes, capture frame sizes and the test
// pattern, names of shared and picked files, the open panel's patterns,
// guest paths resolved inside the root, the frame files against a guest
// that cuts them short, the language watch and the drawn images.
#include "drig.h"

#include "display/app/GuestFiles.h"
#include "display/app/globals.h"
#include "display/app/icon.h"
#include "display/bridges/DeskGeometry.h"
#include "display/bridges/FrameFile.h"
#include "display/bridges/HostCapture.h"
#include "display/bridges/LanguageWatch.h"
#include "display/bridges/PickFiles.h"
#include "display/bridges/PickTypes.h"
#include "display/bridges/ShareItem.h"
#include "display/bridges/Text64.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"

#include <QApplication>
#include <QEvent>

#include <fcntl.h>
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
    EXPECT_EQ(share_item_name(text), "分享的文字.txt");
    EXPECT_EQ(share_item_name(link), "ex.org.webloc");
    EXPECT_EQ(share_item_name(bare), "链接.webloc");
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
    GuestFiles files(QString::fromStdString(tmp), QString::fromStdString(root));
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
    GuestFiles files(QString::fromStdString(tmp), QString::fromStdString(dir + "/root"));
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
    // The guest cuts the file short: the next frame is written, not a fault.
    truncate((tmp + "/tarvel-desk.bgra").c_str(), 0);
    EXPECT_TRUE(desk.write((const uint8_t *)px.data(), 64, 48, 64 * 4, QRect()));
    EXPECT_EQ(drig::read_file(tmp + "/tarvel-desk.bgra").substr(16, 8), std::string("\x04\0\0\0\0\0\0\0", 8));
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
    EXPECT_EQ(word(desk_file), 5u);
    EXPECT_FALSE(desk.end(false));
    f = drig::read_file(desk_file);
    memcpy(head, f.data() + 4, 12);
    memcpy(rect, f.data() + 24, 8);
    EXPECT_EQ(word(desk_file), 4u);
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
    EXPECT_EQ(word(desk_file), 6u);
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

TEST(Language, TagsAndTheWatch) {
    struct Case {
        const char *language;
        QString tag;
    } cases[] = {{"zh_CN.UTF-8", "zh-CN"},
                 {"zh-Hans-CN", "zh-Hans-CN"},
                 {"en US", QString()},
                 {"C", "en"},
                 {"de_DE@euro:fr", "de-DE"}};
    for (const Case &c : cases) {
        setenv("LANGUAGE", c.language, 1);
        EXPECT_EQ(LanguageWatch::language(), c.tag) << c.language;
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    g_commands = fds[1];
    auto lines = [&] {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        return got;
    };
    setenv("LANGUAGE", "en_GB", 1);
    LanguageWatch *w = LanguageWatch::start();
    EXPECT_EQ(w->last(), "en-GB");
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(qApp, &change);
    EXPECT_EQ(lines(), "") << "nothing at the start, nor without a change";
    setenv("LANGUAGE", "fr_FR", 1);
    QCoreApplication::sendEvent(qApp, &change);
    EXPECT_EQ(lines(), "locale fr-FR\n");
    // Set inside Android: nothing goes; back to the desktop's, a tag equal
    // to the one sent before is not sent again.
    D().set(PrefKey::TarvelAndroidLanguage, QString("android"));
    setenv("LANGUAGE", "de_DE", 1);
    QCoreApplication::sendEvent(qApp, &change);
    EXPECT_EQ(lines(), "");
    D().set(PrefKey::TarvelAndroidLanguage, QString("mac"));
    setenv("LANGUAGE", "fr_FR", 1);
    w->recheck();
    EXPECT_EQ(lines(), "");
    setenv("LANGUAGE", "en US", 1);
    w->recheck();
    EXPECT_EQ(lines(), "");
    g_commands = -1;
    close(fds[0]), close(fds[1]);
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
