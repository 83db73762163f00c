/*
 * Hosts one guest window's picture as a Qt widget with a menu bar strip on top. Geometry helpers
 * convert between the whole widget and the content below the strip; painting composes the owner's
 * layer tree there. Window events are translated into calls on the ViewOwner, while mouse, key,
 * input-method and drag events go to the ViewInput made in the constructor. The owner may go
 * first: after detach() the window handlers find a null owner and do nothing more than the widget
 * itself needs.
 */
#include "display/windows/GuestView.h"

#include "display/scene/Compositor.h"
#include "display/scene/Layer.h"
#include "display/windows/BackButton.h"
#include "display/windows/MenuBars.h"
#include "display/windows/ViewInput.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPainter>
#include <QTimer>
#include <QWindowStateChangeEvent>

namespace {

// The strip is as high as the Mac's title bar.
constexpr int kStrip = 28;

} // namespace

// The owner must not be null here: its sender, input-method state, pointer and drops are fetched
// at once for the input controller.
GuestView::GuestView(ViewOwner *owner)
    : owner_(owner), input_(std::make_unique<ViewInput>(*this, owner->sender(), owner->ime(),
                                                        owner->pointer(), owner->drops())) {
    // The tree paints every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    // Without tracking, moves would arrive only while a button is down, and Android would see no
    // hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Qt sends input-method events only to widgets with this attribute.
    setAttribute(Qt::WA_InputMethodEnabled);
    setAcceptDrops(true);
    bar_ = owner->menuBars().barFor(this, kStrip);
    // The bar covers the strip and gets the pointer there itself; the filter lets this view hear
    // of it.
    bar_->installEventFilter(this);
    bar_->setGeometry(0, 0, width(), kStrip);
}

GuestView::~GuestView() {
    detach();
}

// Cuts the view and its input controller off from the owner together, so that neither calls into
// it afterwards. The destructor runs it too, possibly a second time.
void GuestView::detach() {
    owner_ = nullptr;
    input_->detach();
}

ViewOwner *GuestView::owner() const {
    return owner_;
}

int GuestView::strip() {
    return kStrip;
}

// Only the top edge moves: a widget at y 100 and 628 high has its content at y 128, 600 high.
// setContentGeometry() is the inverse.
QRect GuestView::contentGeometry() const {
    return geometry().adjusted(0, kStrip, 0, 0);
}

void GuestView::setContentGeometry(const QRect &g) {
    setGeometry(g.adjusted(0, -kStrip, 0, 0));
}

// A widget lower than the strip has a content height of 0, not a negative one.
QSize GuestView::contentSize() const {
    return QSize(width(), std::max(0, height() - kStrip));
}

void GuestView::setContentLimits(QSize min, QSize max) {
    setMinimumSize(min.width(), min.height() + kStrip);
    setContentMaximum(max);
}

void GuestView::setContentMaximum(QSize max) {
    setMaximumSize(max.width(), max.height() + kStrip);
}

// The holder belongs to the bar and the button to the holder, so the caller connects the button
// but does not delete it.
BackButton *GuestView::addBackButton() {
    // 8 points of room after the pill, as beside the Mac's title bar.
    auto *holder = new QWidget(bar_);
    auto *b = new BackButton(holder);
    auto *room = new QHBoxLayout(holder);
    room->setContentsMargins(0, 0, 8, 0);
    room->addWidget(b);
    bar_->setCornerWidget(holder, Qt::TopRightCorner);
    holder->show();
    return b;
}

// Points on the strip get a negative y, which inContent() turns down: y 28 becomes 0, y 10 becomes
// -18.
QPointF GuestView::viewPoint(QPointF widget) const {
    return widget - QPointF(0, kStrip);
}

// The right and bottom edges are outside: in a content 400 wide, x 399.5 is in and 400 is not.
bool GuestView::inContent(QPointF p) const {
    QSize s = contentSize();
    return p.x() >= 0 && p.y() >= 0 && p.x() < s.width() && p.y() < s.height();
}

void GuestView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // The widget is declared opaque, so Qt clears nothing; this covers whatever the tree leaves
    // bare, or everything when there is no tree.
    p.fillRect(rect(), Qt::black);
    // Set before the translation, in widget coordinates, to keep the tree from painting over the
    // strip.
    p.setClipRect(QRect(QPoint(0, kStrip), contentSize()));
    p.translate(0, kStrip);
    if (owner_ && owner_->root()) compose(p, *owner_->root());
}

