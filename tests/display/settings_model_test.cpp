// The settings' models on the display app's own classes, in one process
// (Qt's offscreen platform): the device menus over a PulseAudio daemon of
// the test's own and a fixture camera list, the choices and their
// notifications on a private session bus, the warm-up states, the shared
// folders' refusals, the device profiles, the permission chain and the
// idle pause.
#include "srig.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/settings/DeviceMenu.h"
#include "display/settings/DeviceProfiles.h"
#include "display/settings/HostDevices.h"
#include "display/settings/SettingsController.h"
#include "display/settings/SettingsPages.h"
#include "display/settings/SharedFolders.h"
#include "display/settings/WarmState.h"
#include "display/settings/settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace PrefKey;

// These globals are filled in by main before RUN_ALL_TESTS and point at objects on its stack, so
// test bodies may use them but static initialisers may not.
srig::Pulse *g_pulse;
srig::Bus *g_bus;
std::string g_cameras;  // the fixture camera file
HostDevices *g_devices; // the host's devices, as start-up makes them

// Runs the Qt event loop in slices of at most 20 ms until cond holds or ms have passed. A timeout
// is not reported, so the caller has to check the outcome itself. With a condition that is never
// true it becomes a fixed wait during which events are still delivered, which is how the
// permission tests show that nothing more happens.
void spin_until(const std::function<bool()> &cond, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!cond() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The menu as the user sees it: titles (as shown, a mnemonic's "&" taken
// out), "-" for a separator, "*" before the checked item.
std::vector<std::string> items(DeviceMenu::Kind kind) {
    // The menu is built anew on each call, so the result shows the settings and devices as they
    // are at that moment.
    QMenu m;
    DeviceMenu(*g_devices, kind).fill(&m);
    std::vector<std::string> out;
    // iconText is derived from the action's text with the mnemonic marks removed: a doubled "&&"
    // comes out as one "&", while a lone "&" from a device's name would vanish. The cases with an
    // "&" in the name therefore fail if the menu does not escape it.
    for (QAction *a : m.actions())
        out.push_back(a->isSeparator() ? "-" : (a->isChecked() ? "*" : "") + a->iconText().toStdString());
    return out;
}

// The settings are shared by all tests of this process, so a test first removes the keys whose
// absence it relies on; an earlier pick would otherwise still be checked in the menu.
void forget(std::initializer_list<const char *> keys) {
    for (const char *k : keys) D().remove(k);
}

// Writes a choice straight into the settings, rebuilds the menu and compares its whole text, so
// that a missing, extra or misplaced entry shows as well as a wrong check mark.
TEST(DeviceMenus, SoundAndMicrophoneFollowTheServer) {
    forget({TarvelSoundOut, TarvelSoundOutName, TarvelMic, TarvelMicName});
    using V = std::vector<std::string>;
    // With no choice stored, the default entry carries the check mark. The speakers and the
    // microphone come from the daemon that main started.
    EXPECT_EQ(items(DeviceMenu::Output), (V{"*System default", "-", "Speaker-A", "Speaker-B", "-", "Mute"}));
    // Monitors of the sinks are not microphones.
    EXPECT_EQ(items(DeviceMenu::Input), (V{"*System default", "-", "Mic-C", "-", "Off"}));

    // out is the stored device identifier and name the stored title, null when no title is stored.
    // An identifier the server does not know must still appear, checked, after the connected
    // devices.
    struct Case {
        const char *what, *out, *name;
        V menu;
    } cases[] = {
        {"a chosen device",
         "spk_b",
         nullptr,
         {"System default", "-", "Speaker-A", "*Speaker-B", "-", "Mute"}},
        {"gone, with its name",
         "gone",
         "Old",
         {"System default", "-", "Speaker-A", "Speaker-B", "*Old (not connected)", "-", "Mute"}},
        {"gone, no name",
         "gone",
         nullptr,
         {"System default", "-", "Speaker-A", "Speaker-B", "*The chosen device (not connected)", "-",
          "Mute"}},
        {"gone, its name with an \"&\"",
         "gone",
         "Speakers & Headphones",
         {"System default", "-", "Speaker-A", "Speaker-B", "*Speakers & Headphones (not connected)", "-",
          "Mute"}},
        {"muted", "mute", nullptr, {"System default", "-", "Speaker-A", "Speaker-B", "-", "*Mute"}},
        {"off is no output's switch",
         "off",
         nullptr,
         {"System default", "-", "Speaker-A", "Speaker-B", "*The chosen device (not connected)", "-",
          "Mute"}},
    };
    for (const Case &c : cases) {
        // The name must go before each case: "Old" from the second case would otherwise turn up in
        // the third, which expects the text for a device without a name.
        forget({TarvelSoundOutName});
        D().set(TarvelSoundOut, c.out);
        if (c.name) D().set(TarvelSoundOutName, c.name);
        EXPECT_EQ(items(DeviceMenu::Output), c.menu) << c.what;
    }
    // The switch for the microphone is "off", where that for the output is "mute"; the last output
    // case above shows that "off" there is taken for an unknown device.
    D().set(TarvelMic, "off");
    EXPECT_EQ(items(DeviceMenu::Input), (V{"System default", "-", "Mic-C", "-", "*Off"}));
    // The environment variable wins over the stored choice, which is still "off" from the last
    // case. Index 2 is the first device, after the default entry and a separator.
    setenv("TARVEL_SOUND_PREVIEW", "spk_a", 1);
    EXPECT_EQ(items(DeviceMenu::Output)[2], "*Speaker-A");
    // Left set, the variable would override the stored choice in the tests that follow in this
    // process.
    unsetenv("TARVEL_SOUND_PREVIEW");
}

TEST(DeviceMenus, APickIsStoredNamedAndPosted) {
    // Listening begins before the first pick, so that its notification cannot be missed.
    auto notes = srig::listen(*g_bus);
    forget({TarvelSoundOut, TarvelSoundOutName});
    QMenu m;
    DeviceMenu output(*g_devices, DeviceMenu::Output), camera(*g_devices, DeviceMenu::Camera);
    output.fill(&m);
    // Indexes count separators: 0 is the default entry, 1 a separator, 2 Speaker-A and 3
    // Speaker-B. Triggering the action stands for the user's click and must store both identifier
    // and title.
    m.actions()[3]->trigger(); // Speaker-B
    EXPECT_EQ(D().stored(TarvelSoundOut).toString(), "spk_b");
    EXPECT_EQ(D().stored(TarvelSoundOutName).toString(), "Speaker-B");
    EXPECT_TRUE(notes->wait_log("string \"org.tarvel.sound\"", 10)) << notes->log();
    // System default: stored empty, the name kept, and posted all the same.
    output.fill(&m);
    m.actions()[0]->trigger();
    EXPECT_EQ(D().stored(TarvelSoundOut).toString(), "");
    EXPECT_EQ(D().stored(TarvelSoundOutName).toString(), "Speaker-B");
    // The first pick's notification is still in the log, so waiting for the text alone would
    // succeed at once; a count of two proves that the return to the default was posted too.
    EXPECT_TRUE(drig::wait_until([&] { return notes->count("string \"org.tarvel.sound\"") == 2; }, 10))
        << notes->log();
    camera.fill(&m);
    m.actions().last()->trigger(); // Off
    EXPECT_EQ(D().stored(TarvelCamera).toString(), "off");
    EXPECT_TRUE(notes->wait_log("string \"org.tarvel.camera\"", 10)) << notes->log();
}

// Follows the camera menu from an empty fixture list, through a stored camera that is not there,
// to the same camera being plugged in.
TEST(DeviceMenus, CamerasAndTheirFixtureList) {
    using V = std::vector<std::string>;
    forget({TarvelCamera, TarvelCameraName});
    CameraList &list = g_devices->cameras();
    list.start();
    // The discovery finishes through the event loop, so the test has to keep events running until
    // the list reports that it has been filled.
    spin_until([&] { return list.discovered(); });
    EXPECT_EQ(items(DeviceMenu::Camera),
              (V{"*Automatic (built-in first)", "-", "Mac desktop (through the app window)",
                 "Test picture (colour bars)", "-", "Off"}));
    setenv("TARVEL_CAMERA_PREVIEW", "test", 1);
    EXPECT_EQ(items(DeviceMenu::Camera)[3], "*Test picture (colour bars)");
    unsetenv("TARVEL_CAMERA_PREVIEW");
    // This camera is not in the list yet, so its entry is made from the stored name and takes
    // index 2, right after the first separator.
    D().set(TarvelCamera, "/dev/video7");
    D().set(TarvelCameraName, "Desk cam");
    EXPECT_EQ(items(DeviceMenu::Camera)[2], "*Desk cam (not connected)");
    D().set(TarvelCameraName, "Front & Back");
    EXPECT_EQ(items(DeviceMenu::Camera)[2], "*Front & Back (not connected)");
    D().set(TarvelCameraName, "Desk cam");
    // These three values are standing entries of the menu. The count stays at six because none of
    // them may be treated as a missing camera, which would add a "not connected" entry.
    for (const char *v : {"test", "desktop", "off"}) {
        D().set(TarvelCamera, v);
        EXPECT_EQ(items(DeviceMenu::Camera).size(), 6u) << v;
    }
    // A camera plugged in: the list changes once the discovery has run.
    int changes = 0;
    auto c = QObject::connect(&list, &CameraList::changed, [&] { changes++; });
    // The new list is written beside the old one and renamed over it. A rename replaces the file
    // in one step, so the discovery cannot read a half-written line. A line holds the device path,
    // a tab and the title.
    drig::write_file(g_cameras + ".new", "/dev/video7\tDesk cam\n");
    rename((g_cameras + ".new").c_str(), g_cameras.c_str());
    spin_until([&] { return changes > 0; });
    // The handler refers to the local counter while the camera list outlives this test, so the
    // connection must end before the counter does.
    QObject::disconnect(c);
    EXPECT_EQ(changes, 1);
    D().set(TarvelCamera, "/dev/video7");
    EXPECT_EQ(items(DeviceMenu::Camera),
              (V{"Automatic (built-in first)", "-", "*Desk cam", "-", "Mac desktop (through the app window)",
                 "Test picture (colour bars)", "-", "Off"}));
    g_devices->cameraChoose("/dev/video7");
    EXPECT_EQ(D().stored(TarvelCameraName).toString(), "Desk cam");
}

// The global shortcut's pop-up names the keys as this desktop does (the
// Mac's Command is Ctrl here, Option Alt, Control the Super key); the value
// stored stays the entry's identifier.
TEST(SettingsPages, ShortcutsInThisDesktopsTerms) {
    // The controller is null, which is enough for the page built here.
    PageParts parts;
    SettingsPages pages(nullptr, &parts, *g_devices);
    SettingsPages::Page general = pages.build(0);
    // The pop-up is found by its object name, so renaming the widget breaks this test even if the
    // page looks the same.
    QComboBox *keys = nullptr;
    for (const SettingsPages::Card &c : general.cards)
        if (!keys) keys = c.card->findChild<QComboBox *>("hotKey:");
    ASSERT_TRUE(keys);
    const struct {
        const char *title, *id;
    } want[] = {{"Ctrl+Alt+A", "optcmd-a"},
                {"Meta+Alt+Space", "ctrlopt-space"},
                {"Alt+Space", "opt-space"},
                {"Ctrl+Shift+Space", "cmdshift-space"},
                {nullptr, "off"}};
    ASSERT_EQ(keys->count(), 5);
    for (int i = 0; i < 5; i++) {
        // A null title marks the last entry, whose text is a translated word and not a key
        // combination.
        EXPECT_EQ(keys->itemText(i), want[i].title ? QString(want[i].title) : TL("None")) << i;
        EXPECT_EQ(keys->itemData(i).toString(), want[i].id) << i;
    }
    // No window takes over the built widgets here, so the test deletes them itself.
    for (const SettingsPages::Card &c : general.cards) delete c.card;
    for (const SettingsPages::Head &h : general.head) delete h.widget;
}

// The pages' texts name keys as this desktop does, never by the Mac's key
// glyphs: the Input & Devices page's Mouse text names the switch as the View
// menu does (Meta+Ctrl+M) and the drag's modifier Alt.
TEST(SettingsPages, TextsNameKeysInThisDesktopsTerms) {
    PageParts parts;
    SettingsPages pages(nullptr, &parts, *g_devices);
    // The pages that need no controller to be built.
    for (int page : {0, 1, 2}) {
        SettingsPages::Page p = pages.build(page);
        QStringList texts;
        // Gathers the card notes and label texts into one string, so that a glyph is caught
        // wherever on the page it stands.
        for (const SettingsPages::Card &c : p.cards) {
            texts << c.note;
            for (QLabel *l : c.card->findChildren<QLabel *>()) texts << l->text();
        }
        for (const SettingsPages::Head &h : p.head) {
            // findChildren looks at descendants and not at the widget itself, so a head that is a
            // label has to be read separately.
            if (auto *l = qobject_cast<QLabel *>(h.widget)) texts << l->text();
            for (QLabel *l : h.widget->findChildren<QLabel *>()) texts << l->text();
        }
        const QString all = texts.join('\n');
        for (const char *glyph : {"⌘", "⌃", "⌥", "⇧"})
            EXPECT_FALSE(all.contains(QString::fromUtf8(glyph))) << "page " << page << ": " << glyph << "\n"
                                                                 << all.toStdString();
        if (page == 2) {
            EXPECT_TRUE(all.contains("(Meta+Ctrl+M switches); hold Alt while dragging")) << all.toStdString();
        }
        for (const SettingsPages::Card &c : p.cards) delete c.card;
        for (const SettingsPages::Head &h : p.head) delete h.widget;
    }
}

// A process that looks like the warm-up tool: a copy of sleep by its name.
pid_t fake_codewarm() {
    // The copy needs the tool's file name because the process is to be recognised as it by
    // is_codewarm. Returns -1 if the copy or the fork fails; otherwise the caller must kill and
    // reap the child.
    std::string dir = drig::scratch("fake-codewarm");
    std::string exe = dir + "/tarvel_codewarm";
    if (system(("cp /bin/sleep '" + exe + "'").c_str()) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), exe.c_str(), "60", (char *)nullptr);
        // Reached only if execl fails. _exit ends the child without running the exit handlers it
        // inherited from the test process.
        _exit(127);
    }
    return pid;
}

