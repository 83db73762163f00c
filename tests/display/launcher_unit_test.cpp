// The launcher's parts in one process: the look (symbols, colours, the
// spring), the result texts, the search keys, the install helpers, and the
// launcher window's layout, filtering and keyboard on a model of the test's.
#include "common/prefs/PrefsEvents.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/launcher/Installer.h"
#include "display/launcher/Launcher.h"
#include "display/launcher/LauncherUI.h"
#include "display/launcher/LauncherUIDelegate.h"
#include "display/launcher/TLEscHint.h"
#include "display/launcher/TLGrid.h"
#include "display/launcher/TLTile.h"
#include "display/launcher/results.h"
#include "display/launcher/search.h"
#include "display/look/Spring.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"
#include "display/app/GuestSender.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/WindowManager.h"
#include "agent.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The run's app list and the launcher over it, as start-up makes them
// (main below), and the guest windows that the launcher starts apps into:
// none open here.
AppList the_list;
// Null until main sets it, which happens before RUN_ALL_TESTS, so tests use it without a check. It
// lives until the process ends.
Launcher *the_launcher = nullptr;
// The three objects are made at the first call, which is main's, once the QApplication is there.
// tasks and sender are declared before w, so they are built first and destroyed after the manager
// that holds on to them.
WindowManager &windows() {
    static TaskModel tasks;
    static GuestSender sender;
    static WindowManager w(tasks, sender);
    return w;
}

// The language is the process's own, picked outside this code. The tests run under either one, and
// the expected texts follow through S.
bool zh() {
    return tarvel_texts_chinese();
}
// Both wordings are decoded as UTF-8, since the curly quotes, the "…" and the Chinese are not
// ASCII. An expected text that skips S has to read the same in both languages.
QString S(const char *en, const char *zh_text) {
    return zh() ? QString::fromUtf8(zh_text) : QString::fromUtf8(en);
}