// Qt tells of a move only once it has happened, so the owner gets both calls in a row.
void GuestView::moveEvent(QMoveEvent *) {
    if (!owner_) return;
    owner_->windowWillMove();
    owner_->windowDidMove();
}

void GuestView::resizeEvent(QResizeEvent *) {
    // No layout manages the bar; its width has to follow by hand, with or without an owner.
    bar_->setGeometry(0, 0, width(), kStrip);
    if (owner_) owner_->windowDidResize();
}

void GuestView::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    if (!owner_ || e->type() != QEvent::WindowStateChange) return;
    Qt::WindowStates old = static_cast<QWindowStateChangeEvent *>(e)->oldState(), now = windowState();
    // Each flag is compared with its old value, so only transitions are told: going from maximized
    // to full screen with the maximized flag kept reports just the full screen.
    if ((now & Qt::WindowMaximized) && !(old & Qt::WindowMaximized)) owner_->windowMaximizeAsked();
    if ((now & Qt::WindowFullScreen) && !(old & Qt::WindowFullScreen)) owner_->windowWillEnterFullScreen();
    if (!(now & Qt::WindowFullScreen) && (old & Qt::WindowFullScreen)) owner_->windowDidExitFullScreen();
    if ((now & Qt::WindowMinimized) && !(old & Qt::WindowMinimized)) owner_->windowDidMiniaturize();
    if (!(now & Qt::WindowMinimized) && (old & Qt::WindowMinimized)) owner_->windowDidDeminiaturize();
}

void GuestView::closeEvent(QCloseEvent *e) {
    // The owner can refuse the close; a detached view closes without asking.
    if (owner_ && !owner_->windowShouldClose())
        e->ignore();
    else
        e->accept();
}

bool GuestView::event(QEvent *e) {
    if (e->type() == QEvent::WindowActivate && owner_) owner_->windowDidBecomeKey();
    // Keys that go to Android rather than to a menu's shortcut.
    if (e->type() == QEvent::ShortcutOverride && input_->performKeyEquivalent(static_cast<QKeyEvent *>(e))) {
        // Accepting the override makes Qt deliver the key as an ordinary key press instead of
        // triggering the shortcut.
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

bool GuestView::eventFilter(QObject *watched, QEvent *e) {
    if (watched == bar_ && e->type() == QEvent::Enter) input_->stripEntered();
    // The event is only observed; the bar still handles it.
    return QWidget::eventFilter(watched, e);
}

// The input events go to the input controller.
void GuestView::mousePressEvent(QMouseEvent *e) {
    input_->mousePressEvent(e);
}

void GuestView::mouseDoubleClickEvent(QMouseEvent *e) {
    input_->mouseDoubleClickEvent(e);
}

void GuestView::mouseMoveEvent(QMouseEvent *e) {
    input_->mouseMoveEvent(e);
}

void GuestView::mouseReleaseEvent(QMouseEvent *e) {
    input_->mouseReleaseEvent(e);
}

void GuestView::enterEvent(QEnterEvent *e) {
    input_->enterEvent(e);
}

void GuestView::leaveEvent(QEvent *) {
    input_->leaveEvent();
}

void GuestView::keyPressEvent(QKeyEvent *e) {
    input_->keyPressEvent(e);
}

void GuestView::keyReleaseEvent(QKeyEvent *e) {
    input_->keyReleaseEvent(e);
}

void GuestView::inputMethodEvent(QInputMethodEvent *e) {
    input_->inputMethodEvent(e);
}

QVariant GuestView::inputMethodQuery(Qt::InputMethodQuery q) const {
    // An invalid answer means the controller leaves the query to Qt's default.
    QVariant v = input_->inputMethodQuery(q);
    return v.isValid() ? v : QWidget::inputMethodQuery(q);
}

bool GuestView::focusNextPrevChild(bool) {
    // Tab is a key for Android, not a move to another widget.
    return false;
}

void GuestView::wheelEvent(QWheelEvent *e) {
    input_->wheelEvent(e);
}

// The drag events arrive because the constructor accepts drops; whether a drag is taken is the
// controller's decision.
void GuestView::dragEnterEvent(QDragEnterEvent *e) {
    input_->dragEnterEvent(e);
}

void GuestView::dragMoveEvent(QDragMoveEvent *e) {
    input_->dragMoveEvent(e);
}

void GuestView::dropEvent(QDropEvent *e) {
    input_->dropEvent(e);
}
