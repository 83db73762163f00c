// The scrolling half of the guest view: in the scroll mode "wheel" a scroll
// is a scroll line for the guest agent; in "drag" it is a one-finger touch
// that goes down where the pointer is and moves by the scroll's distance,
// for apps without wheel support. Trackpad gestures move the finger
// directly; wheel notches set a target that the finger glides to at 120
// steps a second, and a drag that would run too far lifts and starts anew.
#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/windows/GuestView.h"
#include "display/windows/ViewInput.h"

#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>

namespace {

double length(QPointF p) {
    return std::hypot(p.x(), p.y());
}

// A wheel event as the Mac tells one. Qt gives precise deltas in pixels
// (points here) and wheel notches as eighths of a degree, 120 a notch.
ScrollInput scroll_input(const QWheelEvent *e, QPointF at) {
    ScrollInput s;
    s.at = at;
    s.precise = !e->pixelDelta().isNull();
    QPointF d = s.precise ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 120.0;
    s.dx = d.x();
    s.dy = d.y();
    switch (e->phase()) {
    case Qt::ScrollBegin:
        s.phase = 1;
        break;
    case Qt::ScrollUpdate:
        s.phase = 4;
        break;
    case Qt::ScrollEnd:
        s.phase = 8;
        break;
    case Qt::ScrollMomentum:
        s.momentum = 4;
        break;
    default:
        break;
    }
    return s;
}

} // namespace

void ViewInput::wheelEvent(QWheelEvent *e) {
    scrollWheel(scroll_input(e, view_.viewPoint(e->position())));
    e->accept();
}

void ViewInput::scrollWheel(const ScrollInput &e) {
    if (!sender_.taskInput() || !view_.owner() || view_.owner()->task() < 0) return;
    bool drag_mode = gesture_ == 0 && tarvel_scroll_mode(view_.owner()->pkg()) == "drag";
    bool phased = e.phase != 0 || e.momentum != 0;
    if (!drag_mode) {
        dragEnd(false);
        QPointF a = androidAt(e.at);
        double k = e.precise ? 0.05 : 1.0;
        double h = -(e.dx * k), v = e.dy * k;
        if (std::fabs(h) < 0.01 && std::fabs(v) < 0.01) return;
        sender_.command(QString::asprintf("scroll %d %d %d %.3f %.3f", view_.owner()->task(), (int)a.x(),
                                          (int)a.y(), h, v));
        return;
    }
    if (e.precise && phased) {
        if (e.momentum != 0) {
            // Qt tells that the fingers left the trackpad only by the
            // momentum that follows: the finger lifts there.
            if (scrollDrag_ == 't') dragEnd(true);
            return;
        }
        if (e.phase == 1) {
            dragEnd(false);
            dragBegin('t', e.at);
        }
        if ((e.phase == 1 || e.phase == 4) && scrollDrag_ == 't') {
            dragOff_ += QPointF(e.dx, e.dy);
            dragSend('M');
        }
        if ((e.phase == 8 || e.phase == 16) && scrollDrag_ == 't') dragEnd(true);
        return;
    }
    double k = e.precise ? 1 : 64;
    if (std::fabs(e.dx) < 0.01 && std::fabs(e.dy) < 0.01) return;
    if (scrollDrag_ == 't') dragEnd(false);
    if (!scrollDrag_) dragBegin('w', e.at);
    dragTarget_ += QPointF(e.dx * k, e.dy * k);
    dragNotchAt_ = media_time();
    wheelTimer();
}

void ViewInput::dragBegin(char kind, QPointF at) {
    if (hovering_) {
        hovering_ = false;
        pointerAt('X', at, 0);
    }
    scrollDrag_ = kind;
    dragStart_ = at;
    dragTarget_ = dragOff_ = QPointF(0, 0);
    dragDown_ = false;
    dragMovedAt_ = 0;
}

