// The preferences store and the setting functions over it.
#include "common/prefs/PrefsEvents.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace PrefKey;

namespace {

// Every process of this test keeps its domain in a folder of its own.
struct PrivateConfig {
    // The destructor deletes the folder by this name, and the tool runner below puts its stderr
    // file there.
    std::string dir;
    PrivateConfig() {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array;
        // copying the result into dir keeps it after t is gone.
        char t[] = "/tmp/prefs-test-XXXXXX";
        dir = mkdtemp(t);
        // Children made by fork and programs started through execl or system inherit this
        // variable, so their writes land in the same folder as this process's reads.
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~PrivateConfig() { std::system(("rm -rf '" + dir + "'").c_str()); }
} g_config;

// The fixture gives a test an absent preferences file and no overriding variables. HOME and
// LANGUAGE are not reset here, so a test that depends on them sets them itself.
class Prefs : public ::testing::Test {
  protected:
    // Some tests also call this by hand in the middle, to drop what they stored so far and begin
    // again from the defaults.
    void SetUp() override {
        QFile::remove(D().path());
        for (const char *v :
             {"TARVEL_WINDOW_MODE", "TARVEL_MOUSE_MODE", "TARVEL_TOUCH_MOUSE", "TARVEL_SCROLL_MODE",
              "TARVEL_WINDOW_KIND", "TARVEL_CLIP_RICH", "TARVEL_LINKS", "TARVEL_LAUNCHER_CACHE"})
            unsetenv(v);
    }
    // Reads the file past the store, so it shows what really reached the disk, also from other
    // processes. A missing file or a text that is not an object gives an empty object.
    static QJsonObject on_disk() {
        QFile f(D().path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
};

// The setters of the four children change entries of one shared dictionary, so a writer that saved
// an old copy of it would wipe out its neighbours' entries. The names are distinct, so 4 * 40 =
// 160 entries must be there at the end.
TEST_F(Prefs, TwoWritersAtOnceLoseNothing) {
    constexpr int kWriters = 4, kEach = 40;
    std::vector<pid_t> kids;
    for (int c = 0; c < kWriters; c++) {
        pid_t p = fork();
        if (p == 0) {
            for (int i = 0; i < kEach; i++)
                tarvel_set_window_kind_app(QString("app%1.%2").arg(c).arg(i), i % 2 ? "solo" : "multi");
            // _exit skips the static destructors; a plain exit would run ~PrivateConfig in the
            // child and delete the folder under the other writers.
            _exit(0);
        }
        kids.push_back(p);
    }
    // A second program writing another key through the command-line tool.
    pid_t tool = fork();
    if (tool == 0) {
        for (int i = 0; i < 20; i++) {
            std::string v = "hot" + std::to_string(i);
            // The tool runs in a process of its own per value, and the wait below lets one finish
            // before the next starts. The writes are thus in order, and hot19 must be the last one
            // stored.
            if (fork() == 0) {
                execl(TARVEL_PREFS_TOOL, "tarvel_prefs", "write", "TarvelHotKey", "-string", v.c_str(),
                      nullptr);
                // Reached only when execl fails. The status is not looked at here; a tool that
                // cannot start shows up as a missing hot19 in the last check.
                _exit(127);
            }
            int st;
            wait(&st);
        }
        _exit(0);
    }
    kids.push_back(tool);
    // Meanwhile every whole read of the file is a complete document.
    int reads = 0, torn = 0;
    // The flag is cleared in each round and set again by a child that still runs. waitpid with
    // WNOHANG gives 0 just for such a child; one that has ended gives its pid once and -1 from
    // then on, and both count as finished.
    for (bool running = true; running;) {
        QFile f(D().path());
        if (f.open(QIODevice::ReadOnly)) {
            // An open that fails, as before the first write has made the file, counts neither as a
            // read nor as torn.
            reads++;
            if (!QJsonDocument::fromJson(f.readAll()).isObject()) torn++;
        }
        running = false;
        for (pid_t k : kids)
            if (waitpid(k, nullptr, WNOHANG) == 0) running = true;
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    EXPECT_EQ(torn, 0) << reads << " reads";
    QJsonObject kinds = on_disk().value(TarvelWindowKinds).toObject();
    EXPECT_EQ(kinds.size(), kWriters * kEach);
    for (int c = 0; c < kWriters; c++)
        for (int i = 0; i < kEach; i++)
            EXPECT_EQ(tarvel_window_kind_app(QString("app%1.%2").arg(c).arg(i)), i % 2 ? "solo" : "multi");
    EXPECT_EQ(D().stored(TarvelHotKey).toString(), "hot19");
}

// Follows one key from its built-in default to a stored value and back, then the whole file
// through damage. value() falls back to the default, while contains() tells only of what is
// stored.
TEST_F(Prefs, DefaultsStoredValuesAndDamage) {
    EXPECT_EQ(D().value(TarvelHotKey).toString(), "optcmd-a");
    EXPECT_FALSE(D().contains(TarvelHotKey));
    D().set(TarvelHotKey, "ctrl-x");
    EXPECT_EQ(D().value(TarvelHotKey).toString(), "ctrl-x");
    D().remove(TarvelHotKey);
    EXPECT_EQ(D().value(TarvelHotKey).toString(), "optcmd-a");

    // A damaged file reads as the defaults; the next write keeps it aside,
    // whole, and starts a file of its own.
    const QByteArray damaged = "{\"TarvelWindowModes\": {\"a\": \"ph";
    QFile f(D().path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damaged);
    // Closing flushes the text to disk; without it the store could still find an empty file in the
    // next line.
    f.close();
    EXPECT_EQ(tarvel_window_mode("a"), "desktop");
    tarvel_set_window_mode("b", "phone");
    // The new file holds just the entry written now: nothing is salvaged from the damaged text,
    // not even the key both have in common.
    EXPECT_EQ(on_disk().value(TarvelWindowModes).toObject(), (QJsonObject{{"b", "phone"}}));
    QStringList aside =
        QDir(QFileInfo(D().path()).path()).entryList({QFileInfo(D().path()).fileName() + ".damaged-*"});
    ASSERT_EQ(aside.size(), 1) << aside.join(" ").toStdString();
    QFile kept(QFileInfo(D().path()).path() + "/" + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    // Removed by hand, as SetUp deletes only the preferences file and not the copies kept beside
    // it.
    kept.remove();

    // Values of the wrong kind fall through to the next rule.
    D().set(TarvelWindowModes, "phone");
    // Both rules are now unusable: a string stands where the dictionary of modes belongs, and a
    // number where the default mode's name belongs. The answer is then the built-in "desktop".
    D().set(TarvelWindowModeDefault, 7);
    EXPECT_EQ(tarvel_window_mode("b"), "desktop");
}

// What the programs say of a damaged file and do with it, through the
// command-line tool: each write after the damage finds a whole file, the
// damage is said once, by the write that kept it aside; a file that is not
// an object is damaged as well; an empty one holds nothing to keep.
TEST_F(Prefs, ADamagedFileIsKeptAsideOnceAndNeverWrittenOver) {
    // Runs the tool through the shell and returns the status from system, 0 for success. Arguments
    // go in single quotes, so they must not contain one themselves.
    auto tool = [](std::initializer_list<const char *> args, std::string *err) {
        std::string cmd = std::string("'") + TARVEL_PREFS_TOOL + "'";
        for (const char *a : args) cmd += std::string(" '") + a + "'";
        std::string errfile = g_config.dir + "/tool.err";
        int st = std::system((cmd + " >/dev/null 2>'" + errfile + "'").c_str());
        QFile e(QString::fromStdString(errfile));
        // The redirection starts the error file afresh on each run, while err is appended to.
        // After two writes it holds the messages of both, which is what lets the test count how
        // often the damage was reported.
        if (e.open(QIODevice::ReadOnly)) *err += e.readAll().toStdString();
        return st;
    };
    const QString folder = QFileInfo(D().path()).path(), name = QFileInfo(D().path()).fileName();
    const struct {
        const char *what, *text;
        bool kept;
    } cases[] = {
        {"cut short", "{\"TarvelHotKey\": \"ctrl-", true},
        {"not an object", "[\"TarvelHotKey\"]", true},
        {"not JSON", "TarvelHotKey=ctrl-x\n", true},
        {"empty", "", false},
        {"blank", " \n", false},
    };
    for (const auto &c : cases) {
        // Copies left by the case before would be counted with this one's, so they go first.
        for (const QString &a : QDir(folder).entryList({name + ".damaged-*"}))
            QFile::remove(folder + "/" + a);
        QFile f(D().path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        f.close();
        std::string err;
        EXPECT_EQ(tool({"write", "TarvelHotKey", "-string", "one"}, &err), 0) << c.what;
        // The second write finds the file the first one made, so it must keep both keys and set
        // nothing further aside.
        EXPECT_EQ(tool({"write", "TarvelLanguage", "-string", "en"}, &err), 0) << c.what;
        EXPECT_EQ(on_disk(), (QJsonObject{{"TarvelHotKey", "one"}, {"TarvelLanguage", "en"}})) << c.what;
        QStringList aside = QDir(folder).entryList({name + ".damaged-*"});
        ASSERT_EQ(aside.size(), c.kept ? 1 : 0) << c.what;
        size_t said = 0;
        // Moving one character on after a match makes find look for the next one; without the step
        // it would return the same place for ever.
        for (size_t at = 0; (at = err.find(" did not parse: kept as ", at)) != std::string::npos; at++)
            said++;
        EXPECT_EQ(said, c.kept ? 1u : 0u) << c.what << ": " << err;
        // The cases below this line have a kept copy; for the others the list is empty and
        // aside[0] would be out of range.
        if (!c.kept) continue;
        QFile kept(folder + "/" + aside[0]);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray(c.text)) << c.what;
        EXPECT_NE(
            err.find(D().path().toStdString() + " did not parse: kept as " + kept.fileName().toStdString()),
            std::string::npos)
            << err;
    }
}

TEST_F(Prefs, WindowModesAndKeptSizes) {
    // A null custom or fallback leaves that key out of the store, which is not the same as storing
    // a useless value.
    struct Case {
        const char *mode, *custom, *fallback, *want;
    } cases[] = {
        {"custom", nullptr, nullptr, "desktop"}, // no custom size: the default
        {"custom", nullptr, "phone", "phone"},
        {"custom", "0 500", "phone", "phone"}, // width 0: the default
        {"custom", "800 600", "phone", "desktop"},
        {"custom", "600 800", nullptr, "phone"},
        {"custom", "600 800 1", nullptr, "desktop"}, // not a size string
        {"phone", nullptr, nullptr, "phone"},
        {"weird", nullptr, "phone", "phone"},
    };
    for (const Case &c : cases) {
        SetUp();
        tarvel_set_window_mode("a", c.mode);
        if (c.custom) D().set(TarvelCustomSizes, QJsonObject{{"a", c.custom}});
        if (c.fallback) D().set(TarvelWindowModeDefault, c.fallback);
        // For custom mode the shape of the size decides: 600 800 is taller than wide and gives
        // "phone", 800 600 gives "desktop" even though the fallback says "phone". The fallback
        // counts only where the app's own entry settles nothing.
        EXPECT_EQ(tarvel_window_mode("a"), c.want) << c.mode << " " << (c.custom ? c.custom : "-");
    }
    setenv("TARVEL_WINDOW_MODE", "tablet", 1);
    // The last case left "weird" with the fallback "phone", which would give "phone". The answer
    // "desktop" shows that an unknown value in the variable does not fall through to the stored
    // rules.
    EXPECT_EQ(tarvel_window_mode("a"), "desktop");

    // A landscape custom size serves as the kept size for landscape only.
    SetUp();
    D().set(TarvelCustomSizes, QJsonObject{{"a", "800 600"}});
    EXPECT_EQ(tarvel_window_size_kept("a", true), QSizeF(800, 600));
    EXPECT_EQ(tarvel_window_size_kept("a", false), QSizeF(0, 0));
    // A width of 99 is refused and nothing is written, so the key does not even come into being.
    tarvel_set_window_size_kept("a", false, 99, 500);
    EXPECT_FALSE(D().contains(TarvelWindowSizes));
    tarvel_set_window_size_kept("a", false, 400.4, 700.6);
    // Sizes are kept as whole numbers, rounded to the nearest: 400.4 becomes 400 and 700.6 becomes
    // 701.
    EXPECT_EQ(tarvel_window_size_kept("a", false), QSizeF(400, 701));
    tarvel_set_window_size_kept(QString(), false, 400, 700);
    EXPECT_EQ(D().stored(TarvelWindowSizes).toObject().size(), 1);

    QStringList resets;
    auto conn = QObject::connect(PrefsEvents::instance(), &PrefsEvents::windowSizesReset,
                                 [&](const QString &p) { resets << (p.isNull() ? "nil" : p); });
    tarvel_set_window_mode("a", "phone");
    // A second app with an entry of its own shows that the reset of "a" leaves others alone, while
    // it takes the mode and the custom size of "a" along with the kept size.
    tarvel_set_window_mode("b", "phone");
    tarvel_reset_window_sizes("a");
    EXPECT_EQ(tarvel_window_size_kept("a", false), QSizeF(0, 0));
    EXPECT_EQ(D().stored(TarvelWindowModes).toObject(), (QJsonObject{{"b", "phone"}}));
    EXPECT_EQ(D().stored(TarvelCustomSizes).toObject(), QJsonObject());
    tarvel_reset_window_sizes(QString());
    EXPECT_FALSE(D().contains(TarvelWindowModes));
    EXPECT_EQ(resets, (QStringList{"a", "nil"}));
    // The lambda holds a reference to the local list, and the events object outlives this test, so
    // the connection must end before the list does.
    QObject::disconnect(conn);
}

TEST_F(Prefs, PortraitNotesAndFirstSizes) {
    // Wider than tall, so it is not noted as a portrait size.
    tarvel_note_android_size("a", 500, 400);
    EXPECT_FALSE(D().contains(TarvelPortraitSizes));
    tarvel_note_android_size("a", 400, 1000);
    EXPECT_EQ(D().stored(TarvelPortraitLast).toString(), "400 1000");
    struct stat before, after;
    ASSERT_EQ(stat(QFile::encodeName(D().path()), &before), 0);
    tarvel_note_android_size("a", 400, 1000);
    ASSERT_EQ(stat(QFile::encodeName(D().path()), &after), 0);
    // A file that takes the place of another has a different inode, so equal numbers show that the
    // second note did not replace the file.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the same size is written once";

    EXPECT_EQ(tarvel_window_size_for("a", "phone", 1440, 900), QSizeF(400, 1000)); // the app's own, unchanged
    // The height is held to 90% of the screen's, 900 * 0.9 = 810, and the width follows in
    // proportion: 400 * 810 / 1000 = 324.
    EXPECT_EQ(tarvel_window_size_for("b", "phone", 1440, 900), QSizeF(324, 810));  // the last one, fitted
    // 1440 by 900 scaled by 0.72 is 1036.8 by 648, rounded to 1037 by 648.
    EXPECT_EQ(tarvel_window_size_for("b", "desktop", 1440, 900), QSizeF(1037, 648));
    SetUp();
    EXPECT_EQ(tarvel_window_size_for("b", "phone", 1440, 900), QSizeF(416, 810));
    EXPECT_EQ(tarvel_window_size("phone", 1440, 900), QSizeF(416, 810));

    QSizeF s(1, 1);
    EXPECT_FALSE(size_of(QJsonValue("500 400"), &s));
    // The false above does not mean that the text was refused, since the size was stored. Three
    // numbers also give false but leave s as it was, so a caller cannot tell the two apart by the
    // result.
    EXPECT_EQ(s, QSizeF(500, 400));
    EXPECT_FALSE(size_of(QJsonValue("5 4 3"), &s));
    EXPECT_EQ(s, QSizeF(500, 400));
}

TEST_F(Prefs, SharedFoldersAndMounts) {
    setenv("HOME", "/Users/u", 1);
    D().set(TarvelSharedFolders, QJsonArray{"/Users/u/Downloads", "/Volumes/x/Downloads", "", "/"});
    setenv("LANGUAGE", "en_GB", 1);
    // Names must be distinct, so the second Downloads gets a number. "/" has no last part to be
    // named after and becomes "Folder".
    EXPECT_EQ(tarvel_shared_names(tarvel_shared_folders()),
              (QStringList{"Downloads", "Downloads 2", "Folder"}));
    setenv("LANGUAGE", "zh_CN:en", 1);
    // Under Chinese the home's own folder gets a translated name, so the other Downloads no longer
    // collides and needs no number.
    EXPECT_EQ(tarvel_shared_names(tarvel_shared_folders()).mid(0, 2), (QStringList{"下载", "Downloads"}));
    setenv("LANGUAGE", "en", 1);

    QJsonArray ten;
    for (int i = 0; i < 10; i++) ten.append(QString("/m/f%1").arg(i));
    D().set(TarvelSharedFolders, ten);
    QString mounts = tarvel_shared_mounts();
    // Ten folders are stored but eight lines come out, one per folder with name, tab and path.
    EXPECT_EQ(mounts.count('\n'), 8);
    EXPECT_TRUE(mounts.startsWith("f0\t/m/f0\n"));
    D().set(TarvelSharedFolders, QJsonArray());
    EXPECT_EQ(tarvel_shared_mounts(), "");
    D().remove(TarvelSharedFolders);
    // An empty list means that no folder is shared and is respected; only a missing key brings
    // back the default, the Downloads folder in HOME.
    EXPECT_EQ(tarvel_shared_folders(), QStringList{"/Users/u/Downloads"});
}

TEST_F(Prefs, EnvironmentWinsOverStoredValues) {
    D().set(TarvelClipRich, false);
    EXPECT_FALSE(tarvel_clip_rich("a"));
    setenv("TARVEL_CLIP_RICH", "", 1);
    EXPECT_TRUE(tarvel_clip_rich("a"));
    setenv("TARVEL_CLIP_RICH", "0", 1);
    EXPECT_FALSE(tarvel_clip_rich("a"));
    unsetenv("TARVEL_CLIP_RICH");
    D().remove(TarvelClipRich);
    tarvel_set_clip_rich_app("a", false);
    EXPECT_FALSE(tarvel_clip_rich("a"));
    // A setting for one app does not reach another: "b" still gets the built-in true.
    EXPECT_TRUE(tarvel_clip_rich("b"));
    tarvel_set_clip_rich_app("a", true);
    EXPECT_TRUE(tarvel_clip_rich("a"));

    tarvel_set_mouse_mode_app("a", "touch");
    EXPECT_EQ(tarvel_mouse_mode("a"), "touch");
    setenv("TARVEL_TOUCH_MOUSE", "0", 1);
    // The value 0 does not force the mouse on; the app's stored "touch" still holds.
    EXPECT_EQ(tarvel_mouse_mode("a"), "touch");
    setenv("TARVEL_MOUSE_MODE", "pen", 1);
    setenv("TARVEL_TOUCH_MOUSE", "2", 1);
    // TARVEL_MOUSE_MODE is looked at first, and an unknown value such as "pen" means "mouse". The
    // 2 in the other variable takes effect only once this one is gone, as "b" shows below.
    EXPECT_EQ(tarvel_mouse_mode("a"), "mouse");
    unsetenv("TARVEL_MOUSE_MODE");
    EXPECT_EQ(tarvel_mouse_mode("b"), "touch");

    tarvel_set_scroll_mode_app("a", "wheel");
    EXPECT_EQ(tarvel_scroll_mode("a"), "wheel");
    setenv("TARVEL_SCROLL_MODE", "x", 1);
    // An unknown value in the variable gives "drag" and does not fall back to the stored "wheel".
    EXPECT_EQ(tarvel_scroll_mode("a"), "drag");

    D().set(TarvelLinks, "android");
    EXPECT_FALSE(tarvel_links_on_mac());
    setenv("TARVEL_LINKS", "", 1);
    EXPECT_FALSE(tarvel_links_on_mac());
    setenv("TARVEL_LINKS", "mac", 1);
    EXPECT_TRUE(tarvel_links_on_mac());

    D().set(TarvelLauncherCache, true);
    EXPECT_TRUE(tarvel_settings_launcher_cache());
    setenv("TARVEL_LAUNCHER_CACHE", "0", 1);
    EXPECT_FALSE(tarvel_settings_launcher_cache());
}

TEST_F(Prefs, ModesKindsAndTheirNotices) {
    int mouse = 0, kinds = 0;
    auto c1 = QObject::connect(PrefsEvents::instance(), &PrefsEvents::mouseModeChanged, [&] { mouse++; });
    auto c2 = QObject::connect(PrefsEvents::instance(), &PrefsEvents::windowKindChanged, [&] { kinds++; });
    tarvel_set_mouse_mode_app("a", "touch");
    tarvel_set_mouse_mode_app("a", "stylus");
    EXPECT_TRUE(tarvel_mouse_mode_app("a").isNull());
    tarvel_set_mouse_mode_app(QString(), "touch");
    // The first two calls count: an unknown mode clears the app's entry and is announced like a
    // change. The call with a null app name announces nothing.
    EXPECT_EQ(mouse, 2);

    D().set(TarvelWindowKindDefault, "multi");
    tarvel_set_window_kind_app("b", "solo");
    tarvel_set_window_kind_app("a", "multi");
    tarvel_set_window_kind_app("a", "multi");
    // Writes past the setter, which puts an unknown kind in the store and sends no notice. The
    // three notices come from the setter calls, the repeated "multi" for "a" included.
    D().update(TarvelWindowKinds, [](const QJsonValue &v) {
        QJsonObject o = v.toObject();
        o.insert("c", "x");
        return o;
    });
    EXPECT_EQ(kinds, 3);
    // 1 stands for "solo" and 0 for "multi". The unknown kind of "c" is left out, while "a" is
    // listed although it equals the default.
    EXPECT_EQ(tarvel_window_kinds_text(), "default 0\na 0\nb 1\n");
    EXPECT_EQ(tarvel_window_kind("c"), "multi");
    setenv("TARVEL_WINDOW_KIND", "solo", 1);
    EXPECT_EQ(tarvel_window_kind("c"), "solo");
    // The variable replaces the default only: "c", without a usable kind, follows it, but the
    // app's own "multi" stays.
    EXPECT_EQ(tarvel_window_kind("a"), "multi");
    QObject::disconnect(c1);
    QObject::disconnect(c2);
}

// Needs a process started without any language setting, as the choice of language is made once and
// then held.
TEST(Language, ChineseWhenNoLanguageIsKnown) {
    EXPECT_TRUE(tarvel_preferred_languages().isEmpty());
    EXPECT_EQ(TL("Folder"), "文件夹");
    EXPECT_EQ(TL("a text without a translation"), "a text without a translation");
    // The home folder names follow the Mac's language, which is not Chinese here.
    setenv("HOME", "/Users/u", 1);
    EXPECT_EQ(tarvel_shared_names({"/Users/u/Downloads"}), QStringList{"Downloads"});
}

// Expects English for the same text that the test above expects in Chinese. With one choice per
// process the two cannot both hold in a single run, so they need processes and environments of
// their own.
TEST(Language, DecidedOnceForTheProcess) {
    EXPECT_EQ(TL("Folder"), "Folder");
    D().set(TarvelLanguage, "zh");
    EXPECT_EQ(TL("Folder"), "Folder");
}

} // namespace
