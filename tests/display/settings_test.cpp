// The settings seen as a user sees them: the real display app under Xvfb
// with openbox and a tray host, its settings window driven with xdotool,
// every page pictured in English and Chinese, the stored values read back
// with tarvel_prefs; the global shortcut against another program's grab,
// quitting 3 s after the last window closed, the real warm-up tool paused
// and resumed, the shared folders' refusals, and a device choice moving a
// guest's playback through the real hardware service to another sink.
#include "srig.h"

#include "common/codesig.h"
#include "hw_rig.h"
#include "rig.h"
#include "tests/rig/need.h"

#include <QDir>
#include <QImage>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string shots_dir() {
    // One folder for the whole run, where every picture stays to be looked
    // at; named by the first suite that runs, as the runs of the suites
    // may go side by side.
    static std::string d = drig::scratch(std::string("settings-shots-") +
                                         ::testing::UnitTest::GetInstance()->current_test_suite()->name());
    return d;
}

std::string proc_state(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    size_t close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? "" : s.substr(close + 2, 1);
}

// A process (not this one's child) whose command line is cmdline, 0 when none.
int process_with_cmdline(const std::string &cmdline) {
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        int pid = atoi(e.path().filename().c_str());
        if (pid > 0 && drig::read_file(e.path().string() + "/cmdline") == cmdline) return pid;
    }
    return 0;
}

// The control named action on the page shown: name x y w h value enabled
// [items].
std::vector<std::string> control(srig::App &a, const std::string &action, int nth = 0) {
    for (auto &c : a.controls())
        if (!c.empty() && c[0] == action && nth-- == 0) return c;
    return {};
}

