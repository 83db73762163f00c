// The main road end to end, as the README's main command runs it headless:
// the display app starts from its bundle, its launch script starts the
// built-in guest (Binder daemons, init daemon, service manager, HAL service
// and the stand-in guest agent, all under the runner), the launcher lists
// the agent's one app, its tile is clicked, the app draws with GLES through
// the GL driver and the host GL and presents through the composer, and the
// picture shows in the app's window under Xvfb. The screenshot that the script
// writes is checked pixel by pixel, and nothing that the launch script
// started outlives the display.
#include "drig.h"

#include <QImage>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The processes left of this build's guest: runners in its root and daemons
// on its socket folder.
std::vector<std::string> leftovers(const std::string &build) {
    std::vector<std::string> out;
    std::string root = fs::canonical(build + "/guest/root").string(), sock = build + "/run/sock";
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        std::string p = std::string("/proc/") + e->d_name;
        std::string cmd = drig::read_file(p + "/cmdline");
        std::error_code ec;
        fs::path cwd = fs::read_symlink(p + "/cwd", ec);
        if ((!ec && cwd == root && cmd.find("tarvel_run") != std::string::npos) ||
            cmd.find(sock) != std::string::npos || cmd.find(root) != std::string::npos)
            out.push_back(std::string(e->d_name) + " " + cmd.substr(0, cmd.find('\0')));
    }
    closedir(d);
    return out;
}

TEST(Road, BuiltInGuestShowsInTheWindow) {
    const std::string build = DRIG_BUILD_DIR;
    std::string shot = drig::scratch("display-road") + "/demo.png";
    // The settings and the app's shell go to folders of the test's own.
    std::string home = drig::scratch("display-road-home");
    drig::Proc show({std::string(ROAD_SOURCE_DIR) + "/scripts/show.sh"},
                    {"DISPLAY=", "TARVEL_BUILD=" + build, "TARVEL_DEMO_SECONDS=15", "TARVEL_DEMO_SHOT=" + shot,
                     "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data"});
    ASSERT_EQ(show.wait(180), 0) << show.log();
    std::string logs = build + "/run/logs/";
    EXPECT_NE(drig::read_file(logs + "agent.out").find("demo_app: first frame presented"), std::string::npos);
    // The launcher lists the guest's app, and its tile opens it in a window
    // of its own, under the app's name; the global shortcut is the app's.
    std::string display = drig::read_file(logs + "display.err");
    for (const char *line : {"launcher: 1 apps\n", "global shortcut optcmd-a: registered\n",
                             "launcher: start com.tarvel.demo", "Mac window \"Demo\"", "window shown after"})
        EXPECT_NE(display.find(line), std::string::npos) << line << "\n" << display;

    // The picture moves: frames keep coming, one for each vsync the display
    // fed. How many depends on how fast the emulated GL draws on this
    // machine (about one a second on a loaded pair of cores), so the test
    // asks only that more than the first few came.
    std::string hal = drig::read_file(logs + "hal.err");
    size_t f = hal.rfind("[composer] frame ");
    long last = f == std::string::npos ? 0 : atol(hal.c_str() + f + 17);
    EXPECT_GT(last, 3) << "frames presented";

    QImage img(QString::fromStdString(shot));
    ASSERT_FALSE(img.isNull()) << shot;
    // The window's content is found by the header band: it spans the
    // display's whole width and its first 120 rows (the app's icon in the
    // launcher has a band of that colour too, in rows far shorter).
    const QColor teal(0, 150, 136), orange(255, 152, 0), bar(26, 26, 26);
    QRect header;
    for (int y = 0; y < img.height(); y++) {
        QRect row;
        for (int x = 0; x < img.width(); x++)
            if (drig::near(img.pixel(x, y), teal, 3)) row |= QRect(x, y, 1, 1);
        if (row.width() > 300) header |= row;
    }
    ASSERT_GT(header.width(), 300) << "no header band on the screen";
    const double s = header.width() / 720.0; // screen pixels per display pixel
    EXPECT_NEAR(header.height(), 120 * s, 2);
    auto at = [&](double dx, double dy) {
        return img.pixel(header.x() + (int)std::lround(dx * s), header.y() + (int)std::lround(dy * s));
    };
    struct {
        const char *what;
        double x, y;
        QColor c;
    } points[] = {
        {"the navigation bar, a colour layer", 360, 1220, bar},
        {"the gradient's foot, which the disc never reaches", 30, 1100, QColor(12, 23, 56)},
        {"the gradient's head", 700, 130, QColor(30, 60, 140)},
    };
    for (auto &p : points)
        EXPECT_TRUE(drig::near(at(p.x, p.y), p.c, 4))
            << p.what << ": " << QColor(at(p.x, p.y)).name().toStdString() << " for "
            << p.c.name().toStdString();

    // The disc, 100 display pixels across, on its round about the picture's
    // centre (360, 640) at 200 display pixels.
    QRect disc;
    int count = 0;
    for (int y = header.y(); y < header.y() + (int)(1280 * s); y++)
        for (int x = header.x(); x < header.right(); x++)
            if (drig::near(img.pixel(x, y), orange, 4)) disc |= QRect(x, y, 1, 1), count++;
    EXPECT_NEAR(disc.width(), 200 * s, 4);
    EXPECT_NEAR(count, M_PI * 100 * 100 * s * s, 0.1 * M_PI * 100 * 100 * s * s);
    QPointF c = QRectF(disc).center() - QPointF(header.x(), header.y());
    EXPECT_NEAR(std::hypot(c.x() / s - 360, c.y() / s - 640), 200, 6);

    // The launch script ended everything it started once the display went.
    std::vector<std::string> left;
    drig::wait_until([&] { return (left = leftovers(build)).empty(); }, 10);
    EXPECT_TRUE(left.empty()) << left.front();
}

} // namespace