// Runs the event loop for the whole time, even when nothing happens. processEvents returns as soon
// as the queue is empty, so this polls instead of sleeping, and it may run over by one batch of
// events.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Events until cond holds, at most ms: a fade on a loaded machine can take
// longer than it is set for.
bool spin_until(const std::function<bool()> &cond, int ms = 5000) {
    // cond is asked before any event is handled, so a condition that already holds returns at
    // once. It is asked again after the loop, so a change made by the last batch still counts at
    // the deadline.
    QElapsedTimer t;
    t.start();
    while (!cond() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return cond();
}

TEST(Look, EverySymbolDrawsInItsColour) {
    const char *wanted[] = {"arrow.clockwise",
                            "square.grid.2x2",
                            "ellipsis",
                            "xmark.circle.fill",
                            "magnifyingglass",
                            "clock",
                            "macwindow",
                            "app.dashed",
                            "arrow.down.app",
                            "checkmark.circle.fill",
                            "exclamationmark.triangle.fill",
                            "arrow.up.forward.app",
                            "clock.badge.xmark",
                            "minus.square",
                            "folder",
                            "plus.app",
                            "doc.on.doc",
                            "textformat",
                            "cursorarrow",
                            "arrow.up.and.down",
                            "arrow.uturn.backward",
                            "stop.circle",
                            "sparkles",
                            "arrow.counterclockwise",
                            "trash",
                            "square.and.arrow.down",
                            "clock.arrow.circlepath",
                            "clock.arrow.trianglehead.counterclockwise.rotate.90",
                            "eye.slash",
                            "gearshape",
                            "power",
                            "gearshape.fill",
                            "macwindow.on.rectangle",
                            "keyboard.fill",
                            "folder.fill",
                            "menubar.rectangle",
                            "bolt.fill",
                            "hand.raised.fill",
                            "info.circle.fill",
                            "chevron.backward",
                            "arrow.down.circle"};
    for (const char *name : wanted) {
        ASSERT_TRUE(symbol_known(name)) << name;
        // 24 points at 2 pixels a point make an image 48 pixels wide. Pure red is the test colour
        // because any green or blue in a pixel then shows a second colour.
        QImage img = symbol_pixmap(name, 24, QColor(255, 0, 0), SymbolWeight::Regular, 2).toImage();
        ASSERT_EQ(img.width(), 48) << name;
        int ink = 0, other = 0;
        for (int y = 0; y < img.height(); y++)
            for (int x = 0; x < img.width(); x++) {
                QRgb p = img.pixel(x, y);
                // A soft edge pixel is red with a low alpha: it is neither counted as another
                // colour nor as ink, which needs an alpha above 200.
                if (qGreen(p) || qBlue(p))
                    other++;
                else if (qAlpha(p) > 200)
                    ink++;
            }
        // 40 of the 48 × 48 = 2304 pixels are enough, so a sparse symbol such as the ellipsis
        // passes while an empty picture fails.
        EXPECT_GT(ink, 40) << name << " draws";
        EXPECT_EQ(other, 0) << name << " is one colour";
    }
    EXPECT_FALSE(symbol_known("no.such.symbol"));
    // A path that leads to a known symbol is not itself a known name.
    EXPECT_FALSE(symbol_known("../symbols/ellipsis"));
    EXPECT_TRUE(symbol_pixmap("no.such.symbol", 16, Qt::black).isNull());
    // The holes of a filled symbol are holes: the middle of the x is clear.
    QImage x = symbol_pixmap("xmark.circle.fill", 24, Qt::black, SymbolWeight::Regular, 4).toImage();
    // At 4 pixels a point the picture is 96 pixels wide, so (48, 48) is its centre, where the
    // strokes of the x cross, and (48, 20) lies on the disc above them.
    EXPECT_LT(qAlpha(x.pixel(48, 48)), 60);
    EXPECT_GT(qAlpha(x.pixel(48, 20)), 200);
    // Weights: a bolder stroke covers more.
    auto coverage = [](SymbolWeight w) {
        // Alpha is summed instead of counting pixels, so a stroke that is wider by a fraction of a
        // pixel still raises the total.
        QImage i = symbol_pixmap("magnifyingglass", 24, Qt::black, w, 4).toImage();
        long sum = 0;
        for (int y = 0; y < i.height(); y++)
            for (int x2 = 0; x2 < i.width(); x2++) sum += qAlpha(i.pixel(x2, y));
        return sum;
    };
    EXPECT_LT(coverage(SymbolWeight::Light), coverage(SymbolWeight::Regular));
    EXPECT_LT(coverage(SymbolWeight::Regular), coverage(SymbolWeight::Bold));
    EXPECT_FALSE(symbol_icon("gearshape", 16, Qt::black).isNull());
}

TEST(Look, AppearanceAndMotion) {
    // heard tells that the signal came and to which value it carried, so a missing signal can be
    // told from one with the wrong value.
    bool heard = false, to = false;
    auto c = QObject::connect(LookEvents::instance(), &LookEvents::appearanceChanged, [&](bool d) {
        heard = true;
        to = d;
    });
    // The starting appearance is unknown here. Setting it to light first may or may not signal, so
    // heard is cleared before the change under test.
    look_set_dark(false);
    heard = false;
    look_set_dark(true);
    EXPECT_TRUE(heard && to);
    EXPECT_TRUE(look_dark());
    // The label colour is checked by its red part: 255 on the dark look, 0 on the light one.
    EXPECT_EQ(sys_color(SysColor::Label).red(), 255);
    heard = false;
    look_set_dark(true);
    EXPECT_FALSE(heard) << "no change, no signal";
    look_set_dark(false);
    EXPECT_EQ(sys_color(SysColor::Label).red(), 0);
    EXPECT_NE(sys_color(SysColor::Green, false), sys_color(SysColor::Green, true));
    // The lambda refers to locals of this test while LookEvents lives on, so the connection has to
    // go before they do.
    QObject::disconnect(c);
    look_set_reduce_motion(true);
    // look_ms turns seconds into whole milliseconds, 0.2 into 200, and gives 0 under reduced
    // motion.
    EXPECT_EQ(look_ms(0.2), 0);
    // The setting belongs to the whole process. Left on, it would take the fades away from the
    // later tests that time them.
    look_set_reduce_motion(false);
    EXPECT_EQ(look_ms(0.2), 200);
}

TEST(Look, SpringsSettle) {
    struct {
        // With a mass of 1 the critical damping is 2·sqrt(stiffness), about 34.6 for a stiffness
        // of 300. The list covers springs below it (16), exactly at it (the last one) and above it
        // (60), as each case needs its own formula.
        double damping, stiffness;
    } springs[] = {{24, 600}, {16, 300}, {26, 420}, {60, 300}, {2 * std::sqrt(300.0), 300}};
    for (auto s : springs) {
        Spring k(s.damping, s.stiffness);
        double settle = k.settlingDuration();
        EXPECT_GT(settle, 0.05);
        EXPECT_LT(settle, 3);
        // The curve runs from 0 at the start to 1 at rest. At the settling time it may still be
        // off by 0.002, and at twice that time by 0.001.
        EXPECT_NEAR(k.at(0), 0, 1e-9);
        EXPECT_NEAR(k.at(settle), 1, 0.002);
        EXPECT_NEAR(k.at(settle * 2), 1, 0.001);
    }
    // Underdamped springs go past their rest once.
    Spring bouncy(16, 300);
    // Damping 16 is about 0.46 of the critical 34.6, so the curve has to pass 1 before it comes
    // back. It is sampled each millisecond of the first second.
    double peak = 0;
    for (double t = 0; t < 1; t += 0.001) peak = std::max(peak, bouncy.at(t));
    EXPECT_GT(peak, 1.01);
    SpringAnimation a(26, 420);
    // The duration is in whole milliseconds and rounded up, so the animation does not end before
    // its spring has settled.
    EXPECT_EQ(a.duration(), (int)std::ceil(Spring(26, 420).settlingDuration() * 1000));
}

TEST(Results, EveryText) {
    // A line has the form "verb target: answer". The list from main knows com.a as "A"; com.x is
    // not in it and is named by its package. A line with no colon, no target or an unknown verb
    // comes back unchanged. For clear-cache a number after Success is the bytes freed: 2048 reads
    // as 2 KB, and 0 says there was nothing to clear.
    struct Case {
        const char *line, *en, *zh;
    } cases[] = {
        {"no colon here", "no colon here", "no colon here"},
        {"uninstall com.a: Success", "Uninstalled “A”", "已卸载“A”"},
        {"uninstall com.x: Success", "Uninstalled “com.x”", "已卸载“com.x”"},
        {"uninstall: Success", "uninstall: Success", "uninstall: Success"},
        {"uninstall com.a: Failure [DELETE_FAILED]", "Could not uninstall “A”: Failure [DELETE_FAILED]",
         "没能卸载“A”：Failure [DELETE_FAILED]"},
        {"clear-cache com.a: Success", "Cleared the cache of “A”", "已清除“A”的缓存"},
        {"clear-cache com.a: Success 0", "“A” has no cache to clear", "“A”没有可清除的缓存"},
        {"clear-cache com.a: Success 2048", "Cleared the cache of “A”: 2 KB freed",
         "已清除“A”的缓存，释放了 2 KB"},
        {"clear-cache com.a: Failure x", "Could not clear the cache of “A”: Failure x",
         "没能清除“A”的缓存：Failure x"},
        {"clear-data com.a: Success", "Cleared the data of “A”", "已清除“A”的数据"},
        {"clear-data com.a: Failure x", "Could not clear the data of “A”: Failure x",
         "没能清除“A”的数据：Failure x"},
        {"install /p: Success", "Installed", "安装完成"},
        {"install /p: cancelled", "Install stopped", "已停止安装"},
        {"install /p: too-late", "Too late to stop: the app was updated already",
         "来不及停止：应用已经更新好了"},
        {"install /p: Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: x]",
         "An app with this name is installed with a different signature: uninstall it first",
         "已装的同名应用签名不同：先卸载它再安装"},
        {"install /p: Failure [INSTALL_FAILED_VERSION_DOWNGRADE: more words]",
         "A newer version is installed: uninstall it first to go back",
         "已经装了更新的版本，不能装回旧版本（可先卸载）"},
        {"install /p: Failure [INSTALL_FAILED_NO_MATCHING_ABIS]",
         "This APK has no 64-bit ARM code (only x86 or 32-bit): it cannot run on this Mac",
         "这个 APK 没有 64 位 ARM 版的代码（只有 x86 或 32 位），在 Mac 上运行不了"},
        {"install /p: Failure [INSTALL_FAILED_CPU_ABI_INCOMPATIBLE]",
         "This APK has no 64-bit ARM code (only x86 or 32-bit): it cannot run on this Mac",
         "这个 APK 没有 64 位 ARM 版的代码（只有 x86 或 32 位），在 Mac 上运行不了"},
        {"install /p: Failure [INSTALL_FAILED_OLDER_SDK]", "This app needs a newer Android version",
         "这个应用要求更新的 Android 版本"},
        {"install /p: Failure [INSTALL_FAILED_DEPRECATED_SDK_VERSION]",
         "This app was made for a very old Android and cannot be installed",
         "这个应用是为很旧的 Android 写的，系统不允许安装"},
        {"install /p: Failure [INSTALL_FAILED_MISSING_SPLIT]",
         "This app comes in several parts: drop its .apks or .xapk, or all of its APKs at once",
         "这个应用要整套安装：请拖入 .apks 或 .xapk，或一次拖入它的全部 APK"},
        {"install /p: Failure [INSTALL_PARSE_FAILED_NO_CERTIFICATES: x]",
         "The APK is not signed or its signature is broken: it may have been altered",
         "APK 没有签名或签名有问题，可能被改动过"},
        {"install /p: Failure [INSTALL_FAILED_TEST_ONLY]",
         "This is a test-only build and cannot be installed", "这是只供开发测试的版本，不能直接安装"},
        {"install /p: Failure [INSTALL_FAILED_DUPLICATE_PERMISSION]",
         "Conflicts with an installed app (INSTALL_FAILED_DUPLICATE_PERMISSION)",
         "和已装的某个应用冲突（INSTALL_FAILED_DUPLICATE_PERMISSION）"},
        {"install /p: Failure [INSTALL_FAILED_MISSING_SHARED_LIBRARY]",
         "This app needs a system part or hardware Tarvel does not have",
         "这个应用需要 Tarvel 里没有的系统组件或硬件"},
        {"install /p: Failure [INSTALL_PARSE_FAILED_NOT_APK]", "The file is damaged or not a valid APK",
         "文件已损坏，或不是有效的 APK"},
        {"install /p: Failure", "Could not install: Android gave no reason",
         "安装失败：Android 没有给出原因"},
        {"install /p: Failure [INSTALL_FAILED_WEIRD]", "Could not install (INSTALL_FAILED_WEIRD)",
         "安装失败（INSTALL_FAILED_WEIRD）"},
        {"frobnicate com.a: Success", "frobnicate com.a: Success", "frobnicate com.a: Success"},
    };
    // Expected texts are compared whole, so a change of wording in either language has to be made
    // in the table as well.
    for (const Case &c : cases)
        EXPECT_EQ(friendly_result(QString::fromUtf8(c.line), the_list), S(c.en, c.zh)) << c.line;
    {
        // The app is gone from the list by the time its uninstall is
        // answered: it is named as it was while it was there.
        AppList list;
        // The second list lacks the weather app, which makes it a former app: label() must still
        // find its name although the list no longer holds it.
        list.setApps({{"com.example.weather", "Weather"}, {"com.a", "Alpha"}});
        list.setApps({{"com.a", "Alpha"}});
        EXPECT_EQ(friendly_result("uninstall com.example.weather: Success", list),
                  S("Uninstalled “Weather”", "已卸载“Weather”"));
        EXPECT_EQ(list.label("com.example.weather"), "Weather");
        // Back in the list under another name: that one.
        list.setApps({{"com.a", "Alpha"}, {"com.example.weather", "Rain"}});
        EXPECT_EQ(list.label("com.example.weather"), "Rain");
        // A guest that lists and drops apps without end keeps a bounded book.
        for (int i = 0; i < 3 * AppList::kFormerMax; i++) {
            // Each round lists one new package and then drops it, so three times kFormerMax names
            // pass through the book. The one looked up below is the last dropped: whatever is
            // thrown out to make room, the newest entry must stay.
            list.setApps({{QString("com.x%1").arg(i), "X"}});
            list.setApps({});
        }
        EXPECT_EQ(list.label(QString("com.x%1").arg(3 * AppList::kFormerMax - 1)), "X");
    }
    // Not enough space names the free space of the disk the guest's files are on.
    QString tmp = the_list.tmpDir();
    // Free space can change while the test runs, so it is read on both sides of the call and a
    // text with either value passes.
    QString before = data_free_space(tmp);
    QString space = install_failure("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", tmp);
    QString after = data_free_space(tmp);
    // A whole or decimal number, one space and a unit. The word for bytes is the one unit that is
    // translated.
    EXPECT_TRUE(QRegularExpression("^[0-9]+(\\.[0-9]+)? (bytes|字节|KB|MB|GB|TB)$").match(before).hasMatch())
        << before.toStdString();
    QString text =
        S("Not enough space: %1 left on the disk Tarvel's data is on. Free some space and try again",
          "空间不足：Tarvel 数据所在的磁盘只剩 %1，清理一些空间后再试");
    EXPECT_TRUE(space == text.arg(before) || space == text.arg(after)) << space.toStdString();
    // Without a guest folder there is no disk to ask.
    EXPECT_TRUE(data_free_space(QString()).isNull());
    // With no folder to measure, the text drops the amount instead of showing an empty one.
    EXPECT_EQ(install_failure("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]", QString()),
              S("Not enough space: free some disk space and try again", "空间不足：清理一些磁盘空间后再试"));
}

TEST(Results, ByteCounts) {
    // Units go by 1000, not 1024: 2048 is 2.048 KB and shows as 2 KB. KB values are rounded to
    // whole numbers, so 1499 gives 1 and 1500 gives 2. 999500 would round to 1000 KB and moves up
    // to 1 MB. Larger units keep decimals, as in 1.5 MB and 1.23 GB, but no trailing zeros: 2 GB.
    struct {
        qint64 n;
        const char *text;
    } cases[] = {{2048, "2 KB"},          {999, "999 bytes"},   {1000, "1 KB"},           {1499, "1 KB"},
                 {1500, "2 KB"},          {999499, "999 KB"},   {999500, "1 MB"},         {1500000, "1.5 MB"},
                 {1234567890, "1.23 GB"}, {2000000000, "2 GB"}, {5000000000000LL, "5 TB"}};
    for (auto c : cases) {
        QString want = QString(c.text);
        // The table is in English. KB, MB, GB and TB are the same in Chinese, so the bytes rows
        // are the ones to change.
        if (zh() && want.endsWith(" bytes")) want.replace(" bytes", " 字节");
        EXPECT_EQ(byte_count_text(c.n), want) << c.n;
    }
}

TEST(Search, KeysAndFolding) {
    // full is the whole name folded, without spaces and with Chinese characters spelt in pinyin.
    // initials takes one letter for each word or Chinese character: "Google Maps" gives gm, 相机
    // gives xj. The two spaces in "Café  Noir" must not add an empty word.
    struct {
        const char *name, *full, *initials;
    } cases[] = {{"Google Maps", "googlemaps", "gm"},
                 {"相机", "xiangji", "xj"},
                 {"微信", "weixin", "wx"},
                 {"Café  Noir", "cafenoir", "cn"},
                 {"App 2", "app2", "a2"}};
    for (auto c : cases) {
        SearchKeys k = search_keys(QString::fromUtf8(c.name));
        EXPECT_EQ(k.full, c.full) << c.name;
        EXPECT_EQ(k.initials, c.initials) << c.name;
    }
    // Full-width letters and the accent both fold away, so text typed with an East Asian input
    // method matches plain letters.
    EXPECT_EQ(search_fold("Ｃａｆé"), search_fold("cafe"));
    EXPECT_TRUE(search_fold("Google MAPS").contains(search_fold("maps")));
}

TEST(Install, NamesAndEntries) {
    // The folder is dropped and each character that is not kept becomes one underscore: the space
    // before the bracket and the bracket itself give two in a row, "my_app__1_.apk". The extension
    // keeps its case.
    EXPECT_EQ(staging_name("/x/my app (1).apk"), "my_app__1_.apk");
    EXPECT_EQ(staging_name("/x/b.APK"), "b.APK");
    EXPECT_EQ(staging_name(QString::fromUtf8("/x/微信.apk")), "__.apk");
    EXPECT_EQ(staging_name(QString::fromUtf8("/x/😀.apk")), "__.apk") << "one _ per UTF-16 unit";
    // An entry is taken when it ends in .apk in either case, has a name before the dot, and lies
    // at the top level or directly in splits/. Another folder, or one level deeper, rules it out.
    // A leading dash is no reason to refuse.
    struct {
        const char *entry;
        bool taken;
    } entries[] = {{"base.apk", true},
                   {"splits/config.arm64_v8a.apk", true},
                   {"BIG.APK", true},
                   {"-d x.apk", true},
                   {"standalones/x.apk", false},
                   {"toc.pb", false},
                   {".apk", false},
                   {"splits/.apk", false},
                   {"icon.png", false},
                   {"splits/a/b.apk", false}};
    for (auto c : entries) EXPECT_EQ(bundle_entry_taken(c.entry), c.taken) << c.entry;
}

// What a bundle's listing makes of it: unpacked, or refused with the text
// the user sees.
TEST(Install, BundleRefusals) {
    // One GiB, 2 to the power of 30. The sizes below are in binary units, unlike the texts shown
    // to the user.
    const qint64 G = 1LL << 30;
    QString damaged = S("The file is damaged or not a valid APK", "文件已损坏，或不是有效的 APK");
    // entries and bytes are what the bundle's listing claims, and free is the room on the disk,
    // with -1 for unknown, which refuses nothing. Going over either maximum by one reads as a
    // damaged file; the maximum itself passes. Some room must stay over: with 1 GiB free, a bundle
    // that leaves 32 MiB is refused and one that leaves 64 MiB is taken.
    struct {
        qint64 entries, bytes, free;
        bool refused, damaged;
    } cases[] = {
        {3, 100 << 20, 10 * G, false, false},
        {kBundleEntriesMax, 100 << 20, 10 * G, false, false},
        {kBundleEntriesMax + 1, 0, 10 * G, true, true},
        {3, kBundleBytesMax + 1, 100 * G, true, true},
        {3, kBundleBytesMax, 100 * G, false, false},
        {3, 2 * G, G, true, false},
        {3, G - (32 << 20), G, true, false},
        {3, G - (64 << 20), G, false, false},
        {3, 2 * G, -1, false, false},
    };
    for (auto c : cases) {
        // A null string means the bundle may be unpacked; otherwise the string is the reason to
        // show.
        QString r = bundle_refusal(c.entries, c.bytes, c.free, the_list.tmpDir());
        std::string what =
            std::to_string(c.entries) + " " + std::to_string(c.bytes) + " " + std::to_string(c.free);
        EXPECT_EQ(!r.isNull(), c.refused) << what;
        if (!c.refused) continue;
        // The damaged text is fixed and compared whole. The space text goes on with the free
        // amount, which varies by machine, so its beginning is compared.
        if (c.damaged)
            EXPECT_EQ(r, damaged) << what;
        else
            EXPECT_TRUE(r.startsWith(S("Not enough space: ", "空间不足：")))
                << what << " " << r.toStdString();
    }
}

// The staging folder is made again at each install: a guest that removed
// it gets the next install all the same.
TEST(Install, StagingFolderMadeAgain) {
    // The language is part of the folder's name, so runs in different languages do not share
    // files.
    std::string in = drig::scratch(std::string("display-launcher-unit-again-") + (getenv("LANGUAGE") ?: "x"));
    drig::write_file(in + "/first.apk", "one");
    drig::write_file(in + "/second.apk", "two");
    QString staging = the_list.tmpDir() + "/tarvel-install";
    the_launcher->installDropped({QString::fromStdString(in + "/first.apk")});
    // The drop need not have copied the file when it returns, so the test waits for it to appear
    // in the staging folder.
    EXPECT_TRUE(spin_until([&] { return QFileInfo::exists(staging + "/first.apk"); }));
    // From here the launcher faces a folder it has used before and that is now missing. If it
    // remembered the folder as made, the second copy would have nowhere to go.
    ASSERT_TRUE(QDir(staging).removeRecursively());
    the_launcher->installDropped({QString::fromStdString(in + "/second.apk")});
    EXPECT_TRUE(spin_until([&] { return QFileInfo::exists(staging + "/second.apk"); }));
}

// A large bundle is unpacked on the installer's queue: the drop returns at
// once, the windows go on, and its APK comes out whole a moment later.
TEST(Install, LargeBundleOffTheMainThread) {
    std::string in =
        drig::scratch(std::string("display-launcher-unit-bundle-") + (getenv("LANGUAGE") ?: "x"));
    // 40 MiB, large enough that unpacking it in the drop itself would hold up the main thread.
    const long size = 40 << 20;
    // zip -0 stores the zeros without compressing them, so the bundle is as large as its content.
    // The entry is called base.apk because bundle_entry_taken accepts that name. It is no valid
    // APK, which does not matter for unpacking.
    std::string cmd = "cd '" + in + "' && rm -f big.xapk && head -c " + std::to_string(size) +
                      " /dev/zero > base.apk && zip -q -0 big.xapk base.apk && rm base.apk";
    ASSERT_EQ(system(cmd.c_str()), 0);
    QString staging = the_list.tmpDir() + "/tarvel-install";
    // Clears what an earlier test or run has staged, so the part found below comes from this drop.
    QDir(staging).removeRecursively();
    // The size so far of the first unpacked APK in a bundle folder that carries this process's id,
    // or -1 while there is none. Both -1 and a partly written file are below size, so one
    // comparison covers "not started" and "not finished".
    auto part = [&]() -> qint64 {
        for (const QFileInfo &d :
             QDir(staging).entryInfoList({QString("bundle-%1-*").arg(getpid())}, QDir::Dirs))
            if (QFileInfo p(d.filePath() + "/part0.apk"); p.exists()) return p.size();
        return -1;
    };
    QElapsedTimer t;
    t.start();
    the_launcher->installDropped({QString::fromStdString(in + "/big.xapk")});
    // The time is taken before anything else runs, so it covers installDropped alone. The same
    // timer goes on as the limit of one minute for the unpacking.
    qint64 took = t.elapsed();
    EXPECT_LT(part(), size) << "not unpacked before the drop returned";
    EXPECT_LT(took, 200) << "ms for the drop";
    while (part() < size && t.elapsed() < 60000) spin(20);
    // The loop above can also end by its time limit, so the full size is checked here.
    EXPECT_EQ(part(), size);
    // The disk is shared: the large files go.
    QFile::remove(QString::fromStdString(in + "/big.xapk"));
    // The unpacked copy is as large as the bundle and goes too.
    for (const QFileInfo &d : QDir(staging).entryInfoList({QString("bundle-%1-*").arg(getpid())}, QDir::Dirs))
        QDir(d.filePath()).removeRecursively();
}

// A model of the test's: what runs, and what the window asked.
class Model : public LauncherUIDelegate {
  public:
    // Tests fill running by hand and read asked back. Each call from the window adds one line, a
    // verb and its argument, so asked.last() is the latest request.
    QStringList running, asked;
    // A number of its own, not tied to running: the window's status text counts windows, not apps.
    int windows = 0;
    void launcherOpen(const QString &pkg) override { asked << "open " + pkg; }
    void launcherUninstall(const QString &pkg) override { asked << "uninstall " + pkg; }
    // One call serves both menu entries, and data picks the verb that is recorded.
    void launcherClear(const QString &pkg, bool data) override {
        asked << QString(data ? "clear-data " : "clear-cache ") + pkg;
    }
    // done runs before this returns, as if the guest had answered at once. The window's
    // "force-stopped" toast is therefore there right after the menu entry is triggered.
    void launcherForceStop(const QString &pkg, std::function<void()> done) override {
        asked << "force-stop " + pkg;
        if (done) done();
    }
    void launcherInstall(const QStringList &paths) override { asked << "install " + paths.join(' '); }
    void launcherCancelInstall() override { asked << "install-cancel"; }
    // The window asks for this and is not told of a change. After changing running, a test calls
    // refreshRunning or makes a new menu.
    bool launcherIsRunning(const QString &pkg) override { return running.contains(pkg); }
    int launcherWindowCount() override { return windows; }
};

// The sample apps go through the guest's own list format and back: one "app package label" line
// each, closed by "end". The tests thus get the list as apps_in makes it, and its result is used
// without a check because the text is complete.
QList<AppEntry> entries(int n) {
    QList<AppEntry> out;
    for (const auto &[pkg, label] : drig::Agent::sample(n))
        out.append({QString::fromStdString(pkg), QString::fromStdString(label)});
    return *apps_in([&] {
        QByteArray t;
        for (const AppEntry &a : out) t += "app " + a.pkg.toUtf8() + " " + a.label.toUtf8() + "\n";
        return t + "end\n";
    }());
}

// Each test gets a new window over its own Model. The window is headless, has no icons folder, and
// is laid out 844 points wide, which makes 7 columns.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        // Preferences are shared by the process and outlive a test. The recent list is the one
        // cleared here, as it would add a row and shift the tile indexes; a test that depends on
        // another preference sets it itself.
        D().remove(PrefKey::TarvelRecentApps);
        ui = std::make_unique<LauncherUI>(&model, QString(), true);
        ui->window()->resize(844, 577);
        // Places the tiles right away, so a test can read columns and positions without running
        // the event loop first.
        ui->layoutAll();
    }
    // The packages in the order of their tiles. With a recent row showing, its tiles come first
    // and those apps are listed twice.
    QStringList shown() const {
        QStringList out;
        for (TLTile *t : ui->shownTiles()) out << t->pkg();
        return out;
    }
    // Keys go to the search field, where the window's own key handling has to pick out those that
    // move the highlight. sendEvent delivers them before it returns, so the result can be checked
    // on the next line.
    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QWidget *search = ui->window()->findChild<QLineEdit *>();
        QKeyEvent press(QEvent::KeyPress, k, m), release(QEvent::KeyRelease, k, m);
        QApplication::sendEvent(search, &press);
        QApplication::sendEvent(search, &release);
    }
    Model model;
    // Declared after model and so destroyed before it: the window keeps a pointer to the model.
    std::unique_ptr<LauncherUI> ui;
};