void ViewInput::dragSend(char c) {
    if (!view_.owner()) return;
    int task = view_.owner()->task();
    if (!dragDown_) {
        // The finger goes down once the scroll has gone 16 points.
        if (c != 'M' || length(dragOff_) < 16) return;
        QPointF s = androidAt(dragStart_);
        sender_.command(QString::asprintf("touch %d D %d %d", task, (int)s.x(), (int)s.y()));
        if (log_verbose()) dlog("scroll drag (%c): down at %d,%d\n", scrollDrag_, (int)s.x(), (int)s.y());
        dragDown_ = true;
        dragSent_ = s;
        if (scrollDrag_ == 'w') dragTarget_ += dragOff_ / length(dragOff_) * 8;
    }
    QPointF a = androidAt(dragStart_ + dragOff_);
    if (c == 'M' && a == dragSent_) return;
    dragSent_ = a;
    dragMovedAt_ = media_time();
    sender_.command(QString::asprintf("touch %d %c %d %d", task, c, (int)a.x(), (int)a.y()));
    if (c == 'U') {
        dragDown_ = false;
        if (log_verbose()) dlog("scroll drag (%c): up at %d,%d\n", scrollDrag_, (int)a.x(), (int)a.y());
    }
}

void ViewInput::dragEnd(bool settle) {
    if (!scrollDrag_) return;
    if (dragDown_) {
        if (settle && media_time() - dragMovedAt_ >= 0.045) {
            // The last place once more, fresh in time: the guest sees the
            // finger rest before it lifts, and does not fling.
            dragSent_ = QPointF(-1e9, -1e9);
            dragSend('M');
        }
        dragSend('U');
    }
    scrollDrag_ = 0;
    stopWheelTimer();
    QPointF here = mouseHere();
    if (view_.inContent(here)) hoverWith(QGuiApplication::queryKeyboardModifiers(), here);
}

void ViewInput::wheelTimer() {
    if (dragTimer_) return;
    dragTimer_ = new QTimer(&view_);
    dragTimer_->setTimerType(Qt::PreciseTimer);
    dragTimer_->setSingleShot(true);
    // 120 steps a second, each due at its own time: Qt's timers count in
    // whole milliseconds.
    double start = media_time();
    auto steps = std::make_shared<long>(0);
    QPointer<QTimer> timer = dragTimer_;
    auto schedule = [timer, start, steps] {
        if (!timer) return;
        double due = start + (double)++*steps / 120;
        timer->start(std::max(0, (int)std::lround((due - media_time()) * 1000)));
    };
    QObject::connect(dragTimer_, &QTimer::timeout, &view_, [this, schedule, timer] {
        wheelTick();
        // A tick that ended the drag (or began the next) leaves this timer.
        if (dragTimer_ == timer) schedule();
    });
    schedule();
}

void ViewInput::stopWheelTimer() {
    if (!dragTimer_) return;
    dragTimer_->stop();
    dragTimer_->deleteLater();
    dragTimer_ = nullptr;
}

void ViewInput::wheelTick() {
    QPointF off = dragOff_, target = dragTarget_;
    double now = media_time();
    if (std::fabs(off.x() - target.x()) <= 0.5 && std::fabs(off.y() - target.y()) <= 0.5) {
        if (now - dragNotchAt_ > 0.12 && now - dragMovedAt_ >= 0.045) dragEnd(true);
        return;
    }
    if (length(off) <= 3000) {
        auto step = [](double o, double t) { return std::fabs(t - o) < 1 ? t : o + 0.35 * (t - o); };
        dragOff_ = QPointF(step(off.x(), target.x()), step(off.y(), target.y()));
        dragSend('M');
        return;
    }
    // The finger would leave the screen: it lifts and goes down again at
    // the pointer, with the rest of the way still to go.
    if (now - dragMovedAt_ >= 0.045) {
        QPointF rest = target - off;
        dragEnd(true);
        dragBegin('w', mouseHere());
        dragTarget_ = rest;
        dragNotchAt_ = now;
        wheelTimer();
    }
}
