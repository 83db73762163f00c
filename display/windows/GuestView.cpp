#include "display/windows/GuestView.h"

#include "display/scene/Compositor.h"
#include "display/windows/GuestWindow.h"

#include <QCloseEvent>
#include <QPainter>
#include <QWindowStateChangeEvent>

GuestView::GuestView(GuestWindow *owner) : owner_(owner) {
    // The tree paints every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

void GuestView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (owner_ && owner_->root) compose(p, *owner_->root);
}

void GuestView::moveEvent(QMoveEvent *) {
    if (!owner_) return;
    owner_->windowWillMove();
    owner_->windowDidMove();
}

void GuestView::resizeEvent(QResizeEvent *) {
    if (owner_) owner_->windowDidResize();
}

void GuestView::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    if (!owner_ || e->type() != QEvent::WindowStateChange) return;
    Qt::WindowStates old = static_cast<QWindowStateChangeEvent *>(e)->oldState(), now = windowState();
    if ((now & Qt::WindowMaximized) && !(old & Qt::WindowMaximized)) owner_->windowMaximizeAsked();
    if ((now & Qt::WindowFullScreen) && !(old & Qt::WindowFullScreen)) owner_->windowWillEnterFullScreen();
    if (!(now & Qt::WindowFullScreen) && (old & Qt::WindowFullScreen)) owner_->windowDidExitFullScreen();
    if ((now & Qt::WindowMinimized) && !(old & Qt::WindowMinimized)) owner_->windowDidMiniaturize();
    if (!(now & Qt::WindowMinimized) && (old & Qt::WindowMinimized)) owner_->windowDidDeminiaturize();
}

void GuestView::closeEvent(QCloseEvent *e) {
    if (owner_ && !owner_->windowShouldClose())
        e->ignore();
    else
        e->accept();
}

bool GuestView::event(QEvent *e) {
    if (e->type() == QEvent::WindowActivate && owner_) owner_->windowDidBecomeKey();
    return QWidget::event(e);
}