TEST_F(Window, ColumnsRecentRowAndSections) {
    ui->setApps(entries(30));
    EXPECT_EQ(ui->columns(), 7) << "804 points of content: 7 columns";
    EXPECT_EQ(ui->shownTiles().size(), 30);
    EXPECT_EQ(ui->shownTiles()[0]->geometry().topLeft(), QPoint(20, 6));
    EXPECT_EQ(ui->sectionTitle(), "") << "no title for all apps without a query";
    // The margins take 20 points on each side. 115 points more than 844 give one more column, 8
    // instead of 7, and past 10 columns extra width adds none: 1200 and 2400 both give 10.
    for (auto [w, cols] :
         std::vector<std::pair<int, int>>{{520, 4}, {1200, 10}, {2400, 10}, {844 + 115, 8}}) {
        ui->window()->resize(w, 577);
        ui->layoutAll();
        EXPECT_EQ(ui->columns(), std::max(3, cols)) << w;
    }
    // Three recent apps and 8 columns: a row of 3 at y 6, the divider at 116, the list at 124.
    ui->window()->resize(844 + 115, 577);
    ui->layoutAll();
    ASSERT_EQ(ui->columns(), 8);
    // Written straight to the preference, so layoutGrid has to read it anew. gone.app is not among
    // the 30 apps and must leave no gap in the row.
    D().set(PrefKey::TarvelRecentApps,
            QJsonArray{"com.example.app3", "com.example.app1", "gone.app", "com.example.app7"});
    ui->layoutGrid();
    QList<TLTile *> s = ui->shownTiles();
    // 30 apps and 3 recent ones, which have a tile in the row as well as one in the list.
    ASSERT_EQ(s.size(), 33);
    EXPECT_EQ(s[0]->pkg(), "com.example.app3");
    EXPECT_EQ(s[2]->pkg(), "com.example.app7") << "a package without a tile is skipped";
    EXPECT_EQ(s[0]->y(), 6);
    EXPECT_NE(s[0], ui->tileOf("com.example.app3")) << "the recent row has tiles of its own";
    // The line spans the grid less the 20 points of margin on each side.
    EXPECT_EQ(ui->dividerRect(), QRectF(20, 116, ui->grid()->width() - 40, 1));
    EXPECT_EQ(s[3]->y(), 124);
    // The chips count from 0: all apps, recent, running.
    ui->chipClicked(1);
    EXPECT_EQ(shown(), QStringList({"com.example.app3", "com.example.app1", "com.example.app7"}));
    EXPECT_EQ(ui->sectionTitle(), S("Recent", "最近使用"));
    EXPECT_EQ(ui->shownTiles()[0]->y(), 36) << "below its section title";
    ui->chipClicked(2);
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_EQ(ui->emptyText(), S("No apps running", "没有正在运行的应用"));
    model.running = {"com.example.app5"};
    // The running chip is still on, so the new app has to appear without another click.
    ui->refreshRunning();
    EXPECT_EQ(shown(), QStringList({"com.example.app5"}));
    // Back to all apps, so the empty result below comes from the query alone.
    ui->chipClicked(0);
    ui->queryForTest("zzz");
    EXPECT_EQ(ui->emptyText(), S("Nothing found for “zzz”", "没有找到“zzz”"));
}