void click_at(const drig::XSession &x, int cx, int cy) {
    x.x("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
}

// Closes the window whose content is r as a user does: a click into it,
// then the window manager's close key, until closed() (three tries of 5 s).
// Once in several whole-suite runs the key reached the app, which logged
// Alt and F4 as keys of its own, and not the window manager: the window
// stayed, as it does for a user, who presses the key again.
bool close_by_key(const drig::XSession &x, const QRect &r, const std::function<bool()> &closed) {
    for (int i = 0; i < 3; i++) {
        click_at(x, r.x() + 400, r.y() + 20);
        x.x("xdotool key alt+F4");
        if (drig::wait_until(closed, 5)) return true;
    }
    return false;
}

bool click(const drig::XSession &x, srig::App &a, const std::string &action, int nth = 0) {
    auto c = control(a, action, nth);
    if (c.size() < 5) return false;
    click_at(x, std::stoi(c[1]) + std::stoi(c[3]) / 2, std::stoi(c[2]) + std::stoi(c[4]) / 2);
    return true;
}

// The class of the app's pop-up on the screen, empty when none is open.
std::string popup(srig::App &a) {
    std::string f = a.root + "/popup.txt";
    unlink(f.c_str());
    a.drive({"popup " + f});
    return drig::read_file(f);
}

// Opens a pop-up, moves through its items with the arrow keys and picks;
// the keys go once its list is open, and it is closed again at the end.
bool pick(const drig::XSession &x, srig::App &a, const std::string &action, int steps) {
    if (!click(x, a, action)) return false;
    if (!drig::wait_until([&] { return !popup(a).empty(); }, 10)) return false;
    std::string keys;
    for (int i = 0; i < std::abs(steps); i++) keys += steps > 0 ? " Down" : " Up";
    x.x("xdotool key" + keys + " Return");
    return drig::wait_until([&] { return popup(a).empty(); }, 10);
}

struct Session {
    drig::XSession x;
    std::unique_ptr<drig::Proc> tray;
    srig::Bus bus;
    Session() {
        // xwininfo finds the windows' places, xdotool drives them.
        rig::need_tools({"xwininfo", "xdotool"});
        tray = srig::start_tray();
        srig::start_bus(&bus, "settings-" + std::to_string(getpid()));
    }
};

std::vector<std::string> app_env(const Session &s, std::vector<std::string> more = {}) {
    more.push_back(s.bus.env());
    more.push_back("DISPLAY=" + s.x.display());
    return more;
}

TEST(SettingsWindow, EveryPageInEnglishAndChinese) {
    Session s;
    for (std::string lang : {"en", "zh_CN"}) {
        auto a = srig::start_app("settings-pages-" + lang, app_env(s, {"LANGUAGE=" + lang}));
        ASSERT_TRUE(a->proc->wait_log("global shortcut optcmd-a: registered", 30)) << a->proc->log();
        ASSERT_TRUE(a->drive({"show"}));
        std::string title = lang == "en" ? "Tarvel Settings" : "Tarvel 设置";
        EXPECT_TRUE(drig::wait_until([&] { return !s.x.window_rect(title).isEmpty(); }, 20)) << title;
        std::string dir = shots_dir();
        std::vector<std::string> lines;
        for (int p = 0; p < 8; p++)
            lines.push_back("png " + std::to_string(p) + " " + dir + "/" + lang + "-page" +
                            std::to_string(p) + ".png");
        ASSERT_TRUE(a->drive(lines));
        for (int p = 0; p < 8; p++) {
            std::string f = dir + "/" + lang + "-page" + std::to_string(p);
            QImage page(QString::fromStdString(f + ".png")), side(QString::fromStdString(f + "-sidebar.png"));
            EXPECT_EQ(page.width(), 540) << f;
            EXPECT_GE(page.height(), 540) << f;
            EXPECT_EQ(side.size(), QSize(220, 540)) << f;
        }
        // No text of a page is squeezed into less height than its lines need.
        for (int p = 0; p < 8; p++) {
            std::string f = a->root + "/labels" + std::to_string(p);
            ASSERT_TRUE(a->drive({"page " + std::to_string(p)}));
            ASSERT_TRUE(a->drive({"labels " + f}));
            EXPECT_TRUE(QFile::exists(QString::fromStdString(f)));
            EXPECT_EQ(drig::read_file(f), "") << lang << ", page " << p;
        }
        // No device profiles in this installation: the pop-up says so, and
        // offers nothing to choose.
        ASSERT_TRUE(a->drive({"page 0"}));
        auto device = control(*a, "device:");
        ASSERT_EQ(device.size(), 8u);
        EXPECT_EQ(device[6], "0") << lang;
        EXPECT_EQ(device[7], "1") << lang;
        s.x.screenshot().save(QString::fromStdString(dir + "/" + lang + "-screen.png"));
        // The status item is in the tray, its menu in the UI's language.
        ASSERT_TRUE(a->drive({"menu " + a->root + "/menu.txt"}));
        std::string menu = drig::read_file(a->root + "/menu.txt");
        EXPECT_NE(menu.find(lang == "en" ? "Show Tarvel\n-\n" : "显示 Tarvel\n-\n"), std::string::npos)
            << menu;
        EXPECT_NE(menu.find(lang == "en" ? "Quit Tarvel" : "退出 Tarvel"), std::string::npos) << menu;
    }
}

TEST(SettingsWindow, ControlsStoreTheirValues) {
    Session s;
    srig::Pulse pa;
    ASSERT_TRUE(srig::start_pulse(&pa, "settings-controls"));
    // A bundle with its device profiles and version.
    std::string program = srig::bundle_program("settings-controls-bundle",
                                               {"version", "1.2.3\n", "devices/generic.prop",
                                                "# name: 通用\n# name-en: Generic\n", "devices/phone.prop",
                                                "# name: 手机\n# name-en: Phone\n", "devices/tab.prop",
                                                "# name-en: Tablet\nro.x=1\n"});
    ASSERT_FALSE(program.empty());
    auto a =
        srig::start_app("settings-controls", app_env(s, {"LANGUAGE=en", pa.env()}),
                        {"TarvelWindowSizes", "{\"x land\":\"800 600\"}", "TarvelDeviceRunning", "\"phone\"",
                         "TarvelDevice", "\"phone\"", "TarvelWindowModeDefault", "\"weird\""},
                        program);
    ASSERT_TRUE(a->proc->wait_log("global shortcut optcmd-a: registered", 30)) << a->proc->log();
    ASSERT_TRUE(a->drive({"show"}));
    ASSERT_TRUE(drig::wait_until([&] { return !s.x.window_rect("Tarvel Settings").isEmpty(); }, 20));
    // The bundle's profiles, the generic one last.
    ASSERT_TRUE(a->drive({"page 0"}));
    auto device = control(*a, "device:");
    ASSERT_EQ(device.size(), 8u);
    EXPECT_EQ(device[5], "phone");
    EXPECT_EQ(device[7], "3");
    EXPECT_TRUE(control(*a, "restart:").empty()) << "no restart row while the running profile is chosen";
    // Another profile than the running one: its restart row shows, and goes
    // with the running one chosen again.
    ASSERT_TRUE(pick(s.x, *a, "device:", 1));
    EXPECT_TRUE(drig::wait_until([&] { return a->pref("TarvelDevice") == "tab"; }, 10))
        << a->pref("TarvelDevice");
    EXPECT_EQ(control(*a, "restart:").size(), 7u);
    ASSERT_TRUE(a->drive({"png 0 " + shots_dir() + "/controls-device-restart.png"}));
    ASSERT_TRUE(pick(s.x, *a, "device:", -1));
    EXPECT_TRUE(drig::wait_until([&] { return a->pref("TarvelDevice") == "phone"; }, 10));
    EXPECT_TRUE(control(*a, "restart:").empty());
    // A stored value that is no item's shows the first item and stays.
    ASSERT_TRUE(a->drive({"page 1"}));
    auto mode = control(*a, "windowMode:");
    ASSERT_EQ(mode.size(), 8u);
    EXPECT_EQ(mode[5], "desktop");
    EXPECT_EQ(a->pref("TarvelWindowModeDefault"), "weird");
    struct Step {
        int page;
        const char *action;
        int steps; // 0: a click (switch or button); else arrow keys in the pop-up
        const char *key, *value;
    } steps[] = {
        {0, "language:", 1, "TarvelLanguage", "zh"},
        {0, "androidLanguage:", 1, "TarvelAndroidLanguage", "android"},
        {0, "launcherCache:", 0, "TarvelLauncherCache", "true"},
        {0, "login:", 0, nullptr, nullptr},
        {0, "loginHidden:", 0, "TarvelLoginHidden", "true"},
        {0, "hotKey:", 1, "TarvelHotKey", "ctrlopt-space"},
        {1, "windowMode:", 1, "TarvelWindowModeDefault", "phone"},
        {1, "windowKindDefault:", 1, "TarvelWindowKindDefault", "multi"},
        {1, "resetWindowSizes:", 0, "TarvelWindowSizes", ""},
        {2, "mouseDefault:", 1, "TarvelMouseDefault", "touch"},
        {2, "scrollDefault:", 1, "TarvelScrollDefault", "drag"},
        {2, "sound:", 2, "TarvelSoundOut", "spk_b"},
        {2, "mic:", 1, "TarvelMic", "mic_c"},
        {2, "camera:", 1, "TarvelCamera", "desktop"},
        {3, "clipRich:", 1, "TarvelClipRich", "false"},
        {3, "links:", 1, "TarvelLinks", "android"},
        {3, "removeSharedFolder:", 0, "TarvelSharedFolders", "[]"},
        {4, "whenClosed:", -1, "TarvelWhenClosed", "keep"},
        {4, "hideDock:", 0, "TarvelHideDock", "false"},
        {4, "statusItem:", 0, "TarvelStatusItem", "false"},
        {5, "autoRestart:", 0, "TarvelAutoRestart", "false"},
    };
    int shown = -1;
    for (const Step &st : steps) {
        if (st.page != shown) {
            ASSERT_TRUE(a->drive({"page " + std::to_string(st.page)}));
            shown = st.page;
        }
        ASSERT_TRUE(st.steps == 0 ? click(s.x, *a, st.action) : pick(s.x, *a, st.action, st.steps))
            << st.action;
        if (!st.key) continue;
        EXPECT_TRUE(drig::wait_until([&] { return a->pref(st.key) == st.value; }, 10))
            << st.action << ": " << st.key << " is " << a->pref(st.key);
    }
    // The login item is the desktop's autostart entry.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(a->config + "/autostart/org.tarvel.app.desktop")));
    EXPECT_TRUE(a->proc->wait_log("global shortcut ctrlopt-space: registered")) << a->proc->log();
    EXPECT_EQ(a->pref("TarvelSoundOutName"), "Speaker-B");
    // With the status item off, the Dock switch is off limits.
    ASSERT_TRUE(a->drive({"page 4"}));
    auto c = control(*a, "hideDock:");
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[6], "0");
    a->drive({"png 4 " + shots_dir() + "/controls-page4.png"});
    QImage page(QString::fromStdString(shots_dir() + "/controls-page4.png"));
    EXPECT_FALSE(page.isNull());
    ASSERT_TRUE(a->drive({"png 7 " + shots_dir() + "/controls-about.png", "page 4"}));
    // Closed and opened again, the window shows the page it showed.
    QRect r = s.x.window_rect("Tarvel Settings");
    ASSERT_TRUE(close_by_key(s.x, r, [&] { return s.x.window_rect("Tarvel Settings").isEmpty(); }));
    ASSERT_TRUE(a->drive({"show"}));
    ASSERT_TRUE(drig::wait_until([&] { return !s.x.window_rect("Tarvel Settings").isEmpty(); }, 20));
    EXPECT_EQ(control(*a, "hideDock:").size(), 7u);
    // A page picked in the sidebar (rows of 30 from 52 below the window's top).
    r = s.x.window_rect("Tarvel Settings");
    for (int row : {3, 7}) {
        click_at(s.x, r.x() + 110, r.y() - drig::kStrip + 52 + 30 * row + 15);
        const char *has = row == 3 ? "addSharedFolder:" : "uninstall:";
        EXPECT_TRUE(drig::wait_until([&] { return !control(*a, has).empty(); }, 10)) << row;
    }
}

