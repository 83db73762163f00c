/*
 * Keeps one desktop window and one Android task in step, in both directions. What Android reports
 * comes in through taskRead, takeCaptionBar and showTree, and follow resizes the window to match;
 * what the user does to the window comes in through the windowDid... handlers, and sync sends the
 * resulting bounds back as a resize command. Between them stand area_, the task's content in
 * Android pixels with y growing downwards, and mac_, the window's content in points with y growing
 * upwards, related by zoom(). The flags following_, dragging_ and resizing_ tell the program's own
 * changes from the user's, so that neither side answers its own echo. With no view (headless) the
 * same arithmetic runs on mac_ alone.
 */
#include "display/windows/GuestWindow.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/scene/Scene.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/BackButton.h"
#include "display/windows/GuestView.h"
#include "display/windows/MacScreen.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>

namespace {

// Rectangles in points grow upwards, so y is the bottom edge and the top is y plus height.
// QRectF's own top() and bottom() name the edges the other way round.
double vtop(const QRectF &v) {
    return v.y() + v.height();
}
double vright(const QRectF &v) {
    return v.x() + v.width();
}
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
long rnd(double v) {
    return std::lround(v);
}

// Null before the application object exists and on a Qt platform other than X11; callers then fall
// back on what Qt itself knows.
xcb_connection_t *x_connection() {
    if (!qGuiApp) return nullptr;
    auto *x = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x ? x->connection() : nullptr;
}

// The root window of the first screen the server lists, or 0 if it lists none.
xcb_window_t x_root(xcb_connection_t *c) {
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : 0;
}

// The task windows that are on screen and not minimized, front to back: by
// the window manager's stacking list where there is one, else in the order
// they were made.
QList<GuestWindow *> front_to_back(const QList<GuestWindow *> &windows) {
    // A negative task number marks the window that shows the whole display; it has no task to
    // bring forward, so it is left out.
    QList<GuestWindow *> shown;
    for (GuestWindow *w : windows)
        if (w->task() >= 0 && w->windowVisible() && !w->windowMinimized()) shown << w;
    xcb_connection_t *c = x_connection();
    if (!c) return shown;
    xcb_intern_atom_reply_t *a =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 27, "_NET_CLIENT_LIST_STACKING"), nullptr);
    if (!a) return shown;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, x_root(c), a->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    free(a);
    if (!r) return shown;
    auto *ids = (xcb_window_t *)xcb_get_property_value(r);
    int n = xcb_get_property_value_length(r) / 4;
    QList<GuestWindow *> ordered;
    for (int i = n - 1; i >= 0; i--)
        for (GuestWindow *w : shown)
            if ((xcb_window_t)w->window()->winId() == ids[i]) ordered << w;
    free(r);
    for (GuestWindow *w : shown)
        if (!ordered.contains(w)) ordered << w;
    return ordered;
}

void activate_app(QWidget *w) {
    w->raise();
    w->activateWindow();
}

} // namespace

// Asks the X server, at the cost of a round trip, since Qt knows just the buttons pressed in its
// own windows: a press on the window manager's title bar or border goes to the window manager. If
// no reply comes, the button counts as up.
bool left_button_down() {
    if (xcb_connection_t *c = x_connection()) {
        xcb_query_pointer_reply_t *r = xcb_query_pointer_reply(c, xcb_query_pointer(c, x_root(c)), nullptr);
        bool down = r && (r->mask & XCB_BUTTON_MASK_1);
        free(r);
        return down;
    }
    return qGuiApp && (QGuiApplication::mouseButtons() & Qt::LeftButton);
}

GuestSender &GuestWindow::sender() const {
    return host_.sender();
}

const ImeState &GuestWindow::ime() const {
    return host_.ime();
}

MacPointer &GuestWindow::pointer() const {
    return host_.pointer();
}

FileDrops &GuestWindow::drops() const {
    return host_.drops();
}

double GuestWindow::zoom() const {
    return host_.display().zoom;
}

QString GuestWindow::appsPath() const {
    return host_.asks().apps;
}

// A size kept for this package and this shape wins. Otherwise the desktop size is 72 % of the
// Android display, floored to whole pixels before the zoom: a width of 2560 at zoom 0.5 gives 1843
// pixels, 921.5 points. Portrait takes the phone size. Landscape takes the desktop size, unless
// the package is in phone mode with an upright phone size, which is then laid on its side: 400x800
// becomes 800x400.
QSizeF window_size_of(const AndroidDisplay &display, const QString &pkg, bool landscape) {
    QSizeF kept = tarvel_window_size_kept(pkg, landscape);
    if (kept.width() > 0) return kept;
    QRectF v = MacScreen::visible();
    QSizeF desktop = display.known() ? QSizeF(std::floor(display.width * 0.72) * display.zoom,
                                              std::floor(display.height * 0.72) * display.zoom)
                                     : tarvel_window_size("desktop", v.width(), v.height());
    QSizeF phone = tarvel_window_size_for(pkg, "phone", v.width(), v.height());
    if (!landscape) return phone;
    if (tarvel_window_mode(pkg) == "phone" && phone.width() < phone.height() && phone.width() > 0)
        return QSizeF(phone.height(), phone.width());
    return desktop;
}

