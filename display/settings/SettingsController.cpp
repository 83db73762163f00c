/*
 * Ties the settings window, the tray item, the global shortcut and the warm-up process to the
 * stored preferences. start() must run once after construction: it reads the preferences, makes
 * the tray item if wanted and starts a one-second timer that polls the warm-up state first and the
 * open windows second. A page is built as a whole and replaced as a whole; the pointers to its
 * changeable widgets sit in parts_, so that the timer and some setters can update them in place.
 * Setters store the new value first and then apply it, by a rebuild, a signal or an early run of
 * the same checks the timer makes. Delays are kept as start times, where 0 means that nothing is
 * being counted.
 */
#include "display/settings/SettingsController.h"

#include "common/prefs/PrefsEvents.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/icon.h"
#include "display/app/log.h"
#include "display/app/x11.h"
#include "display/guest/GuestFiles.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"
#include "display/settings/AndroidFiles.h"
#include "display/settings/DeviceMenu.h"
#include "display/settings/DeviceProfiles.h"
#include "display/settings/HostDevices.h"
#include "display/settings/HotKey.h"
#include "display/settings/LoginItem.h"
#include "display/settings/SettingsCard.h"
#include "display/settings/SettingsPageTable.h"
#include "display/settings/SettingsPages.h"
#include "display/settings/SettingsWindow.h"
#include "display/settings/SharedFolders.h"
#include "display/settings/WarmState.h"
#include "display/settings/builders.h"
#include "platform/clock.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>

using namespace PrefKey;

namespace {

// Takes a JSON number as a flag too: 1 and true give true, while 0, the string "1" and a missing
// value give false.
bool truth(const QJsonValue &v) {
    return v.isBool() ? v.toBool() : v.isDouble() ? v.toDouble() != 0 : false;
}

// A missing value or one of another type becomes an empty string, so callers can test isEmpty() or
// compare without looking at the type.
QString string_of(const QJsonValue &v) {
    return v.isString() ? v.toString() : QString();
}

// Decides what counts as an open window for quitting, restarting and the task bar. Pop-ups, tool
// windows and frameless windows do not count. A minimized window does, so minimizing the last one
// does not start the countdown to quitting.
bool titled(QWidget *w) {
    if (!w->isWindow() || (w->windowFlags() & Qt::FramelessWindowHint)) return false;
    Qt::WindowType t = w->windowType();
    return (t == Qt::Window || t == Qt::Dialog) && (w->isVisible() || w->isMinimized());
}

// The Android task windows and the shells' waiting windows carry this name.
bool android_window(QWidget *w) {
    return w->objectName() == "tarvel-task-window";
}

// Null when Qt does not run on X11 or the widget has no native window yet; both callers then leave
// the window alone.
xcb_connection_t *x_of(QWidget *w) {
    auto *x = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x && w->windowHandle() ? x->connection() : nullptr;
}

// Whether the window's state, as the window manager keeps it, has it off
// the task bar.
bool skips_taskbar(QWidget *w) {
    xcb_connection_t *c = x_of(w);
    if (!c) return false;
    xcb_atom_t skip = x11_atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    // The length 64 is counted in 32-bit units, so up to 64 state atoms are fetched. The call
    // waits for the server's answer.
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, (xcb_window_t)w->winId(), x11_atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
        nullptr);
    bool found = false;
    // A window without the property gives a reply of format 0, which must not be read as a list of
    // atoms.
    if (r && r->format == 32) {
        auto *atoms = (const xcb_atom_t *)xcb_get_property_value(r);
        // The value's length is in bytes and an atom takes 4: a reply of 12 bytes holds 3 atoms.
        for (int i = 0; i < xcb_get_property_value_length(r) / 4; i++) found = found || atoms[i] == skip;
    }
    // XCB hands the reply over to the caller, who must free it; a null reply is fine for free().
    free(r);
    return found;
}

// The Dock has no twin here: an accessory app's windows stay off the
// desktop's task bar and pager instead.
void skip_taskbar(QWidget *w, bool on) {
    // The state of a mapped window belongs to the window manager, so it is changed by a message to
    // the root window and not by writing the property. The manager may take its time, which is why
    // setAccessory() compares again on its next call.
    xcb_connection_t *c = x_of(w);
    if (!c) return;
    auto atom = [c](const char *name) { return x11_atom(c, name); };
    xcb_client_message_event_t ev = {};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = (xcb_window_t)w->winId();
    ev.type = atom("_NET_WM_STATE");
    // In this protocol 1 adds the states and 0 removes them; the two atoms that follow are changed
    // by the same message.
    ev.data.data32[0] = on ? 1 : 0;
    ev.data.data32[1] = atom("_NET_WM_STATE_SKIP_TASKBAR");
    ev.data.data32[2] = atom("_NET_WM_STATE_SKIP_PAGER");
    // Tells the window manager that the request comes from an ordinary application.
    ev.data.data32[3] = 1;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   (const char *)&ev);
    // XCB buffers requests; without the flush the message could wait until something else is sent.
    xcb_flush(c);
}

