/*
 * Routes the window's events to the controller and answers Qt according to what it returns. A key
 * first passes event, which claims the window's own keys, and then keyPressEvent, which tries
 * keyEquivalent before Esc. The handlers check ui_, so the window also works while it is null.
 */
#include "display/launcher/TLWindow.h"

#include "display/launcher/TLOwner.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>

TLWindow::TLWindow(TLOwner *ui) : QWidget(nullptr, Qt::Window), ui_(ui) {
    setAcceptDrops(true);
}

bool TLWindow::keyEquivalent(QKeyEvent *e) {
    Qt::KeyboardModifiers m = e->modifiers() & ~Qt::KeypadModifier;
    // Ctrl is required, and Alt or Meta rules the key out. Shift is let through here but skips the
    // switch, so Ctrl+Shift+F returns false.
    if (!ui_ || !(m & Qt::ControlModifier) || (m & (Qt::AltModifier | Qt::MetaModifier))) return false;
    bool shift = m & Qt::ShiftModifier;
    if (!shift) {
        switch (e->key()) {
        case Qt::Key_F:
            ui_->focusSearch();
            return true;
        case Qt::Key_O:
            ui_->installPanel();
            return true;
        case Qt::Key_W:
            ui_->hide();
            return true;
        default:
            break;
        }
    }
    // The edit keys reach a text field as they are; anywhere else they do
    // nothing here.
    return false;
}

bool TLWindow::event(QEvent *e) {
    // Before a text field takes a key for itself: the window's own keys win.
    if (e->type() == QEvent::ShortcutOverride) {
        auto *k = static_cast<QKeyEvent *>(e);
        Qt::KeyboardModifiers m = k->modifiers();
        if ((m & Qt::ControlModifier) && !(m & (Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)) &&
            (k->key() == Qt::Key_F || k->key() == Qt::Key_O || k->key() == Qt::Key_W)) {
            // Accepting the override makes Qt deliver the key as a normal key press, not as a
            // shortcut. The keys tested here must match the switch in keyEquivalent.
            e->accept();
            return true;
        }
    }
    return QWidget::event(e);
}

void TLWindow::keyPressEvent(QKeyEvent *e) {
    if (keyEquivalent(e)) return;
    if (e->key() == Qt::Key_Escape && ui_) {
        ui_->escape();
        return;
    }
    QWidget::keyPressEvent(e);
}

void TLWindow::closeEvent(QCloseEvent *e) {
    // Ignoring the event keeps Qt from closing the window; the controller does the hiding.
    e->ignore();
    if (ui_) ui_->hide();
}

void TLWindow::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    // Qt sends this event on losing activation too, so isActiveWindow picks out the gain.
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && ui_) ui_->windowDidBecomeKey();
}

void TLWindow::dragEnterEvent(QDragEnterEvent *e) {
    if (ui_ && ui_->draggingEntered(e->mimeData()))
        e->acceptProposedAction();
    else
        e->ignore();
}

void TLWindow::dragMoveEvent(QDragMoveEvent *e) {
    // Asked again on each move, so the answer can change during one drag.
    if (ui_ && ui_->draggingUpdated(e->mimeData()))
        e->acceptProposedAction();
    else
        e->ignore();
}

// Comes when a drag leaves without dropping; a drop ends in performDragOperation instead.
void TLWindow::dragLeaveEvent(QDragLeaveEvent *) {
    if (ui_) ui_->draggingExited();
}

void TLWindow::dropEvent(QDropEvent *e) {
    if (ui_ && ui_->performDragOperation(e->mimeData()))
        e->acceptProposedAction();
    else
        e->ignore();
}
