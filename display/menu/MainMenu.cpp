#include "display/menu/MainMenu.h"

#include "common/prefs/prefs.h"
#include "display/app/bundle.h"
#include "display/look/MenuText.h"
#include "display/menu/TRViewMenu.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/MenuBar.h"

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

struct Menus {
    TRViewMenu *actions; // the per-app items' actions and validation
    QMenu *app, *edit, *view, *devices, *window;
    QMenu *sound, *mic, *camera;
    // The application menu's and the Window menu's items with a key: the
    // Mac's menu bar answers them in every window of the app.
    QList<QAction *> keys;
};
Menus *g_menus = nullptr;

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
    QColor c = QGuiApplication::palette().color(QPalette::WindowText);
    g.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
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
    if (!key.isEmpty()) a->setShortcut(key);
    return a;
}

// An item of the per-app menus: named by its action, its tag as data.
QAction *view_item(QMenu *m, const QString &title, const char *action, int tag = 0,
                   const QKeySequence &key = QKeySequence(), bool checkable = true) {
    QAction *a = add(m, title, key);
    a->setObjectName(action);
    a->setData(tag);
    a->setCheckable(checkable);
    QObject::connect(a, &QAction::triggered, a, [a] {
        if (g_menus) g_menus->actions->perform(a);
    });
    return a;
}

void validate(QMenu *m) {
    for (QAction *a : m->actions()) {
        if (a->menu()) validate(a->menu());
        if (a->objectName().endsWith(':') && g_menus) g_menus->actions->validate(a);
    }
}

void validate_all() {
    for (QMenu *m : {g_menus->edit, g_menus->view, g_menus->devices}) validate(m);
}

bool document_window(QWidget *w) {
    Qt::WindowType t = w->windowType();
    return w->isWindow() && (t == Qt::Window || t == Qt::Dialog) && !w->windowTitle().isEmpty();
}

// A window without the menu bar (the launcher, the settings, a waiting
// window) takes the keys as its own actions, so that they reach the menu
// before a text field of the window takes them.
void give_keys(QWindow *focus) {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!focus || w->windowHandle() != focus || !document_window(w)) continue;
        for (QAction *a : g_menus->keys)
            if (!w->actions().contains(a)) w->addAction(a);
    }
}

// Edit, View and Devices are there while an Android window is key.
void update_shown() {
    if (!g_menus) return;
    bool guest = key_guest_window() != nullptr;
    for (QMenu *m : {g_menus->edit, g_menus->view, g_menus->devices}) m->menuAction()->setVisible(guest);
    validate_all();
}

QWidget *key_window() {
    return QApplication::activeWindow();
}

void toggle_full_screen() {
    if (QWidget *w = key_window()) w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
}

void zoom() {
    QWidget *w = key_window();
    if (!w) return;
    auto *v = qobject_cast<GuestView *>(w);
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
    if (key) key->raise();
}