// The main menu's keys in the app's windows without its menu bar: with the
// launcher in front (its search field holding the keys) Ctrl+, opens the
// settings, Ctrl+M in the settings minimizes them, and Ctrl+Q in the
// launcher ends the app.
TEST(SettingsWindow, TheMainMenusKeysInEveryWindow) {
    Session s;
    auto a = srig::start_app("settings-menu-keys", app_env(s, {"LANGUAGE=en"}),
                             {"TarvelStartHiddenOnce", "false"});
    ASSERT_TRUE(a->proc->wait_log("global shortcut optcmd-a: registered", 30)) << a->proc->log();
    ASSERT_TRUE(a->proc->wait_log("settings: windows open: Tarvel (TLWindow)", 20)) << a->proc->log();
    auto shown = [&](const std::string &name) {
        return !s.x.x("xdotool search --onlyvisible --name '^" + name + "$'").empty();
    };
    auto front = [&](const std::string &name) {
        s.x.x("xdotool search --onlyvisible --name '^" + name + "$' windowactivate --sync");
        return drig::wait_until([&] { return s.x.x("xdotool getactivewindow getwindowname") == name + "\n"; },
                                10);
    };
    ASSERT_TRUE(front("Tarvel")) << s.x.x("xdotool getactivewindow getwindowname");
    s.x.x("xdotool type --delay 20 'zz'"); // into the search field
    s.x.x("xdotool key ctrl+comma");
    ASSERT_TRUE(drig::wait_until([&] { return shown("Tarvel Settings"); }, 10)) << a->proc->log();
    s.x.screenshot().save(QString::fromStdString(shots_dir() + "/menu-keys-settings.png"));

    ASSERT_TRUE(front("Tarvel Settings"));
    s.x.x("xdotool key ctrl+m");
    EXPECT_TRUE(drig::wait_until([&] { return !shown("Tarvel Settings"); }, 10)) << "minimized";

    ASSERT_TRUE(front("Tarvel"));
    s.x.x("xdotool key ctrl+q");
    EXPECT_EQ(a->proc->wait(20), 0) << a->proc->log();
}

// A camera plugged in while the Input & Devices page is shown: the page is
// built again with it in the Camera pop-up.
TEST(SettingsWindow, ACameraPluggedInShowsOnThePage) {
    Session s;
    std::string cams = drig::scratch("settings-cams") + "/cameras";
    auto a = srig::start_app("settings-cam", app_env(s, {"LANGUAGE=en", "TARVEL_CAMERAS_PREVIEW=" + cams}));
    ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
    ASSERT_TRUE(a->drive({"show", "page 2"}));
    auto items = [&] {
        auto c = control(*a, "camera:");
        return c.size() == 8 ? std::stoi(c[7]) : -1;
    };
    EXPECT_EQ(items(), 4); // automatic, desktop, test picture, off
    drig::write_file(cams + ".new", "/dev/video9\tDesk cam\n");
    rename((cams + ".new").c_str(), cams.c_str());
    EXPECT_TRUE(drig::wait_until([&] { return items() == 5; }, 10)) << items();
}

TEST(SettingsRuntime, GlobalShortcutTakenOrOff) {
    Session s;
    {
        drig::Proc holder({drig::display_program().substr(0, drig::display_program().rfind('/')) +
                           "/../tests/display/display_grab_key"});
        ASSERT_TRUE(holder.wait_log("grabbed", 10)) << holder.log();
        auto a = srig::start_app("settings-hotkey-taken", app_env(s, {"LANGUAGE=en"}));
        ASSERT_TRUE(a->proc->wait_log("global shortcut optcmd-a: taken by another program", 30))
            << a->proc->log();
        ASSERT_TRUE(a->drive({"show", "png 0 " + shots_dir() + "/hotkey-taken.png"}));
        // Another entry clears the note.
        ASSERT_TRUE(a->drive({"page 0"}));
        ASSERT_TRUE(pick(s.x, *a, "hotKey:", 1));
        EXPECT_TRUE(a->proc->wait_log("global shortcut ctrlopt-space: registered")) << a->proc->log();
        ASSERT_TRUE(a->drive({"png 0 " + shots_dir() + "/hotkey-other.png"}));
        QImage taken(QString::fromStdString(shots_dir() + "/hotkey-taken.png")),
            other(QString::fromStdString(shots_dir() + "/hotkey-other.png"));
        EXPECT_GT(taken.height(), other.height()) << "the note under the card is gone";
    }
    // The shortcut shows the launcher, and puts it away while it is in front.
    {
        auto a = srig::start_app("settings-hotkey", app_env(s, {"LANGUAGE=en"}));
        ASSERT_TRUE(a->proc->wait_log("global shortcut optcmd-a: registered", 30)) << a->proc->log();
        ASSERT_TRUE(a->proc->wait_log("settings: the launcher hidden at start", 10)) << a->proc->log();
        auto launcher_shown = [&] {
            return !s.x.x("xdotool search --onlyvisible --name '^Tarvel$'").empty();
        };
        EXPECT_FALSE(launcher_shown());
        s.x.x("xdotool key ctrl+alt+a");
        EXPECT_TRUE(a->proc->wait_log("launcher window shown", 10)) << a->proc->log();
        EXPECT_TRUE(drig::wait_until(launcher_shown, 10));
        ASSERT_TRUE(a->proc->wait_log("settings: windows open: Tarvel (TLWindow)", 10)) << a->proc->log();
        s.x.x("xdotool key ctrl+alt+a");
        EXPECT_TRUE(drig::wait_until([&] { return !launcher_shown(); }, 10));
        s.x.x("xdotool key ctrl+alt+a");
        EXPECT_TRUE(drig::wait_until(launcher_shown, 10));
        EXPECT_EQ(a->proc->count("launcher window shown"), 2) << a->proc->log();
    }
    auto a = srig::start_app("settings-hotkey-off", app_env(s, {"LANGUAGE=en"}), {"TarvelHotKey", "\"off\""});
    ASSERT_TRUE(a->drive({"show"}, 30));
    EXPECT_EQ(a->proc->log().find("global shortcut"), std::string::npos) << a->proc->log();
}

