/*
 * Builds the menus of the bar once, in the constructor, and hands them to the window manager's
 * menu bars; after that, signals drive it. A per-app item carries its action as object name and
 * its tag as data, so one slot passes it to TRViewMenu, while the application and Window items are
 * connected straight to functions. A change of the focus window gives the shortcuts to the window
 * now in front, then shows or hides the per-app menus and refreshes their items. Opening one of
 * those menus refreshes it again. On destruction the bars let go of the menus before they are
 * deleted.
 */
#include "display/menu/MainMenu.h"

#include "common/prefs/prefs.h"
#include "display/app/bundle.h"
#include "display/look/MenuText.h"
#include "display/menu/TRViewMenu.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/MenuBars.h"
#include "display/windows/WindowManager.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QWindow>

namespace {

QString app_name() {
    QString name = bundle_info_string("CFBundleName");
    return name.isEmpty() ? QStringLiteral("Tarvel") : name;
}

// The "arrow.clockwise" symbol.
QIcon restart_icon() {
    QPixmap p(32, 32);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // The colour is read once, when the icon is drawn, so a later palette change does not recolour
    // it.
    QColor c = QGuiApplication::palette().color(QPalette::WindowText);
    g.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock: the arc
    // starts at 100 degrees and spans 290, ending at 390, which is 30. The 70 degrees left open at
    // the upper right are where the arrow head goes.
    g.drawArc(QRectF(6, 6, 20, 20), 100 * 16, 290 * 16);
    QPainterPath head;
    head.moveTo(17, 1);
    head.lineTo(24, 6.5);
    head.lineTo(16.5, 11);
    head.closeSubpath();
    g.fillPath(head, c);
    g.end();
    return QIcon(p);
}

QAction *add(QMenu *m, const QString &title, const QKeySequence &key = QKeySequence()) {
    QAction *a = m->addAction(title);
    // An action without a key keeps an empty shortcut, which is how the constructor later tells
    // which items belong in keys_.
    if (!key.isEmpty()) a->setShortcut(key);
    return a;
}

// Menus, popups and tool tips are top-level widgets too, so the window type is tested as well. The
// title must not be empty because the Window menu uses it as the entry's label.
bool document_window(QWidget *w) {
    Qt::WindowType t = w->windowType();
    return w->isWindow() && (t == Qt::Window || t == Qt::Dialog) && !w->windowTitle().isEmpty();
}

QWidget *key_window() {
    return QApplication::activeWindow();
}

void toggle_full_screen() {
    // The XOR flips the full-screen bit alone: a maximized window becomes maximized and full
    // screen, and the second call brings it back to maximized.
    if (QWidget *w = key_window()) w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
}

void zoom() {
    QWidget *w = key_window();
    if (!w) return;
    auto *v = qobject_cast<GuestView *>(w);
    // A guest view owned by a GuestWindow leaves the zoom to that window. With any other owner the
    // cast gives null and the view is maximized like a plain window.
    if (GuestWindow *g = v ? dynamic_cast<GuestWindow *>(v->owner()) : nullptr) {
        g->toggleZoom();
        return;
    }
    w->setWindowState(w->windowState() ^ Qt::WindowMaximized);
}

void arrange_in_front() {
    QWidget *key = key_window();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && document_window(w) && w != key) w->raise();
    // The key window is raised last, so it ends up above the others just raised.
    if (key) key->raise();
}

// The application's windows, listed below the Window menu's own items.
void list_windows(QMenu *m) {
    // The entries of the last opening go first, found by their property, which the separator
    // carries too so that separators do not pile up. actions() returns a copy of the list, so
    // removing inside the loop does not disturb it.
    for (QAction *a : m->actions())
        if (a->property("tarvel-window-item").toBool()) {
            m->removeAction(a);
            a->deleteLater();
        }
    QList<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if ((w->isVisible() || w->isMinimized()) && document_window(w)) shown << w;
    // With no window to list, no separator is left dangling at the end of the menu.
    if (shown.isEmpty()) return;
    m->addSeparator()->setProperty("tarvel-window-item", true);
    for (QWidget *w : shown) {
        // A task window's title is its app's label.
        QAction *a = m->addAction(menu_title(w->windowTitle()));
        a->setProperty("tarvel-window-item", true);
        a->setCheckable(true);
        a->setChecked(w == key_window());
        // An entry stays until the menu is next opened and its window may be destroyed before
        // that; the guarded pointer then reads null and the click does nothing.
        QPointer<QWidget> target(w);
        QObject::connect(a, &QAction::triggered, a, [target] {
            if (!target) return;
            if (target->isMinimized()) target->showNormal();
            target->raise();
            target->activateWindow();
        });
    }
}

} // namespace