TEST(Warm, StatesAndTexts) {
    // The guest's temporary folder, where the warm-up tool writes.
    std::string tmp = drig::scratch("warm-states") + "/root/data/local/tmp";
    QDir().mkpath(QString::fromStdString(tmp));
    pid_t tool = fake_codewarm();
    ASSERT_GT(tool, 0);
    // fork returns before the child has run execl, and until then the child is still a copy of
    // this test; reading the states earlier could find the tool missing.
    ASSERT_TRUE(drig::wait_until([&] { return is_codewarm(tool); }, 10));
    // A child that has ended and been reaped gives a process number that was real but no longer
    // names a running tool.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    auto P = [](pid_t p) { return std::to_string(p); };
    // A null progress means that the text comes from the array below, and a null detail is not
    // checked. The progress text holds the files done, the total and the tool's process number:
    // "10 0 0" has no total yet and gives state 1.
    struct Case {
        const char *what, *mode, *progress;
        bool paused;
        int state;
        const char *title, *detail;
    } cases[] = {
        {"no progress yet", "copied", "10 0 0", false, 1, "Warm-up starts once Android is up",
         "Warming up lets Android's processes share the system's code, saving about 800 MB of memory. Tarvel "
         "works "
         "as usual meanwhile."},
        {"running", "", nullptr, false, 2, "Warming up in the background",
         "120 of 400 files warmed (30%), 280 to go"},
        {"paused", "", nullptr, true, 3, "Warm-up paused", "120 of 400 files warmed (30%), 280 to go"},
        {"the tool gone", "", nullptr, false, 5, "Warm-up unfinished: it goes on next time", nullptr},
        {"a stale file naming another process", "", nullptr, false, 5,
         "Warm-up unfinished: it goes on next time", nullptr},
        {"done, copied", "copied", nullptr, false, 4, "Warm-up done: restart to use it",
         "400 of 400 files warmed (100%), 0 to go"},
        {"done, shared", "shared", nullptr, false, 4, "Fully warmed up", nullptr},
        {"no file, not copied", "", "", false, 4, "Fully warmed up", nullptr},
        {"always copied", "always-copied", "1 2 3", false, 6, "This version does not warm up",
         "Code is copied into each process, so nothing to warm up; it uses more memory."},
        // Counts far beyond any tree: the share is still the share.
        {"huge counts", "copied", "900000000000000000 1800000000000000000 0", false, 5,
         "Warm-up unfinished: it goes on next time",
         "900000000000000000 of 1800000000000000000 files warmed (50%), 900000000000000000 to go"},
    };
    // Runs parallel to cases, because these texts hold process numbers known only at run time. A
    // case added, removed or moved there needs the same change here, or later cases read the wrong
    // text.
    std::string progress[] = {"",
                              "120 400 " + P(tool),
                              "120 400 " + P(tool),
                              "120 400 " + P(gone),
                              "120 400 " + P(getpid()),
                              "400 400 " + P(gone),
                              "400 400 " + P(gone),
                              "",
                              "",
                              ""};
    for (size_t i = 0; i < sizeof cases / sizeof *cases; i++) {
        const Case &c = cases[i];
        // Both files are rewritten for each case, so nothing is carried over from the one before.
        // The mode decides between endings: with 400 of 400 done, "copied" asks for a restart and
        // "shared" does not.
        drig::write_file(tmp + "/tarvel-warm-mode", std::string(c.mode) + "\n");
        drig::write_file(tmp + "/tarvel-warm.txt", c.progress ? c.progress : progress[i]);
        WarmState w = warm_read(QString::fromStdString(tmp), c.paused);
        EXPECT_EQ(w.state, c.state) << c.what;
        EXPECT_EQ(warm_title(w).toStdString(), c.title) << c.what;
        if (c.detail) {
            // For 120 of 400 the share is 120 * 100 / 400 = 30% and the rest 400 - 120 = 280. In
            // the case of huge counts, 900000000000000000 * 100 does not fit in 64 bits, so the
            // share cannot be worked out by that plain product.
            EXPECT_EQ(warm_detail(w).toStdString(), c.detail) << c.what;
        }
    }
    EXPECT_EQ(warm_read("", false).state, 0);
    // This process is alive but is not the tool, which is why the stale file naming it gives the
    // unfinished state and not the running one.
    EXPECT_FALSE(is_codewarm(getpid()));
    // The copy of sleep would otherwise run on for up to 60 seconds; waitpid then clears the ended
    // child away.
    kill(tool, SIGKILL);
    waitpid(tool, nullptr, 0);
}