// The status item as a user meets it: its icon in the tray, a click on it
// opening its menu, and the menu's items doing their work: the Android
// folder opened with xdg-open (a stand-in here that notes what it was
// given) once there is one, the settings window, the launcher. Then the
// pages' folder buttons: the Android folder again, and the data folder
// shown in the folder that holds it (no file manager on this bus).
TEST(SettingsRuntime, TheStatusItemAndTheFolderButtons) {
    Session s;
    std::string bin = drig::scratch("settings-tray-bin"), opened = bin + "/opened";
    drig::write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" >> '" + opened + "'\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    std::string data = drig::scratch("settings-tray-data");
    auto a =
        srig::start_app("settings-tray", app_env(s, {"LANGUAGE=en", "PATH=" + bin + ":" + getenv("PATH")}),
                        {"DataDir", "\"" + data + "\""});
    ASSERT_TRUE(a->proc->wait_log("settings: the launcher hidden at start", 30)) << a->proc->log();
    // The tray holds the app's icon alone.
    int tx = 0, ty = 0, tw = 0, th = 0;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            std::istringstream ids(s.x.x("xdotool search --onlyvisible --class trayer"));
            std::string id;
            while (ids >> id) {
                std::istringstream g(s.x.x("xdotool getwindowgeometry --shell " + id));
                std::string line;
                while (std::getline(g, line)) {
                    if (!line.compare(0, 2, "X=")) tx = std::stoi(line.substr(2));
                    if (!line.compare(0, 2, "Y=")) ty = std::stoi(line.substr(2));
                    if (!line.compare(0, 6, "WIDTH=")) tw = std::stoi(line.substr(6));
                    if (!line.compare(0, 7, "HEIGHT=")) th = std::stoi(line.substr(7));
                }
                if (tw > 4 && th > 4) return true;
            }
            return false;
        },
        20))
        << s.x.x("xdotool search --class trayer");
    // The menu is on the screen: lit under the icon, where the screen is
    // black otherwise.
    QImage shot;
    auto menu_shown = [&] {
        shot = s.x.screenshot();
        int lit = 0;
        for (int y = ty + th; y < std::min(shot.height(), ty + th + 150); y += 4)
            for (int x = std::max(0, tx - 200); x < tx; x += 4) lit += qGray(shot.pixel(x, y)) > 128;
        return lit > 200;
    };
    auto open_menu = [&] {
        int n = a->proc->count("the status item's menu opened");
        click_at(s.x, tx + tw / 2, ty + th / 2);
        return drig::wait_until([&] { return a->proc->count("the status item's menu opened") > n; }, 10) &&
               drig::wait_until(menu_shown, 10);
    };
    // Show Tarvel, (the warm-up entry, hidden), Devices, Open Android
    // Folder, Settings…: the nth item from the top. The next click waits
    // for the menu to be gone, or the menu would take it.
    auto choose = [&](int nth) {
        if (!open_menu()) return false;
        std::string keys;
        for (int i = 0; i < nth; i++) keys += " Down";
        s.x.x("xdotool key --delay 100" + keys + " Return");
        return drig::wait_until([&] { return !menu_shown(); }, 10);
    };
    ASSERT_TRUE(open_menu()) << a->proc->log();
    shot.save(QString::fromStdString(shots_dir() + "/tray-menu.png"));
    s.x.x("xdotool key Escape");
    ASSERT_TRUE(drig::wait_until([&] { return !menu_shown(); }, 10));
    // No Android folder yet: nothing is opened (the app beeps). Then there is one.
    ASSERT_TRUE(choose(3));
    mkdir((a->root + "/storage").c_str(), 0755);
    mkdir((a->root + "/storage/emulated").c_str(), 0755);
    mkdir((a->root + "/storage/emulated/0").c_str(), 0755);
    ASSERT_TRUE(choose(3));
    EXPECT_TRUE(drig::wait_until([&] { return !drig::read_file(opened).empty(); }, 10));
    EXPECT_EQ(drig::read_file(opened), "file://" + a->root + "/storage/emulated/0\n");
    ASSERT_TRUE(choose(4));
    EXPECT_TRUE(drig::wait_until([&] { return !s.x.window_rect("Tarvel Settings").isEmpty(); }, 20));
    ASSERT_TRUE(choose(1));
    EXPECT_TRUE(a->proc->wait_log("launcher window shown", 10)) << a->proc->log();
    unlink(opened.c_str());
    // The settings window in front of the launcher again.
    ASSERT_TRUE(a->drive({"show", "page 3"}));
    ASSERT_TRUE(drig::wait_until(
        [&] { return s.x.x("xdotool getactivewindow getwindowname") == "Tarvel Settings\n"; }, 10))
        << s.x.x("xdotool getactivewindow getwindowname");
    ASSERT_TRUE(click(s.x, *a, "androidFiles:"));
    EXPECT_TRUE(drig::wait_until([&] { return !drig::read_file(opened).empty(); }, 10));
    ASSERT_TRUE(a->drive({"page 7"}));
    ASSERT_TRUE(click(s.x, *a, "reveal:"));
    EXPECT_TRUE(drig::wait_until(
        [&] { return drig::read_file(opened).find('\n') != drig::read_file(opened).rfind('\n'); }, 10));
    EXPECT_EQ(drig::read_file(opened), "file://" + a->root + "/storage/emulated/0\nfile://" + data + "\n");
}

// There is no Dock here: the app's standing is kept as state (an
// accessory is kept off the task bar). Once every window is closed the app
// is an accessory only with the status item shown and "hide from the
// Dock" on; a window shown makes it a regular app again.
TEST(SettingsRuntime, AnAccessoryOnlyWithTheStatusItemAndTheDockSwitch) {
    Session s;
    const std::string accessory = "settings: an accessory app (off the task bar)\n",
                      regular = "settings: a regular app\n", none = "settings: windows open: \n";
    struct Case {
        const char *item, *dock;
        bool accessory;
    } cases[] = {{"true", "true", true}, {"false", "true", false}, {"true", "false", false}};
    for (const Case &c : cases) {
        std::string what = std::string("status item ") + c.item + ", hide from the Dock " + c.dock;
        auto a = srig::start_app(std::string("settings-dock-") + c.item + "-" + c.dock,
                                 app_env(s, {"LANGUAGE=en"}),
                                 {"TarvelStatusItem", c.item, "TarvelHideDock", c.dock});
        ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
        ASSERT_TRUE(a->drive({"show"}));
        QRect r;
        ASSERT_TRUE(
            drig::wait_until([&] { return !(r = s.x.window_rect("Tarvel Settings")).isEmpty(); }, 20));
        ASSERT_TRUE(a->proc->wait_log("settings: windows open: Tarvel Settings (SettingsWindow)\n", 10))
            << a->proc->log();
        ASSERT_TRUE(close_by_key(s.x, r, [&] { return a->proc->log().find(none) != std::string::npos; }))
            << what << "\n"
            << a->proc->log();
        // The tick that found no window has done its work once a driver
        // line run after it is done: both run on the app's main thread.
        ASSERT_TRUE(a->drive({"popup " + a->root + "/popup.txt"}));
        std::string log = a->proc->log();
        if (!c.accessory) {
            EXPECT_EQ(log.find(accessory), std::string::npos) << what << "\n" << log;
            continue;
        }
        EXPECT_NE(log.rfind(accessory), std::string::npos) << what << "\n" << log;
        EXPECT_GT(log.rfind(accessory), log.rfind(none)) << what << "\n" << log;
        EXPECT_TRUE(log.rfind(regular) == std::string::npos || log.rfind(regular) < log.rfind(accessory))
            << log;
        // Shown again: a regular app before the window is up.
        ASSERT_TRUE(a->drive({"show"}));
        EXPECT_TRUE(drig::wait_until(
            [&] {
                std::string l = a->proc->log();
                return l.rfind(regular) != std::string::npos && l.rfind(regular) > l.rfind(accessory);
            },
            10))
            << a->proc->log();
    }
}

