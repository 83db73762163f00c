// The pointer half of the guest view: buttons become touch or mouse lines
// for the guest agent (with task input) or bare positions for the injector,
// hover becomes enter, move and exit lines, and the cursor follows the
// guest's pointer type.
#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/windows/GuestView.h"
#include "display/windows/MacPointer.h"
#include "display/windows/ViewInput.h"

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
        // Side buttons count up from 3 as Qt's bit moves left: BackButton gives 3, the bit after
        // it 4. A button that matches no bit ends as 31.
        for (int n = 3; n < 32; n++)
            if (b == Qt::MouseButton(Qt::BackButton << (n - 3))) return n;
        return 31;
    }
}

// The inverse of button_number for numbers from 0 up; drag uses it to test whether the button that
// began a touch is still held.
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

// Buttons beyond the first three have no bit here and give 0.
int bit_of(Qt::MouseButton b) {
    return button_mask(Qt::MouseButtons(b));
}

} // namespace

QPointF ViewInput::androidAt(QPointF p) const {
    if (!view_.owner()) return p;
    QRectF area = view_.owner()->area();
    QPointF s = view_.owner()->shownOrigin();
    // The shown origin counts once either coordinate is above zero; at 0,0 the area's own corner
    // is used.
    QPointF origin = s.x() > 0 || s.y() > 0 ? s : area.topLeft();
    QRectF picture = view_.owner()->pictureIn(view_.contentSize());
    // A picture without width or height would divide by zero, so the zoom gives the scale instead.
    double sx = picture.width() > 0 ? area.width() / picture.width() : 1 / view_.owner()->zoom();
    double sy = picture.height() > 0 ? area.height() / picture.height() : 1 / view_.owner()->zoom();
    return QPointF(std::trunc((p.x() - picture.x()) * sx + origin.x()),
                   std::trunc((p.y() - picture.y()) * sy + origin.y()));
}

QPointF ViewInput::mouseHere() const {
    return view_.viewPoint(view_.mapFromGlobal(QCursor::pos()));
}

// Tells whether input goes out as mouse rather than touch. Without task input, an owner or a valid
// task it is false, whatever keys are held.
bool ViewInput::asMouse(Qt::KeyboardModifiers flags) const {
    if (!sender_.taskInput() || !view_.owner() || view_.owner()->task() < 0) return false;
    bool mouse = tarvel_mouse_mode(view_.owner()->pkg()) != "touch";
    // Option (Alt) holds the other mode.
    return (flags & Qt::AltModifier) ? !mouse : mouse;
}

// Sends one pointer step. E, H and X are hover steps and count as mouse in any state; D, M and U
// follow gesture_, so press sets it before its D and lift clears it only after its U.
void ViewInput::pointerAt(char c, QPointF p, int buttons) {
    QPointF a = androidAt(p);
    int x = (int)a.x(), y = (int)a.y();
    bool hover_char = c == 'E' || c == 'H' || c == 'X';
    bool as_mouse = hover_char || gesture_ == 'm';
    if (sender_.taskInput() && view_.owner() && view_.owner()->task() >= 0) {
        int task = view_.owner()->task();
        if (as_mouse)
            sender_.command(
                QString::asprintf("mouse %d %c %d %d %d", task, c, x, y, hover_char ? 0 : buttons));
        else
            sender_.command(QString::asprintf("touch %d %c %d %d", task, c, x, y));
    } else if (hover_char) {
        // The injector's lines carry no hover, so these steps are dropped.
        return;
    } else {
        sender_.input(QString::asprintf("%c %d %d", c, x, y));
    }
    if (log_verbose() && c != 'H') dlog("pointer %c at %d,%d (%s)\n", c, x, y, as_mouse ? "mouse" : "touch");
}

void ViewInput::press(QMouseEvent *e) {
    // The scroll's finger must be up before a press puts another one down.
    if (scrollDrag_) dragEnd(true);
    int held = button_mask(e->buttons());
    // If none of the other first three buttons is held, the old gesture's release never arrived,
    // and it is forgotten here. With left held and right pressed, 3 without 2 leaves 1, so the
    // gesture goes on.
    if (gesture_ && (held & ~bit_of(e->button()) & 7) == 0) gesture_ = 0;
    // A further button during a touch adds nothing, while in a mouse gesture it sends another D
    // with the larger mask.
    if (gesture_ == 't') return;
    QPointF p = view_.viewPoint(e->position());
    if (gesture_ == 0) {
        bool m = asMouse(e->modifiers());
        int number = button_number(e->button());
        // One finger: a touch takes the left or the right button only.
        if (!m && number > 1) return;
        view_.setFocus(Qt::MouseFocusReason);
        if (view_.owner()) sender_.front(view_.owner()->task());
        // The guest's mouse hover is closed before the finger goes down.
        if (!m && hovering_) {
            hovering_ = false;
            pointerAt('X', p, 0);
        }
        if (pointer_.over(&view_)) pointer_.setTouch(!m);
        gesture_ = m ? 'm' : 't';
        touchButton_ = number;
    }
    pointerAt('D', p, held);
}

