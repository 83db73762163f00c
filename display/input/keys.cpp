// The keyboard half of the guest view: keys become Android key lines, typed
// text goes to the focused Android field (or to the injector), and the
// input method composes through Qt's input method events, as the Mac's
// text input client would be called.
//
// The Mac's modifiers on this keyboard, as Qt's Mac port names them:
// Command is Ctrl, Control is Meta (the Super key), Option is Alt.
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/windows/GuestView.h"
#include "display/windows/ViewInput.h"
#include "display/windows/ImeState.h"

#include <QGuiApplication>
#include <QHash>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>

namespace {

constexpr Qt::KeyboardModifier kCommand = Qt::ControlModifier, kControl = Qt::MetaModifier,
                               kOption = Qt::AltModifier;
// Android meta state.
constexpr int kMetaShift = 65, kMetaAlt = 18, kMetaCtrl = 12288;

// Keys that go as Android key codes, with the Mac's virtual key code.
struct KeyCode {
    // mac is for the log and tells a special key from others by being 0 or more; android is the
    // code that is sent.
    int mac, android;
};
// Tab and Backtab share code 61, as Shift travels in the meta state. Other keys get -1, which
// keyDown tests.
KeyCode special_key(int qt_key) {
    switch (qt_key) {
    case Qt::Key_Return:
        return {36, 66};
    case Qt::Key_Enter:
        return {76, 66};
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return {48, 61};
    case Qt::Key_Backspace:
        return {51, 67};
    case Qt::Key_Escape:
        return {53, 4};
    case Qt::Key_Home:
        return {115, 122};
    case Qt::Key_Delete:
        return {117, 112};
    case Qt::Key_End:
        return {119, 123};
    case Qt::Key_Left:
        return {123, 21};
    case Qt::Key_Right:
        return {124, 22};
    case Qt::Key_Down:
        return {125, 20};
    case Qt::Key_Up:
        return {126, 19};
    default:
        return {-1, 0};
    }
}

bool modifier_key(int k) {
    return k == Qt::Key_Shift || k == Qt::Key_Control || k == Qt::Key_Meta || k == Qt::Key_Alt ||
           k == Qt::Key_AltGr || k == Qt::Key_CapsLock || k == Qt::Key_Super_L || k == Qt::Key_Super_R ||
           k == Qt::Key_Hyper_L || k == Qt::Key_Hyper_R;
}

// The Android key code of a letter key (a = 29 ... z = 54); 0 for others.
int android_letter(int qt_key) {
    // Key_C gives 2 + 29 = 31. Qt names a letter key by its capital with or without Shift, so one
    // range is enough.
    return qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z ? qt_key - Qt::Key_A + 29 : 0;
}

// Base64 keeps spaces and line feeds in the text from breaking up the command line it is sent in:
// "é" is the bytes C3 A9 and goes as "w6k=".
QString b64(const QString &text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// The commands that the Mac's text system binds to keys, as this keyboard
// has them (Home and End go to the line's ends, as they do here).
QString key_binding(int key, Qt::KeyboardModifiers m) {
    // Gives the name of a text command, which doCommandBySelector looks up in commands(). An empty
    // result tells interpret to take the key's text instead.
    bool shift = m & Qt::ShiftModifier, opt = m & kOption;
    // Chooses by Option first and then by Shift. Left with both gives
    // moveWordLeftAndModifySelection:, which the table turns into code 21 with meta 12353.
    auto pick = [&](const char *plain, const char *with_shift, const char *with_opt, const char *both) {
        return QString::fromLatin1(opt ? (shift ? both : with_opt) : (shift ? with_shift : plain));
    };
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return shift ? "insertLineBreak:" : "insertNewline:";
    case Qt::Key_Tab:
        return shift ? "insertBacktab:" : "insertTab:";
    case Qt::Key_Backtab:
        return "insertBacktab:";
    case Qt::Key_Escape:
        return "cancelOperation:";
    case Qt::Key_Backspace:
        return opt ? "deleteWordBackward:" : "deleteBackward:";
    case Qt::Key_Delete:
        return opt ? "deleteWordForward:" : "deleteForward:";
    case Qt::Key_Left:
        return pick(
            "moveLeft:", "moveLeftAndModifySelection:", "moveWordLeft:", "moveWordLeftAndModifySelection:");
    case Qt::Key_Right:
        return pick("moveRight:", "moveRightAndModifySelection:", "moveWordRight:",
                    "moveWordRightAndModifySelection:");
    case Qt::Key_Up:
        return pick("moveUp:", "moveUpAndModifySelection:", "moveToBeginningOfParagraph:",
                    "moveParagraphBackwardAndModifySelection:");
    case Qt::Key_Down:
        return pick("moveDown:", "moveDownAndModifySelection:", "moveToEndOfParagraph:",
                    "moveParagraphForwardAndModifySelection:");
    case Qt::Key_Home:
        return shift ? "moveToBeginningOfLineAndModifySelection:" : "moveToBeginningOfLine:";
    case Qt::Key_End:
        return shift ? "moveToEndOfLineAndModifySelection:" : "moveToEndOfLine:";
    case Qt::Key_PageUp:
        return opt ? "pageUp:" : "scrollPageUp:";
    case Qt::Key_PageDown:
        return opt ? "pageDown:" : "scrollPageDown:";
    default:
        return QString();
    }
}

struct Command {
    // The Android key code, and the meta state it is sent with.
    int code, meta;
};
// Maps command names to Android keys. The meta values are sums of the constants above: 12353 is
// Control's 12288 plus Shift's 65. The modifiers really held are not added again, since the
// command's name already stands for them.
const QHash<QString, Command> &commands() {
    static const QHash<QString, Command> table = {
        {"deleteBackward:", {67, 0}},
        {"deleteForward:", {112, 0}},
        {"deleteWordBackward:", {67, 12288}},
        {"deleteWordForward:", {112, 12288}},
        {"deleteToBeginningOfLine:", {67, 18}},
        {"insertNewline:", {66, 0}},
        {"insertLineBreak:", {66, 65}},
        {"insertTab:", {61, 0}},
        {"insertBacktab:", {61, 65}},
        {"cancelOperation:", {4, 0}},
        {"moveLeft:", {21, 0}},
        {"moveRight:", {22, 0}},
        {"moveUp:", {19, 0}},
        {"moveDown:", {20, 0}},
        {"moveLeftAndModifySelection:", {21, 65}},
        {"moveRightAndModifySelection:", {22, 65}},
        {"moveUpAndModifySelection:", {19, 65}},
        {"moveDownAndModifySelection:", {20, 65}},
        {"moveWordLeft:", {21, 12288}},
        {"moveWordRight:", {22, 12288}},
        {"moveWordLeftAndModifySelection:", {21, 12353}},
        {"moveWordRightAndModifySelection:", {22, 12353}},
        {"moveToBeginningOfLine:", {122, 0}},
        {"moveToEndOfLine:", {123, 0}},
        {"moveToLeftEndOfLine:", {122, 0}},
        {"moveToRightEndOfLine:", {123, 0}},
        {"moveToBeginningOfLineAndModifySelection:", {122, 65}},
        {"moveToEndOfLineAndModifySelection:", {123, 65}},
        {"moveToLeftEndOfLineAndModifySelection:", {122, 65}},
        {"moveToRightEndOfLineAndModifySelection:", {123, 65}},
        {"moveToBeginningOfDocument:", {122, 12288}},
        {"moveToEndOfDocument:", {123, 12288}},
        {"scrollPageUp:", {92, 0}},
        {"scrollPageDown:", {93, 0}},
        {"pageUp:", {92, 0}},
        {"pageDown:", {93, 0}},
    };
    return table;
}

// Keeps keys whose text is a control character, such as Escape, from being inserted as text.
bool printable(const QString &t) {
    if (t.isEmpty()) return false;
    for (QChar c : t)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

} // namespace

// Says yes for the same six letters that keyDown sends as Control keys. The two lists have to stay
// alike, or a key claimed here would be ignored there.
bool ViewInput::performKeyEquivalent(QKeyEvent *e) const {
    if (!view_.hasFocus() || !sender_.taskInput() || !(e->modifiers() & kCommand)) return false;
    switch (e->key()) {
    case Qt::Key_C:
    case Qt::Key_V:
    case Qt::Key_X:
    case Qt::Key_A:
    case Qt::Key_Z:
    case Qt::Key_Y:
        return true;
    default:
        return false;
    }
}

void ViewInput::keyPressEvent(QKeyEvent *e) {
    if (modifier_key(e->key())) {
        flagsChanged();
        return;
    }
    keyDown(e);
}

void ViewInput::keyReleaseEvent(QKeyEvent *e) {
    // Releases of other keys send nothing from here: such a key is dealt with whole at its press.
    if (modifier_key(e->key())) flagsChanged();
}

// Tries its branches in a fixed order: Command, the input method, special keys, Control with a
// letter, then plain text. Each branch returns, so a key is handled by one of them.
void ViewInput::keyDown(QKeyEvent *e) {
    Qt::KeyboardModifiers flags = e->modifiers();
    // Shift and Option together give 65 + 18 = 83. Control is added further down, where the
    // branches differ in what they take for it.
    int meta = (flags & Qt::ShiftModifier ? kMetaShift : 0) + (flags & kOption ? kMetaAlt : 0);
    KeyCode special = special_key(e->key());
    QString pkg = view_.owner() ? view_.owner()->pkg() : QString();
    // The Mac's key code where there is one, else this keyboard's.
    int logged_code = special.mac >= 0 ? special.mac : (int)e->nativeScanCode();
    if (log_verbose())
        dlog("key %d: to %s's view (input method seen %d, task input %d)\n", logged_code,
             pkg.toUtf8().constData(), ime_.present, sender_.taskInput());
    // Command stands for Control with the six editing letters.
    if (flags & kCommand) {
        // Command+C is sent as 31 with 12288, and with Shift as 31 with 12353. Every other Command
        // key is ignored, so that Qt can offer it to the parent widget.
        int letter = android_letter(e->key());
        bool editing = e->key() == Qt::Key_A || e->key() == Qt::Key_C || e->key() == Qt::Key_V ||
                       e->key() == Qt::Key_X || e->key() == Qt::Key_Y || e->key() == Qt::Key_Z;
        if (sender_.taskInput() && editing)
            sender_.key(letter, meta + kMetaCtrl);
        else
            e->ignore();
        return;
    }
    // With Control held the input method is passed by, and the key goes to the special or letter
    // branch below.
    if (ime_.present && sender_.taskInput() && !(flags & kControl)) {
        // Read before interpret, because insertText clears the composition.
        bool had_marked = !marked_.isEmpty();
        // insertText, setMarkedText and doCommandBySelector set it again. If it is still false
        // after interpret, the key had no effect.
        answered_ = false;
        interpret(e);
        // One more try, for a letter key only and not when a composition was open, since the reset
        // would discard it.
        if (!answered_ && !had_marked && android_letter(e->key())) {
            if (QInputMethod *im = QGuiApplication::inputMethod()) im->reset();
            interpret(e);
            dlog("ime: key %d in %s got no answer from the input method; its context made anew: %s\n",
                 logged_code, pkg.toUtf8().constData(), answered_ ? "answered now" : "still no answer");
        }
        return;
    }
    // With task input the key carries its modifiers. Without it only the code goes out, so Return
    // becomes "K 66" whatever is held.
    if (special.mac >= 0) {
        if (sender_.taskInput())
            sender_.key(special.android, meta + (flags & kControl ? kMetaCtrl : 0));
        else
            sender_.input(QString::asprintf("K %d", special.android));
        return;
    }
    if ((flags & kControl) && sender_.taskInput()) {
        // Control with a key that is no letter is dropped. Returning here keeps its text from
        // being typed.
        if (int letter = android_letter(e->key())) sender_.key(letter, meta + kMetaCtrl);
        return;
    }
    sender_.typed(e->text());
}

// A command goes before text: Return also carries a text, but is sent as insertNewline:.
void ViewInput::interpret(QKeyEvent *e) {
    QString command = key_binding(e->key(), e->modifiers());
    if (!command.isEmpty())
        doCommandBySelector(command);
    else if (printable(e->text()))
        insertText(e->text());
}

void ViewInput::doCommandBySelector(const QString &selector) {
    // Set even when the table has no entry, as for moveToBeginningOfParagraph:. The key was
    // understood, and keyDown must not reset the input method over it.
    answered_ = true;
    auto it = commands().find(selector);
    if (it != commands().end())
        sender_.key(it->code, it->meta);
    else if (log_verbose())
        dlog("key command %s: not for Android\n", selector.toUtf8().constData());
}

void ViewInput::insertText(const QString &text) {
    answered_ = true;
    if (log_verbose())
        dlog("ime: insert %lu characters, field %d, key window %d\n", (unsigned long)text.size(), ime_.focus,
             view_.isActiveWindow());
    // Inserted text replaces the composition, so nothing is marked from here on, whichever way the
    // text is sent.
    marked_.clear();
    // An empty text has nothing to commit and only ends the composition.
    if (text.isEmpty()) {
        sender_.command("ime finish");
        return;
    }
    // Without a focused field there is nothing to commit into, so the text goes the way of typed
    // keys.
    if (ime_.focus == 0) {
        sender_.typed(text);
        return;
    }
    // A long text goes in several commits, which add up to it.
    for (const QString &piece : text_pieces(text, 3000)) sender_.command("ime commit " + b64(piece));
}

void ViewInput::setMarkedText(const QString &text) {
    answered_ = true;
    marked_ = text.isEmpty() ? QString() : text;
    if (log_verbose())
        dlog("ime: marked %lu characters, field %d, key window %d\n", (unsigned long)text.size(), ime_.focus,
             view_.isActiveWindow());
    // Carries the whole composition each time and not just the change. An empty text is sent too,
    // as that is how a composition is withdrawn.
    sender_.command("ime compose " + b64(text));
}

void ViewInput::unmarkText() {
    // Sent only when something is marked, so calling this twice gives one finish.
    if (!marked_.isEmpty()) sender_.command("ime finish");
    marked_.clear();
}

// Forgets the composition on this side only; unlike unmarkText it sends nothing to the guest.
void ViewInput::discardMarkedText() {
    marked_.clear();
}

// Turns the guest's cursor, given as x, top and bottom, into a rectangle on the view's content.
// With the area at 0,0 and 1080 by 2400, shown as 540 by 1200 at 0,0, both scales are 0.5: a
// cursor at 200 from 600 to 660 gives 100,300 with a height of 30.
QRectF ViewInput::firstRect() const {
    const QRectF none(8, 8, 1, 20);
    int x = ime_.cursor[0], top = ime_.cursor[1], bottom = ime_.cursor[2];
    // No window, a negative x or a cursor without height means there is no usable position, and a
    // small fixed rectangle near the corner is given.
    if (!view_.owner() || x < 0 || bottom <= top) return none;
    QRectF area = view_.owner()->area();
    QPointF s = view_.owner()->shownOrigin();
    // The shown origin counts as soon as one of its coordinates is above 0; otherwise the area's
    // own corner is taken.
    QPointF origin = s.x() > 0 || s.y() > 0 ? s : area.topLeft();
    QRectF picture = view_.owner()->pictureIn(view_.contentSize());
    // Each axis has its own scale, as the picture may be stretched. An empty area or picture would
    // mean dividing by 0 or a scale of 0, so the window's zoom is used then.
    double px =
        area.width() > 0 && picture.width() > 0 ? picture.width() / area.width() : view_.owner()->zoom();
    double py =
        area.height() > 0 && picture.height() > 0 ? picture.height() / area.height() : view_.owner()->zoom();
    return QRectF((x - origin.x()) * px + picture.x(), (top - origin.y()) * py + picture.y(), 1,
                  (bottom - top) * py);
}

void ViewInput::inputMethodEvent(QInputMethodEvent *e) {
    // One event can bring both a commit and a new composition. The commit goes first: it clears
    // marked_, so the other way round the new composition would be forgotten. After a commit alone
    // marked_ is empty, and no needless empty compose follows.
    if (!e->commitString().isEmpty()) insertText(e->commitString());
    if (!e->preeditString().isEmpty())
        setMarkedText(e->preeditString());
    else if (!marked_.isEmpty())
        // The input method took its composition back.
        setMarkedText(QString());
    e->accept();
}

QVariant ViewInput::inputMethodQuery(Qt::InputMethodQuery q) const {
    switch (q) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        // firstRect counts from the top of the content, and Qt wants the widget's coordinates, so
        // the strip above the content is added.
        return firstRect().translated(0, GuestView::strip());
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        // Cursor and anchor are the same, which means no selection. Both stand at the end of the
        // composition, the only text known here.
        return (int)marked_.size();
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
        // The field's own text lies in the guest, so the input method is told of none around the
        // cursor.
        return QString();
    case Qt::ImHints:
        return (int)Qt::ImhNone;
    default:
        return QVariant();
    }
}