TEST_F(Window, MatchingByNamePackageAndPinyin) {
    ui->setApps(entries(30));
    // The query is folded like the names and its spaces do not count: "W X" finds 微信 by its
    // initials, as "wx" does. "app29" is found in the package name of the app labelled Zoom.
    // "maps" matches inside a name too, and the matches keep the order of the list.
    struct {
        const char *query;
        QStringList labels;
    } cases[] = {
        {"maps", {"Google Maps", "Maps"}},
        {"wx", {"微信"}},
        {"W X", {"微信"}},
        {"xiangji", {"相机"}},
        {"xj", {"相机"}},
        {"cafe", {"Café"}},
        {"CAFÉ", {"Café"}},
        {"app29", {"Zoom"}},
        {"gm", {"Google Maps"}},
        {"  clock  ", {"Clock"}},
    };
    for (auto &c : cases) {
        ui->queryForTest(QString::fromUtf8(c.query));
        QStringList got;
        for (TLTile *t : ui->shownTiles()) got << t->name();
        EXPECT_EQ(got, c.labels) << c.query;
        EXPECT_EQ(ui->sectionTitle(), S("Search Results", "搜索结果"));
        // A missing highlight ends the test here, before the comparison below.
        ASSERT_TRUE(ui->hotTile()) << c.query;
        EXPECT_EQ(ui->hotTile(), ui->shownTiles()[0]) << "the first match is highlighted";
    }
    QStringList order;
    // Taken from the window's own list, which is what the grid shows without a query. Compared as
    // plain characters, "App 10" would come before "App 2".
    for (const AppEntry &a : ui->apps()) order << a.label;
    EXPECT_LT(order.indexOf("App 2"), order.indexOf("App 10")) << "numbers sort as numbers";
}