// An item of the per-app menus: named by its action, its tag as data.
QAction *MainMenu::viewItem(QMenu *m, const QString &title, const char *action, int tag,
                            const QKeySequence &key, bool checkable) {
    QAction *a = add(m, title, key);
    a->setObjectName(action);
    a->setData(tag);
    a->setCheckable(checkable);
    // Qt flips a checkable item's mark on the click, before this runs. The mark is set from the
    // stored choice again at the next validate.
    connect(a, &QAction::triggered, a, [this, a] { actions_->perform(a); });
    return a;
}

// Walks the submenus too. The trailing colon of the object name marks the items TRViewMenu knows,
// so a per-app item named without it would never be refreshed.
void MainMenu::validate(QMenu *m) {
    for (QAction *a : m->actions()) {
        if (a->menu()) validate(a->menu());
        if (a->objectName().endsWith(':')) actions_->validate(a);
    }
}

// A window without the menu bar (the launcher, the settings, a waiting
// window) takes the keys as its own actions, so that they reach the menu
// before a text field of the window takes them.
void MainMenu::giveKeys(QWindow *focus) {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // focus is null when no window of the app has the focus. The test for it comes first
        // because a widget without a native window has a null handle too and would otherwise
        // match.
        if (!focus || w->windowHandle() != focus || !document_window(w)) continue;
        for (QAction *a : keys_)
            if (!w->actions().contains(a)) w->addAction(a);
    }
}

// Edit, View and Devices are there while an Android window is key.
void MainMenu::updateShown() {
    bool guest = windows_.keyGuestWindow() != nullptr;
    for (QMenu *m : {edit_, view_, devices_}) {
        m->menuAction()->setVisible(guest);
        // Shortcuts work without the menu being opened, so the enabled flags must already be right
        // for the new key window.
        validate(m);
    }
}