// Builds a small tree with a data folder, a guest root and ordinary folders, then offers paths in,
// above and beside them.
TEST(SharedFolders, RefusalsAndLimits) {
    std::string base = drig::scratch("shared-folders");
    std::string data = base + "/d", root = base + "/guest/root";
    QDir().mkpath(QString::fromStdString(data + "/TarvelData/x"));
    QDir().mkpath(QString::fromStdString(data + "/TarvelData2"));
    QDir().mkpath(QString::fromStdString(root + "/data"));
    QDir().mkpath(QString::fromStdString(base + "/music"));
    // The link's own path lies outside the data folder, so it is refused only if the link is
    // followed before paths are compared.
    symlink((data + "/TarvelData").c_str(), (base + "/link").c_str());
    auto Q = [](const std::string &s) { return QString::fromStdString(s); };
    // message_end is the end of the expected refusal, empty when the folder is to be accepted.
    // TarvelData2 begins with the same letters as TarvelData yet must be accepted, so a plain
    // comparison of string prefixes would be wrong.
    struct Case {
        std::string what, picked;
        bool added;
        QString message_end;
    } cases[] = {
        {"the whole disk", "/", false, "/: the whole disk cannot be shared"},
        {"the data folder", data + "/TarvelData", false, ": it holds Tarvel's own data"},
        {"inside it", data + "/TarvelData/x", false, ": it holds Tarvel's own data"},
        {"holding it", data, false, ": it holds Tarvel's own data"},
        {"a sibling of a like name", data + "/TarvelData2", true, ""},
        {"a link to it", base + "/link", false, ": it holds Tarvel's own data"},
        {"the guest root", root, false, ": it holds Tarvel's own data"},
        {"above the guest root", base + "/guest", false, ": it holds Tarvel's own data"},
        {"inside the guest root", root + "/data", false, ": it holds Tarvel's own data"},
        {"a line break in its path", base + "/a\nb", false, ": its path holds a line break"},
        {"a plain folder", base + "/music", true, ""},
    };
    for (const Case &c : cases) {
        // Each case starts again from a list of one folder, so cases do not use up the limit of
        // eight for one another.
        SharedFolderAdd r = shared_folders_add({"/home/u/Downloads"}, {Q(c.picked)}, Q(data), Q(root));
        EXPECT_EQ(r.list.contains(Q(c.picked)), c.added) << c.what;
        EXPECT_TRUE(c.message_end.isEmpty() || r.message.endsWith(c.message_end))
            << c.what << ": " << r.message.toStdString();
        // An accepted folder must bring no message and a refused one must bring some; the check
        // above passes by itself when no text is expected.
        EXPECT_EQ(r.message.isEmpty(), c.message_end.isEmpty()) << c.what;
    }
    // A refusal does not stop the other folders.
    SharedFolderAdd r = shared_folders_add({}, {"/", Q(base + "/music")}, Q(data), Q(root));
    EXPECT_EQ(r.list, QStringList{Q(base + "/music")});
    EXPECT_EQ(r.message, "/: the whole disk cannot be shared");
    // Eight at most; one already there is skipped without a word.
    QStringList eight;
    for (int i = 0; i < 8; i++) eight << QString("/srv/f%1").arg(i);
    // The list is already full: "/srv/f3" is a repeat and is passed over, while "/srv/new" would
    // be the ninth and brings the message. The whole disk after it does not replace or extend that
    // message.
    r = shared_folders_add(eight, {"/srv/f3", "/srv/new", "/"}, QString(), QString());
    EXPECT_EQ(r.list, eight);
    EXPECT_EQ(r.message, "At most 8 folders can be shared");
    r = shared_folders_add(eight, {"/srv/f3"}, QString(), QString());
    EXPECT_TRUE(r.message.isEmpty());
    // The mounts text leaves a path with a line break out.
    D().set(TarvelSharedFolders, QJsonArray{"/srv/a\nb", "/srv/c"});
    // An entry is a name, a tab, the path and a newline, here with the path's last part as name.
    // As the newline ends the entry, a path holding one would break it in two.
    EXPECT_EQ(tarvel_shared_mounts(), "c\t/srv/c\n");
    D().remove(TarvelSharedFolders);
}