TEST_F(Window, KeyboardMovesOpensAndEscapes) {
    ui->setApps(entries(30));
    // Nothing is highlighted before the first key. With 7 columns the keys below go from tile 0 to
    // 1, down a row to 8, and left to 7, the start of the second row.
    key(Qt::Key_Down);
    ASSERT_TRUE(ui->hotTile());
    EXPECT_EQ(ui->hotTile()->pkg(), ui->shownTiles()[0]->pkg()) << "the first key takes the first tile";
    key(Qt::Key_Right);
    EXPECT_EQ(ui->hotTile(), ui->shownTiles()[1]);
    key(Qt::Key_Down);
    EXPECT_EQ(ui->hotTile(), ui->shownTiles()[8]);
    key(Qt::Key_Left);
    EXPECT_EQ(ui->hotTile(), ui->shownTiles()[7]);
    key(Qt::Key_Left);
    EXPECT_EQ(ui->hotTile(), ui->shownTiles()[7]) << "no tile left of the first column";
    // From 7 the steps are 14, 21 and 28. The fifth row holds just tiles 28 and 29, so the other
    // three presses find no row below and leave the highlight on 28.
    for (int i = 0; i < 6; i++) key(Qt::Key_Down);
    EXPECT_EQ(ui->hotTile(), ui->shownTiles()[28]) << "the last row keeps the highlight";
    key(Qt::Key_Return);
    EXPECT_EQ(model.asked.last(), "open " + ui->shownTiles()[28]->pkg());
    EXPECT_TRUE(ui->shownTiles()[28]->launching());
    // The caret inside the query moves; the highlight stays.
    ui->queryForTest("ma");
    TLTile *hot = ui->hotTile();
    auto *search = ui->window()->findChild<QLineEdit *>();
    // Between "m" and "a". With text to the right of it, the caret takes the Right key and the
    // highlight does not.
    search->setCursorPosition(1);
    key(Qt::Key_Right);
    EXPECT_EQ(ui->hotTile(), hot);
    EXPECT_EQ(search->cursorPosition(), 2);
    auto *hint = ui->window()->findChild<TLEscHint *>();
    // The hint says what Esc does next: it clears a query if there is one, and otherwise hides the
    // window.
    EXPECT_EQ(hint->word(), S("Clear", "清除"));
    key(Qt::Key_Escape);
    EXPECT_EQ(ui->searchText(), "");
    EXPECT_EQ(hint->word(), S("Hide", "隐藏"));
    EXPECT_EQ(ui->shownTiles().size(), 30);
    // The hint keeps its width for both words.
    QSize a = hint->fit();
    // Escape has changed the word to "Hide", so this puts the first one back for comparing the
    // sizes. TL gives the word in the language in use.
    hint->setWord(TL("Clear"));
    EXPECT_EQ(hint->fit(), a);
}

// Every tile's icon is read and drawn on its plate off the main thread
// once the list is there, those far below the view too; a package without
// an icon file is left to its tile (the placeholder, when it shows).
TEST(Pictures, ReadyBeforeTheTilesShow) {
    // The icons folder of a guest root, read as the app reads it.
    std::string dir =
        drig::scratch(std::string("display-launcher-unit-icons-") + (getenv("LANGUAGE") ?: "x")) +
        "/root/data/local/tmp/tarvel-icons";
    // Made by the test, since the images below can be saved just into a folder that exists.
    QDir().mkpath(QString::fromStdString(dir));
    QList<AppEntry> apps = entries(100);
    // The last two in the grid: one with an icon, one without.
    const QString far = apps[98].pkg, none = apps[99].pkg;
    // Each icon is one plain colour of its own: the hue is three times the index, at most 98 × 3 =
    // 294 and so below the 360 of the colour circle. A picture on the wrong tile would show by its
    // colour.
    for (int i = 0; i < 99; i++) {
        QImage img(96, 96, QImage::Format_ARGB32);
        img.fill(QColor::fromHsv(i * 3, 200, 200));
        img.save(QString::fromStdString(dir) + "/" + apps[i].pkg + ".png");
    }
    // The loop stops before this app. An icon left in the folder by an earlier run would still
    // count, so it is removed.
    QFile::remove(QString::fromStdString(dir) + "/" + none + ".png");
    // Declared before the window, which keeps a pointer to it and so has to be destroyed first.
    Model model;
    LauncherUI ui(&model, QString::fromStdString(dir), true);
    ui.window()->resize(844, 577);
    ui.layoutAll();
    ui.setApps(apps);
    QElapsedTimer t;
    t.start();
    while (!ui.tileOf(far)->hasPicture() && t.elapsed() < 20000) spin(20);
    ASSERT_TRUE(ui.tileOf(far)->hasPicture());
    // Time for a picture that is wrongly made for the app without an icon to turn up before the
    // check.
    spin(100);
    EXPECT_FALSE(ui.tileOf(none)->hasPicture()) << "no icon: nothing made for it";
    QImage p = ui.tileOf(far)->picture().toImage();
    EXPECT_EQ(p.width(), 122) << "61 points at 2 pixels a point";
    // (61, 61) is the middle of the 122 pixels. Scaling and drawing may move a colour slightly, so
    // 3 is allowed.
    EXPECT_TRUE(drig::near(p.pixel(61, 61), QColor::fromHsv(98 * 3, 200, 200), 3));
    EXPECT_EQ(qAlpha(p.pixel(1, 1)), 0) << "the plate's corner is round";
    // The placeholder fills its plate as an icon does: its dashed outline
    // has as much ink in the lower right quarter as in the upper left.
    QImage q = ui.tileOf(none)->picture().toImage();
    ASSERT_EQ(q.width(), 122);
    // Counts the fully opaque pixels darker than grey 230 in one quarter of 61 × 61 pixels whose
    // upper left corner is given. That leaves out the light plate and the soft edges.
    auto ink = [&](int x0, int y0) {
        int n = 0;
        for (int y = y0; y < y0 + 61; y++)
            for (int x = x0; x < x0 + 61; x++)
                n += qAlpha(q.pixel(x, y)) == 255 && qGray(q.pixel(x, y)) < 230;
        return n;
    };
    int upper_left = ink(0, 0), lower_right = ink(61, 61);
    // Without this floor the next check would pass on a nearly empty picture, as it compares the
    // two quarters just with each other.
    EXPECT_GT(upper_left, 50);
    EXPECT_GT(lower_right, upper_left / 2) << upper_left << " " << lower_right;
}