// No window exists yet: taskRead with made set, or openWhole, opens it.
GuestWindow::GuestWindow(WindowHost &host, int t) : host_(host), task_(t) {}

GuestWindow::~GuestWindow() {
    closeWindow();
}

// Takes the task's state as last read. With made set it opens the window; later calls compare the
// new area with the old one and let the window follow.
void GuestWindow::taskRead(const GuestTask &t, bool made) {
    pids_ = t.pids;
    pkg_ = t.pkg;
    // The caption bar is cut off the top: a task from 100 to 900 with a caption of 40 has its
    // content at 140, 760 high.
    QRectF area(t.left, t.top + caption_, t.right - t.left, t.bottom - t.top - caption_);
    bool changed = area != area_;
    area_ = area;
    // While the user is resizing, the window leads and the task follows at the end, so an area
    // read meanwhile must not pull the window back.
    if (!made && changed && !resizing_) follow();
    QByteArray pkg = pkg_.toUtf8();
    if (made) {
        dlog("task %d (%s): a window for (%d,%d)-(%d,%d)\n", task_, pkg.constData(), t.left, t.top, t.right,
             t.bottom);
        // Both must be set before open(), whose applyMode reads them to choose between portrait
        // and landscape.
        fixedRatio_ = t.fixed;
        lastWant_ = t.want;
        open(pkg_);
        if (hasWindow() && host_.takeRaise(pkg_)) raiseOnShow_ = true;
        if (hasWindow())
            dlog("task %d (%s): window at (%.0f,%.0f) %.0fx%.0f points, visible %d, app active %d\n", task_,
                 pkg.constData(), mac_.x(), mac_.y(), mac_.width(), mac_.height(), windowVisible(),
                 QGuiApplication::applicationState() == Qt::ApplicationActive);
    }
    if (t.wentBack) {
        if (hasWindow() && !windowMinimized()) {
            dlog("task %d (%s) went to the back by itself: its window is minimized\n", task_,
                 pkg.constData());
            minimize();
        } else if (!hasWindow() && !selfMin_) {
            dlog("task %d (%s) went to the back by itself (offscreen: nothing to minimize)\n", task_,
                 pkg.constData());
            // Keeps the message above from being logged again at the next such report.
            selfMin_ = true;
        }
    } else if (t.cameBack) {
        // A window restored here less than 2 s ago is not restored again.
        if (hasWindow() && windowMinimized() && media_time() - wokeAt_ > 2) {
            dlog("task %d (%s) was brought back by the app: its window is restored\n", task_,
                 pkg.constData());
            wokeAt_ = media_time();
            restore();
        }
    }
}

// Shows the whole Android display rather than one task. The tree is hung in after open(), which
// makes the root layer.
void GuestWindow::openWhole(const QString &title, const std::shared_ptr<Layer> &tree) {
    area_ = QRectF(0, 0, host_.display().width, host_.display().height);
    open(QString(), title);
    root_->sublayers = {tree};
}

// Remembers the orientation the app asked for as refused, so that turn() ignores that same wish
// until the app asks for another. 0 is no wish and leaves nothing to refuse.
void GuestWindow::declineTurn() {
    if (lastWant_ != 0) declined_ = lastWant_;
}

// Forgetting the refusal lets the app turn the window again. Full screen is left alone, as
// applying a size would move the window out of it.
void GuestWindow::sizesReset() {
    if (task_ < 0 || pkg_.isEmpty() || fullScreen_) return;
    declined_ = 0;
    dlog("task %d (%s): window size reset\n", task_, pkg_.toUtf8().constData());
    applyMode(tarvel_window_mode(pkg_));
}

GuestView *GuestWindow::window() const {
    return view_;
}

bool GuestWindow::hasWindow() const {
    return view_ != nullptr;
}

bool GuestWindow::windowVisible() const {
    return view_ && view_->isVisible() && !windowMinimized();
}

bool GuestWindow::windowMinimized() const {
    return view_ && (view_->windowState() & Qt::WindowMinimized);
}

// Reads the real window where there is one, because the window manager may have given it another
// size or place than was asked for; without a view mac_ is all there is.
QRectF GuestWindow::content() const {
    return view_ ? MacScreen::from_qt(view_->contentGeometry()) : mac_;
}

// Needs a view. following_ is up during the call so that the move and resize events it raises are
// not taken for the user's. The rectangle may be shrunk or shifted to fit the screen, which is why
// callers read content() back into mac_ afterwards.
void GuestWindow::setContent(const QRectF &c) {
    following_ = true;
    view_->setContentGeometry(MacScreen::to_qt(onScreen(c)));
    following_ = false;
}