// A label pinned above the stack's next item with the gap before it.
struct Stack {
    QVBoxLayout *l;
    int gap = -1; // -1: the stack's spacing of 10
    // Labels take the stack's whole width (so they wrap there); a fixed
    // size item stays at the leading edge.
    void add(QWidget *w) {
        Qt::Alignment a =
            w->sizePolicy().horizontalPolicy() == QSizePolicy::Fixed ? Qt::AlignLeft : Qt::Alignment();
        // The first item gets no space above it, only the layout's own top margin.
        if (l->count() > 0) l->addSpacing(gap < 0 ? 10 : gap);
        l->addWidget(w, 0, a);
        // A gap serves one item only: with gap set to 18, the next widget stands 18 below and the
        // one after it 10 again.
        gap = -1;
    }
};

// The desktop's file manager, asked to select the path; without one on the
// bus, the folder holding it is opened.
void reveal_in_file_manager(const QString &path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Only a file manager already on the bus is seen here; one that the bus could start on demand
    // counts as absent, and the parent folder is opened instead.
    if (bus.isConnected() && bus.interface()->isServiceRegistered("org.freedesktop.FileManager1")) {
        QDBusMessage m =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        // ShowItems takes a list of URIs, not plain paths, and a startup id, which is left empty.
        m << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        bus.asyncCall(m);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).path()));
}

// Some window of the app with a title bar is shown or minimized.
bool any_window_open() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (titled(w)) return true;
    return false;
}

} // namespace

// Only keeps its arguments; reading preferences, making the tray item and starting the timer are
// left to start().
SettingsController::SettingsController(HostDevices &devices, const QString &tmp,
                                       std::function<void()> show_launcher,
                                       std::function<void()> hide_launcher, std::function<QString()> badge)
    : devices_(devices), tmp_(tmp), showLauncher_(std::move(show_launcher)),
      hideLauncher_(std::move(hide_launcher)), badge_(std::move(badge)) {}

void SettingsController::start() {
    // The defaults are registered before the first preference is read below.
    D().registerDefaults(tarvel_registered_defaults());
    warmPaused_ = truth(D().stored(TarvelWarmPaused));
    startHidden_ = tarvel_settings_apps_only_flag() || launcher_hidden_at_start();
    updateItem();
    connect(&hotKey_, &HotKey::pressed, this, &SettingsController::toggleLauncher);
    hotKey_.apply(string_of(D().value(TarvelHotKey)));
    // Coming to the front sends the same signal as permSettings(), so permissions that changed
    // while another app was in use are looked at again.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive) emit devices_.changes().permissions();
    });
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] {
        refreshWarm();
        watchWindows();
    });
    // This tick is also the resolution of the delays for quitting and restarting: they end at the
    // first tick past their limit.
    timer_->start(1000);
    if (truth(D().stored(TarvelStartHiddenOnce))) {
        // The mark is removed before the hiding is scheduled, so it holds for one start only, even
        // if that start ends early. refreshWarm() sets it just before an automatic restart.
        D().remove(TarvelStartHiddenOnce);
        if (hideLauncher_) QTimer::singleShot(600, this, [this] { hideAtStart(); });
    }
    if (truth(D().stored(TarvelLoginHidden)) && login_item_enabled() && hideLauncher_) {
        int64_t boot = tarvel_boot_time_s();
        int64_t now = tarvel_clock_ns(TARVEL_CLOCK_REALTIME) / 1000000000;
        // A start within three minutes of boot is taken for one made by the login item. Booted at
        // 1000 s and started at 1150 s, the difference of 150 hides the launcher; started at 1200
        // s, it stays. A boot time of 0 or less hides nothing.
        if (boot > 0 && now - boot < 180) QTimer::singleShot(600, this, [this] { hideAtStart(); });
    }
    if (qEnvironmentVariableIsSet("TARVEL_SETTINGS_TEST")) {
        auto *t = new QTimer(this);
        connect(t, &QTimer::timeout, this, &SettingsController::test_driver);
        t->start(500);
    }
}

// Calls hideLauncher_ without testing it, so a caller must have made sure that it is set, as both
// timers in start() do.
void SettingsController::hideAtStart() {
    hideLauncher_();
    if (log_verbose()) dlog("settings: the launcher hidden at start\n");
}