TEST_F(Window, TilesStayAcrossListsAndRecentIsKept) {
    ui->setApps(entries(5));
    TLTile *a = ui->tileOf("com.example.app0");
    QList<AppEntry> next;
    // The same five apps, with app1 renamed and app4 left out, so one new list covers a kept, a
    // changed and a dropped tile.
    for (AppEntry e : entries(5)) {
        if (e.pkg == "com.example.app1") e.label = "Calendar 2";
        if (e.pkg != "com.example.app4") next << e;
    }
    ui->setApps(next);
    // The pointers are compared: the tile itself must survive the new list, as whatever it is
    // showing would be lost with it.
    EXPECT_EQ(ui->tileOf("com.example.app0"), a) << "same name, same tile";
    EXPECT_EQ(ui->tileOf("com.example.app1")->name(), "Calendar 2") << "a new name, a new tile";
    EXPECT_EQ(ui->tileOf("com.example.app4"), nullptr);
    // 22 distinct apps opened: 21 remain, newest first.
    ui->setApps(entries(30));
    // Opened from app0 to app21, so app21 ends up first. The list holds 21, and the oldest, app0,
    // is the one to fall out.
    for (int i = 0; i < 22; i++) ui->noteRecent(QString("com.example.app%1").arg(i));
    QJsonArray r = D().value(PrefKey::TarvelRecentApps).toArray();
    ASSERT_EQ(r.size(), 21);
    EXPECT_EQ(r[0].toString(), "com.example.app21");
    EXPECT_EQ(r[20].toString(), "com.example.app1");
    // app5 is in the list already, so it moves to the front. Added a second time, it would push
    // another app out.
    ui->noteRecent("com.example.app5");
    r = D().value(PrefKey::TarvelRecentApps).toArray();
    EXPECT_EQ(r[0].toString(), "com.example.app5");
    EXPECT_EQ(r.size(), 21);
}

TEST_F(Window, RunningDotAndLaunching) {
    ui->setApps(entries(3));
    TLTile *t = ui->tileOf("com.example.app1");
    ui->tileClicked("com.example.app1");
    EXPECT_TRUE(t->launching());
    // The dot does not breathe at once after the click; 150 ms are enough for it to begin.
    spin(150);
    EXPECT_TRUE(t->breathing());
    // The app now runs, which is what ends the launching mark. The 300 ms after it let the dot go
    // from breathing to steady.
    model.running = {"com.example.app1"};
    ui->refreshRunning();
    EXPECT_FALSE(t->launching());
    spin(300);
    EXPECT_FALSE(t->breathing());
    EXPECT_NEAR(t->dotOpacity(), 1, 0.01);
    // Reduced motion: the dot shows at once and the press does not spring.
    look_set_reduce_motion(true);
    TLTile *u = ui->tileOf("com.example.app2");
    u->setLaunching(true);
    EXPECT_FALSE(u->breathing());
    // Compared exactly, unlike the dot above: without motion the value is set and not animated
    // towards.
    EXPECT_EQ(u->dotOpacity(), 1);
    u->setPressed(true);
    EXPECT_EQ(u->plateScale(), 0.92);
    // Set back before the end, as the setting is shared with the tests that follow.
    look_set_reduce_motion(false);
    // A click on a running app opens it without marking it launching.
    ui->tileClicked("com.example.app1");
    EXPECT_FALSE(t->launching());
    EXPECT_EQ(model.asked.last(), "open com.example.app1");
    EXPECT_EQ(ui->statusText(), S("Ready", "已就绪"));
    // One app has been running all along while the status said "Ready": the text follows the
    // number of windows.
    model.windows = 2;
    ui->refreshRunning();
    EXPECT_EQ(ui->statusText(), S("2 windows", "2 个窗口"));
}

// The entries of a menu, as "text" with "*" for a tick and "-" for a
// disabled one; separators as "|".
QStringList entries_of(QMenu *m) {
    QStringList out;
    for (QAction *a : m->actions())
        out << (a->isSeparator() ? QString("|")
                                 : a->text() + (a->isChecked() ? "*" : "") + (a->isEnabled() ? "" : "-"));
    return out;
}

// Looks by the title as shown, so it has to be given in the language in use. Gives null when there
// is none. The submenu belongs to m and goes with it.
QMenu *submenu(QMenu *m, const QString &title) {
    for (QAction *a : m->actions())
        if (a->menu() && a->text() == title) return a->menu();
    return nullptr;
}

TEST_F(Window, TileMenuEntries) {
    ui->setApps(entries(3));
    // The caller owns the menu. It shows the state at the moment it was made, so the test asks for
    // a new one after each change.
    std::unique_ptr<QMenu> m(ui->menuFor("com.example.app0"));
    QStringList e = entries_of(m.get());
    ASSERT_GE(e.size(), 14);
    EXPECT_EQ(e[0], S("Open", "打开"));
    EXPECT_EQ(e[1], "|") << "no recent entry, no Launchpad entries headless";
    EXPECT_EQ(e.last(), S("Uninstall “Maps”…", "卸载“Maps”…"));
    // Rich clipboard off as a whole: both entries disabled, plain text ticked.
    D().set(PrefKey::TarvelClipRich, false);
    m.reset(ui->menuFor("com.example.app0"));
    // With the general switch off, what the app has stored for itself has no effect, and the menu
    // shows it that way.
    EXPECT_EQ(entries_of(submenu(m.get(), S("Clipboard", "剪贴板"))),
              QStringList({S("With Formatting-", "带格式-"), S("Plain Text*-", "纯文本*-")}));
    // No pointer mode of its own: the default item, naming the default, is ticked.
    QStringList mouse = entries_of(submenu(m.get(), S("Mouse", "鼠标")));
    // Three choices and a separator.
    ASSERT_EQ(mouse.size(), 4);
    EXPECT_TRUE(mouse[0].endsWith("*")) << mouse.join(", ").toStdString();
    // The general default can be either mode, so the expected name is looked up and not fixed.
    EXPECT_TRUE(mouse[0].startsWith(tarvel_mouse_default_touch() ? S("Default (Touch)", "跟随默认（触摸）")
                                                                 : S("Default (Mouse)", "跟随默认（键鼠）")));
    tarvel_set_scroll_mode_app("com.example.app0", "wheel");
    m.reset(ui->menuFor("com.example.app0"));
    QStringList scroll = entries_of(submenu(m.get(), S("Scrolling", "滚动")));
    // The last of the four entries, after the default, the dragging mode and the separator.
    EXPECT_EQ(scroll[3], S("Wheel*", "滚轮*"));
    // Running and recent: "Show Window" first, then "Remove from Recent".
    model.running = {"com.example.app0"};
    ui->noteRecent("com.example.app0");
    m.reset(ui->menuFor("com.example.app0"));
    e = entries_of(m.get());
    EXPECT_EQ(e[0], S("Show Window", "显示窗口"));
    EXPECT_EQ(e[1], S("Remove from Recent", "从最近使用中移除"));
    // The menu's actions reach the model.
    for (QAction *a : m->actions())
        if (a->text() == S("Clear Cache", "清除缓存")) a->trigger();
    // The model records the request while the toast tells the user that it is under way; the
    // answer comes later.
    EXPECT_EQ(model.asked.last(), "clear-cache com.example.app0");
    EXPECT_EQ(ui->toastText(), S("Clearing the cache of “Maps”…", "正在清除“Maps”的缓存…"));
    for (QAction *a : m->actions())
        if (a->text() == S("Force Stop", "强制停止")) a->trigger();
    EXPECT_EQ(model.asked.last(), "force-stop com.example.app0");
    EXPECT_EQ(ui->toastText(), S("“Maps” force-stopped", "已强制停止“Maps”")) << "done at once here";
}