void ViewInput::drag(QMouseEvent *e) {
    if (!gesture_) return;
    if (gesture_ == 't' && !(e->buttons() & button_of(touchButton_))) return;
    pointerAt('M', view_.viewPoint(e->position()), button_mask(e->buttons()));
}

// A touch ends with the button that began it. A mouse gesture sends U for each release and ends
// when the mask is empty: from left and right, releasing right leaves 1 and the gesture stays.
void ViewInput::lift(QMouseEvent *e) {
    if (!gesture_) return;
    if (gesture_ == 't' && button_number(e->button()) != touchButton_) return;
    int held = button_mask(e->buttons());
    pointerAt('U', view_.viewPoint(e->position()), held);
    if (gesture_ == 't' || held == 0) {
        // Cleared first, since hoverWith does nothing during a gesture.
        gesture_ = 0;
        QPointF here = mouseHere();
        if (view_.inContent(here)) hoverWith(e->modifiers(), here);
    }
}

// Keeps hovering_ in step with what the guest was told: E opens a hover, H continues it, and X
// closes it when the mode turns to touch. Gestures and scroll drags hold hovering back.
void ViewInput::hoverWith(Qt::KeyboardModifiers flags, QPointF p) {
    if (gesture_ || scrollDrag_) return;
    bool m = asMouse(flags);
    if (pointer_.over(&view_)) pointer_.setTouch(!m);
    if (!sender_.taskInput() || !view_.owner() || view_.owner()->task() < 0) return;
    if (m) {
        pointerAt(hovering_ ? 'H' : 'E', p, 0);
        hovering_ = true;
    } else if (hovering_) {
        hovering_ = false;
        pointerAt('X', p, 0);
    }
}

void ViewInput::mouseModeChanged() {
    if (pointer_.over(&view_)) hoverWith(QGuiApplication::queryKeyboardModifiers(), mouseHere());
}

// A modifier can switch between mouse and touch while the pointer rests, so hover is worked out
// again without waiting for a move.
void ViewInput::flagsChanged() {
    if (pointer_.over(&view_)) hoverWith(QGuiApplication::queryKeyboardModifiers(), mouseHere());
}

void ViewInput::pointerEntered(Qt::KeyboardModifiers flags, QPointF p) {
    pointer_.enter(&view_, !asMouse(flags));
    hoverWith(flags, p);
}

// Only an open hover is closed with X; a gesture in progress is left alone.
void ViewInput::pointerExited() {
    pointer_.leave(&view_);
    view_.setCursor(Qt::ArrowCursor);
    if (hovering_) {
        hovering_ = false;
        pointerAt('X', mouseHere(), 0);
    }
}

void ViewInput::mousePressEvent(QMouseEvent *e) {
    press(e);
}

// A second press in quick succession is a press like any other.
void ViewInput::mouseDoubleClickEvent(QMouseEvent *e) {
    press(e);
}

void ViewInput::mouseMoveEvent(QMouseEvent *e) {
    QPointF p = view_.viewPoint(e->position());
    // Back from the strip, where the content was left.
    if (!pointer_.over(&view_) && !e->buttons() && view_.inContent(p)) {
        pointerEntered(e->modifiers(), p);
        return;
    }
    if (e->buttons())
        drag(e);
    else
        hoverWith(e->modifiers(), p);
}

void ViewInput::mouseReleaseEvent(QMouseEvent *e) {
    lift(e);
}

void ViewInput::enterEvent(QEnterEvent *e) {
    QPointF p = view_.viewPoint(e->position());
    // Entering the widget over the strip is not yet entering the content; mouseMoveEvent catches
    // the later crossing.
    if (view_.inContent(p)) pointerEntered(e->modifiers(), p);
}

void ViewInput::leaveEvent() {
    pointerExited();
}

// The strip is outside the content: the pointer leaves it there.
void ViewInput::stripEntered() {
    if (pointer_.over(&view_)) pointerExited();
}