void SettingsController::show() {
    if (log_verbose()) dlog("settings: the window shown\n");
    if (!window_) makeWindow();
    // Gives the windows already on screen back to the task bar at once instead of at the next
    // tick.
    setAccessory(false);
    // Only a window not on screen is centred, so one the user has moved stays put when show() is
    // called again. On an available area of 1920 by 1040 at the origin, a window of 800 by 600
    // goes to (959, 519) - (399, 299) = (560, 220).
    if (!window_->isVisible()) {
        QScreen *s = QGuiApplication::primaryScreen();
        if (s) window_->move(s->availableGeometry().center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool SettingsController::windowShown() const {
    return window_ && window_->isVisible();
}

void SettingsController::makeWindow() {
    // The window has no parent. window_ is a QPointer, so if the window were destroyed it would
    // turn null and the next show() would make another.
    window_ = new SettingsWindow;
    connect(window_, &SettingsWindow::pageSelected, this, [this](int p) {
        // Skipping the current page keeps selectPage(page_) below from building the page a second
        // time, should it emit the signal.
        if (p == page_) return;
        page_ = p;
        buildPage();
    });
    window_->selectPage(page_);
    buildPage();
}

void SettingsController::buildPage() {
    if (!window_) return;
    // Cleared before the builder fills it again: the old pointers belong to the page about to be
    // replaced, and refreshWarm() acts on whatever is set here.
    parts_ = PageParts();
    auto *content = new QWidget;
    content->setFixedWidth(540);
    auto *l = new QVBoxLayout(content);
    l->setContentsMargins(28, 44, 28, 28);
    l->setSpacing(0);
    Stack stack{l};
    // A number outside the table falls back to the About page, on both sides: -1 and 99 both give
    // kPageAbout. page_ itself keeps the odd number.
    int index = page_ < 0 ? kPageAbout : std::min<int>(page_, kPageAbout);
    QLabel *title = settings_label(TL(settings_pages()[index].title), 22, false);
    QFont bold = title->font();
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    stack.add(title);
    stack.gap = 18;
    SettingsPages builder(this, &parts_, devices_);
    SettingsPages::Page built = builder.build(index);
    for (const SettingsPages::Head &h : built.head) {
        stack.add(h.widget);
        // A negative gap leaves the stack's own spacing of 10 in force for the next item.
        if (h.gap >= 0) stack.gap = h.gap;
    }
    for (const SettingsPages::Card &c : built.cards) {
        // The page's 540 less the two side margins of 28 leaves 484.
        c.card->setFixedWidth(484);
        stack.add(c.card);
        if (!c.note.isEmpty()) {
            QLabel *note = settings_label(c.note, 11, true);
            note->setFixedWidth(468);
            stack.add(note);
        }
        // Separates this card from the next one. A note was added before this line, so it stands
        // only 10 below the card it explains.
        stack.gap = 18;
    }
    l->addStretch(1);
    // The warm-up's texts and rows are set before the page is measured.
    if (index == kPageWarm) refreshWarm();
    // Needed even after refreshWarm(), which fits the content the window holds, and that is still
    // the previous page until setContent() below.
    fitPage(content);
    window_->setContent(content);
}

void SettingsController::fitPage(QWidget *content) {
    if (!content || !content->layout()) return;
    // The page is as tall as its wrapped texts make it at its fixed width:
    // a minimum size alone counts each explanation as one long line, and
    // the rows would squeeze their texts into each other.
    content->layout()->activate();
    // The height is at least 540: a page needing 720 becomes 540 by 720, one needing 300 becomes
    // 540 by 540. A layout whose height does not depend on its width reports -1 and also ends at
    // 540.
    content->resize(540, std::max(content->heightForWidth(540), 540));
}

// For changes made in the middle of a long page: buildPage() puts in new content, so the scroll
// position has to be read before and set after.
void SettingsController::rebuildKeepingPlace() {
    if (!window_) return;
    QPoint at = window_->scrollPosition();
    buildPage();
    window_->setScrollPosition(at);
}

// Writes two PNG files, the page and, beside it, the sidebar, and returns true only when both were
// saved. It works without the window ever having been shown, but it does change the current page.
bool SettingsController::picture(int page, const QString &path) {
    page_ = page;
    if (window_)
        buildPage();
    else
        makeWindow();
    window_->selectPage(page);
    refreshWarm();
    QWidget *content = window_->content();
    if (!content) return false;
    // A window not yet shown has not had its styles and layout applied; both are forced here so
    // that the grab shows the finished page.
    content->ensurePolished();
    if (content->layout()) content->layout()->activate();
    bool ok = content->grab().save(path, "PNG");
    QString side = path;
    int dot = side.lastIndexOf('.');
    // The extension is cut only if the dot lies in the file name: "/tmp/warm.png" leads to
    // "/tmp/warm-sidebar.png", while "/tmp/a.b/warm" keeps its dot.
    if (dot > side.lastIndexOf('/')) side = side.left(dot);
    // The save stands left of ok, so the sidebar is written even when the page's picture failed.
    ok = window_->sidebar()->grab().save(side + "-sidebar.png", "PNG") && ok;
    return ok;
}

// Brings the tray item in line with its preference and can be called repeatedly: it creates or
// removes the item only when the two differ, and otherwise just renews the tool tip.
void SettingsController::updateItem() {
    bool want = truth(D().value(TarvelStatusItem));
    if (want && !item_) {
        item_ = new QSystemTrayIcon(this);
        QColor c = QGuiApplication::palette().color(QPalette::WindowText);
        QIcon icon;
        // Several sizes go into one icon so that the tray can pick a fitting one; 36 and 44 are
        // the doubles of 18 and 22, for screens at twice the scale.
        for (int px : {18, 22, 36, 44}) icon.addPixmap(QPixmap::fromImage(tarvel_menubar_image(px, c)));
        item_->setIcon(icon);
        item_->setToolTip("Tarvel");
        // The tray item does not take ownership of its context menu, so the menu is deleted
        // separately when the item goes.
        itemMenu_ = new QMenu;
        itemMenu_->addAction(TL("Show Tarvel"), this, &SettingsController::showLauncherFromItem);
        itemMenu_->addSeparator();
        itemWarm_ = itemMenu_->addAction(QString());
        // Without a text yet, the entry stays hidden until refreshWarm() fills it.
        itemWarm_->setVisible(false);
        connect(itemWarm_, &QAction::triggered, this, [this] {
            // refreshWarm() stores in the action's data what a click means at the moment, so the
            // one entry serves both to show progress and to restart.
            if (itemWarm_ && itemWarm_->data().toString() == "restart:")
                restart();
            else
                show();
        });
        QMenu *devices = itemMenu_->addMenu(TL("Devices"));
        devices->addMenu(audio_menu(devices_, 0));
        devices->addMenu(audio_menu(devices_, 1));
        devices->addMenu(tarvel_camera_menu(devices_));
        itemMenu_->addAction(TL("Open Android Folder"), [this] { openAndroidFiles(); });
        QAction *settings = itemMenu_->addAction(TL("Settings…"), this, &SettingsController::show);
        settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        itemMenu_->addSeparator();
        QAction *restart_item =
            itemMenu_->addAction(TL("Restart Tarvel"), this, &SettingsController::restart);
        restart_item->setIcon(symbol_icon("arrow.clockwise", 16, sys_color(SysColor::Label)));
        QAction *quit = itemMenu_->addAction(TL("Quit Tarvel"));
        quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        // The queued connection lets the menu finish handling the click before the event loop is
        // told to end.
        connect(
            quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        item_->setContextMenu(itemMenu_);
        // A click opens the menu, as a status item's does.
        connect(item_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            // Other kinds of activation are left out; a request for the context menu is already
            // served through setContextMenu().
            if (r != QSystemTrayIcon::Trigger || !itemMenu_) return;
            itemMenu_->popup(QCursor::pos());
            if (log_verbose()) dlog("settings: the status item's menu opened\n");
        });
        item_->show();
        // Fills the warm-up entry now rather than at the next tick.
        refreshWarm();
    } else if (!want && item_) {
        item_->hide();
        // Deletion waits for the event loop, so the pointers are cleared right here; refreshWarm()
        // and the next updateItem() test them.
        item_->deleteLater();
        itemMenu_->deleteLater();
        item_ = nullptr;
        itemMenu_ = nullptr;
        itemWarm_ = nullptr;
    }
    // The Dock's badge stands beside the name: how many of Android's
    // notifications are on screen.
    if (item_) {
        QString badge = badge_ ? badge_() : QString();
        // A badge of "3" reads "Tarvel (3)"; an empty badge, or no badge function, gives the bare
        // name.
        item_->setToolTip(badge.isEmpty() ? QString("Tarvel") : QString("Tarvel (%1)").arg(badge));
    }
}

void SettingsController::setAccessory(bool on) {
    // accessory_ limits only the log line to real changes. The loop below runs on every call and
    // sends a message just to those windows whose actual state differs.
    if (on != accessory_) {
        accessory_ = on;
        if (log_verbose())
            dlog("settings: %s\n", on ? "an accessory app (off the task bar)" : "a regular app");
    }
    // Every window shown takes the app's standing, also one shown since it
    // changed (an Android window opening while the app is an accessory),
    // and one the window manager did not take it for yet.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (titled(w) && w->isVisible() && skips_taskbar(w) != on) skip_taskbar(w, on);
}

void SettingsController::watchWindows() {
    bool open = any_window_open();
    if (log_verbose()) {
        QStringList shown;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (titled(w)) shown << QString("%1 (%2)").arg(w->windowTitle(), w->metaObject()->className());
        // Kept between calls so that the list is logged only when it has changed, not every
        // second.
        static QStringList before;
        if (shown != before) dlog("settings: windows open: %s\n", shown.join(", ").toUtf8().constData());
        before = shown;
    }
    if (open) {
        // Stays set for the rest of the run: from now on, having no open window means that they
        // were closed, not that none has come up yet.
        windowSeen_ = true;
        closedSince_ = 0;
    }
    // Hiding from the task bar also needs the tray item, or there would be no visible way back to
    // the app. Until a first window has been seen, the app stays regular unless it was started
    // hidden.
    bool want = truth(D().value(TarvelHideDock)) && truth(D().value(TarvelStatusItem)) &&
                (windowSeen_ || startHidden_);
    if (tarvel_settings_apps_only_flag()) {
        // In this mode the preferences are not asked: the app stays off the task bar until a
        // titled window other than an Android one is open.
        want = true;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (titled(w) && !android_window(w)) want = false;
    } else {
        want = want && !open;
    }
    setAccessory(want);
    // Without the test of windowSeen_, an app started hidden would quit by itself after a few
    // seconds.
    if (open || !windowSeen_) return;
    if (string_of(D().value(TarvelWhenClosed)) != "quit") return;
    double now = media_time();
    // The first check without a window only notes the time. Noted at 10.0, the app quits at the
    // first check from 13.0 on; a window open at a check in between sets the time back to 0.
    if (closedSince_ == 0)
        closedSince_ = now;
    else if (now - closedSince_ >= 3) {
        dlog("settings: every window closed for 3 s: quitting\n");
        QCoreApplication::exit(0);
    }
}

// Hides the launcher only when it is really in front. If it is visible but another window has the
// focus, the shortcut brings it forward instead.
void SettingsController::toggleLauncher() {
    QWidget *launcher = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("TLWindow")) launcher = w;
    bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (launcher && launcher->isVisible() && launcher->isActiveWindow() && active) {
        if (hideLauncher_) hideLauncher_();
    } else {
        showLauncherFromItem();
    }
}

void SettingsController::showLauncherFromItem() {
    // The app becomes regular before the launcher appears, without waiting for the timer; the next
    // watchWindows() decides afresh.
    setAccessory(false);
    if (showLauncher_) showLauncher_();
}

void SettingsController::refreshWarm() {
    WarmState w = warm_read(tmp_, warmPaused_);
    // Guards the signals below: kill() with 0 or a negative number would reach a whole process
    // group, or more, instead of one process.
    if (w.pid > 0) {
        // stoppedPid_ makes each signal go out once instead of every second. If process 400 was
        // stopped and a new one, 500, takes over during the pause, the numbers differ and 500 is
        // stopped too. Only the process recorded here is continued later.
        if (warmPaused_ && w.pid != stoppedPid_) {
            if (kill(w.pid, SIGSTOP) == 0) dlog("settings: warm-up paused (process %d stopped)\n", w.pid);
            stoppedPid_ = w.pid;
        } else if (!warmPaused_ && w.pid == stoppedPid_) {
            if (kill(w.pid, SIGCONT) == 0) dlog("settings: warm-up resumed (process %d continued)\n", w.pid);
            stoppedPid_ = 0;
        }
    }
    bool restart_shown = w.state == 4 && w.copied;
    // These pointers belong to the page built last, so a page without the warm-up's widgets skips
    // the whole block.
    if (parts_.warmTitle) {
        parts_.warmTitle->setText(warm_title(w));
        if (parts_.warmDetail) parts_.warmDetail->setText(warm_detail(w));
        if (parts_.warmBar) {
            // A total of 0 must not be divided by; the bar is then full in state 4 and empty
            // otherwise. With a total, 250 of 1000 gives 0.25 and the value 250, and a count
            // beyond the total is clamped to 1000.
            double v = w.total != 0 ? (double)w.done / w.total : w.state == 4 ? 1 : 0;
            parts_.warmBar->setValue((int)std::lround(std::clamp(v, 0.0, 1.0) * 1000));
            parts_.warmBar->setVisible(w.state != 6);
        }
        if (parts_.warmButton) {
            parts_.warmButton->setVisible(w.state == 2 || w.state == 3);
            parts_.warmButton->setText(warmPaused_ ? TL("Resume") : TL("Pause"));
        }
        if (parts_.restartRow) parts_.restartRow->setVisible(restart_shown);
        // The hairline goes with its row, or a line would be left standing with nothing below it.
        if (parts_.restartLine) parts_.restartLine->setVisible(restart_shown);
        // A row shown or a text grown in place: the page takes its new height.
        if (window_ && window_->content()) fitPage(window_->content());
    }
    if (itemWarm_) {
        // With a total of 0 there is no percentage to show, so the entry takes the other branch
        // even in these states.
        if ((w.state == 2 || w.state == 3) && w.total != 0) {
            itemWarm_->setText(QString("%1 %2%")
                                   .arg(warmPaused_ ? TL("Warm-up paused") : TL("Warming up"))
                                   .arg(warm_percent(w)));
            itemWarm_->setData("show:");
            itemWarm_->setVisible(true);
        } else {
            itemWarm_->setVisible(restart_shown);
            itemWarm_->setText(TL("Warm-up done: restart Tarvel…"));
            itemWarm_->setData("restart:");
        }
    }
    // Every condition has to hold at each check for a full minute; one failing check, such as a
    // window being open, sets idleSince_ back to 0 and the minute starts over. Idle since 100, the
    // restart comes at the first check from 160 on.
    if (restart_shown && w.total > 0 && w.done >= w.total && truth(D().value(TarvelAutoRestart)) &&
        !any_window_open()) {
        double now = media_time();
        if (idleSince_ == 0) {
            idleSince_ = now;
        } else if (now - idleSince_ >= 60) {
            dlog("settings: warmed up and idle for a minute: restarting\n");
            // Stored before the restart because the next run reads it in start() and hides the
            // launcher, so that no window pops up unasked.
            D().set(TarvelStartHiddenOnce, true);
            tarvel_restart();
        }
    } else {
        idleSince_ = 0;
    }
}

// Storing the flag carries the pause over to the next start, where start() reads it. refreshWarm()
// then sends the signal and changes the button's text at once.
void SettingsController::warmToggle() {
    warmPaused_ = !warmPaused_;
    D().set(TarvelWarmPaused, warmPaused_);
    refreshWarm();
}

void SettingsController::setPref(const char *key, const QJsonValue &v) {
    D().set(key, v);
}

void SettingsController::setDevice(const QString &id) {
    D().set(TarvelDevice, id);
    // Asked after the new device is stored, so that the answer can take the choice into account.
    // The row and its line are then switched in place, without a rebuild, and the page is measured
    // again because its height changes.
    bool show_row = device_needs_restart();
    if (parts_.deviceRestartRow) parts_.deviceRestartRow->setVisible(show_row);
    if (parts_.deviceRestartLine) parts_.deviceRestartLine->setVisible(show_row);
    if (window_ && window_->content()) fitPage(window_->content());
}

void SettingsController::setLogin(bool on) {
    QString why;
    if (!login_item_set(on, &why)) {
        QMessageBox box(QMessageBox::Warning, TL("Could not change the login item"),
                        TL("Could not change the login item"), QMessageBox::Ok, window_);
        box.setInformativeText(why);
        box.exec();
    }
    // Runs after success and failure alike, so that a refused change does not leave the switch as
    // the user clicked it.
    buildPage();
}

void SettingsController::setHotKey(const QString &id) {
    D().set(TarvelHotKey, id);
    // Applied before the rebuild, because the page can ask hotKeyFailed() about the shortcut just
    // tried.
    hotKey_.apply(id);
    buildPage();
}

void SettingsController::setWindowKindDefault(const QString &kind) {
    D().set(TarvelWindowKindDefault, kind);
    // Sent after the value is stored, so a listener that reads the preference finds the new one.
    emit PrefsEvents::instance()->windowKindChanged();
}

void SettingsController::setMouseDefault(const QString &mode) {
    D().set(TarvelMouseDefault, mode);
    emit PrefsEvents::instance()->mouseModeChanged();
}

void SettingsController::setStatusItem(bool on) {
    D().set(TarvelStatusItem, on);
    updateItem();
    buildPage();
    // Hiding from the task bar depends on the tray item, so switching the item off takes effect
    // now and not at the next tick.
    watchWindows();
}

void SettingsController::setHideDock(bool on) {
    D().set(TarvelHideDock, on);
    watchWindows();
}

void SettingsController::addSharedFolder() {
    if (!window_) return;
    auto *panel = new QFileDialog(window_);
    // open() returns at once and nothing here keeps the panel, so it has to delete itself when it
    // closes.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    // Qt's own dialog is required: the list and tree views looked up below by name are children
    // that a native dialog would not have.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setFileMode(QFileDialog::Directory);
    panel->setWindowTitle(
        TL("The folders show in the Mac folder of Android's internal storage, where apps can read "
           "and write them"));
    panel->setLabelText(QFileDialog::Accept, TL("Share"));
    panel->setDirectory(QDir::homePath());
    // Several folders at once: the dialog's views allow a multiple selection.
    for (QListView *v : panel->findChildren<QListView *>("listView"))
        v->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (QTreeView *v : panel->findChildren<QTreeView *>("treeView"))
        v->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Taken once the panel has gone, so that the sheet stands alone on the window.
    connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList &chosen) {
        // The list is copied into the inner function, since the signal's reference does not last
        // until the queued call runs.
        QMetaObject::invokeMethod(
            this, [this, chosen] { sharedFoldersChosen(chosen); }, Qt::QueuedConnection);
    });
    panel->open();
}