// Null when no entry has this text. It has to match in full, including a "…" at the end.
QAction *item(QMenu *m, const QString &text) {
    for (QAction *a : m->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// The tile menu's choices that stay on this side: each stores what it
// says, the default item removes the app's own value, and the windows hear
// of it every time.
TEST_F(Window, TileMenuChoicesAreStored) {
    ui->setApps(entries(3));
    const QString pkg = "com.example.app1";
    // How often each signal came. The tests compare before and after, so a choice that signals
    // twice fails as well as one that does not signal.
    int mouse = 0, kind = 0;
    QStringList reset;
    auto *ev = PrefsEvents::instance();
    // The window is the context of the three connections, so they end with it and a signal of a
    // later test does not reach these counters.
    QObject::connect(ev, &PrefsEvents::mouseModeChanged, ui.get(), [&] { mouse++; });
    QObject::connect(ev, &PrefsEvents::windowKindChanged, ui.get(), [&] { kind++; });
    QObject::connect(ev, &PrefsEvents::windowSizesReset, ui.get(), [&](const QString &p) { reset << p; });
    // One row for each submenu of three choices. stored reads the app's own value, by_tag holds
    // what each choice should leave there, with the empty text for "no value of its own", and
    // heard is null where no signal is counted.
    struct {
        const char *menu_en, *menu_zh;
        std::function<QString()> stored;
        const char *by_tag[3];
        int *heard;
    } menus[] = {
        {"Mouse", "鼠标", [&] { return tarvel_mouse_mode_app(pkg); }, {"", "mouse", "touch"}, &mouse},
        {"Scrolling", "滚动", [&] { return tarvel_scroll_mode_app(pkg); }, {"", "drag", "wheel"}, nullptr},
        {"Window Kind",
         "窗口类型",
         [&] { return tarvel_window_kind_app(pkg); },
         {"", "solo", "multi"},
         &kind},
    };
    for (auto &c : menus)
        for (int tag : {1, 2, 0}) {
            // The choices are taken as 1, 2 and then 0, so each one changes the stored value and
            // the default, coming last, has something to remove.
            std::unique_ptr<QMenu> m(ui->menuFor(pkg));
            QMenu *sub = submenu(m.get(), S(c.menu_en, c.menu_zh));
            ASSERT_TRUE(sub) << c.menu_en;
            QList<QAction *> choices;
            for (QAction *a : sub->actions())
                if (!a->isSeparator()) choices << a;
            ASSERT_EQ(choices.size(), 3) << c.menu_en;
            int before = c.heard ? *c.heard : 0;
            choices[tag]->trigger();
            EXPECT_EQ(c.stored(), QString(c.by_tag[tag])) << c.menu_en << " " << tag;
            if (c.heard) {
                EXPECT_EQ(*c.heard, before + 1) << c.menu_en << " " << tag << " is heard";
            }
            // The next menu ticks what was chosen.
            m.reset(ui->menuFor(pkg));
            QStringList now = entries_of(submenu(m.get(), S(c.menu_en, c.menu_zh)));
            // Without the separator the position in the list is the tag of the choice again.
            now.removeAll("|");
            EXPECT_TRUE(now[tag].endsWith("*")) << c.menu_en << " " << now.join(", ").toStdString();
        }
    // The clipboard entries, with rich text on as a whole.
    D().set(PrefKey::TarvelClipRich, true);
    // Formatted first, then plain, so the app ends with plain text while the general setting stays
    // on.
    for (bool rich : {true, false}) {
        std::unique_ptr<QMenu> m(ui->menuFor(pkg));
        QMenu *clip = submenu(m.get(), S("Clipboard", "剪贴板"));
        item(clip, rich ? S("With Formatting", "带格式") : S("Plain Text", "纯文本"))->trigger();
        EXPECT_EQ(tarvel_clip_rich(pkg), rich);
    }
    std::unique_ptr<QMenu> m(ui->menuFor(pkg));
    item(m.get(), S("Reset Window Size", "重置窗口大小"))->trigger();
    EXPECT_EQ(reset, QStringList({pkg}));
    item(m.get(), S("Copy Package Name", "拷贝包名"))->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), pkg);
    EXPECT_EQ(ui->toastText(), S("Copied com.example.app1", "已拷贝 com.example.app1"));
    // Forgetting a recent app: the entry goes, the others stay.
    ui->noteRecent("com.example.app0");
    ui->noteRecent(pkg);
    m.reset(ui->menuFor(pkg));
    item(m.get(), S("Remove from Recent", "从最近使用中移除"))->trigger();
    EXPECT_EQ(ui->recentPkgs(), QStringList({"com.example.app0"}));
}

TEST_F(Window, ToastsComeAndGo) {
    ui->setApps(entries(3));
    // The second argument is the kind of toast: 0 is busy and stays until replaced, 1 is done and
    // leaves after 3.5 s, 2 is a warning and is still there after 4 s.
    ui->showStatus("busy", 0);
    EXPECT_TRUE(ui->toastShown());
    ui->showStatus("done", 1);
    // 3.3 s is just short of the 3.5 s. With the 0.7 s that follow, 4 s have passed, which leaves
    // time for the fade as well.
    spin(3300);
    EXPECT_TRUE(ui->toastShown()) << "a new toast has its own time";
    spin(700);
    EXPECT_FALSE(ui->toastShown()) << "done: gone after 3.5 s";
    ui->showStatus("warn", 2);
    spin(4000);
    EXPECT_TRUE(ui->toastShown());
    // A toast that comes while the last one fades out stays.
    ui->hideToast();
    // Far enough for the fade to have begun but not ended. When it ends, it must not take the new
    // toast away with it, which the 400 ms below give it time to do.
    spin(60);
    ui->showStatus("again", 1);
    spin(400);
    EXPECT_TRUE(ui->toastShown());
    EXPECT_EQ(ui->toastText(), "again");
    // One file is named without its folder; several are given as a number.
    ui->startInstall({"/x/Foo.apk"});
    EXPECT_EQ(ui->toastText(), S("Installing Foo.apk…", "正在安装 Foo.apk…"));
    EXPECT_TRUE(ui->installing());
    spin(3500);
    EXPECT_TRUE(ui->toastShown()) << "busy stays until replaced";
    ui->stopInstall();
    EXPECT_EQ(model.asked.last(), "install-cancel");
    EXPECT_EQ(ui->toastText(), S("Stopping the install…", "正在停止安装…"));
    // The window stops counting as installing as soon as it has asked, without waiting for an
    // answer.
    EXPECT_FALSE(ui->installing());
    ui->startInstall({"/x/a.apk", "/x/b.apk", "/x/c.xapk"});
    EXPECT_EQ(ui->toastText(), S("Installing 3 files…", "正在安装 3 个文件…"));
}

// A toast too long for the window is cut at its tail with "…", the stop
// button kept in view; a short one shows whole.
TEST_F(Window, ToastCutAtTheTail) {
    ui->setApps(entries(3));
    // Found by its object name. It holds the text as drawn, possibly cut, while toastText gives
    // the whole message.
    auto *shown = ui->window()->findChild<QLabel *>("toastText");
    ASSERT_NE(shown, nullptr);
    // A mark at the very end of the long texts: if any of it is cut, this mark has to be gone.
    QString tail = "END-OF-TEXT";
    struct {
        QString text;
        bool installing, cut;
    } cases[] = {{"Installed", false, false},
                 {QString("x").repeated(400) + tail, false, true},
                 {QString("y").repeated(400) + tail, true, true}};
    for (const auto &c : cases) {
        if (c.installing)
            ui->installingForTest(c.text);
        else
            ui->showStatus(c.text, 2);
        ui->layoutAll();
        // The install text adds its own words around the name, and the label has to make room for
        // the stop button too.
        QString full = c.installing ? S("Installing %1…", "正在安装 %1…").arg(c.text) : c.text;
        EXPECT_EQ(ui->toastText(), full) << "the whole text is kept";
        QFontMetrics fm(shown->font());
        // Measured in the label's own font: what is drawn must fit the width, or the label would
        // clip it without an "…".
        EXPECT_LE(fm.horizontalAdvance(shown->text()), shown->width()) << shown->text().size();
        if (c.cut) {
            EXPECT_TRUE(shown->text().endsWith(QString::fromUtf8("…"))) << shown->text().toStdString();
            // An install text ends in "…" even when it is whole, so the ending alone does not
            // prove a cut. The missing mark does.
            EXPECT_FALSE(shown->text().contains(tail));
            // Less its last character, the "…", the text must be the plain beginning of the
            // message, with nothing taken out of the middle.
            EXPECT_TRUE(full.startsWith(shown->text().chopped(1)));
        } else {
            EXPECT_EQ(shown->text(), full);
        }
    }
}

