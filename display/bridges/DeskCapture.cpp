/*
 * Turns the wish for a desk picture into a running capture. want opens the file and starts a timer
 * on the main thread; its check picks the window and either refreshes target_ or has startFor
 * build a grabber and a clock, whose thread then runs tick. The two threads share target_ and
 * frames_ under mu_. The grabber has no lock, so it is replaced only while the clock is stopped:
 * startFor begins with stopStream and starts the clock once target_ is set.
 */
#include "display/bridges/DeskCapture.h"

#include "common/notify.h"
#include "display/app/log.h"
#include "display/bridges/FrameClock.h"
#include "display/bridges/FrameFile.h"
#include "display/bridges/SessionNotes.h"
#include "display/bridges/XGrabber.h"
#include "display/guest/GuestFiles.h"
#include "display/windows/GuestView.h"
#include "display/windows/MacScreen.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

constexpr char kFileName[] = "tarvel-desk.bgra";

QRect content_of(QWidget *w) {
    if (auto *v = qobject_cast<GuestView *>(w)) return v->contentGeometry();
    return w->geometry();
}

// X leaves the fourth byte of a 24-bit picture undefined: opaque it is.
void opaque(uint32_t *px, size_t n) {
    for (size_t i = 0; i < n; i++) px[i] |= 0xff000000u;
}

} // namespace

DeskCapture::DeskCapture(const GuestFiles *files, const QString &dir_real, FrontWindow front)
    : files_(files), path_(dir_real + "/" + kFileName), front_(std::move(front)) {}

// The clock's thread must end before the members go: they are destroyed in reverse order, so mu_
// and target_ would be gone before clock_, under a tick still running.
DeskCapture::~DeskCapture() {
    stopStream();
}

unsigned long DeskCapture::frames() const {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
}

void DeskCapture::want(bool on) {
    if (wanted_ == on) return;
    wanted_ = on;
    dlog("desk camera: %s\n", on ? "wanted" : "no longer wanted");
    if (!on) {
        // Without the timer no check can start the stream again. The file stays open for the next
        // want(true), where mapFile finds it.
        delete timer_;
        timer_ = nullptr;
        stopStream();
        dlog("desk camera: off (%lu frames)\n", frames());
        return;
    }
    if (!mapFile()) return;
    // X11 asks no one before a program reads the screen.
    if (!permissionTold_) dlog("desk camera: screen recording permission: allowed\n");
    permissionTold_ = true;
    // A fresh wish is tried at once, without waiting out an earlier failure's delay. fails_ is
    // kept, so another failure takes up the delays where they stood.
    retryAt_ = 0;
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setTimerType(Qt::PreciseTimer);
        connect(timer_, &QTimer::timeout, this, &DeskCapture::check);
        timer_->start(100);
        // The timer first fires after 100 ms; this runs the first check as soon as the event loop
        // is back.
        QTimer::singleShot(0, this, &DeskCapture::check);
    }
}

bool DeskCapture::mapFile() {
    if (file_ && file_->isOpen()) return true;
    auto f = std::make_unique<FrameFile>(FrameFile::Desk);
    QString error;
    if (!files_ || !f->openDesk(*files_, kFileName, &error)) {
        dlog("desk camera: %s: %s\n", path_.toUtf8().constData(),
             files_ ? error.toUtf8().constData() : "no guest folder");
        return false;
    }
    file_ = std::move(f);
    return true;
}

void DeskCapture::check() {
    if (!wanted_) return;
    bool streaming = clock_ && clock_->running();
    // The retry delay holds back only a stopped capture; a running one is followed on each check.
    if (!streaming && media_time() < retryAt_) return;
    QWidget *target = front_ ? front_() : nullptr;
    // Without a visible front window the last one serves while it still shows; window_ is a
    // QPointer, so a destroyed widget reads as null. With neither, a running capture goes on with
    // its last target.
    if (!target || !target->isVisible()) target = window_ && window_->isVisible() ? window_.data() : nullptr;
    if (!target) return;
    if (target == window_ && streaming) {
        // On the same screen only the area can have changed, so the running thread just gets a new
        // target_. A window that went to another screen falls through to startFor.
        if (target->screen() == display_) {
            QRect r = content_of(target);
            if (r == rect_) return;
            rect_ = r;
            DeskConfig c;
            Target t = targetFor(target, &c);
            std::lock_guard<std::mutex> l(mu_);
            // targetFor leaves hide at 0, so the X window that startFor found is carried over;
            // otherwise the window would no longer be left out.
            t.hide = target_.hide;
            target_ = t;
            return;
        }
    }
    startFor(target);
}