// The restart buttons: the device profile's, and the warm-up's, which
// Return presses while its row shows. Started directly (outside an app
// bundle), the app ends and its command line starts again.
TEST(SettingsRuntime, TheRestartButtonsRestart) {
    Session s;
    struct Case {
        const char *what;
        int page;
        std::vector<std::string> prefs;
        bool by_key;
    } cases[] = {
        {"the device profile's button",
         0,
         {"TarvelDeviceRunning", "\"phone\"", "TarvelDevice", "\"tab\""},
         false},
        {"the warm-up's, by Return", 5, {}, true},
    };
    for (const Case &c : cases) {
        auto a = srig::start_app("settings-restart-" + std::to_string(c.page), app_env(s, {"LANGUAGE=en"}),
                                 c.prefs);
        // Warmed up in the copied mode: the warm-up's restart row shows.
        drig::write_file(a->tmp + "/tarvel-warm-mode", "copied\n");
        drig::write_file(a->tmp + "/tarvel-warm.txt", "400 400 0\n");
        ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
        const std::string before = drig::read_file("/proc/" + std::to_string(a->proc->pid()) + "/cmdline");
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(a->drive({"show", "page " + std::to_string(c.page)}));
        QRect r;
        ASSERT_TRUE(
            drig::wait_until([&] { return !(r = s.x.window_rect("Tarvel Settings")).isEmpty(); }, 20));
        ASSERT_TRUE(drig::wait_until([&] { return !control(*a, "restart:").empty(); }, 10)) << c.what;
        if (c.by_key) {
            // A click into the page's margin, then Return.
            click_at(s.x, r.x() + 400, r.y() + 20);
            ASSERT_TRUE(drig::wait_until(
                [&] { return s.x.x("xdotool getactivewindow getwindowname") == "Tarvel Settings\n"; }, 10))
                << s.x.x("xdotool getactivewindow getwindowname");
            s.x.x("xdotool key Return");
        } else {
            ASSERT_TRUE(click(s.x, *a, "restart:"));
        }
        EXPECT_EQ(a->proc->wait(20), 0) << c.what << "\n" << a->proc->log();
        // Started directly, it comes back as the session it was: the same
        // command line, in a process of its own.
        int again = 0;
        EXPECT_TRUE(drig::wait_until([&] { return (again = process_with_cmdline(before)) > 0; }, 30))
            << c.what << ": not started again";
        if (again > 0) {
            kill(again, SIGTERM);
            drig::wait_until([&] { return kill(again, 0) != 0; }, 10);
        }
    }
}

// Started to open an app its shell asked for, the app is an accessory
// while only Android's windows show (here the apps' waiting windows, off
// the task bar, also one that opens while the app is an accessory
// already), and a regular app while the settings window is open.
TEST(SettingsRuntime, StartedForAShellAnAccessoryWhileOnlyAndroidsWindowsShow) {
    Session s;
    rig::need_tools({"gdbus", "xprop"});
    std::string icons = drig::scratch("settings-shells-icons");
    std::string now = std::to_string((double)time(nullptr));
    // Android not up yet: the list is not complete, so the app waits.
    auto a = srig::start_app(
        "settings-shells", app_env(s, {"LANGUAGE=en"}),
        {"TarvelOpenOnLaunch", "[\"com.t4.a\"]", "TarvelOpenOnLaunchAt", now, "TarvelStartedByShellAt", now},
        "", "app com.t4.a Alpha\n", {"--icons", icons});
    ASSERT_TRUE(a->proc->wait_log("shells: com.t4.a: waiting window shown", 30)) << a->proc->log();
    const std::string accessory = "settings: an accessory app (off the task bar)\n",
                      regular = "settings: a regular app\n";
    ASSERT_TRUE(a->proc->wait_log("settings: windows open: com.t4.a (WaitingView)\n", 30)) << a->proc->log();
    ASSERT_TRUE(a->proc->wait_log(accessory, 10)) << a->proc->log();
    auto skips = [&](const std::string &title) {
        unsigned long id = 0;
        if (s.x.window_rect(title, &id).isEmpty()) return false;
        return s.x.x("xprop -id " + std::to_string(id) + " _NET_WM_STATE")
                   .find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
    };
    EXPECT_TRUE(drig::wait_until([&] { return skips("com.t4.a"); }, 10));
    // Another shell asks for its app.
    drig::Proc post({"gdbus", "emit", "--session", "--object-path", "/org/tarvel/Notification", "--signal",
                     "org.tarvel.Notification.Posted", "'org.tarvel.shell.open'", "''",
                     "{'package': <'com.t4.b'>, 'pid': <1>, 'host': <''>}"},
                    {s.bus.env()});
    EXPECT_EQ(post.wait(20), 0) << post.log();
    ASSERT_TRUE(a->proc->wait_log("shells: com.t4.b: waiting window shown", 20)) << a->proc->log();
    EXPECT_TRUE(drig::wait_until([&] { return skips("com.t4.b"); }, 10)) << a->proc->log();
    EXPECT_EQ(a->proc->count(accessory), 1) << a->proc->log();
    // The settings window: a regular app, its windows on the task bar again.
    ASSERT_TRUE(a->drive({"show"}));
    ASSERT_TRUE(a->proc->wait_log("Tarvel Settings (SettingsWindow)", 10)) << a->proc->log();
    EXPECT_GT(a->proc->log().rfind(regular), a->proc->log().rfind(accessory)) << a->proc->log();
    EXPECT_TRUE(drig::wait_until([&] { return !skips("com.t4.a") && !skips("com.t4.b"); }, 10));
}