// The Launchpad entries of a tile's menu, with the app shells' side as the
// test's: added or removed as the entry says, with its toast, and the
// app's shell shown in the file manager (here a stand-in xdg-open).
TEST(Menus, LaunchpadEntries) {
    std::string dir =
        drig::scratch(std::string("display-launcher-unit-shells-") + (getenv("LANGUAGE") ?: "x"));
    std::string pad = dir + "/Launchpad", opened = dir + "/opened";
    // Writes the least an app shell needs here: a folder with an Info.plist whose TarvelPackage
    // key names the package. Two shells are made, so the one for the asked package has to be told
    // from another app's.
    auto bundle = [&](const std::string &name, const std::string &pkg) {
        drig::write_file(pad + "/" + name + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                         "<key>CFBundleName</key><string>" +
                             name + "</string>\n<key>TarvelPackage</key><string>" + pkg +
                             "</string>\n</dict></plist>\n");
    };
    bundle("Other.app", "com.example.app2");
    bundle("Maps.app", "com.example.app0");
    drig::write_file(dir + "/bin/xdg-open", "#!/bin/sh\necho \"$@\" > '" + opened + ".new'\nmv '" + opened +
                                                ".new' '" + opened + "'\n");
    chmod((dir + "/bin/xdg-open").c_str(), 0755);
    std::string path = dir + "/bin:" + (getenv("PATH") ?: "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    QStringList in_pad, asked;
    Model model;
    LauncherUI ui(&model, QString(), false);
    // This window is not headless, which the Launchpad entries need, and it would otherwise show
    // itself.
    ui.setNoFirstShow(true);
    LauncherAsks asks;
    // set_launchpad just records the request and in_launchpad reads in_pad. The menu therefore
    // changes when the test adds to in_pad, not because an entry was triggered.
    asks.in_launchpad = [&](const QString &p) { return in_pad.contains(p); };
    asks.set_launchpad = [&](const QString &p, bool add) { asked << (add ? "add " : "remove ") + p; };
    asks.shells_dir = [&] { return QString::fromStdString(pad); };
    ui.setAsks(asks);
    ui.setApps(entries(3));
    const QString pkg = "com.example.app0";
    std::unique_ptr<QMenu> m(ui.menuFor(pkg));
    QStringList e = entries_of(m.get());
    EXPECT_EQ(e.mid(0, 3), QStringList({S("Open", "打开"), S("Add to Launchpad", "添加到启动台"), "|"}));
    item(m.get(), S("Add to Launchpad", "添加到启动台"))->trigger();
    EXPECT_EQ(asked, QStringList({"add " + pkg}));
    EXPECT_EQ(ui.toastText(), S("“Maps” added to Launchpad", "“Maps”已添加到启动台"));
    in_pad << pkg;
    m.reset(ui.menuFor(pkg));
    e = entries_of(m.get());
    // "Show in Finder" is there just for an app that has a shell to show.
    EXPECT_EQ(e.mid(0, 4), QStringList({S("Open", "打开"), S("Remove from Launchpad", "从启动台移除"),
                                        S("Show in Finder", "在 Finder 中显示"), "|"}));
    item(m.get(), S("Show in Finder", "在 Finder 中显示"))->trigger();
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(QString::fromStdString(opened)) && t.elapsed() < 10000) spin(20);
    EXPECT_EQ(drig::read_file(opened), pad + "\n") << "the folder of the app's shell";
    item(m.get(), S("Remove from Launchpad", "从启动台移除"))->trigger();
    EXPECT_EQ(asked.last(), "remove " + pkg);
    EXPECT_EQ(ui.toastText(), S("“Maps” removed from Launchpad", "“Maps”已从启动台移除"));
}

// Shown and hidden as the hot key or Esc and a reopen do it, on a screen
// of Qt's own: a show that comes while the window fades out keeps it.
TEST(Showing, HideAndShowAgain) {
    Model model;
    LauncherUI ui(&model, QString(), false);
    // Set before the apps arrive, so their arrival does not show the window and the check below
    // can tell.
    ui.setNoFirstShow(true);
    ui.setApps(entries(3));
    EXPECT_FALSE(ui.visible()) << "not shown by itself";
    // Compared with a margin, since a window's opacity may come back slightly rounded.
    auto opaque = [&] { return std::abs(ui.window()->windowOpacity() - 1) < 0.01; };
    ui.show();
    ASSERT_TRUE(spin_until([&] { return ui.visible() && opaque(); }));
    ui.hide();
    EXPECT_TRUE(spin_until([&] { return !ui.visible(); })) << "hidden once faded out";
    EXPECT_TRUE(opaque()) << "its alpha back for the next show";
    ui.show();
    ASSERT_TRUE(spin_until([&] { return ui.visible() && opaque(); }));
    ui.hide();
    // 40 ms into the fade-out. When the old fade ends, it must find that it no longer has to hide
    // the window, and the 400 ms below let it get there.
    spin(40);
    ui.show();
    spin(400);
    EXPECT_TRUE(ui.visible()) << "shown again during the fade-out";
    EXPECT_TRUE(spin_until(opaque));
}

// The Install APK panel opens in the user's Downloads folder (the home
// folder when there is none), not in the app's working directory.
TEST(Showing, TheInstallPanelOpensInDownloads) {
    namespace fs = std::filesystem;
    std::string home = drig::scratch("display-launcher-install-home"), cwd = home + "/work";
    fs::create_directories(cwd);
    // The home and working folders belong to the whole process, so both are kept here and put back
    // at the end.
    std::string was_home = getenv("HOME") ?: "";
    QString was_cwd = QDir::currentPath();
    setenv("HOME", home.c_str(), 1);
    // A folder different from both expected answers: a panel that opened in the working directory
    // would be noticed.
    QDir::setCurrent(QString::fromStdString(cwd));
    // The same home first with a Downloads folder, then without, where the panel has to fall back
    // to the home folder itself.
    for (bool downloads : {true, false}) {
        if (downloads) fs::create_directories(home + "/Downloads");
        else fs::remove_all(home + "/Downloads");
        Model model;
        LauncherUI ui(&model, QString(), false);
        ui.setNoFirstShow(true);
        ui.setApps(entries(3));
        ui.show();
        ui.installPanel();
        // The panel is a child of the window, and the call returns with it open, so the test can
        // look at it and close it.
        auto *panel = ui.window()->findChild<QFileDialog *>();
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->directory().absolutePath().toStdString(), downloads ? home + "/Downloads" : home);
        // Closed before the window goes at the end of this round.
        panel->reject();
    }
    QDir::setCurrent(was_cwd);
    setenv("HOME", was_home.c_str(), 1);
}

TEST(Model, DockMenuAndTheNotificationRule) {
    std::unique_ptr<QMenu> m(the_launcher->dockMenu());
    // The one app of the list that main wrote, shown by its label.
    ASSERT_EQ(m->actions().size(), 1);
    EXPECT_EQ(m->actions()[0]->text(), "A");
    m->actions()[0]->trigger();
    EXPECT_EQ(windows().raisePackage(), "com.a") << "started, its window to come";
    int shown = 0;
    NotificationClicks clicks, other;
    clicks.note(100);
    // Times are in seconds. The click is noted at 100, so a show at 95 lies 5 s before it and one
    // at 109.5 lies 9.5 s after it: both are held back. At 111 it is 11 s, and the window shows.
    clicks.showUnlessNotified(95, "reopened", [&] { shown++; });
    clicks.showUnlessNotified(109.5, "reopened", [&] { shown++; });
    EXPECT_EQ(shown, 0) << "within 10 s of a notification's click, either way";
    clicks.showUnlessNotified(111, "reopened", [&] { shown++; });
    EXPECT_EQ(shown, 1);
    // Nothing was noted in this one, so a show at the very moment of the other's click goes
    // through.
    other.showUnlessNotified(100, "reopened", [&] { shown++; });
    EXPECT_EQ(shown, 2) << "a click told to one run's clicks is not another's";
}

} // namespace

// The order matters here. The platform and the config folder are set before the QApplication, as
// both are read from the environment. The list file is written before reload reads it, and the
// launcher is made after the application, together with the window manager that windows() builds
// on its first call.
int main(int argc, char **argv) {
    // Windows are drawn in memory, so the tests need no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The language is part of the name, so runs in different languages keep their settings and
    // guest files apart.
    std::string config = drig::scratch(std::string("display-launcher-unit-") + (getenv("LANGUAGE") ?: "x"));
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QApplication app(argc, argv);
    std::string tmp = config + "/root/data/local/tmp";
    // The folders copy a guest's root. The tests ask the_list for its temporary folder and look
    // for staged files there.
    the_list.setPlace(QString::fromStdString(tmp + "/tarvel-apps.txt"), QString());
    // The result texts name apps by the labels of the list on show.
    drig::write_file(tmp + "/tarvel-apps.txt", "app com.a A\nend\n");
    the_launcher = new Launcher(the_list, windows());
    the_launcher->setHeadless(true);
    // Reads the file written above. Without it com.a would have no label and the Dock menu test
    // would find no entry.
    the_launcher->reload();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
