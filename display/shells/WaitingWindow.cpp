/*
 * Owns the view and passes its closing signal on as closed, unless dismissed_ was set before. The
 * user's close button and close() both take that path, while dismiss and the destructor set the
 * flag first and so close silently. The view is held by a QPointer, which turns null if the view
 * is deleted, hence the tests before each use.
 */
#include "display/shells/WaitingWindow.h"

#include "display/shells/WaitingView.h"
#include "display/windows/MacScreen.h"
#include "common/prefs/prefs.h"

WaitingWindow::WaitingWindow(const QString &pkg, const QString &label, const QPixmap &icon,
                             const QRectF &content, double since)
    : pkg_(pkg), since_(since) {
    view_ = new WaitingView(label, icon, TL("Starting Android…"), MacScreen::to_qt(content));
    connect(view_, &WaitingView::closing, this, [this] {
        if (!dismissed_) emit closed(this);
    });
}

WaitingWindow::~WaitingWindow() {
    if (view_) {
        dismissed_ = true;
        view_->close();
        delete view_;
    }
}

void WaitingWindow::bringForward() {
    if (!view_) return;
    view_->show();
    // Showing alone can leave a minimized window minimized; only that bit is cleared, so other
    // window states are kept.
    if (view_->windowState() & Qt::WindowMinimized)
        view_->setWindowState(view_->windowState() & ~Qt::WindowMinimized);
    view_->raise();
    view_->activateWindow();
}

void WaitingWindow::showBehind() {
    if (!view_) return;
    // The attribute stays set afterwards; bringForward still activates the window, by its own
    // call.
    view_->setAttribute(Qt::WA_ShowWithoutActivating);
    view_->show();
}

void WaitingWindow::fail(const QString &text) {
    if (failed_) return;
    failed_ = true;
    if (view_) view_->showFailure(text);
}

QRectF WaitingWindow::visibleContent() const {
    if (!view_ || !view_->isVisible()) return QRectF();
    return MacScreen::from_qt(view_->geometry());
}

void WaitingWindow::dismiss() {
    dismissed_ = true;
    if (view_) view_->close();
}

void WaitingWindow::close() {
    if (view_) view_->close();
}