DeskCapture::Target DeskCapture::targetFor(QWidget *window, DeskConfig *config) const {
    QScreen *s = window->screen();
    double dpr = s->devicePixelRatio();
    QRect g = s->geometry();
    *config = desk_config(MacScreen::from_qt(g), MacScreen::from_qt(content_of(window)), dpr);
    const QRectF &src = config->source;
    Target t;
    // source is relative to the screen, so the screen's origin is added before scaling: at dpr 2,
    // a screen at x 100 and a source at x 50 give root pixel 300.
    QRect px((int)std::lround((g.x() + src.x()) * dpr), (int)std::lround((g.y() + src.y()) * dpr),
             (int)std::lround(src.width() * dpr), (int)std::lround(src.height() * dpr));
    t.frame = config->frame;
    // Unscaled, the frame is the area itself: a pixel or two of rounding is
    // not worth a scaling on every frame.
    if (std::abs(px.width() - t.frame.width()) <= 2 && std::abs(px.height() - t.frame.height()) <= 2)
        px.setSize(t.frame);
    QRect root(QPoint(0, 0), grabber_ ? grabber_->screen() : QSize(g.width() * dpr, g.height() * dpr));
    // An area over the root's edge is moved back rather than cut, which keeps its size: in a root
    // 1920 wide, an area 1000 wide at 921 goes to 1919 + 1 - 1000 = 920, as QRect::right() is the
    // last pixel inside. Only an area larger than the root loses size to the & below.
    if (!root.contains(px))
        px.moveTo(std::max(0, std::min(px.x(), root.right() + 1 - px.width())),
                  std::max(0, std::min(px.y(), root.bottom() + 1 - px.height())));
    t.pixels = px & root;
    t.winRel = config->winRel;
    return t;
}

void DeskCapture::startFor(QWidget *window) {
    stopStream();
    if (!window) return;
    auto grabber = std::make_unique<XGrabber>();
    if (!grabber->ok()) {
        // The delay doubles with each failure in a row: 5, 10, 20, 40, then 60 s, since 5 * 16 =
        // 80 is capped. k stops at 4 so that the shift stays small however high fails_ goes.
        int k = std::min(fails_, 4);
        retryAt_ = media_time() + std::min(5.0 * (1 << k), 60.0);
        fails_++;
        dlog("desk camera: no screen content (%s): allow Tarvel in System Settings > Privacy & Security > "
             "Screen "
             "& System Audio Recording\n",
             "no X server answers");
        return;
    }
    QScreen *s = window->screen();
    // Leaves the stream stopped without setting a delay, so the next check tries again.
    if (!s || !QGuiApplication::screens().contains(s)) {
        dlog("desk camera: the window's display is not among the shareable ones\n");
        return;
    }
    grabber_ = std::move(grabber);
    // file_ is open here because want starts the timer only after mapFile succeeded. When attach
    // fails, tick fetches the pixels and writes them itself.
    if (grabber_->attach(file_->fd()) && log_verbose())
        dlog("desk camera: the X server writes the frames into the file\n");
    uint32_t hide = grabber_->topLevelOf((uint32_t)window->winId());
    if (hide) grabber_->keepCovered(true);
    DeskConfig config;
    // Comes after grabber_ is set, because targetFor takes the root's size from it.
    Target t = targetFor(window, &config);
    t.hide = hide;
    {
        std::lock_guard<std::mutex> l(mu_);
        target_ = t;
    }
    fails_ = 0;
    window_ = window;
    rect_ = content_of(window);
    display_ = s;
    // tick runs on its own thread from here on, the first time at once, so grabber_ and target_
    // must be ready.
    clock_ = std::make_unique<FrameClock>();
    clock_->start("tarvel.desk", 1000000000LL / 60, [this](long long) { tick(); });
    bool hidden = hide && grabber_->composite();
    if (log_verbose())
        dlog("desk camera: the area is %d,%d %dx%d of the screen\n", t.pixels.x(), t.pixels.y(),
             t.pixels.width(), t.pixels.height());
    dlog("desk camera: on, behind '%s' (%dx%d)%s\n", window->windowTitle().toUtf8().constData(),
         t.frame.width(), t.frame.height(), hidden ? "" : " (the window itself not found: it shows)");
}

