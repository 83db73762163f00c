// The pointer half of the guest view: buttons become touch or mouse lines
// for the guest agent (with task input) or bare positions for the injector,
// hover becomes enter, move and exit lines, and the cursor follows the
// guest's pointer type.
#include "display/input/MacPointer.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/windows/GuestView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMouseEvent>

#include <cmath>

namespace {

// The Mac's button number: 0 left, 1 right, 2 the middle one, then the rest.
int button_number(Qt::MouseButton b) {
    switch (b) {
    case Qt::LeftButton:
        return 0;
    case Qt::RightButton:
        return 1;
    case Qt::MiddleButton:
        return 2;
    default:
        for (int n = 3; n < 32; n++)
            if (b == Qt::MouseButton(Qt::BackButton << (n - 3))) return n;
        return 31;
    }
}

Qt::MouseButton button_of(int number) {
    switch (number) {
    case 0:
        return Qt::LeftButton;
    case 1:
        return Qt::RightButton;
    case 2:
        return Qt::MiddleButton;
    default:
        return Qt::MouseButton(Qt::BackButton << (number - 3));
    }
}

// Pressed buttons as the Mac counts them, masked with 7: bit 0 left, bit 1
// right, bit 2 the middle one.
int button_mask(Qt::MouseButtons b) {
    return (b & Qt::LeftButton ? 1 : 0) | (b & Qt::RightButton ? 2 : 0) | (b & Qt::MiddleButton ? 4 : 0);
}

int bit_of(Qt::MouseButton b) {
    return button_mask(Qt::MouseButtons(b));
}

} // namespace

QPointF GuestView::androidAt(QPointF p) const {
    if (!owner_) return p;
    QRectF area = owner_->area();
    QPointF s = owner_->shownOrigin();
    QPointF origin = s.x() > 0 || s.y() > 0 ? s : area.topLeft();
    QRectF picture = owner_->pictureIn(contentSize());
    double sx = picture.width() > 0 ? area.width() / picture.width() : 1 / owner_->zoom();
    double sy = picture.height() > 0 ? area.height() / picture.height() : 1 / owner_->zoom();
    return QPointF(std::trunc((p.x() - picture.x()) * sx + origin.x()),
                   std::trunc((p.y() - picture.y()) * sy + origin.y()));
}

QPointF GuestView::mouseHere() const {
    return viewPoint(mapFromGlobal(QCursor::pos()));
}

bool GuestView::asMouse(Qt::KeyboardModifiers flags) const {
    if (!sender_.taskInput() || !owner_ || owner_->task() < 0) return false;
    bool mouse = tarvel_mouse_mode(owner_->pkg()) != "touch";
    // Option (Alt) holds the other mode.
    return (flags & Qt::AltModifier) ? !mouse : mouse;
}

void GuestView::pointerAt(char c, QPointF p, int buttons) {
    QPointF a = androidAt(p);
    int x = (int)a.x(), y = (int)a.y();
    bool hover_char = c == 'E' || c == 'H' || c == 'X';
    bool as_mouse = hover_char || gesture == 'm';
    if (sender_.taskInput() && owner_ && owner_->task() >= 0) {
        int task = owner_->task();
        if (as_mouse)
            sender_.command(
                QString::asprintf("mouse %d %c %d %d %d", task, c, x, y, hover_char ? 0 : buttons));
        else
            sender_.command(QString::asprintf("touch %d %c %d %d", task, c, x, y));
    } else if (hover_char) {
        return;
    } else {
        sender_.input(QString::asprintf("%c %d %d", c, x, y));
    }
    if (log_verbose() && c != 'H') dlog("pointer %c at %d,%d (%s)\n", c, x, y, as_mouse ? "mouse" : "touch");
}