MainMenu::MainMenu(WindowManager &windows, const MainMenuAsks &asks, QObject *parent)
    : QObject(parent), windows_(windows), actions_(new TRViewMenu(windows, this)) {
    QString name = app_name();

    auto *app = new QMenu(name);
    // The callbacks are copied into the connections, so asks need not outlive the constructor.
    connect(add(app, TL("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma)), &QAction::triggered,
            [settings = asks.settings] {
                if (settings) settings();
            });
    connect(add(app, TL("Open Android Folder"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F)),
            &QAction::triggered, [files = asks.android_files] {
                if (files) files();
            });
    app->addSeparator();
    QAction *restart = add(app, TL("Restart ") + name);
    restart->setIcon(restart_icon());
    connect(restart, &QAction::triggered, tarvel_restart);
    // The connection below is queued: the exit runs from the event loop, once the handling of the
    // click has returned.
    QAction *quit = add(app, TL("Quit ") + name, QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Ends the run loop without asking the windows: a task window answers a
    // close by asking Android, and that would keep the app from quitting.
    connect(
        quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    QMenu *edit = edit_ = new QMenu(TL("Edit"));
    QMenu *clip = edit->addMenu(TL("Clipboard"));
    viewItem(clip, TL("With Formatting"), "clipRich:", 1);
    viewItem(clip, TL("Plain Text"), "clipRich:", 0);

    QMenu *view = view_ = new QMenu(TL("View"));
    viewItem(view, TL("Desktop Window"), "desktop:", 0, QKeySequence(Qt::CTRL | Qt::Key_1));
    viewItem(view, TL("Phone Window"), "phone:", 0, QKeySequence(Qt::CTRL | Qt::Key_2));
    viewItem(view, TL("Reset Window Size"), "resetSize:", 0, QKeySequence(Qt::CTRL | Qt::Key_0), false);
    view->addSeparator();
    QMenu *kind = view->addMenu(TL("Window Kind"));
    viewItem(kind, TL("Default (Own Window)"), "windowKind:", 0);
    kind->addSeparator();
    viewItem(kind, TL("Own Window"), "windowKind:", 1);
    viewItem(kind, TL("Split Screen"), "windowKind:", 2);

    QMenu *devices = devices_ = new QMenu(TL("Devices"));
    owned_ = {app, edit, view, devices};
    for (const std::function<QMenu *()> &make : {asks.sound, asks.mic, asks.camera})
        if (QMenu *m = make ? make() : nullptr) {
            // Adding an existing menu does not pass its ownership on, so it goes into owned_ as
            // well. Submenus made by title, such as Mouse, are children of their parent menu and
            // go with it. A missing maker, or one that returns null, just leaves its submenu out.
            devices->addMenu(m);
            owned_ << m;
        }
    devices->addSeparator();
    QMenu *mouse = devices->addMenu(TL("Mouse"));
    viewItem(mouse, TL("Default (Mouse)"), "mouseMode:", 0);
    mouse->addSeparator();
    // The menu is "鼠标" in Chinese, this item "键鼠": one English text, two twins.
    viewItem(mouse, tarvel_texts_chinese() ? QStringLiteral("键鼠") : QStringLiteral("Mouse"),
             "mouseMode:", 1);
    viewItem(mouse, TL("Touch"), "mouseMode:", 2);
    viewItem(devices, TL("Switch Mouse / Touch"), "mouseFlip:", 0,
             QKeySequence(Qt::CTRL | Qt::META | Qt::Key_M), false);
    QMenu *scroll = devices->addMenu(TL("Scrolling"));
    viewItem(scroll, TL("Default (Wheel)"), "scrollMode:", 0);
    scroll->addSeparator();
    viewItem(scroll, TL("Drag"), "scrollMode:", 1);
    viewItem(scroll, TL("Wheel"), "scrollMode:", 2);

    auto *window = new QMenu(TL("Window"));
    connect(add(window, TL("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M)), &QAction::triggered, [] {
        if (QWidget *w = key_window()) w->showMinimized();
    });
    connect(add(window, TL("Zoom")), &QAction::triggered, zoom);
    connect(add(window, TL("Enter Full Screen"), QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F)),
            &QAction::triggered, toggle_full_screen);
    window->addSeparator();
    connect(add(window, TL("Bring All to Front")), &QAction::triggered, arrange_in_front);
    // The window entries are rebuilt at each opening, since windows come, go and change title in
    // between.
    connect(window, &QMenu::aboutToShow, window, [window] { list_windows(window); });

    owned_ << window;

    for (QMenu *m : {edit, view, devices}) connect(m, &QMenu::aboutToShow, m, [this, m] { validate(m); });
    // The per-app menus start hidden and appear at the first focus change that finds a key guest
    // window.
    for (QMenu *m : {edit, view, devices}) m->menuAction()->setVisible(false);
    // This must run after the items of both menus are added. It collects five: Settings, Open
    // Android Folder, Quit, Minimize and Enter Full Screen.
    for (QMenu *m : {app, window})
        for (QAction *a : m->actions())
            if (!a->shortcut().isEmpty()) keys_ << a;
    // TRViewMenu connected to this signal earlier, in its own constructor, and Qt runs slots in
    // the order of connection. So noteMainWindow has run before updateShown asks for the key guest
    // window.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focus) {
        giveKeys(focus);
        updateShown();
    });
    windows_.menuBars().hold({app, edit, view, devices, window});
}

MainMenu::~MainMenu() {
    windows_.menuBars().hold({});
    // actions_ is a child object and is deleted only after this body, so it outlives the items
    // that call it.
    qDeleteAll(owned_);
}