// Where the content may lie so that the frame and the strip above it stay visible too. With a
// visible area of 1920x1080 at (0,0), frame margins of 2 left, right and below and 30 on top, and
// a strip of 28, it is 1916x1020 at (2,2).
QRectF GuestWindow::room() const {
    QRectF v = MacScreen::visible();
    double top = frame_.top() + GuestView::strip();
    return QRectF(v.x() + frame_.left(), v.y() + frame_.bottom(),
                  std::max(0.0, v.width() - frame_.left() - frame_.right()),
                  std::max(0.0, v.height() - frame_.bottom() - top));
}

// The size is cut to the room first, so that the position can then satisfy both edges. In a room
// from x 2 to 1918, a content 400 wide at x 1800 moves to 1518.
QRectF GuestWindow::onScreen(const QRectF &c) const {
    QRectF r = room();
    double w = std::min(c.width(), r.width()), h = std::min(c.height(), r.height());
    double x = std::max(std::min(c.x(), vright(r) - w), r.x());
    double y = std::max(std::min(c.y(), vtop(r) - h), r.y());
    return QRectF(x, y, w, h);
}

// True for a window that has the screen's exact geometry, even when fullScreen_ is not set. The
// handlers use it to keep such a size from being recorded as the window's normal one.
bool GuestWindow::coversScreen() const {
    return view_ && view_->geometry() == MacScreen::to_qt(MacScreen::frame());
}

// Corrects the placement once the window manager's real margins are known, trying up to looks
// times.
void GuestWindow::frameShown(int looks) {
    if (!view_ || fullScreen_ || coversScreen()) return;
    QMarginsF now;
    if (!MacScreen::frame_extents(view_, 0, &now)) {
        // Not framed yet (a busy window manager): the frame asked for
        // before the show stands until it tells, for up to 4 s.
        if (looks > 1) QTimer::singleShot(400, this, [this, looks] { frameShown(looks - 1); });
        return;
    }
    if (now == frame_) return;
    frame_ = now;
    dlog("task %d (%s): the window manager's frame is %.0f,%.0f,%.0f,%.0f (left, top, right, bottom)\n",
         task_, pkg_.toUtf8().constData(), frame_.left(), frame_.top(), frame_.right(), frame_.bottom());
    QRectF c = content();
    // A window that still fits with the new margins stays where it is; only one that would stick
    // out is moved and its task told.
    if (onScreen(c) == c) return;
    setContent(c);
    mac_ = content();
    fit();
    sync();
}

// Turns the task's place on the Android display into one on the screen, flipping y. On a screen
// 1080 high at zoom 0.5, an area at y 200 and 800 high gets its bottom at 1080 - 500 = 580 and its
// top at 980, 100 points below the screen's top. If it sticks out to the right or above it is
// moved in; the left and bottom edges are checked last and so win.
QRectF GuestWindow::placement(QSizeF size) const {
    QRectF s = MacScreen::frame(), v = room();
    double x = area_.x() * zoom() + s.x();
    if (x + area_.width() * zoom() > vright(v)) x = vright(v) - size.width();
    x = std::max(x, v.x());
    double y = s.y() + s.height() - zoom() * (area_.y() + area_.height());
    if (y + area_.height() * zoom() > vtop(v)) y = vtop(v) - size.height();
    y = std::max(y, v.y());
    return QRectF(x, y, area_.width() * zoom(), area_.height() * zoom());
}