void GuestView::press(QMouseEvent *e) {
    if (scrollDrag) dragEnd(true);
    int held = button_mask(e->buttons());
    if (gesture && (held & ~bit_of(e->button()) & 7) == 0) gesture = 0;
    if (gesture == 't') return;
    QPointF p = viewPoint(e->position());
    if (gesture == 0) {
        bool m = asMouse(e->modifiers());
        int number = button_number(e->button());
        // One finger: a touch takes the left or the right button only.
        if (!m && number > 1) return;
        setFocus(Qt::MouseFocusReason);
        if (owner_) sender_.front(owner_->task());
        if (!m && hovering) {
            hovering = false;
            pointerAt('X', p, 0);
        }
        MacPointer &pointer = MacPointer::instance();
        if (pointer.over(this)) pointer.setTouch(!m);
        gesture = m ? 'm' : 't';
        touchButton = number;
    }
    pointerAt('D', p, held);
}

void GuestView::drag(QMouseEvent *e) {
    if (!gesture) return;
    if (gesture == 't' && !(e->buttons() & button_of(touchButton))) return;
    pointerAt('M', viewPoint(e->position()), button_mask(e->buttons()));
}

void GuestView::lift(QMouseEvent *e) {
    if (!gesture) return;
    if (gesture == 't' && button_number(e->button()) != touchButton) return;
    int held = button_mask(e->buttons());
    pointerAt('U', viewPoint(e->position()), held);
    if (gesture == 't' || held == 0) {
        gesture = 0;
        QPointF here = mouseHere();
        if (inContent(here)) hoverWith(e->modifiers(), here);
    }
}

void GuestView::hoverWith(Qt::KeyboardModifiers flags, QPointF p) {
    if (gesture || scrollDrag) return;
    bool m = asMouse(flags);
    MacPointer &pointer = MacPointer::instance();
    if (pointer.over(this)) pointer.setTouch(!m);
    if (!sender_.taskInput() || !owner_ || owner_->task() < 0) return;
    if (m) {
        pointerAt(hovering ? 'H' : 'E', p, 0);
        hovering = true;
    } else if (hovering) {
        hovering = false;
        pointerAt('X', p, 0);
    }
}

void GuestView::mouseModeChanged() {
    if (MacPointer::instance().over(this)) hoverWith(QGuiApplication::queryKeyboardModifiers(), mouseHere());
}

void GuestView::flagsChanged() {
    if (MacPointer::instance().over(this)) hoverWith(QGuiApplication::queryKeyboardModifiers(), mouseHere());
}

void GuestView::pointerEntered(Qt::KeyboardModifiers flags, QPointF p) {
    MacPointer::instance().enter(this, !asMouse(flags));
    hoverWith(flags, p);
}

void GuestView::pointerExited() {
    MacPointer::instance().leave(this);
    setCursor(Qt::ArrowCursor);
    if (hovering) {
        hovering = false;
        pointerAt('X', mouseHere(), 0);
    }
}

void GuestView::mousePressEvent(QMouseEvent *e) {
    press(e);
}

// A second press in quick succession is a press like any other.
void GuestView::mouseDoubleClickEvent(QMouseEvent *e) {
    press(e);
}

void GuestView::mouseMoveEvent(QMouseEvent *e) {
    QPointF p = viewPoint(e->position());
    // Back from the strip, where the content was left.
    if (!MacPointer::instance().over(this) && !e->buttons() && inContent(p)) {
        pointerEntered(e->modifiers(), p);
        return;
    }
    if (e->buttons())
        drag(e);
    else
        hoverWith(e->modifiers(), p);
}

void GuestView::mouseReleaseEvent(QMouseEvent *e) {
    lift(e);
}

void GuestView::enterEvent(QEnterEvent *e) {
    QPointF p = viewPoint(e->position());
    if (inContent(p)) pointerEntered(e->modifiers(), p);
}

void GuestView::leaveEvent(QEvent *) {
    pointerExited();
}

bool GuestView::eventFilter(QObject *watched, QEvent *e) {
    // The strip is outside the content: the pointer leaves it there.
    if (watched == bar_ && e->type() == QEvent::Enter && MacPointer::instance().over(this)) pointerExited();
    return QWidget::eventFilter(watched, e);
}