TEST(SettingsRuntime, QuitsThreeSecondsAfterTheLastWindowCloses) {
    Session s;
    auto a = srig::start_app("settings-quit", app_env(s, {"LANGUAGE=en"}), {"TarvelWhenClosed", "\"quit\""});
    ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
    // Started hidden once: the launcher is not shown and the key is gone.
    EXPECT_TRUE(drig::wait_until([&] { return a->pref("TarvelStartHiddenOnce").empty(); }, 10));
    // Never a window: it does not quit.
    usleep(4500000);
    EXPECT_TRUE(a->proc->running());
    ASSERT_TRUE(a->drive({"show"}));
    QRect r;
    ASSERT_TRUE(drig::wait_until([&] { return !(r = s.x.window_rect("Tarvel Settings")).isEmpty(); }, 20));
    // Seen open by the app's 1 s check; then closed as a user closes it: a
    // click into it, then the window manager's close key.
    ASSERT_TRUE(a->proc->wait_log("settings: windows open: Tarvel Settings (SettingsWindow)\n", 10))
        << a->proc->log();
    click_at(s.x, r.x() + 400, r.y() + 20);
    s.x.x("xdotool key alt+F4");
    double t0 = hwt::now();
    int rc = a->proc->wait(20);
    double took = hwt::now() - t0;
    EXPECT_EQ(rc, 0) << a->proc->log() << "when closed: " << a->pref("TarvelWhenClosed");
    EXPECT_GE(took, 2.5);
    EXPECT_LE(took, 6.0);
    EXPECT_NE(a->proc->log().find("every window closed for 3 s: quitting"), std::string::npos)
        << a->proc->log();
}

// Warmed up in the copied mode, with every window closed for a minute,
// the app restarts by itself; a window opened in that minute starts the
// minute again. (Started directly, the app ends, exit 0, and the same
// command line starts again: the test ends that copy.)
TEST(SettingsRuntime, RestartsByItselfAMinuteAfterTheLastWindowClosed) {
    Session s;
    auto a = srig::start_app("settings-autorestart", app_env(s, {"LANGUAGE=en"}));
    drig::write_file(a->tmp + "/tarvel-warm-mode", "copied\n");
    drig::write_file(a->tmp + "/tarvel-warm.txt", "400 400 0\n");
    ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
    const std::string cmdline = drig::read_file("/proc/" + std::to_string(a->proc->pid()) + "/cmdline");
    ASSERT_FALSE(cmdline.empty());
    EXPECT_TRUE(drig::wait_until([&] { return a->pref("TarvelStartHiddenOnce").empty(); }, 10));
    auto open_and_close = [&] {
        int closed = a->proc->count("settings: windows open: \n");
        ASSERT_TRUE(a->drive({"show"}));
        QRect r;
        ASSERT_TRUE(
            drig::wait_until([&] { return !(r = s.x.window_rect("Tarvel Settings")).isEmpty(); }, 20));
        ASSERT_TRUE(drig::wait_until(
            [&] {
                return a->proc->count("settings: windows open: Tarvel Settings (SettingsWindow)\n") > closed;
            },
            10))
            << a->proc->log();
        ASSERT_TRUE(close_by_key(s.x, r, [&] {
            return a->proc->count("settings: windows open: \n") > closed;
        })) << a->proc->log();
    };
    open_and_close();
    double first = hwt::now();
    ASSERT_TRUE(a->proc->running());
    // Half a minute later a window opens again for a moment.
    drig::wait_until([&] { return !a->proc->running(); }, 30);
    ASSERT_TRUE(a->proc->running()) << a->proc->log();
    open_and_close();
    double second = hwt::now();
    int rc = a->proc->wait(120);
    double end = hwt::now();
    EXPECT_EQ(rc, 0) << a->proc->log();
    EXPECT_GE(end - second, 58) << "restarted " << end - first << " s after the first close";
    EXPECT_LE(end - second, 75);
    EXPECT_NE(a->proc->log().find("warmed up and idle for a minute: restarting"), std::string::npos)
        << a->proc->log();
    // The next start hides the launcher.
    EXPECT_EQ(a->pref("TarvelStartHiddenOnce"), "true");
    int again = 0;
    EXPECT_TRUE(drig::wait_until([&] { return (again = process_with_cmdline(cmdline)) > 0; }, 30))
        << "not started again";
    if (again > 0) {
        kill(again, SIGTERM);
        drig::wait_until([&] { return kill(again, 0) != 0; }, 10);
    }
}

