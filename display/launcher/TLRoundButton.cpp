/*
 * Draws a symbol on a disc whose shade follows hover and press. The mouse handlers set hot_ and
 * down_ through setHot and setDown, which both end in refresh. That moves alpha_ to its new
 * target, and paintEvent reads all three.
 */
#include "display/launcher/TLRoundButton.h"

#include "display/look/palette.h"
#include "display/look/symbols.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

TLRoundButton::TLRoundButton(const QString &symbol, QWidget *parent) : QWidget(parent), symbol_(symbol) {
    resize(30, 30);
    setCursor(Qt::ArrowCursor);
}

void TLRoundButton::setHot(bool on) {
    hot_ = on;
    refresh();
}

void TLRoundButton::setDown(bool on) {
    down_ = on;
    refresh();
}

void TLRoundButton::refresh() {
    bool dark = look_dark();
    // Down wins over hot: in the light look a pressed button goes to 0.14 even while hovered, and
    // back to 0.07 on release.
    double to = down_ ? (dark ? 0.22 : 0.14) : hot_ ? (dark ? 0.12 : 0.07) : 0;
    // Deleting the old animation ends its writes to alpha_; the next one starts from the value
    // reached, so the shade does not jump.
    delete shade_;
    shade_ = nullptr;
    if (look_reduce_motion()) {
        alpha_ = to;
        update();
        return;
    }
    shade_ = new QVariantAnimation(this);
    shade_->setDuration(120);
    shade_->setStartValue(alpha_);
    shade_->setEndValue(to);
    connect(shade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        alpha_ = v.toDouble();
        update();
    });
    shade_->start();
    update();
}

void TLRoundButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    bool dark = look_dark();
    QColor bg = dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
    bg.setAlphaF(alpha_);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawEllipse(QRectF(rect()));
    QColor tint = sys_color(hot_ || down_ ? SysColor::Label : SysColor::SecondaryLabel, dark);
    QPixmap glyph = symbol_pixmap(symbol_, 15, tint, SymbolWeight::Semibold, devicePixelRatioF());
    // Whole points keep the glyph sharp: (30 - 15) / 2 = 7.5 becomes 8.
    QPointF at(std::round((width() - 15) / 2.0), std::round((height() - 15) / 2.0));
    p.drawPixmap(at, glyph);
}

void TLRoundButton::enterEvent(QEnterEvent *) {
    setHot(true);
}

void TLRoundButton::leaveEvent(QEvent *) {
    setHot(false);
}

void TLRoundButton::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    setDown(true);
    // The button stays shaded for as long as the action blocks.
    if (action_) action_(this);
    setDown(false);
    // The pointer may have moved while the action ran, so the hover is taken from where the cursor
    // is now.
    setHot(rect().contains(mapFromGlobal(QCursor::pos())));
}