// Builds the window from area_, which must be set before. The window stays hidden until showNow,
// and showBy_, one second after the opening, marks it as waiting for that.
void GuestWindow::open(const QString &package, const QString &title) {
    QSizeF size(area_.width() * zoom(), area_.height() * zoom());
    // The app's name from the launcher's list; the package while none names it.
    QString label = !title.isEmpty() ? title : host_.asks().label ? host_.asks().label(package) : package;
    if (!host_.asks().headless) {
        view_ = new GuestView(this);
        view_->setWindowTitle(label);
        view_->setObjectName("tarvel-task-window");
        view_->setWindowRole("tarvel-task");
        // The window manager's frame goes around the window, title bar and
        // all: the window is placed so that it too lies on the screen.
        MacScreen::frame_extents(view_, 300, &frame_);
    }
    mac_ = onScreen(placement(size));
    dlog("task %d (%s): Mac window \"%s\", content %.0fx%.0f points at (%.0f,%.0f)\n", task_,
         package.toUtf8().constData(), label.toUtf8().constData(), size.width(), size.height(), mac_.x(),
         mac_.y());
    root_ = std::make_shared<Layer>();
    // The root layer is measured in Android pixels; fit() scales it to points.
    root_->bounds = QSizeF(std::trunc(area_.width()), std::trunc(area_.height()));
    root_->background = QColor(0, 0, 0);
    root_->masks = true;
    if (host_.asks().headless) {
        if (follows()) applyMode(tarvel_window_mode(pkg_));
        openedAt_ = media_time();
        showBy_ = openedAt_ + 1;
        sync();
        return;
    }
    view_->setContentGeometry(MacScreen::to_qt(mac_));
    QSize most = host_.display().known()
                     ? QSize((int)(zoom() * host_.display().width), (int)(zoom() * host_.display().height))
                     : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX - GuestView::strip());
    // The smallest size is 160 points a side, or the opening size where that is smaller, so that
    // the limit does not enlarge a small window at once.
    view_->setContentLimits(QSize((int)std::min(size.width(), 160.0), (int)std::min(size.height(), 160.0)),
                            most);
    addBackButton();
    fit();
    openedAt_ = media_time();
    showBy_ = openedAt_ + 1;
    if (qEnvironmentVariableIsSet("TARVEL_SHOW_AT_ONCE")) showNow("at once");
    // The app's waiting window stood where this one goes.
    QRectF waiting = host_.asks().waiting_frame ? host_.asks().waiting_frame(package) : QRectF();
    if (!waiting.isEmpty()) {
        // Only the centre is taken over. The size may still change in setMode below, and applySize
        // keeps the centre as far as the room allows.
        QRectF c = content();
        c.moveCenter(waiting.center());
        setContent(c);
        raiseOnShow_ = true;
    }
    mac_ = content();
    tarvel_note_android_size(package, mac_.width(), mac_.height());
    setMode(tarvel_window_mode(package));
    sync();
}

// Runs once per opening: showBy_ is cleared first, and a later call finds 0 and returns.
void GuestWindow::showNow(const char *reason) {
    if (showBy_ == 0) return;
    double old = showBy_;
    showBy_ = 0;
    if (view_) {
        view_->show();
        if (raiseOnShow_) raiseOnShow_ = false;
        activate_app(view_);
        if (!pkg_.isEmpty() && host_.asks().shown) host_.asks().shown(pkg_);
        // A window manager that did not tell its frame before: once it has
        // framed the window.
        QTimer::singleShot(400, this, [this] { frameShown(10); });
    }
    // showBy_ was set one second after the opening, so old - 1 is the opening time.
    dlog("task %d (%s): window shown after %.0f ms (%s)\n", task_, pkg_.toUtf8().constData(),
         (media_time() - (old - 1)) * 1000, reason);
}

// Sends the task the bounds that match the window, caption bar included. On a screen 1080 high at
// zoom 0.5, a content at y 300 and 500 high with a caption of 40 pixels makes e 520, top (1080 -
// 820) / 0.5 = 520 and height 1040. The content then starts at 520 + 40 = 560, which is the
// window's top edge, 280 points down.
void GuestWindow::sync() {
    syncQueued_ = false;
    if (task_ < 0 || !sender().hasCommands()) return;
    QRectF s = MacScreen::frame();
    QRectF r = fullScreen_ ? s : mac_;
    double e = r.height() + caption_ * zoom();
    long width = rnd(r.width() / zoom());
    // The width is cut to the display before the left edge is limited, so display width minus
    // width cannot be negative; height and top go the same way below.
    if (host_.display().known()) width = std::min<long>(width, host_.display().width);
    long left = rnd((r.x() - s.x()) / zoom());
    if (host_.display().known())
        left = std::max<long>(std::min<long>(left, host_.display().width - width), 0);
    long top = rnd((s.y() + s.height() - (r.y() + e)) / zoom());
    long height = rnd(e / zoom());
    if (host_.display().known()) {
        height = std::min<long>(height, host_.display().height);
        top = std::max<long>(std::min<long>(top, host_.display().height - height), 0);
    }
    // In full screen the task starts where Android was seen to put it, as follow() learned, and
    // fills the rest of the display.
    double full_top = host_.fullScreenTop();
    if (fullScreen_ && full_top > 0 && full_top < host_.display().height) {
        top = (long)full_top;
        height = host_.display().height - top;
    }
    // Edges within one pixel count as equal. Rounding between points and pixels would otherwise
    // make window and task correct each other again and again.
    if (std::abs(left - area_.x()) <= 1 && std::abs(caption_ + top - area_.y()) <= 1 &&
        std::abs(left + width - (area_.x() + area_.width())) <= 1 &&
        std::abs(top + height - (area_.y() + area_.height())) <= 1)
        return;
    sender().command(
        QString::asprintf("resize %d %ld %ld %ld %ld", task_, left, top, left + width, top + height));
    dlog("task %d (%s): to (%ld,%ld)-(%ld,%ld) on the Android display, where its window is\n", task_,
         pkg_.toUtf8().constData(), left, top, left + width, top + height);
}