void SettingsController::sharedFoldersChosen(const QStringList &chosen) {
    QString data_dir = string_of(D().stored(DataDir));
    QString root = guest_root_of(tmp_);
    SharedFolderAdd r = shared_folders_add(tarvel_shared_folders(), chosen, data_dir, root);
    // The returned list is stored before the message is looked at, so a refused folder does not
    // keep the rest of the result from being saved.
    D().set(TarvelSharedFolders, QJsonArray::fromStringList(r.list));
    rebuildKeepingPlace();
    // The page is already up to date here; what follows only tells why a folder was left out.
    if (r.message.isEmpty() || !window_) return;
    dlog("settings: a folder was not added: %s\n", r.message.toUtf8().constData());
    auto *sheet = new QMessageBox(QMessageBox::Warning, TL("A folder was not added"),
                                  TL("A folder was not added"), QMessageBox::Ok, window_);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setInformativeText(r.message);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void SettingsController::removeSharedFolder(int tag) {
    QStringList list = tarvel_shared_folders();
    // The tag is a position in the stored list. One outside the list removes nothing, and the
    // unchanged list is stored and shown again.
    if (tag >= 0 && tag < list.size()) list.removeAt(tag);
    D().set(TarvelSharedFolders, QJsonArray::fromStringList(list));
    rebuildKeepingPlace();
}

void SettingsController::restart() {
    tarvel_restart();
}

void SettingsController::reveal() {
    QString data_dir = string_of(D().stored(DataDir));
    // With an empty directory the path below would become "/TarvelData", at the root of the file
    // system.
    if (data_dir.isEmpty()) return;
    // Cleaning drops a doubled slash: "/srv/a/" leads to "/srv/a/TarvelData".
    QString folder = QDir::cleanPath(data_dir + "/TarvelData");
    reveal_in_file_manager(folder);
}

void SettingsController::uninstall() {
    // Only passes the wish on; the work is left to whoever listens for the signal.
    emit PrefsEvents::instance()->uninstallRequest();
}

void SettingsController::permSettings(const QString &kind) {
    // No settings pane for these here: the permission follows the host's
    // devices, so the page is checked again.
    Q_UNUSED(kind);
    emit devices_.changes().permissions();
}

QString SettingsController::androidFiles() const {
    return android_files_dir(tmp_);
}

void SettingsController::openAndroidFiles() {
    open_android_files(tmp_);
}

void SettingsController::refreshPage(int page) {
    // A hidden window or another page is left as it is.
    if (windowShown() && page_ == page) buildPage();
}

// Runs commands from a text file, one per line, polled twice a second when the environment
// variable names such a file. The writer puts the file there, waits for the ".done" file beside it
// to grow and then reads the results.
void SettingsController::test_driver() {
    QString path = qEnvironmentVariable("TARVEL_SETTINGS_TEST");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return;
    QString text = QString::fromUtf8(f.readAll()).trimmed();
    f.close();
    // An empty file is left in place, as its writer may have created it without having filled it
    // yet.
    if (text.isEmpty()) return;
    // Removed before the commands run, so that a command which lets the event loop turn cannot
    // have them run twice.
    QFile::remove(path);
    QString done;
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
        // Words are split at single spaces, so a path with a space gives one word too many and its
        // command is passed over. A line of blanks still gives one empty word, which w[0] needs.
        QStringList w = line.trimmed().split(' ');
        if (log_verbose()) dlog("settings test: %s\n", line.trimmed().toUtf8().constData());
        if (w[0] == "show") {
            show();
        } else if (w[0] == "page" && w.size() == 2) {
            // Set before selectPage(), so that the page handler finds no change and the one build
            // is the explicit call below. Text that is not a number gives page 0.
            page_ = w[1].toInt();
            if (!window_) makeWindow();
            window_->selectPage(page_);
            buildPage();
        } else if (w[0] == "png" && w.size() == 3) {
            picture(w[1].toInt(), w[2]);
        } else if (w[0] == "controls" && w.size() == 2 && window_) {
            // Every control of the page: its action, its place on the screen,
            // its value ("-" when empty) and whether it is enabled.
            QString out;
            if (window_->content())
                for (QWidget *c : window_->content()->findChildren<QWidget *>())
                    if (c->objectName().endsWith(':') && c->isVisible()) {
                        // Screen coordinates, so that a test can move the pointer there directly.
                        QRect r(c->mapToGlobal(QPoint(0, 0)), c->size());
                        // A pop-up also tells how many items it holds.
                        auto *combo = qobject_cast<QComboBox *>(c);
                        // A combo box at (700, 320), 120 by 24, without a value, enabled and
                        // holding 4 items ends in "700 320 120 24 - 1 4".
                        out += QString("%1 %2 %3 %4 %5 %6 %7")
                                   .arg(c->objectName())
                                   .arg(r.x())
                                   .arg(r.y())
                                   .arg(r.width())
                                   .arg(r.height())
                                   .arg(c->property("tarvel-value").toString().isEmpty()
                                            ? QString("-")
                                            : c->property("tarvel-value").toString())
                                   .arg(c->isEnabled() ? 1 : 0) +
                               (combo ? QString(" %1").arg(combo->count()) : QString()) + "\n";
                    }
            QFile o(w[1]);
            if (o.open(QIODevice::WriteOnly)) o.write(out.toUtf8());
        } else if (w[0] == "labels" && w.size() == 2 && window_) {
            // Every text of the page that is shorter than its wrapped lines
            // need: its height, the height it needs and the text.
            QString out;
            if (window_->content())
                for (QLabel *l : window_->content()->findChildren<QLabel *>())
                    if (l->isVisible() && l->wordWrap() && !l->text().isEmpty() &&
                        l->height() < l->heightForWidth(l->width()))
                        out += QString("%1 %2 %3\n")
                                   .arg(l->height())
                                   .arg(l->heightForWidth(l->width()))
                                   .arg(l->text());
            QFile o(w[1]);
            if (o.open(QIODevice::WriteOnly)) o.write(out.toUtf8());
        } else if (w[0] == "popup" && w.size() == 2) {
            // The pop-up on the screen (a pop-up button's list, a menu): its
            // class, or nothing when none is open.
            QWidget *popup = QApplication::activePopupWidget();
            QFile o(w[1]);
            // The file is opened before the pop-up is tested, so an empty file appears when
            // nothing is open and the test need not guess.
            if (o.open(QIODevice::WriteOnly) && popup && popup->isVisible())
                o.write(popup->metaObject()->className());
        } else if (w[0] == "menu" && w.size() == 2 && itemMenu_) {
            // The status item's menu as it shows: each item's title, "-" for
            // a separator, "*" before a checked item, submenus indented.
            QString out;
            std::function<void(QMenu *, int)> walk = [&](QMenu *m, int depth) {
                // Menus that fill themselves on opening get their cue here, also each submenu as
                // the walk reaches it; otherwise they could be listed without their items.
                emit m->aboutToShow();
                for (QAction *a : m->actions()) {
                    if (!a->isVisible()) continue;
                    // Two blanks per level: an entry two submenus deep starts with four.
                    out += QString(depth * 2, ' ') +
                           (a->isSeparator() ? QString("-") : (a->isChecked() ? "*" : "") + a->text()) + "\n";
                    if (a->menu()) walk(a->menu(), depth + 1);
                }
            };
            walk(itemMenu_, 0);
            QFile o(w[1]);
            if (o.open(QIODevice::WriteOnly)) o.write(out.toUtf8());
        }
        // Every line is echoed, also one that matched no command, so the writer can count on all
        // its lines coming back.
        done += line + "\n";
    }
    // Written after the last command, so the result files are complete by the time the lines
    // appear; appending keeps the echoes of earlier rounds.
    QFile d(path + ".done");
    if (d.open(QIODevice::WriteOnly | QIODevice::Append)) d.write(done.toUtf8());
}
