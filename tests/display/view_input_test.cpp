// What X11 cannot be made to do from outside, tried on the display app's
// own classes in one process (Qt's offscreen platform): an input method's
// composition, dead keys and emoji, trackpad phases and momentum, precise
// scrolls, file drops, the cursor of each pointer type; the framing of the
// lines; the menus' texts, their validation on the key window, and the
// Back button's press that is dragged out and back in.
#include "drig.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/windows/FileDrops.h"
#include "display/windows/MacPointer.h"
#include "display/look/MenuText.h"
#include "display/menu/MainMenu.h"
#include "display/menu/TRViewMenu.h"
#include "display/settings/AndroidFiles.h"
#include "display/settings/DeviceMenu.h"
#include "display/settings/HostDevices.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/BackButton.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/MenuBars.h"
#include "display/windows/ViewInput.h"
#include "display/windows/WindowManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWheelEvent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs the event loop for a while.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One end of a channel that the display writes, read by the test.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        close(r);
        close(w);
    }
    std::string take() {
        std::string out;
        char b[65536];
        ssize_t n;
        while ((n = read(r, b, sizeof b)) > 0) out.append(b, n);
        return out;
    }
};

std::string b64(const QString &s) {
    return s.toUtf8().toBase64().toStdString();
}

// Task 5 of com.a at (20,40)-(260,440) of a 480x800 display, its window's
// content 240 by 400: a view point is the display pixel less (20, 40).
class View : public ::testing::Test {
  protected:
    void SetUp() override {
        sender.setChannels(commands.w, input.w);
        sender.setTaskInput();
        windows.setDisplay({480, 800, 1.0});
        windows.setIme(ImeState());
        tasks.take("task 5 20 40 260 440 - com.a\nend 1\n");
        w = windows.windowOf(5);
        view = w->window();
        view->setContentGeometry(QRect(100, 100, 240, 400));
        view->show();
        // The window tells Android where it now is, 0.1 s later.
        spin(250);
        commands.take();
    }
    void TearDown() override {
        sender.setChannels(-1, -1);
        qunsetenv("TARVEL_SCROLL_MODE");
    }
    void ime(const QString &preedit, const QString &commit) {
        QInputMethodEvent e(preedit, {});
        if (!commit.isNull()) e.setCommitString(commit);
        QCoreApplication::sendEvent(view, &e);
    }
    // A wheel event at content point (100, 200).
    void wheel(QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
        QPointF p(100, 200 + GuestView::strip());
        QWheelEvent e(p, view->mapToGlobal(p), pixels, angle, Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(view, &e);
    }

    Pipe commands, input;
    TaskModel tasks;
    GuestSender sender;
    WindowManager windows{tasks, sender};
    GuestWindow *w = nullptr;
    GuestView *view = nullptr;
};

TEST(Channels, EveryLineIsOneWholeCommand) {
    Pipe p;
    const struct {
        std::string line;
        bool sent;
    } cases[] = {
        {"front 5", true},
        {"ime commit YQ==\nkey D 4 0", false},
        {"force-stop com.a\rclose 5", false},
        {std::string("touch 5 D 1 2\0x", 15), false},
        {"mouse\x7f", false},
        {"T " + std::string(4093, 'x'), true},
        {"T " + std::string(4094, 'x'), false},
    };
    for (const auto &c : cases) {
        send_line(p.w, QString::fromUtf8(c.line.data(), (qsizetype)c.line.size()));
        EXPECT_EQ(p.take(), c.sent ? c.line + "\n" : "") << c.line.substr(0, 40);
    }
    // Texts sent in pieces are cut between characters, never inside one.
    QString text = QString("你好😀").repeated(500);
    QStringList pieces = text_pieces(text, 3000);
    EXPECT_EQ(pieces.join(""), text);
    EXPECT_GT(pieces.size(), 1);
    for (const QString &piece : pieces) {
        EXPECT_LE(piece.toUtf8().size(), 3000);
        EXPECT_FALSE(piece.back().isHighSurrogate());
    }
}

TEST_F(View, TheInputMethodComposesIntoTheFocusedField) {
    ImeState field;
    field.present = true;
    field.focus = 7;
    windows.setIme(field);
    // Pinyin: the composing text on every change, then the commit.
    ime("n", QString());
    ime("ni", QString());
    ime("", "你");
    // A dead key composes too, and an emoji commits whole.
    ime("´", QString());
    ime("", "é");
    ime("", "😀");
    // An input method that takes its composition back.
    ime("x", QString());
    ime("", QString());
    EXPECT_EQ(commands.take(), "ime compose " + b64("n") + "\nime compose " + b64("ni") + "\nime commit " +
                                   b64("你") + "\nime compose " + b64("´") + "\nime commit " + b64("é") +
                                   "\nime commit " + b64("😀") + "\nime compose " + b64("x") +
                                   "\nime compose \n");
    EXPECT_FALSE(view->input().hasMarkedText());
    // A long commit goes in several lines, which add up to it.
    QString long_text = QString("長い文章").repeated(900);
    ime("", long_text);
    QString joined;
    QStringList lines = QString::fromStdString(commands.take()).split('\n', Qt::SkipEmptyParts);
    EXPECT_GT(lines.size(), 1);
    for (const QString &l : lines) {
        ASSERT_TRUE(l.startsWith("ime commit ")) << l.toStdString();
        EXPECT_LE(l.toUtf8().size(), kLineMax);
        joined += QString::fromUtf8(QByteArray::fromBase64(l.mid(11).toLatin1()));
    }
    EXPECT_EQ(joined, long_text);

    // Where the candidates go: at the caret, in the window.
    field.cursor[0] = 100, field.cursor[1] = 200, field.cursor[2] = 240;
    windows.setIme(field);
    EXPECT_EQ(static_cast<QWidget *>(view)->inputMethodQuery(Qt::ImCursorRectangle).toRectF(),
              QRectF(80, 160 + GuestView::strip(), 1, 40));
    field.cursor[0] = -1;
    windows.setIme(field);
    EXPECT_EQ(static_cast<QWidget *>(view)->inputMethodQuery(Qt::ImCursorRectangle).toRectF(),
              QRectF(8, 8 + GuestView::strip(), 1, 20));

    // Without a focused field a commit is typed, printable ASCII only.
    field.focus = 0;
    windows.setIme(field);
    ime("", "é");
    ime("", "ok");
    EXPECT_EQ(commands.take(), "");
    EXPECT_EQ(input.take(), "T ok\n");
}

TEST_F(View, TrackpadPhasesAndPreciseScrolls) {
    // Wheel mode: precise points are twentieths of a line; what is too
    // small to matter is not sent.
    qputenv("TARVEL_SCROLL_MODE", "wheel");
    wheel(QPoint(0, 10), QPoint(0, 0), Qt::NoScrollPhase);
    ScrollInput tiny;
    tiny.dx = tiny.dy = 0.005;
    tiny.at = QPointF(100, 200);
    view->input().scrollWheel(tiny);
    EXPECT_EQ(commands.take(), "scroll 5 120 240 0.000 0.500\n");

    // Drag mode: the trackpad moves the finger directly, down after 16
    // points; it lifts when the fingers leave, and the momentum after
    // that sends nothing.
    qputenv("TARVEL_SCROLL_MODE", "drag");
    wheel(QPoint(0, 10), QPoint(0, 0), Qt::ScrollBegin);
    wheel(QPoint(0, 10), QPoint(0, 0), Qt::ScrollUpdate);
    wheel(QPoint(0, 10), QPoint(0, 0), Qt::ScrollUpdate);
    spin(60);
    wheel(QPoint(0, 30), QPoint(0, 0), Qt::ScrollMomentum);
    wheel(QPoint(0, 30), QPoint(0, 0), Qt::ScrollMomentum);
    wheel(QPoint(0, 0), QPoint(0, 0), Qt::ScrollEnd);
    EXPECT_EQ(commands.take(), "touch 5 D 120 240\ntouch 5 M 120 260\ntouch 5 M 120 270\ntouch 5 M 120 270\n"
                               "touch 5 U 120 270\n");

    // A long wheel scroll lifts and puts the finger down again at the
    // pointer about every 3000 points.
    ScrollInput notch;
    notch.dy = -1;
    notch.at = QPointF(100, 200);
    for (int i = 0; i < 60; i++) view->input().scrollWheel(notch);
    EXPECT_TRUE(drig::wait_until(
        [&] {
            spin(20);
            return !view->input().scrolling();
        },
        20));
    QStringList lines = QString::fromStdString(commands.take()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.filter(" D ").size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(" D ").size(), lines.filter(" U ").size());
    EXPECT_EQ(lines.first(), "touch 5 D 120 240");
    int first_up = lines.indexOf(lines.filter(" U ").first());
    EXPECT_EQ(lines[first_up - 1], lines[first_up].replace(" U ", " M ")) << "it rests before it lifts";
}

TEST_F(View, DroppedFilesAreCopiedIntoTheGuest) {
    std::string dir = drig::scratch("display-drop");
    std::string tmp = dir + "/root/data/local/tmp", mac = dir + "/mac";
    fs::create_directories(tmp);
    fs::create_directories(mac + "/folder");
    // A name a shell would run: here it is only a name.
    std::string odd = mac + "/a b;touch ran$(touch ran2)`touch ran3`.txt";
    drig::write_file(mac + "/one.txt", "one");
    drig::write_file(odd, "odd");
    WindowAsks asks;
    asks.apps = QString::fromStdString(tmp + "/tarvel-apps.txt");
    windows.setAsks(asks);
    auto drop = [&](const std::vector<std::string> &paths) {
        QMimeData m;
        QList<QUrl> urls;
        for (const auto &p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        m.setUrls(urls);
        QPoint at(100, 200 + GuestView::strip());
        QDragEnterEvent enter(at, Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &move);
        QDropEvent e(at, Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &e);
    };
    std::string name = std::to_string(getpid()) + "-" + std::to_string(windows.drops().count() + 1);
    drop({mac + "/folder", mac + "/one.txt", odd});
    std::string got;
    ASSERT_TRUE(drig::wait_until(
        [&] {
            spin(10);
            got += commands.take();
            return !got.empty();
        },
        10));
    EXPECT_EQ(got, "drop 5 120 240 " + name + "\n");
    std::string copies = tmp + "/tarvel-drop/" + name;
    EXPECT_EQ(drig::read_file(copies + "/one.txt"), "one");
    EXPECT_EQ(drig::read_file(copies + "/" + fs::path(odd).filename().string()), "odd");
    EXPECT_EQ(fs::status(copies + "/one.txt").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_FALSE(fs::exists(copies + "/folder"));
    for (const char *ran : {"ran", "ran2", "ran3"})
        EXPECT_FALSE(fs::exists(ran) || fs::exists(mac + "/" + ran)) << "a dropped name was run";

    // Only folders: no line, and no drop folder left behind.
    std::string second = std::to_string(getpid()) + "-" + std::to_string(windows.drops().count() + 1);
    drop({mac + "/folder"});
    spin(500);
    EXPECT_EQ(commands.take(), "");
    EXPECT_FALSE(fs::exists(tmp + "/tarvel-drop/" + second));

    // A drop folder that the guest made a link out of its root: nothing is
    // copied through it.
    fs::remove_all(tmp + "/tarvel-drop");
    fs::create_directories(dir + "/outside");
    fs::create_directory_symlink(dir + "/outside", tmp + "/tarvel-drop");
    drop({mac + "/one.txt"});
    spin(500);
    EXPECT_EQ(commands.take(), "");
    EXPECT_TRUE(fs::is_empty(dir + "/outside"));
    windows.setAsks({});
}

TEST_F(View, TheCursorFollowsThePointerType) {
    MacPointer &pointer = windows.pointer();
    pointer.enter(view, false);
    const struct {
        int type;
        Qt::CursorShape shape;
    } cases[] = {{0, Qt::BlankCursor},           {1000, Qt::ArrowCursor},     {1001, Qt::BitmapCursor},
                 {1002, Qt::PointingHandCursor}, {1007, Qt::CrossCursor},     {1008, Qt::IBeamCursor},
                 {1009, Qt::BitmapCursor},       {1012, Qt::ForbiddenCursor}, {1020, Qt::OpenHandCursor},
                 {1017, Qt::SizeFDiagCursor},    {1018, Qt::BitmapCursor},    {1021, Qt::ClosedHandCursor},
                 {4242, Qt::ArrowCursor}};
    for (const auto &c : cases) {
        pointer.setType(c.type);
        EXPECT_EQ(view->cursor().shape(), c.shape) << c.type;
    }
    pointer.setTouch(true);
    EXPECT_EQ(view->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(view->cursor().hotSpot(), QPoint(11, 11));
    pointer.leave(view);
}

// A menu item of the main menu by its action and tag.
QAction *item(QMenuBar *bar, const QString &action, int tag = 0) {
    std::function<QAction *(QMenu *)> in = [&](QMenu *m) -> QAction * {
        for (QAction *a : m->actions()) {
            if (a->menu())
                if (QAction *found = in(a->menu())) return found;
            if (a->objectName() == action && a->data().toInt() == tag) return a;
        }
        return nullptr;
    };
    for (QAction *a : bar->actions())
        if (a->menu())
            if (QAction *found = in(a->menu())) return found;
    return nullptr;
}

QAction *top(QMenuBar *bar, const QString &title) {
    for (QAction *a : bar->actions())
        if (a->text() == title) return a;
    return nullptr;
}

// The main menu as start-up builds it over windows, with the settings'
// part (the settings not started).
struct BuiltMenu {
    explicit BuiltMenu(WindowManager &windows)
        : menu(windows, {{},
                         [] { open_android_files(QString()); },
                         [this] { return tarvel_sound_menu(devices); },
                         [this] { return tarvel_mic_menu(devices); },
                         [this] { return tarvel_camera_menu(devices); }}) {}
    HostDevices devices;
    MainMenu menu;
};

// The main menu over a window manager of its own, and a window's bar.
struct MenuRig {
    QMenuBar *barFor(QWidget *window) { return windows.menuBars().barFor(window, 28); }
    TaskModel tasks;
    GuestSender sender;
    WindowManager windows{tasks, sender};
    BuiltMenu built{windows};
};

TEST_F(View, TheMenusActOnTheKeyGuestWindow) {
    BuiltMenu built(windows);
    QWidget launcher;
    launcher.setWindowTitle("launcher");
    launcher.show();
    QWidget panel(nullptr, Qt::Tool);
    panel.setWindowTitle("panel");
    panel.show();
    QMenuBar *bar = windows.menuBars().barFor(&launcher, 28);
    auto activate = [](QWidget *w) {
        w->activateWindow();
        QApplication::setActiveWindow(w);
        spin(50);
    };
    TRViewMenu actions(windows);
    auto validated = [&](QAction *a) {
        actions.validate(a);
        return a;
    };
    QAction *touch = item(bar, "mouseMode:", 2), *mouse_default = item(bar, "mouseMode:", 0);
    QAction *rich = item(bar, "clipRich:", 1), *phone = item(bar, "phone:");
    ASSERT_TRUE(touch && mouse_default && rich && phone);

    // Only the launcher key: nothing per app, and no Edit, View, Devices.
    activate(&launcher);
    EXPECT_EQ(windows.keyGuestWindow(), nullptr);
    EXPECT_FALSE(validated(touch)->isEnabled());
    EXPECT_FALSE(validated(phone)->isEnabled());
    EXPECT_FALSE(top(bar, "View")->isVisible());
    EXPECT_TRUE(top(bar, "Window")->isVisible());

    // The guest window key, then a panel key while it stays main.
    activate(view);
    EXPECT_EQ(windows.keyGuestWindow(), w);
    EXPECT_TRUE(top(bar, "View")->isVisible());
    activate(&panel);
    EXPECT_EQ(windows.keyGuestWindow(), w);
    EXPECT_TRUE(validated(touch)->isEnabled());

    // A stored pointer mode of "touch": Touch on, the default off; the
    // switch stores "mouse".
    tarvel_set_mouse_mode_app("com.a", "touch");
    EXPECT_TRUE(validated(touch)->isChecked());
    EXPECT_FALSE(validated(mouse_default)->isChecked());
    EXPECT_EQ(mouse_default->text(), "Default (Mouse)");
    item(bar, "mouseFlip:")->trigger();
    EXPECT_EQ(tarvel_mouse_mode_app("com.a"), "mouse");
    mouse_default->trigger();
    EXPECT_TRUE(tarvel_mouse_mode_app("com.a").isNull());
    // With Formatting needs the rich clipboard on for all.
    EXPECT_TRUE(validated(rich)->isEnabled());
    D().set("TarvelClipRich", false);
    EXPECT_FALSE(validated(rich)->isEnabled());
    D().remove("TarvelClipRich");

    // The launcher in front again: the next key change hides them.
    activate(&launcher);
    EXPECT_FALSE(top(bar, "Edit")->isVisible());
    delete bar;
}

// The windows follow the task model: one made for each task that comes, in
// the order they came, closed when its task goes; what the app asks in its
// line; the package to raise taken by its window; an incomplete version
// changes nothing.
// A guest window's bar holds the main menu of its window manager while
// that menu lasts, and nothing once it is gone.
TEST_F(View, AWindowsBarHoldsItsManagersMainMenu) {
    auto menus = [this](int task) {
        GuestWindow *g = windows.windowOf(task);
        QMenuBar *bar = g && g->window() ? g->window()->findChild<QMenuBar *>() : nullptr;
        return bar ? (int)bar->actions().size() : -1;
    };
    EXPECT_EQ(menus(5), 0) << "made before the menu";
    {
        BuiltMenu built(windows);
        tasks.take("task 5 20 40 260 440 - com.a\ntask 6 0 0 200 300 - com.b\nend 2\n");
        EXPECT_EQ(menus(6), 5);
    }
    tasks.take("task 5 20 40 260 440 - com.a\ntask 7 0 0 200 300 - com.c\nend 3\n");
    EXPECT_EQ(menus(7), 0);
}

TEST(WindowManager, TheWindowsFollowTheTasks) {
    TaskModel tasks;
    GuestSender sender;
    WindowManager windows(tasks, sender);
    windows.setDisplay({480, 800, 1.0});
    auto ids = [&] {
        QList<int> out;
        for (GuestWindow *w : windows.windows()) out << w->task();
        return out;
    };
    windows.raiseWhenMade("com.c");
    tasks.take("task 5 0 0 200 300 11 com.a\ntask 7 10 20 210 320 12,13 com.b\nend 1\n");
    EXPECT_EQ(ids(), QList<int>({5, 7}));
    ASSERT_TRUE(windows.windowOf(7));
    EXPECT_EQ(windows.windowOf(7)->pkg(), "com.b");
    EXPECT_EQ(windows.windowOf(7)->pids(), QList<int>({12, 13}));
    EXPECT_EQ(windows.windowOf(7)->area(), QRectF(10, 20, 200, 300));
    EXPECT_EQ(windows.raisePackage(), "com.c") << "no window of its package yet";
    EXPECT_EQ(windows.androidFront(), 5);

    tasks.take("task 9 0 0 200 300 14 com.c\ntask 7 10 20 210 320 12,13 com.b min\nend 2\n");
    EXPECT_EQ(ids(), QList<int>({7, 9})) << "5 went, 9 came last";
    EXPECT_EQ(windows.windowOf(5), nullptr);
    EXPECT_TRUE(windows.windowOf(7)->windowMinimized()) << "7 went to the back by itself";
    EXPECT_EQ(windows.raisePackage(), "") << "taken by com.c's window";
    EXPECT_EQ(windows.androidFront(), 9);

    tasks.take("task 5 0 0 200 300 11 com.a\n");
    EXPECT_EQ(ids(), QList<int>({7, 9})) << "no end line yet";
    tasks.take("task 5 0 0 200 300 11 com.a\nend 3\n");
    EXPECT_EQ(ids(), QList<int>({5})) << "5 came again, 7 and 9 went";
    tasks.take("end 4\n");
    EXPECT_TRUE(ids().isEmpty());
}

TEST(MainMenu, TitlesInTheAppsLanguage) {
    MenuRig rig;
    QWidget window;
    std::unique_ptr<QMenuBar> bar(rig.barFor(&window));
    bool zh = tarvel_texts_chinese();
    QStringList titles;
    for (QAction *a : bar->actions()) titles << a->text();
    EXPECT_EQ(titles, zh ? QStringList({"Tarvel", "编辑", "显示", "设备", "窗口"})
                         : QStringList({"Tarvel", "Edit", "View", "Devices", "Window"}));
    QStringList app;
    for (QAction *a : bar->actions().first()->menu()->actions())
        if (!a->isSeparator()) app << a->text();
    EXPECT_EQ(app, zh ? QStringList({"设置…", "打开 Android 文件夹", "重新启动 Tarvel", "退出 Tarvel"})
                      : QStringList({"Settings…", "Open Android Folder", "Restart Tarvel", "Quit Tarvel"}));
    QMenu *mouse_menu = qobject_cast<QMenu *>(item(bar.get(), "mouseMode:", 1)->parent());
    ASSERT_TRUE(mouse_menu);
    EXPECT_EQ(mouse_menu->title(), zh ? "鼠标" : "Mouse");
    QStringList mouse;
    for (QAction *a : mouse_menu->actions())
        if (!a->isSeparator()) mouse << a->text();
    EXPECT_EQ(mouse, zh ? QStringList({"跟随默认（键鼠）", "键鼠", "触摸"})
                        : QStringList({"Default (Mouse)", "Mouse", "Touch"}));
    BackButton back;
    EXPECT_EQ(back.text(), zh ? "返回" : "Back");
    EXPECT_EQ(back.toolTip(), zh ? "返回上一页（Esc）" : "Go back (Esc)");
}

// The menu titles stand as high as their bar, their text in its middle, as
// the Back button's pill does beside them: not at the bar's top.
TEST(MainMenu, TitlesAreAsHighAsTheBar) {
    MenuRig rig;
    QWidget window;
    window.resize(480, 200);
    std::unique_ptr<QMenuBar> bar(rig.barFor(&window));
    bar->setGeometry(0, 0, 480, 28);
    window.show();
    QCoreApplication::processEvents();
    // The menus shown (the Edit, View and Devices menus wait for a guest window).
    int shown = 0;
    for (QAction *a : bar->actions()) {
        QRect r = bar->actionGeometry(a);
        if (r.isEmpty()) continue;
        shown++;
        EXPECT_EQ(r.top(), 0) << a->text().toStdString();
        EXPECT_EQ(r.height(), 28) << a->text().toStdString();
    }
    EXPECT_GE(shown, 2);
}

// A device's or an app's name in a menu shows as it is: no character lost
// to a mnemonic, none underlined.
TEST(MainMenu, NamesShowAsTheyAreInMenuTitles) {
    for (const char *name : {"Speakers & Headphones", "&", "&&", "Mic&", "&Camera", "R&D && Co", "Plain"}) {
        QMenu m;
        QAction *a = m.addAction(menu_title(QString::fromUtf8(name)));
        EXPECT_EQ(a->iconText(), QString::fromUtf8(name)) << name;
        QMenu sub(menu_title(QString::fromUtf8(name)));
        EXPECT_EQ(sub.menuAction()->iconText(), QString::fromUtf8(name)) << name;
    }
    // The Window menu lists a window titled by its app's label as it is.
    MenuRig rig;
    QWidget window;
    window.setWindowTitle("R&D Notes");
    window.show();
    std::unique_ptr<QMenuBar> bar(rig.barFor(&window));
    QMenu *menu = top(bar.get(), tarvel_texts_chinese() ? "窗口" : "Window")->menu();
    emit menu->aboutToShow();
    QStringList listed;
    for (QAction *a : menu->actions())
        if (a->property("tarvel-window-item").toBool() && !a->isSeparator()) listed << a->iconText();
    EXPECT_TRUE(listed.contains("R&D Notes")) << listed.join(" | ").toStdString();
}

TEST(BackButton, APressDraggedOutDoesNotGoBack) {
    QWidget holder;
    BackButton b(&holder);
    holder.show();
    int clicks = 0;
    QObject::connect(&b, &QAbstractButton::clicked, [&] { clicks++; });
    auto mouse = [&](QEvent::Type t, QPoint p, Qt::MouseButtons held) {
        QMouseEvent e(t, QPointF(p), b.mapToGlobal(QPointF(p)), Qt::LeftButton, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&b, &e);
    };
    QPoint in = b.rect().center(), out(b.width() + 40, in.y());
    mouse(QEvent::MouseButtonPress, in, Qt::LeftButton);
    mouse(QEvent::MouseMove, out, Qt::LeftButton);
    EXPECT_FALSE(b.isDown());
    mouse(QEvent::MouseButtonRelease, out, Qt::NoButton);
    EXPECT_EQ(clicks, 0);
    mouse(QEvent::MouseButtonPress, in, Qt::LeftButton);
    mouse(QEvent::MouseMove, out, Qt::LeftButton);
    mouse(QEvent::MouseMove, in, Qt::LeftButton);
    EXPECT_TRUE(b.isDown());
    mouse(QEvent::MouseButtonRelease, in, Qt::NoButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(BackButton::size().height(), 24);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string config = drig::scratch("display-view-input");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