// Covers which files count as profiles, how they are ordered and where the titles come from. main
// sets the language to English, so the English name is preferred.
TEST(DeviceProfiles, OrderAndNames) {
    std::string dir = drig::scratch("profiles");
    drig::write_file(dir + "/generic.prop", "# name: 通用\n# name-en: Generic\n");
    drig::write_file(dir + "/b.prop", "# name: 甲\n# name: 乙\n# name-en: B\nro.x=1\n");
    drig::write_file(dir + "/a.prop", "ro.y=2\n");
    drig::write_file(dir + "/z.prop", "# name: 平板\n");
    drig::write_file(dir + "/notes.txt", "# name: x\n");
    ChoiceList l = device_profiles(QString::fromStdString(dir));
    QStringList ids, titles;
    for (const Choice &c : l) ids << c.id, titles << c.title;
    // Identifiers are file names without ".prop", in alphabetical order but with generic moved to
    // the end; the text file is left out. For titles, "b" uses its English name, "z" has just the
    // other name, and "a" has neither and shows its identifier.
    EXPECT_EQ(ids, (QStringList{"a", "b", "z", "generic"}));
    EXPECT_EQ(titles, (QStringList{"a", "B", "平板", "Generic"}));
    EXPECT_TRUE(device_profiles(QString::fromStdString(dir + "/none")).isEmpty());
    // A restart is asked for when a running profile is recorded and differs from the chosen one.
    // With none recorded there is nothing to compare, so the answer is no.
    D().remove(TarvelDeviceRunning);
    EXPECT_FALSE(device_needs_restart());
    D().set(TarvelDeviceRunning, "a");
    D().set(TarvelDevice, "a");
    EXPECT_FALSE(device_needs_restart());
    D().set(TarvelDevice, "b");
    EXPECT_TRUE(device_needs_restart());
    // With no choice stored, a built-in default identifier is returned.
    D().remove(TarvelDevice);
    EXPECT_EQ(device_chosen(), "xiaomi-pad7pro");
}