// Gathers the many events of a move or resize into one command: calls within 100 ms of the first
// add nothing, and sync then reads the latest mac_.
void GuestWindow::syncSoon() {
    if (syncQueued_) return;
    syncQueued_ = true;
    QTimer::singleShot(100, this, [this] { sync(); });
}

void GuestWindow::addBackButton() {
    BackButton *b = view_->addBackButton();
    connect(b, &QAbstractButton::clicked, this, &GuestWindow::goBack);
}

// Android gives Back to its front task, so a task that is not in front is brought there first. The
// host gets the task and a time 0.6 s ahead for the Back itself.
void GuestWindow::goBack() {
    if (task_ < 0) return;
    bool front = task_ == host_.androidFront();
    dlog("task %d (%s): back%s\n", task_, pkg_.toUtf8().constData(),
         front ? "" : " (brought to the front first)");
    if (!front) sender().front(task_);
    host_.backWhenFront(task_, media_time() + 0.6);
}

bool GuestWindow::follows() const {
    return tarvel_window_mode(pkg_) == "phone";
}

void GuestWindow::setMode(const QString &mode) {
    if (view_) applyMode(mode);
}

// Desktop mode is landscape. Phone mode is portrait unless the app has fixed proportions: then a
// wish of 1 means landscape, 2 portrait, and 0 keeps the shape the window has now.
void GuestWindow::applyMode(const QString &mode) {
    bool phone = mode == "phone";
    bool landscape = true;
    if (phone)
        landscape =
            fixedRatio_ ? (lastWant_ == 1 || (lastWant_ == 0 && mac_.width() >= mac_.height())) : false;
    QString label = mode + (phone ? (landscape ? " (landscape)" : " (portrait)") : "");
    applySize(window_size_of(host_.display(), pkg_, landscape), label);
}

// Resizes about the window's current centre, then shifts it into the room. The height limit leaves
// space for the caption bar, which sync adds again.
void GuestWindow::applySize(QSizeF size, const QString &label) {
    double w = size.width(), h = size.height();
    if (host_.display().known()) {
        w = std::min(w, zoom() * host_.display().width);
        h = std::min(h, zoom() * (host_.display().height - caption_));
    }
    QRectF cur = content(), v = room();
    double x = cur.center().x() - w / 2, y = cur.center().y() - h / 2;
    x = std::max(std::min(x, vright(v) - w), v.x());
    y = std::max(std::min(y, vtop(v) - h), v.y());
    QRectF r = onScreen(QRectF(x, y, w, h));
    if (view_) {
        setContent(r);
        mac_ = content();
    } else {
        // Whole points, as a real window would have.
        mac_ = r.toAlignedRect();
    }
    dlog("task %d (%s): %s window: content %.0fx%.0f points at (%.0f,%.0f)\n", task_,
         pkg_.toUtf8().constData(), label.toUtf8().constData(), mac_.width(), mac_.height(), mac_.x(),
         mac_.y());
    // The frame to zoom back to belonged to the old size.
    unzoomed_ = QRectF();
    fit();
    sync();
}

// A landscape window fills the room up to the display's size; an upright one keeps its
// proportions. In a room 1000 high, 400x800 becomes 500x1000. If the width may be no more than
// 450, the height follows from that instead: 800 * 450 / 400 = 900. The result hangs from the
// room's top edge.
QRectF GuestWindow::zoomedRect() const {
    QRectF v = room(), cur = content();
    double h = v.height(), w = v.width();
    double maxw = w;
    if (host_.display().known()) {
        maxw = w = std::min(w, zoom() * host_.display().width);
        h = std::min(h, zoom() * (host_.display().height - caption_));
    }
    if (cur.width() > 0 && cur.width() < cur.height()) {
        w = rnd(cur.width() * h / cur.height());
        if (w > maxw) {
            h = rnd(cur.height() * maxw / cur.width());
            w = maxw;
        }
    }
    double x = rnd(std::max(std::min(cur.center().x() - w / 2, vright(v) - w), v.x()));
    return QRectF(x, vtop(v) - h, w, h);
}

void GuestWindow::toggleZoom() {
    QRectF z = zoomedRect(), cur = content();
    // Two points of slack, since the window may not have got exactly the rectangle asked for.
    bool at = std::abs(cur.x() - z.x()) <= 2 && std::abs(vtop(cur) - vtop(z)) <= 2 &&
              std::abs(cur.width() - z.width()) <= 2 && std::abs(cur.height() - z.height()) <= 2;
    QRectF target = z;
    // Zoomed and with a frame remembered, it goes back. Otherwise it zooms, and the present frame
    // is noted only if none is: zooming again after a move keeps the first one.
    if (at && !unzoomed_.isEmpty()) {
        target = unzoomed_;
        unzoomed_ = QRectF();
    } else if (unzoomed_.isEmpty()) {
        unzoomed_ = mac_;
    }
    dlog("task %d (%s): %s: content %.0fx%.0f points at (%.0f,%.0f)\n", task_, pkg_.toUtf8().constData(),
         unzoomed_.isEmpty() ? "zoomed back" : "zoomed", target.width(), target.height(), target.x(),
         target.y());
    if (view_) {
        setContent(target);
        mac_ = content();
    } else {
        mac_ = target;
    }
    fit();
    sync();
}

