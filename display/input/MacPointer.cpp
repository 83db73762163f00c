// The Mac pointer's cursor: the Mac cursor for the guest's pointer type
// (Android's pointer icon types), or the touch cursor, a translucent circle
// where a finger would touch. The Mac cursors that X11 has no shape for are
// drawn here.
#include "display/windows/MacPointer.h"

#include "display/windows/GuestView.h"

#include <QCursor>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A new QPixmap has undefined content. The fill gives it a transparent ground, so only what is
// painted shows in the cursor.
QPixmap canvas(int w, int h) {
    QPixmap p(w, h);
    p.fill(Qt::transparent);
    return p;
}

// Round caps and joins let separate strokes meet without gaps. zoom_cursor replaces the black with
// the colour of each pass.
QPen outlined(double w) {
    return QPen(Qt::black, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

const QCursor &touch_cursor() {
    // Built at the first call and then shared, because a QPixmap can be made only once the
    // application object exists.
    static const QCursor c = [] {
        QPixmap p = canvas(22, 22);
        QPainter g(&p);
        g.setRenderHint(QPainter::Antialiasing);
        g.setBrush(QColor::fromRgbF(0.35, 0.35, 0.35, 0.45));
        g.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.9), 1.5));
        // The circle spans 2 to 20 and the pen adds 0.75 on each side, so it reaches from 1.25 to
        // 20.75 and fits the 22 pixel canvas. Its centre, 11,11, is the hot spot.
        g.drawEllipse(QRectF(2, 2, 18, 18));
        // The painter has to let go of the pixmap before the cursor takes it.
        g.end();
        return QCursor(p, 11, 11);
    }();
    return c;
}

// An arrow with a small menu beside it.
const QCursor &menu_cursor() {
    static const QCursor c = [] {
        QPixmap p = canvas(24, 24);
        QPainter g(&p);
        g.setRenderHint(QPainter::Antialiasing);
        QPainterPath arrow;
        arrow.moveTo(1, 1);
        arrow.lineTo(1, 15);
        arrow.lineTo(4.5, 11.5);
        arrow.lineTo(7, 17);
        arrow.lineTo(9, 16);
        arrow.lineTo(6.5, 10.5);
        arrow.lineTo(11, 10.5);
        arrow.closeSubpath();
        // The white rim keeps the black arrow visible on dark content.
        g.setPen(QPen(Qt::white, 1));
        g.setBrush(Qt::black);
        g.drawPath(arrow);
        g.fillRect(QRectF(12, 10, 10, 12), Qt::white);
        g.setPen(QPen(Qt::black, 1));
        // Half coordinates put a pen of width 1 on whole pixels: a line at 12.5 covers 12 to 13,
        // so the frame stays sharp under antialiasing.
        g.drawRect(QRectF(12.5, 10.5, 9, 11));
        // The three entries lie at 13.5, 16.5 and 19.5, inside the frame that runs from 10.5 to
        // 21.5.
        for (int i = 0; i < 3; i++) g.drawLine(QPointF(14, 13.5 + 3 * i), QPointF(20, 13.5 + 3 * i));
        g.end();
        return QCursor(p, 1, 1);
    }();
    return c;
}

// The I-beam of vertical text: a bar lying across.
const QCursor &vertical_ibeam() {
    static const QCursor c = [] {
        QPixmap p = canvas(20, 12);
        QPainter g(&p);
        // The order matters: the white strokes of width 3 come first and the black ones of width 1
        // on top, which leaves a white edge of one pixel on both sides.
        for (const auto &[pen, w] : {std::pair{QColor(Qt::white), 3.0}, std::pair{QColor(Qt::black), 1.0}}) {
            g.setPen(QPen(pen, w, Qt::SolidLine, Qt::FlatCap));
            g.drawLine(QPointF(3, 6), QPointF(17, 6));
            g.drawLine(QPointF(2, 2), QPointF(2, 10));
            g.drawLine(QPointF(18, 2), QPointF(18, 10));
        }
        g.end();
        return QCursor(p, 10, 6);
    }();
    return c;
}

// A magnifying glass with a plus or a minus.
QCursor zoom_cursor(bool in) {
    QPixmap p = canvas(22, 22);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    for (const auto &[colour, w] : {std::pair{QColor(Qt::white), 4.0}, std::pair{QColor(Qt::black), 2.0}}) {
        QPen pen = outlined(w);
        pen.setColor(colour);
        g.setPen(pen);
        g.setBrush(Qt::NoBrush);
        // The lens has its centre at 8,8, the hot spot, and a radius of 6. Its rim lies at 8 + 6 ×
        // 0.707 = 12.24 on the diagonal, so the handle starts at 12.5.
        g.drawEllipse(QRectF(2, 2, 12, 12));
        g.drawLine(QPointF(12.5, 12.5), QPointF(19, 19));
        g.drawLine(QPointF(5, 8), QPointF(11, 8));
        if (in) g.drawLine(QPointF(8, 5), QPointF(8, 11));
    }
    g.end();
    return QCursor(p, 8, 8);
}

// Types without a case, among them the 1000 that enter sets, give the arrow.
QCursor cursor_for_type(int type) {
    static const QCursor zoom_in = zoom_cursor(true), zoom_out = zoom_cursor(false);
    switch (type) {
    case 0:
        return QCursor(Qt::BlankCursor);
    case 1001:
        return menu_cursor();
    case 1002:
        return QCursor(Qt::PointingHandCursor);
    case 1006:
    case 1007:
        return QCursor(Qt::CrossCursor);
    case 1008:
        return QCursor(Qt::IBeamCursor);
    case 1009:
        return vertical_ibeam();
    case 1010:
        return QCursor(Qt::DragLinkCursor);
    case 1011:
        return QCursor(Qt::DragCopyCursor);
    case 1012:
        return QCursor(Qt::ForbiddenCursor);
    case 1013:
    case 1020:
        return QCursor(Qt::OpenHandCursor);
    case 1014:
        return QCursor(Qt::SplitHCursor);
    case 1015:
        return QCursor(Qt::SplitVCursor);
    case 1016:
        return QCursor(Qt::SizeBDiagCursor);
    case 1017:
        return QCursor(Qt::SizeFDiagCursor);
    case 1018:
        return zoom_in;
    case 1019:
        return zoom_out;
    case 1021:
        return QCursor(Qt::ClosedHandCursor);
    default:
        return QCursor(Qt::ArrowCursor);
    }
}

} // namespace

void MacPointer::enter(GuestView *v, bool touch) {
    view_ = v;
    // Back to the arrow, so that the type set for the view before is not shown on this one until
    // setType is called.
    type_ = 1000;
    touch_ = touch;
    show();
}

void MacPointer::leave(const GuestView *v) {
    // Compared, because the next view may be entered before this one is left. A late leave must
    // not take the pointer from the new view.
    if (view_ == v) view_ = nullptr;
}

void MacPointer::setType(int type) {
    // Kept also while the touch cursor is shown or no view is entered. With touch on it becomes
    // visible when setTouch turns touch off.
    type_ = type;
    show();
}

void MacPointer::setTouch(bool touch) {
    if (touch_ == touch) return;
    touch_ = touch;
    show();
}

void MacPointer::show() const {
    if (!view_) return;
    // Touch wins over the type, which is left as it is.
    view_->setCursor(touch_ ? touch_cursor() : cursor_for_type(type_));
}