// A provider whose answers the test gives.
class Scripted : public PermissionProvider {
  public:
    // Holds the answers given so far; a permission not in the map reads as 0.
    QMap<QString, int> states;
    QStringList asked;
    QMap<QString, std::function<void()>> waiting;
    int state(const QString &k) override { return states.value(k, 0); }
    // Only notes the question and keeps the callback, so a request stays open until the test calls
    // answer.
    void request(const QString &k, std::function<void()> done) override {
        asked << k;
        waiting[k] = done;
    }
    // The state is set before the callback runs, so code that reads it from there sees the new
    // answer. take removes the callback before it is called. The key must have been requested
    // first: for an unknown key take gives an empty function, and calling that throws.
    void answer(const QString &k, int s) {
        states[k] = s;
        waiting.take(k)();
    }
};

// Steps through a chain of two permissions, holding back the first answer to see whether the
// second question waits for it.
TEST(Permissions, AskForAllAsksOneAfterAnother) {
    Scripted s;
    Permissions &perms = g_devices->permissions();
    perms.setProvider(&s);
    perms.chain({"camera", "mic"});
    // Gives the chain 100 ms of events in which to ask too early; without this wait, a second
    // question that comes through the event loop would go unnoticed.
    spin_until([] { return false; }, 100);
    EXPECT_EQ(s.asked, QStringList{"camera"});
    s.answer("camera", 1);
    spin_until([&] { return s.asked.size() == 2; });
    EXPECT_EQ(s.asked, (QStringList{"camera", "mic"}));
    // The chain treats 1 and 2 alike as answers; after the last one it has nothing left to ask.
    s.answer("mic", 2);
    spin_until([] { return false; }, 100);
    EXPECT_EQ(perms.state("camera"), 1);
    EXPECT_EQ(perms.state("mic"), 2);
    // The provider is a local of this test while the permissions live on in main, so it must be
    // taken out before the test returns. The microphone then changes from the scripted 2 to the
    // host's 1, which shows that the scripted answers are gone.
    perms.setProvider(nullptr);
    // The host's own answers: a server with an input, no camera, no
    // notification server on the test's bus; the rest always allowed.
    EXPECT_EQ(perms.state("mic"), 1);
    EXPECT_EQ(perms.state("camera"), 2);
    EXPECT_EQ(perms.state("notify"), 2);
    EXPECT_EQ(perms.state("location"), 1);
    EXPECT_EQ(perms.state("screen"), 1);
}