// The application's windows, listed below the Window menu's own items.
void list_windows(QMenu *m) {
    for (QAction *a : m->actions())
        if (a->property("tarvel-window-item").toBool()) {
            m->removeAction(a);
            a->deleteLater();
        }
    QList<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if ((w->isVisible() || w->isMinimized()) && document_window(w)) shown << w;
    if (shown.isEmpty()) return;
    m->addSeparator()->setProperty("tarvel-window-item", true);
    for (QWidget *w : shown) {
        // A task window's title is its app's label.
        QAction *a = m->addAction(menu_title(w->windowTitle()));
        a->setProperty("tarvel-window-item", true);
        a->setCheckable(true);
        a->setChecked(w == key_window());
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

void main_menu_build(const MainMenuAsks &asks) {
    if (g_menus) return;
    auto *actions = new TRViewMenu(qApp);
    g_menus = new Menus;
    g_menus->actions = actions;
    QString name = app_name();

    QMenu *app = g_menus->app = new QMenu(name);
    QObject::connect(add(app, TL("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma)), &QAction::triggered,
                     [settings = asks.settings] {
                         if (settings) settings();
                     });
    QObject::connect(add(app, TL("Open Android Folder"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F)),
                     &QAction::triggered, [files = asks.android_files] {
                         if (files) files();
                     });
    app->addSeparator();
    QAction *restart = add(app, TL("Restart ") + name);
    restart->setIcon(restart_icon());
    QObject::connect(restart, &QAction::triggered, tarvel_restart);
    QAction *quit = add(app, TL("Quit ") + name, QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Ends the run loop without asking the windows: a task window answers a
    // close by asking Android, and that would keep the app from quitting.
    QObject::connect(
        quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    QMenu *edit = g_menus->edit = new QMenu(TL("Edit"));
    QMenu *clip = edit->addMenu(TL("Clipboard"));
    view_item(clip, TL("With Formatting"), "clipRich:", 1);
    view_item(clip, TL("Plain Text"), "clipRich:", 0);

    QMenu *view = g_menus->view = new QMenu(TL("View"));
    view_item(view, TL("Desktop Window"), "desktop:", 0, QKeySequence(Qt::CTRL | Qt::Key_1));
    view_item(view, TL("Phone Window"), "phone:", 0, QKeySequence(Qt::CTRL | Qt::Key_2));
    view_item(view, TL("Reset Window Size"), "resetSize:", 0, QKeySequence(Qt::CTRL | Qt::Key_0), false);
    view->addSeparator();
    QMenu *kind = view->addMenu(TL("Window Kind"));
    view_item(kind, TL("Default (Own Window)"), "windowKind:", 0);
    kind->addSeparator();
    view_item(kind, TL("Own Window"), "windowKind:", 1);
    view_item(kind, TL("Split Screen"), "windowKind:", 2);

    QMenu *devices = g_menus->devices = new QMenu(TL("Devices"));
    g_menus->sound = asks.sound ? asks.sound() : nullptr;
    g_menus->mic = asks.mic ? asks.mic() : nullptr;
    g_menus->camera = asks.camera ? asks.camera() : nullptr;
    for (QMenu *m : {g_menus->sound, g_menus->mic, g_menus->camera})
        if (m) devices->addMenu(m);
    devices->addSeparator();
    QMenu *mouse = devices->addMenu(TL("Mouse"));
    view_item(mouse, TL("Default (Mouse)"), "mouseMode:", 0);
    mouse->addSeparator();
    // The menu is "鼠标" in Chinese, this item "键鼠": one English text, two twins.
    view_item(mouse, tarvel_texts_chinese() ? QStringLiteral("键鼠") : QStringLiteral("Mouse"),
              "mouseMode:", 1);
    view_item(mouse, TL("Touch"), "mouseMode:", 2);
    view_item(devices, TL("Switch Mouse / Touch"), "mouseFlip:", 0,
              QKeySequence(Qt::CTRL | Qt::META | Qt::Key_M), false);
    QMenu *scroll = devices->addMenu(TL("Scrolling"));
    view_item(scroll, TL("Default (Wheel)"), "scrollMode:", 0);
    scroll->addSeparator();
    view_item(scroll, TL("Drag"), "scrollMode:", 1);
    view_item(scroll, TL("Wheel"), "scrollMode:", 2);

    QMenu *window = g_menus->window = new QMenu(TL("Window"));
    QObject::connect(add(window, TL("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M)), &QAction::triggered,
                     [] {
                         if (QWidget *w = key_window()) w->showMinimized();
                     });
    QObject::connect(add(window, TL("Zoom")), &QAction::triggered, zoom);
    QObject::connect(add(window, TL("Enter Full Screen"), QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F)),
                     &QAction::triggered, toggle_full_screen);
    window->addSeparator();
    QObject::connect(add(window, TL("Bring All to Front")), &QAction::triggered, arrange_in_front);
    QObject::connect(window, &QMenu::aboutToShow, window, [window] { list_windows(window); });

    for (QMenu *m : {edit, view, devices}) QObject::connect(m, &QMenu::aboutToShow, m, [m] { validate(m); });
    for (QMenu *m : {edit, view, devices}) m->menuAction()->setVisible(false);
    for (QMenu *m : {app, window})
        for (QAction *a : m->actions())
            if (!a->shortcut().isEmpty()) g_menus->keys << a;
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qApp, [](QWindow *focus) {
        give_keys(focus);
        update_shown();
    });
    menu_bars_hold({app, edit, view, devices, window});
}

QMenu *main_menu_sound() {
    return g_menus ? g_menus->sound : nullptr;
}
QMenu *main_menu_mic() {
    return g_menus ? g_menus->mic : nullptr;
}
QMenu *main_menu_camera() {
    return g_menus ? g_menus->camera : nullptr;
}