// Joins the thread before dropping the grabber, which tick uses without a lock. Clearing window_
// also takes away check's fallback for a missing front window.
void DeskCapture::stopStream() {
    if (clock_) clock_->stop();
    clock_.reset();
    grabber_.reset();
    window_ = nullptr;
}

void DeskCapture::tick() {
    Target t;
    {
        std::lock_guard<std::mutex> l(mu_);
        // Works on a copy, so that mu_ is not held during a grab and check never waits for one.
        t = target_;
    }
    if (t.pixels.isEmpty() || !file_) return;
    int w = t.frame.width(), h = t.frame.height();
    QRect window = desk_window_in(t.winRel, w, h);
    if (grabber_->attached()) {
        // The server writes the frame into the file itself.
        if (!file_->begin(w, h, window)) return;
        if (file_->restored()) {
            // The server may have let go of the file when it was cut: the
            // file, whole again, is given to it anew.
            grabber_->attach(file_->fd());
            dlog("desk camera: the desk frame file was cut short: it is set up again\n");
        }
        // Whatever comes of the grab, end must follow: begin left the sequence word odd. end also
        // returns false for a failed grab, which leads to the length check below.
        bool ok = grabber_->screenInto(t.pixels, t.hide, t.frame, XGrabber::Order::BGRA, FrameFile::kPixels);
        if (!file_->end(ok)) {
            // The server lets go of a file cut short under it: the file is
            // made again, whole, and given to the server anew.
            QString error;
            if (!file_->intact() && files_ && file_->openDesk(*files_, kFileName, &error)) {
                grabber_->attach(file_->fd());
                dlog("desk camera: the desk frame file was cut short: it is set up again\n");
            }
            return;
        }
    } else {
        uint8_t *px = grabber_->grabScreen(t.pixels, t.hide);
        if (!px) return;
        uint32_t *frame = (uint32_t *)px;
        // The sizes differ when, for instance, the frame was capped: 2560x1440 pixels are sampled
        // down to 2048x1152.
        if (t.pixels.size() != t.frame) {
            scaled_.resize((size_t)w * h * 4);
            XGrabber::scaleNearest(px, t.pixels.width(), t.pixels.height(), t.pixels.width() * 4,
                                   (uint32_t *)scaled_.data(), w, h);
            frame = (uint32_t *)scaled_.data();
        }
        opaque(frame, (size_t)w * h);
        if (!file_->write((const uint8_t *)frame, w, h, w * 4, window)) return;
        if (file_->restored()) dlog("desk camera: the desk frame file was cut short: it is set up again\n");
    }
    unsigned long n;
    {
        std::lock_guard<std::mutex> l(mu_);
        // Counts only frames written whole. frames_ is not reset when the camera goes off, so the
        // first frame is logged once per object.
        n = ++frames_;
    }
    if (n == 1) dlog("desk camera: first frame, %dx%d\n", w, h);
}

std::unique_ptr<DeskCapture> tarvel_desk_camera_start(const GuestFiles *files, DeskCapture::FrontWindow front,
                                                      SessionNotes &notes) {
    if (!files) return nullptr;
    // The folder's real path as the trusted side names it: the root's own,
    // with the guest's part as it should be (never through the guest's links).
    char real[PATH_MAX];
    bool resolved = realpath(QFile::encodeName(files->root()).constData(), real) != nullptr;
    QString dir = resolved ? QFile::decodeName(real) + "/data/local/tmp" : files->dir();
    auto desk = std::make_unique<DeskCapture>(files, dir, std::move(front));
    // Without a real path there is nothing to match notifications against: the camera is returned,
    // but no observer here will turn it on.
    if (!resolved) return desk;
    QString object = dir;
    DeskCapture *camera = desk.get();
    for (const char *suffix : {TARVEL_NOTE_DESK_ON, TARVEL_NOTE_DESK_OFF})
        notes.observe(suffix, [object, camera, on = suffix == TARVEL_NOTE_DESK_ON](const QString &o) {
            if (o != object) {
                if (log_verbose()) dlog("desk camera: a desk-%s for another guest root\n", on ? "on" : "off");
                return;
            }
            camera->want(on);
        });
    return desk;
}
