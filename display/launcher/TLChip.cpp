/*
 * Draws a chip as a white fill of varying opacity and reports clicks to its owner. Changes of the
 * on and hot flags go through refresh, which picks a target opacity and moves alpha_ towards it;
 * painting takes the fill from alpha_. A click does not switch the chip on by itself: that takes a
 * call of setOn.
 */
#include "display/launcher/TLChip.h"

#include "display/launcher/TLOwner.h"
#include "display/look/palette.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

TLChip::TLChip(const QString &title, int which, TLOwner *owner, QWidget *parent)
    : QWidget(parent), title_(title), which_(which), owner_(owner) {
    resize(100, 28);
    setAccessibleName(title);
    refresh();
}

void TLChip::setOn(bool on) {
    on_ = on;
    refresh();
}

void TLChip::setHot(bool on) {
    hot_ = on;
    refresh();
}

void TLChip::refresh() {
    bool dark = look_dark();
    // On wins over hot: in the dark look a chip that is both gets 0.2, not 0.13.
    double to = on_ ? (dark ? 0.2 : 0.92) : hot_ ? (dark ? 0.13 : 0.75) : (dark ? 0.075 : 0.5);
    // alpha_ is -1 until the constructor's refresh, so a new chip takes its first shade without a
    // fade.
    if (alpha_ < 0 || look_reduce_motion()) {
        alpha_ = to;
        update();
        return;
    }
    // The next fade starts from the opacity reached so far, so cutting one short causes no jump.
    delete shade_;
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

void TLChip::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor bg(255, 255, 255);
    bg.setAlphaF(alpha_);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    QFont f = look_font(15, on_ ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    p.setPen(sys_color(on_ ? SysColor::Label : SysColor::SecondaryLabel));
    QRectF label(4, std::round((height() - 19) / 2.0), width() - 8, 19);
    p.drawText(label, Qt::AlignCenter, QFontMetricsF(f).elidedText(title_, Qt::ElideRight, label.width()));
}

void TLChip::enterEvent(QEnterEvent *) {
    setHot(true);
}

void TLChip::leaveEvent(QEvent *) {
    setHot(false);
}

void TLChip::mouseReleaseEvent(QMouseEvent *e) {
    // Letting go outside the chip cancels the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && owner_)
        owner_->chipClicked(which_);
}
