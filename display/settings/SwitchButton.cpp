/*
 * Draws the switch afresh from the button's checked, enabled and focus states on each paint;
 * QAbstractButton handles the input.
 */
#include "display/settings/SwitchButton.h"

#include "display/settings/SettingsCard.h"

#include <QPainter>

SwitchButton::SwitchButton(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize SwitchButton::sizeHint() const {
    return QSize(32, 18);
}

void SwitchButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    double radius = r.height() / 2;
    QColor track = isChecked() ? settings_color(SettingsColor::Accent) : settings_color(SettingsColor::Track);
    if (!isEnabled()) track.setAlphaF(track.alphaF() * 0.45);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(r, radius, radius);
    // At 32 x 18 the pill r spans 0.5 to 31.5, so the knob is 14 wide and starts at 16 when on and
    // at 2 when off.
    double d = r.height() - 3;
    double x = isChecked() ? r.right() - 1.5 - d : r.left() + 1.5;
    QColor knob(255, 255, 255, isEnabled() ? 255 : 190);
    // The shadow is the same circle half a pixel lower, drawn first so that the knob covers all
    // but its lower edge.
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(x, r.top() + 2, d, d));
    p.setBrush(knob);
    p.drawEllipse(QRectF(x, r.top() + 1.5, d, d));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(settings_color(SettingsColor::Accent), 1.5));
        p.drawRoundedRect(r, radius, radius);
    }
}