// The app's wish for an orientation: 1 landscape, 2 portrait, 0 none. A new wish cancels an
// earlier refusal, even if the window then does not turn.
void GuestWindow::turn(int want, bool fixed) {
    fixedRatio_ = fixed;
    if (want != lastWant_) {
        lastWant_ = want;
        declined_ = 0;
    }
    QRectF cur = content();
    bool land = cur.width() >= cur.height();
    // Nothing to do if the window already has the wanted shape (a square counts as landscape).
    // Windows outside phone mode do not turn.
    if (want == 0 || want == declined_ || fullScreen_ || land == (want == 1) || !follows()) return;
    QSizeF size = window_size_of(host_.display(), pkg_, want == 1);
    QRectF v = room();
    double w = size.width(), h = size.height();
    if (host_.display().known()) {
        w = std::min(w, zoom() * host_.display().width);
        h = std::min(h, zoom() * (host_.display().height - caption_));
    }
    w = std::min(w, v.width());
    h = std::min(h, v.height());
    // The top edge and the horizontal centre are kept. A 400x800 window at (100,100) has its top
    // at 900 and its centre at 300; turned to 800x400 it gets y 500, and x -100 is moved to the
    // room's left edge.
    double top = std::min(vtop(cur), vtop(v));
    double x = std::max(std::min(cur.center().x() - w / 2, vright(v) - w), v.x());
    double y = std::max(top - h, v.y());
    QRectF r = QRectF(x, y, w, h).toAlignedRect();
    dlog("task %d (%s): the app asks for %s, the window turns%s: content %.0fx%.0f points at (%.0f,%.0f)\n",
         task_, pkg_.toUtf8().constData(), want == 1 ? "landscape" : "portrait",
         fixed ? " (fixed proportions)" : "", r.width(), r.height(), r.x(), r.y());
    if (view_) {
        setContent(r);
        mac_ = content();
    } else {
        mac_ = r;
    }
    unzoomed_ = QRectF();
    fit();
    sync();
}

void GuestWindow::lockRatio() {
    // X11 offers the window manager no aspect lock through Qt: resizing goes
    // by whole points either way.
    if (view_) view_->setSizeIncrement(1, 1);
}

// In view points, where y grows downwards. Outside full screen the picture fills the content. In
// full screen it is not enlarged beyond the zoom, and sits centred at the bottom: an area of
// 3600x2080 at zoom 0.5 in 1920x1080 is 1800x1040 at (60,40).
QRectF GuestWindow::pictureIn(QSizeF size) const {
    if (!fullScreen_ || area_.isEmpty()) return QRectF(QPointF(0, 0), size);
    double w = std::min(size.width(), zoom() * area_.width()),
           h = std::min(size.height(), zoom() * area_.height());
    return QRectF(rnd((size.width() - w) / 2), size.height() - h, w, h);
}

// Must run after each change of area_, of the content size or of fullScreen_, or the picture is
// drawn at the old scale. Before open() there is no root layer and it does nothing.
void GuestWindow::fit() {
    if (!root_) return;
    root_->bounds = QSizeF(area_.width(), area_.height());
    if (!view_) {
        root_->position = QPointF(0, 0);
        root_->scale_x = root_->scale_y = 1;
        return;
    }
    QRectF p = pictureIn(view_->contentSize());
    root_->position = p.topLeft();
    root_->scale_x = area_.width() > 0 ? p.width() / area_.width() : 1;
    root_->scale_y = area_.height() > 0 ? p.height() / area_.height() : 1;
    view_->update();
}

// Makes the window match an area that Android changed by itself.
void GuestWindow::follow() {
    if (fullScreen_) {
        double top = area_.y() - caption_;
        // A start in the top quarter of the display is taken as Android's own offset in full
        // screen. The host holds it, so other windows use it too; comparing with the known value
        // stops a repeated sync.
        if (top > 0 && top < host_.display().height / 4.0 && top != host_.fullScreenTop()) {
            host_.setFullScreenTop(top);
            dlog("task %d (%s): full screen starts %.0f px down (Android's)\n", task_,
                 pkg_.toUtf8().constData(), top);
            syncSoon();
        }
    } else if (dragging_) {
        // Resizing under the user's hand would fight the drag; dragEnded makes up for it.
        pendingFollow_ = true;
    } else {
        QSizeF want(zoom() * area_.width(), zoom() * area_.height());
        QRectF cur = content();
        if (std::abs(cur.width() - want.width()) >= 0.5 || std::abs(cur.height() - want.height()) >= 0.5) {
            // The top edge stays put: at y 300 and 500 high, shrinking to 400 moves y to 400, and
            // the top remains 800.
            QRectF r(cur.x(), cur.y() + cur.height() - want.height(), want.width(), want.height());
            if (view_) {
                setContent(r);
                mac_ = content();
                fit();
                settle();
                return;
            }
            mac_ = r;
        }
    }
    fit();
}

