// The guest view's input controller: it takes the pointer, wheel, key, text
// and drop events that its view forwards and turns them into lines for the
// guest, and it owns what a gesture, a scroll drag and the input method's
// composition keep between events. Its halves are in display/input/:
// pointer.cpp (buttons and hover; the cursor is the MacPointer's), drop.cpp
// (file drops), keys.cpp (keys, text and the input method), scroll.cpp
// (wheel and scroll drag).
#pragma once
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariant>

class FileDrops;
class GuestSender;
class GuestView;
class MacPointer;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QEnterEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMimeData;
class QMouseEvent;
class QTimer;
class QWheelEvent;
struct ImeState;
struct ScrollInput;

class ViewInput {
  public:
    // view: the view whose events come here, which owns the controller;
    // sender, ime, the pointer and the drops: its owner's, which outlive it.
    ViewInput(GuestView &view, GuestSender &sender, const ImeState &ime, MacPointer &pointer,
              FileDrops &drops);
    ~ViewInput();
    ViewInput(const ViewInput &) = delete;
    ViewInput &operator=(const ViewInput &) = delete;
    // The view lets go of its owner: a scroll drag's timer stops.
    void detach();

    // The view's events.
    void mousePressEvent(QMouseEvent *e);
    void mouseDoubleClickEvent(QMouseEvent *e);
    void mouseMoveEvent(QMouseEvent *e);
    void mouseReleaseEvent(QMouseEvent *e);
    void enterEvent(QEnterEvent *e);
    void leaveEvent();
    // The pointer went into the strip above the content.
    void stripEntered();
    void keyPressEvent(QKeyEvent *e);
    void keyReleaseEvent(QKeyEvent *e);
    // Whether a key with a menu shortcut goes to Android instead.
    bool performKeyEquivalent(QKeyEvent *e) const;
    void inputMethodEvent(QInputMethodEvent *e);
    // What the input method asks; invalid for what the widget answers.
    QVariant inputMethodQuery(Qt::InputMethodQuery q) const;
    void wheelEvent(QWheelEvent *e);
    void dragEnterEvent(QDragEnterEvent *e);
    void dragMoveEvent(QDragMoveEvent *e);
    void dropEvent(QDropEvent *e);

    // Pointer.
    QPointF androidAt(QPointF p) const;
    QPointF mouseHere() const;
    bool asMouse(Qt::KeyboardModifiers flags) const;
    void pointerAt(char c, QPointF p, int buttons);
    void hoverWith(Qt::KeyboardModifiers flags, QPointF p);
    void mouseModeChanged();

    // Scrolling.
    void scrollWheel(const ScrollInput &e);
    // Whether a scroll drag goes on.
    bool scrolling() const { return scrollDrag_ != 0; }

    // Text input client.
    void insertText(const QString &text);
    void setMarkedText(const QString &text);
    void unmarkText();
    bool hasMarkedText() const { return !marked_.isEmpty(); }
    void doCommandBySelector(const QString &selector);
    // Where the input method puts its candidates, in view points.
    QRectF firstRect() const;
    // Android's text field lost focus: what was being composed goes.
    void discardMarkedText();

  private:
    void press(QMouseEvent *e);
    void drag(QMouseEvent *e);
    void lift(QMouseEvent *e);
    void pointerEntered(Qt::KeyboardModifiers flags, QPointF p);
    void pointerExited();
    void keyDown(QKeyEvent *e);
    void flagsChanged();
    // The Mac's interpretKeyEvents: a key binding's command, else the text.
    void interpret(QKeyEvent *e);
    bool dropAccepted(const QMimeData *m) const;
    void dragBegin(char kind, QPointF at);
    void dragSend(char c);
    void dragEnd(bool settle);
    void wheelTimer();
    void wheelTick();
    void stopWheelTimer();

    GuestView &view_;
    GuestSender &sender_;
    const ImeState &ime_;
    MacPointer &pointer_;
    FileDrops &drops_;
    QString marked_;        // the input method's marked text
    bool answered_ = false; // the input method answered the last key
    bool hovering_ = false; // an enter line went out and no exit line yet
    char gesture_ = 0;      // 0 none, 'm' mouse, 't' touch
    int touchButton_ = 0;   // Mac button number that began the touch
    char scrollDrag_ = 0;   // 0 none, 't' trackpad drag, 'w' wheel drag
    QPointF dragStart_, dragOff_, dragTarget_, dragSent_;
    double dragMovedAt_ = 0, dragNotchAt_ = 0;
    bool dragDown_ = false;
    QTimer *dragTimer_ = nullptr;
};