// Two owners of the host's devices stay apart: a pick in a Devices menu
// tells the pages of the devices the menu was handed, and a provider put
// in place answers for its own owner only.
TEST(Permissions, EachOwnerHasItsOwnWordAndProvider) {
    // A second owner beside the one from main, in the same process and with the same settings, so
    // a signal or provider shared between the two would show up here.
    HostDevices other;
    int mine = 0, theirs = 0;
    auto a = QObject::connect(&g_devices->changes(), &PageChanges::devices, [&] { mine++; });
    auto b = QObject::connect(&other.changes(), &PageChanges::devices, [&] { theirs++; });
    QMenu m;
    DeviceMenu camera(*g_devices, DeviceMenu::Camera);
    camera.fill(&m);
    m.actions().last()->trigger(); // Off
    // Both handlers count into locals of this test, and the devices from main outlive it.
    QObject::disconnect(a);
    QObject::disconnect(b);
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(theirs, 0);
    Scripted s;
    other.permissions().setProvider(&s);
    // The scripted provider has no answers set, so it gives 0, which differs from the host's 1 and
    // tells the two apart.
    EXPECT_EQ(other.permissions().state("mic"), 0);
    EXPECT_EQ(g_devices->permissions().state("mic"), 1) << "the host's answer";
}

TEST(Settings, IdlePause) {
    // given is the number passed in and idle the one expected back. For "pause" a given 5 is kept
    // and 0 becomes 30; "keep" and "quit" give 0 whatever was passed. An absent setting behaves as
    // "pause", so 0 again becomes 30.
    struct {
        const char *when;
        double given, idle;
    } cases[] = {{"pause", 5, 5}, {"pause", 0, 30}, {"keep", 5, 0}, {"quit", 5, 0}, {nullptr, 0, 30}};
    for (auto &c : cases) {
        if (c.when)
            D().set(TarvelWhenClosed, c.when);
        else
            D().remove(TarvelWhenClosed);
        EXPECT_EQ(tarvel_settings_idle_pause(c.given), c.idle)
            << (c.when ? c.when : "absent") << " " << c.given;
    }
}

} // namespace