// When the window could not take the task's size, the task takes the window's. settledArea_ allows
// this once in a row for an area, so a task that insists on its size does not start an endless
// exchange.
void GuestWindow::settle() {
    if (fullScreen_) return;
    QSizeF want(zoom() * area_.width(), zoom() * area_.height());
    if ((std::abs(mac_.width() - want.width()) >= 1 || std::abs(mac_.height() - want.height()) >= 1) &&
        area_ != settledArea_) {
        settledArea_ = area_;
        dlog("task %d (%s): the window could be %.0fx%.0f points, not %.0fx%.0f: the task takes its size\n",
             task_, pkg_.toUtf8().constData(), mac_.width(), mac_.height(), want.width(), want.height());
        sync();
    }
}

// The area and the caption height are replaced together, because area_ is measured without the
// caption and sync adds the two.
void GuestWindow::takeCaptionBar(const TaskTree &t) {
    bar_ = t.bar;
    if (t.caption == caption_) return;
    int old = caption_;
    area_ = t.area;
    caption_ = t.caption;
    cutTop(caption_ - old);
    dlog("task %d (%s): Android's caption bar, %d pixels, cut off the top\n", task_,
         pkg_.toUtf8().constData(), caption_);
}

void GuestWindow::showTree(const TaskTree &t) {
    if (t.origin != shownOrigin_ && area_.width() > 0 && t.origin != area_.topLeft())
        dlog("task %d (%s): drawn at (%.0f,%.0f), not at its tasks-file place (%.0f,%.0f): "
             "the pointer goes by the picture\n",
             task_, pkg_.toUtf8().constData(), t.origin.x(), t.origin.y(), area_.x(), area_.y());
    shownOrigin_ = t.origin;
    // A tree with nothing owned does not replace layers already shown, so the last picture stays
    // instead of a black window.
    if (root_ && !(t.owned == 0 && !root_->sublayers.empty())) root_->sublayers = t.layers;
    if (t.large && showBy_ != 0) showNow("its first picture");
}

void GuestWindow::cutTop(int) {
    mac_.setHeight(zoom() * area_.height());
    if (!view_) {
        fit();
        return;
    }
    if (host_.display().known())
        view_->setContentMaximum(QSize((int)(zoom() * host_.display().width),
                                       (int)(zoom() * (host_.display().height - caption_))));
    // The new height is applied by follow() once the drag ends.
    if (dragging_) {
        pendingFollow_ = true;
        return;
    }
    if (fullScreen_) {
        fit();
        sync();
        return;
    }
    // The bottom edge stays where it is.
    QRectF cur = content();
    setContent(QRectF(cur.x(), cur.y(), cur.width(), zoom() * area_.height()));
    mac_ = content();
    fit();
    settle();
}

// dragging_ must be cleared before follow(), which would otherwise just postpone itself again.
void GuestWindow::dragEnded() {
    dragging_ = false;
    mac_ = content();
    sync();
    if (pendingFollow_) {
        pendingFollow_ = false;
        follow();
    }
}

void GuestWindow::minimize() {
    if (view_) view_->showMinimized();
}

void GuestWindow::restore() {
    if (!view_) return;
    view_->showNormal();
    activate_app(view_);
}

// view_ is cleared before the view is hidden, so anything the hiding sets off finds no window.
// Deletion waits for the event loop, since the call may come from one of the view's own event
// handlers. A second call does nothing.
void GuestWindow::closeWindow() {
    if (!view_) return;
    GuestView *v = view_;
    view_ = nullptr;
    v->detach();
    v->hide();
    v->deleteLater();
}

void GuestWindow::redraw() {
    if (view_ && view_->isVisible()) view_->update();
}

void GuestWindow::windowWillEnterFullScreen() {
    unzoomed_ = QRectF();
    fullScreen_ = true;
    // The frame it comes back to (the content never took the screen's size
    // meanwhile: see windowDidMove and windowDidResize).
    normal_ = mac_;
    // Full screen takes the whole screen, whatever the window's largest size.
    if (view_) view_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    dlog("task %d (%s): full screen\n", task_, pkg_.toUtf8().constData());
    sync();
}