// A tree of signed files for the real warm-up tool: one signed library
// under many names (hard links), each a file that the tool checks page by
// page, so that a run lasts seconds while the tree takes one file's room.
std::string signed_tree(const std::string &name, int names, size_t size) {
    std::string dir = drig::scratch(name);
    std::string data(size, 'x');
    for (size_t i = 0; i < size; i += 4096) data[i] = (char)(i / 4096);
    std::string first = dir + "/lib0.so";
    drig::write_file(first, data);
    struct stat st;
    stat(first.c_str(), &st);
    std::vector<unsigned char> attr(tarvel_codesig_attr_size(data.size()));
    tarvel_codesig_make(data.data(), data.size(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, attr.data());
    setxattr(first.c_str(), "user.tarvel.codesig", attr.data(), attr.size(), 0);
    for (int i = 1; i < names; i++) {
        std::string sub = dir + "/d" + std::to_string(i % 40);
        mkdir(sub.c_str(), 0755);
        link(first.c_str(), (sub + "/lib" + std::to_string(i) + ".so").c_str());
    }
    return dir;
}

// done and total of a progress file, -1 when it holds none.
long progress_done(const std::string &file) {
    long done = -1, total = 0;
    std::istringstream(drig::read_file(file)) >> done >> total;
    return done;
}

TEST(SettingsRuntime, WarmUpIsPausedAndResumed) {
    Session s;
    std::string tree = signed_tree("settings-warm-tree", 1500, 4 << 20);
    auto a = srig::start_app("settings-warm", app_env(s, {"LANGUAGE=en"}));
    std::string progress = a->tmp + "/tarvel-warm.txt";
    drig::write_file(a->tmp + "/tarvel-warm-mode", "copied\n");
    ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
    ASSERT_TRUE(a->drive({"show", "page 5"}));
    // The tool as the launch script starts it, one job at a time.
    auto tool = std::make_unique<drig::Proc>(
        std::vector<std::string>{srig::codewarm_program(), "-j", "1", "-p", progress, tree});
    std::string pid = std::to_string(tool->pid());
    std::string menu;
    auto menu_has = [&](const std::string &text) {
        a->drive({"menu " + a->root + "/menu"});
        menu = drig::read_file(a->root + "/menu");
        return menu.find(text) != std::string::npos;
    };
    // The status menu follows it ("Warming up 3%").
    ASSERT_TRUE(drig::wait_until([&] { return menu_has("\nWarming up "); }, 20)) << menu;
    EXPECT_NE(menu.find("%\n"), std::string::npos) << menu;
    ASSERT_TRUE(a->drive({"png 5 " + shots_dir() + "/warm-running.png"}));

    // Pause: the app stops the tool, which writes no progress meanwhile.
    ASSERT_TRUE(click(s.x, *a, "warmToggle:"));
    ASSERT_TRUE(a->proc->wait_log("warm-up paused (process " + pid + " stopped)", 10)) << a->proc->log();
    EXPECT_TRUE(drig::wait_until([&] { return proc_state(tool->pid()) == "T"; }, 5))
        << proc_state(tool->pid());
    long held = progress_done(progress);
    EXPECT_TRUE(drig::wait_until([&] { return menu_has("\nWarm-up paused "); }, 10)) << menu;
    EXPECT_EQ(progress_done(progress), held);
    EXPECT_EQ(a->pref("TarvelWarmPaused"), "true");
    ASSERT_TRUE(a->drive({"png 5 " + shots_dir() + "/warm-paused.png"}));

    // Resume: it runs on.
    ASSERT_TRUE(click(s.x, *a, "warmToggle:"));
    ASSERT_TRUE(a->proc->wait_log("warm-up resumed (process " + pid + " continued)", 10)) << a->proc->log();
    EXPECT_TRUE(drig::wait_until([&] { return progress_done(progress) > held; }, 20))
        << held << " " << drig::read_file(progress);
    EXPECT_EQ(a->pref("TarvelWarmPaused"), "false");

    // Paused again, and the app quit: opened again, it stops the tool's
    // next run at its first tick.
    ASSERT_TRUE(click(s.x, *a, "warmToggle:"));
    ASSERT_TRUE(drig::wait_until([&] { return a->proc->count("stopped)") == 2; }, 10)) << a->proc->log();
    EXPECT_EQ(a->pref("TarvelWarmPaused"), "true");
    a.reset();
    tool.reset();
    auto b =
        srig::start_app("settings-warm-again", app_env(s, {"LANGUAGE=en"}), {"TarvelWarmPaused", "true"});
    drig::write_file(b->tmp + "/tarvel-warm-mode", "copied\n");
    ASSERT_TRUE(b->proc->wait_log("global shortcut", 30)) << b->proc->log();
    progress = b->tmp + "/tarvel-warm.txt";
    tool = std::make_unique<drig::Proc>(
        std::vector<std::string>{srig::codewarm_program(), "-j", "1", "-p", progress, tree});
    pid = std::to_string(tool->pid());
    ASSERT_TRUE(b->proc->wait_log("warm-up paused (process " + pid + " stopped)", 10)) << b->proc->log();
    EXPECT_TRUE(drig::wait_until([&] { return proc_state(tool->pid()) == "T"; }, 5))
        << proc_state(tool->pid());
    ASSERT_TRUE(b->drive({"show", "page 5"}));
    ASSERT_TRUE(click(s.x, *b, "warmToggle:"));
    ASSERT_TRUE(b->proc->wait_log("warm-up resumed (process " + pid + " continued)", 10)) << b->proc->log();
    EXPECT_EQ(tool->wait(180), 0) << tool->log();
    EXPECT_NE(tool->log().find("1500 signed files, 1500 mapped"), std::string::npos) << tool->log();
    // Done in the copied mode: a restart is offered on the page and in the menu.
    EXPECT_TRUE(drig::wait_until(
        [&] {
            b->drive({"menu " + b->root + "/menu"});
            return drig::read_file(b->root + "/menu").find("Warm-up done: restart Tarvel…") !=
                   std::string::npos;
        },
        10))
        << drig::read_file(b->root + "/menu");
    EXPECT_EQ(control(*b, "restart:").size(), 7u);
    ASSERT_TRUE(b->drive({"png 5 " + shots_dir() + "/warm-done.png"}));
    b.reset();

    // A stale progress file from an earlier boot names a process of the
    // user's that is not the tool: started paused, the app stops nothing.
    // The picture hook runs the warm-up's tick itself, so once it is drawn
    // the app has looked at the file.
    drig::Proc other({"/bin/sleep", "60"});
    auto c =
        srig::start_app("settings-warm-stale", app_env(s, {"LANGUAGE=en"}), {"TarvelWarmPaused", "true"});
    drig::write_file(c->tmp + "/tarvel-warm.txt", "10 400 " + std::to_string(other.pid()) + "\n");
    ASSERT_TRUE(c->proc->wait_log("global shortcut", 30)) << c->proc->log();
    ASSERT_TRUE(c->drive({"show", "png 5 " + shots_dir() + "/warm-stale.png"}));
    ASSERT_TRUE(c->drive({"menu " + c->root + "/menu"}));
    EXPECT_EQ(drig::read_file(c->root + "/menu").find("Warm"), std::string::npos)
        << drig::read_file(c->root + "/menu");
    EXPECT_EQ(proc_state(other.pid()), "S");
    EXPECT_EQ(c->proc->count("stopped)"), 0) << c->proc->log();
}

TEST(SettingsWindow, SharedFoldersAreRefused) {
    Session s;
    std::string base = drig::scratch("settings-share-base");
    QDir().mkpath(QString::fromStdString(base + "/d/TarvelData"));
    QDir().mkpath(QString::fromStdString(base + "/free"));
    symlink((base + "/d/TarvelData").c_str(), (base + "/datalink").c_str());
    auto a = srig::start_app("settings-share", app_env(s, {"LANGUAGE=en"}),
                             {"DataDir", "\"" + base + "/d\"", "TarvelSharedFolders", "[\"/srv/one\"]"});
    ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
    ASSERT_TRUE(a->drive({"show", "page 3"}));
    ASSERT_TRUE(drig::wait_until([&] { return !s.x.window_rect("Tarvel Settings").isEmpty(); }, 20));
    struct Case {
        std::string typed, refusal;
        std::string before = ""; // the stored list first, when given
    } cases[] = {
        {"/", "/: the whole disk cannot be shared"},
        {base + "/d/TarvelData", base + "/d/TarvelData: it holds Tarvel's own data"},
        {base + "/datalink", base + "/datalink: it holds Tarvel's own data"},
        // The guest root, which is the home folder here: shown as "~".
        {a->root, "~: it holds Tarvel's own data"},
        // A folder of the test's own, which holds neither the data nor the
        // guest root wherever the checkout lies (under /tmp, /tmp holds both).
        {base + "/free", "At most 8 folders can be shared",
         "[\"/s/1\",\"/s/2\",\"/s/3\",\"/s/4\",\"/s/5\",\"/s/6\",\"/s/7\",\"/s/8\"]"},
    };
    int sheets = 0;
    for (const Case &c : cases) {
        if (!c.before.empty()) a->set_pref("TarvelSharedFolders", c.before);
        ASSERT_TRUE(click(s.x, *a, "addSharedFolder:"));
        // The panel takes the keys once it is the active window.
        ASSERT_TRUE(drig::wait_until(
            [&] {
                return s.x.x("xdotool getactivewindow getwindowname").find("internal storage") !=
                       std::string::npos;
            },
            10))
            << s.x.x("xdotool getactivewindow getwindowname");
        s.x.x("xdotool type --delay 20 '" + c.typed + "'");
        // Return takes the typed folder, or first goes into it and then
        // takes it.
        s.x.x("xdotool key Return");
        if (!drig::wait_until([&] { return a->proc->count("a folder was not added") > sheets; }, 2))
            s.x.x("xdotool key Return");
        ASSERT_TRUE(drig::wait_until([&] { return a->proc->count("a folder was not added") > sheets; }, 10))
            << c.typed << "\n"
            << a->proc->log();
        sheets++;
        EXPECT_NE(a->proc->log().find("a folder was not added: " + c.refusal), std::string::npos)
            << c.typed << "\n"
            << a->proc->log();
        // The sheet on the window, the file panel gone.
        EXPECT_TRUE(drig::wait_until(
            [&] {
                return !s.x.x("xdotool search --onlyvisible --name '^A folder was not added$'").empty() &&
                       s.x.x("xdotool search --onlyvisible --name 'internal storage'").empty();
            },
            10));
        s.x.screenshot().save(
            QString::fromStdString(shots_dir() + "/share-refused-" + std::to_string(sheets) + ".png"));
        s.x.x("xdotool key Return");
        EXPECT_TRUE(drig::wait_until(
            [&] { return s.x.x("xdotool search --onlyvisible --name '^A folder was not added$'").empty(); },
            10));
    }
    EXPECT_EQ(a->pref("TarvelSharedFolders"),
              "[\"/s/1\",\"/s/2\",\"/s/3\",\"/s/4\",\"/s/5\",\"/s/6\",\"/s/7\",\"/s/8\"]");
}

// The guest's aplay plays through the hardware service; the user picks
// the other sink from the settings' Sound pop-up and the sound moves.
TEST(SettingsDevices, AChoiceMovesAGuestsPlayback) {
    Session s;
    srig::Pulse pa;
    ASSERT_TRUE(srig::start_pulse(&pa, "settings-move"));
    auto root = rig::make_deb_root("settings-move");
    // 8 s of a 440 Hz tone, 48 kHz stereo 16 bit.
    std::string pcm;
    for (int i = 0; i < 48000 * 8; i++) {
        int16_t v = (int16_t)(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        pcm.append((const char *)&v, 2).append((const char *)&v, 2);
    }
    std::string wav = "RIFF";
    auto u32 = [&](uint32_t v) { wav.append((const char *)&v, 4); };
    auto u16 = [&](uint16_t v) { wav.append((const char *)&v, 2); };
    u32(36 + (uint32_t)pcm.size());
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(2), u32(48000), u32(192000), u16(4), u16(16);
    wav += "data";
    u32((uint32_t)pcm.size());
    rig::write_file(root.host("/t.wav"), wav + pcm);
    auto a = srig::start_app("settings-move-app", app_env(s, {"LANGUAGE=en", pa.env()}));
    ASSERT_TRUE(a->proc->wait_log("global shortcut", 30)) << a->proc->log();
    // The service reads the display app's preferences domain.
    hwt::start_opts ho;
    ho.env = {pa.env(), s.bus.env(), "TARVEL_SOUND_KEEP=0", "XDG_CONFIG_HOME=" + a->config};
    auto hw = hwt::start(root, ho);
    std::string rec = drig::scratch("settings-move-rec");
    auto ra = srig::record(pa, "spk_a", rec + "/a.raw"), rb = srig::record(pa, "spk_b", rec + "/b.raw");
    auto size = [](const std::string &f) {
        struct stat st;
        return stat(f.c_str(), &st) == 0 ? (size_t)st.st_size : (size_t)0;
    };
    // What a recording got from byte at on.
    auto since = [](const std::string &f, size_t at) {
        return drig::read_file(f).substr(std::min(at, drig::read_file(f).size()));
    };
    // The status item's Devices menu lists the server's devices by their
    // descriptions (monitors are no microphones).
    ASSERT_TRUE(a->drive({"menu " + a->root + "/menu.txt"}));
    std::string menu = drig::read_file(a->root + "/menu.txt");
    EXPECT_NE(
        menu.find("  Sound\n    *System default\n    -\n    Speaker-A\n    Speaker-B\n    -\n    Mute\n"),
        std::string::npos)
        << menu;
    EXPECT_NE(menu.find("  Microphone\n    *System default\n    -\n    Mic-C\n    -\n    Off\n"),
              std::string::npos)
        << menu;
    ASSERT_TRUE(a->drive({"show", "page 2"}));
    ASSERT_TRUE(drig::wait_until([&] { return !s.x.window_rect("Tarvel Settings").isEmpty(); }, 20));
    std::thread play([&] {
        rig::opts o;
        o.unset = {"TARVEL_SOCKDIR", "TARVEL_TMP"};
        o.timeout_s = 120;
        rig::run_guest(root, {"exe /usr/bin/aplay", "arg -D", "arg hw:0,0", "arg /t.wav"}, o);
    });
    // The default sink plays it.
    EXPECT_TRUE(drig::wait_until([&] { return srig::loudness(since(rec + "/a.raw", 0)) > 0.05; }, 60))
        << hw.text() << " recorded " << size(rec + "/a.raw");
    ASSERT_TRUE(pick(s.x, *a, "sound:", 2)); // System default, Speaker-A, Speaker-B
    EXPECT_TRUE(hw.wait_for("sound: a new choice: out spk_b", 10)) << hw.text();
    EXPECT_TRUE(hw.wait_for("sound: playback on the device spk_b", 10)) << hw.text();
    // The first sink falls silent once the stream has gone (its last tenth
    // of a second quiet), and the recordings are measured from there on.
    auto quiet_now = [&](const std::string &f) {
        std::string d = drig::read_file(f);
        return d.size() >= 19200 && srig::loudness(d.substr(d.size() - 19200)) < 0.01;
    };
    EXPECT_TRUE(drig::wait_until([&] { return quiet_now(rec + "/a.raw"); }, 10));
    size_t a1 = size(rec + "/a.raw"), b1 = size(rec + "/b.raw");
    ASSERT_TRUE(drig::wait_until([&] { return size(rec + "/b.raw") > b1 + 192000; }, 10));
    double on_b = srig::loudness(since(rec + "/b.raw", b1)), on_a = srig::loudness(since(rec + "/a.raw", a1));
    EXPECT_GT(on_b, 0.3) << "the chosen sink plays it";
    EXPECT_LT(on_a, 0.01) << "the first sink is silent";
    play.join();
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