// Sets up the surroundings the tests share. The environment has to be complete before the
// application and the host's devices are created, since they may read it as they start.
int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string config = drig::scratch("settings-model");
    // Points the configuration at a scratch folder, so that the tests neither read nor change the
    // settings of the user who runs them.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The expected menu texts and profile titles are the English ones.
    setenv("LANGUAGE", "en", 1);
    // Declared before the application and the devices: locals are destroyed in reverse order, so
    // the devices go first and the daemon's object last.
    srig::Pulse pulse;
    if (!srig::start_pulse(&pulse, "settings-model")) {
        fprintf(stderr, "pulseaudio did not start (the set-up installs it)\n");
        return 1;
    }
    srig::Bus bus;
    if (!srig::start_bus(&bus, "settings-model")) {
        fprintf(stderr, "dbus-daemon did not start (the set-up installs it)\n");
        return 1;
    }
    g_pulse = &pulse;
    g_bus = &bus;
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    // Only the path is set here. The file is first written by the camera test, so until then the
    // fixture offers no camera.
    g_cameras = drig::scratch("settings-cameras") + "/cameras";
    setenv("TARVEL_CAMERAS_PREVIEW", g_cameras.c_str(), 1);
    QApplication app(argc, argv);
    // Created after the application and with the servers' addresses in place, so it meets the
    // test's own daemons and not those of the desktop.
    HostDevices devices;
    g_devices = &devices;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