void GuestWindow::windowDidExitFullScreen() {
    fullScreen_ = false;
    if (view_ && host_.display().known())
        view_->setContentMaximum(QSize((int)(zoom() * host_.display().width),
                                       (int)(zoom() * (host_.display().height - caption_))));
    // The window still has the screen's size here: it gets back the frame it
    // had, and Android is told that one.
    if (view_ && !normal_.isEmpty()) setContent(normal_);
    // Takes the remembered frame rather than content(), which may still report the screen's size.
    mac_ = view_ && !normal_.isEmpty() ? onScreen(normal_) : content();
    normal_ = QRectF();
    dlog("task %d (%s): out of full screen: content %.0fx%.0f points\n", task_, pkg_.toUtf8().constData(),
         mac_.width(), mac_.height());
    fit();
    sync();
}

void GuestWindow::windowDidBecomeKey() {
    sender().front(task_);
}

// A move counts as a drag only with the left button down and when the program is not moving the
// window itself.
void GuestWindow::windowWillMove() {
    if (!following_ && left_button_down()) dragging_ = true;
}

// Moves made by setContent are recorded by its callers. During a drag mac_ follows along, but the
// task is told at the end.
void GuestWindow::windowDidMove() {
    if (task_ < 0 || resizing_ || following_ || fullScreen_ || coversScreen()) return;
    mac_ = content();
    if (!dragging_) syncSoon();
}

void GuestWindow::windowWillStartLiveResize() {
    resizing_ = true;
    QRectF c = content();
    // The shape at the start, which windowDidEndLiveResize compares with the final one.
    startLand_ = c.width() >= c.height();
    lockRatio();
}

void GuestWindow::windowDidResize() {
    // X11 tells no start of a live resize: a resize the user makes with the
    // mouse button down is one.
    if (!following_ && !resizing_ && left_button_down()) windowWillStartLiveResize();
    // Until the live resize ends, nothing is recorded or sent.
    if (resizing_) return;
    fit();
    if (task_ >= 0 && !fullScreen_ && !following_ && !coversScreen()) {
        mac_ = content();
        syncSoon();
    }
}

// The size is kept for the package under its final shape. Dragging 400x800 out to 900x600 also
// changes the mode to desktop. Apps with fixed proportions in phone mode are exempt, as they may
// be landscape there.
void GuestWindow::windowDidEndLiveResize() {
    resizing_ = false;
    if (task_ < 0) {
        fit();
        return;
    }
    unzoomed_ = QRectF();
    QRectF c = content();
    bool land = c.width() >= c.height();
    tarvel_set_window_size_kept(pkg_, land, c.width(), c.height());
    if (land != startLand_ && !(fixedRatio_ && follows())) {
        tarvel_set_window_mode(pkg_, land ? "desktop" : "phone");
        // The user chose against the app's present wish, so turn() must not undo it.
        if ((lastWant_ == 1 && !land) || (lastWant_ == 2 && land)) declined_ = lastWant_;
        dlog("task %d (%s): resized into a %s window by the user\n", task_, pkg_.toUtf8().constData(),
             land ? "desktop" : "phone");
    }
    mac_ = c;
    fit();
    sync();
}

// The remaining windows are sent last to first, each going in front of the one before, so the
// list's first ends in front. -1 tells the sender that none is left.
void GuestWindow::windowDidMiniaturize() {
    if (task_ < 0) return;
    sender().command(QString("hide %1 1").arg(task_));
    QList<GuestWindow *> order = front_to_back(host_.windows());
    for (int i = order.size() - 1; i >= 0; i--) sender().command(QString("front %1").arg(order[i]->task_));
    sender().frontsSent(order.isEmpty() ? -1 : order.first()->task_);
}

// The task is unhidden before it is brought to the front.
void GuestWindow::windowDidDeminiaturize() {
    if (task_ < 0) return;
    sender().command(QString("hide %1 0").arg(task_));
    sender().front(task_);
}

// The zero timer lets the window manager's state change finish first; by then the window may be
// gone. The maximized state is taken off under following_, so its events do not pass for the
// user's.
void GuestWindow::windowMaximizeAsked() {
    // The window manager's maximize stands for the zoom button: the app
    // zooms the window its own way.
    QTimer::singleShot(0, this, [this] {
        if (!view_) return;
        following_ = true;
        view_->setWindowState(view_->windowState() & ~Qt::WindowMaximized);
        following_ = false;
        toggleZoom();
    });
}

// Closing the whole-display window quits the program. A task's window refuses to close by itself:
// Android is asked to close the task, and the window stays meanwhile.
bool GuestWindow::windowShouldClose() {
    if (task_ < 0) {
        QCoreApplication::quit();
        return true;
    }
    sender().command(QString("close %1").arg(task_));
    QPointer<GuestWindow> self(this);
    int t = task_;
    // This timer outlives the window object, hence the QPointer. The task is stopped by force only
    // if this same window still stands for it after 4 s.
    QTimer::singleShot(4000, [self, t] {
        if (self && self->host_.windowOf(t) == self)
            self->host_.forceStop(self->pkg_, t, "its window did not close 4 s after it was asked to", {});
    });
    return false;
}
