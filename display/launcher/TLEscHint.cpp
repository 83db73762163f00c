/*
 * Draws a two-part label in a capsule and acts as a small button. fit gives the size to reserve,
 * setWord swaps the word within that size, and painting centres the word and key name as one
 * group. The mouse handlers keep hot_ and down_, which choose the fill and text colour, and a
 * release inside runs the action.
 */
#include "display/launcher/TLEscHint.h"

#include "common/prefs/prefs.h"
#include "display/look/palette.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

const char *const kEsc = "Esc";

// Both fit and paintEvent take their fonts from these two functions, so the measured width is that
// of the drawn text.
QFont word_font() {
    return look_font(12.5, QFont::Medium);
}
QFont esc_font() {
    return look_font(11.5);
}

} // namespace

TLEscHint::TLEscHint(QWidget *parent) : QWidget(parent), word_(TL("Hide")) {
    setAccessibleName(word_);
    setCursor(Qt::ArrowCursor);
}

QSize TLEscHint::fit() const {
    QFontMetricsF w(word_font()), e(esc_font());
    // The wider translation decides, so setWord never needs a resize for these two. With a word of
    // 30 and a key name of 20 the width is 30 + 10 + 6 + 20 + 10 = 76.
    double word = std::max(w.horizontalAdvance(TL("Hide")), w.horizontalAdvance(TL("Clear")));
    return QSize((int)std::ceil(word + 10 + 6 + e.horizontalAdvance(kEsc) + 10), 24);
}

void TLEscHint::setWord(const QString &word) {
    if (word == word_) return;
    word_ = word;
    setAccessibleName(word);
    update();
}

void TLEscHint::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    bool dark = look_dark();
    QColor ink = dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
    double mid = height() / 2.0;
    // The half pixel offsets put the one pixel outline on pixel centres, which keeps it sharp: at
    // a height of 24 it runs from 0.5 to 23.5.
    QRectF capsule(0.5, std::round(mid - 12) + 0.5, width() - 1, 23);
    if (down_ || hot_) {
        QColor fill = ink;
        fill.setAlphaF(down_ ? (dark ? 0.22 : 0.14) : (dark ? 0.12 : 0.07));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(capsule, 11.5, 11.5);
    }
    QColor line = ink;
    line.setAlphaF(dark ? 0.16 : 0.13);
    p.setPen(QPen(line, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(capsule, 11.5, 11.5);
    QFontMetricsF wm(word_font()), em(esc_font());
    double ww = wm.horizontalAdvance(word_), ew = em.horizontalAdvance(kEsc);
    double x = std::round(capsule.center().x() - (ww + 6 + ew) / 2);
    double cy = capsule.center().y();
    p.setFont(word_font());
    p.setPen(sys_color(hot_ || down_ ? SysColor::Label : SysColor::SecondaryLabel, dark));
    // drawText takes a baseline here, so half of ascent minus descent centres the text: with 12
    // and 4 around a middle of 12 the baseline is 16 and the text spans 4 to 20.
    p.drawText(QPointF(x, std::round(cy + (wm.ascent() - wm.descent()) / 2)), word_);
    p.setFont(esc_font());
    p.setPen(sys_color(SysColor::TertiaryLabel, dark));
    p.drawText(QPointF(x + ww + 6, std::round(cy + (em.ascent() - em.descent()) / 2)), kEsc);
}

void TLEscHint::enterEvent(QEnterEvent *) {
    hot_ = true;
    update();
}

void TLEscHint::leaveEvent(QEvent *) {
    hot_ = false;
    update();
}

void TLEscHint::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    down_ = true;
    update();
}

// Dragging off the capsule with the button held drops the pressed look, and coming back restores
// it.
void TLEscHint::mouseMoveEvent(QMouseEvent *e) {
    bool in = rect().contains(e->position().toPoint());
    if (in != down_) {
        down_ = in;
        update();
    }
}

void TLEscHint::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    bool in = rect().contains(e->position().toPoint());
    // The pressed state ends before the action runs, so the action finds the button already
    // released.
    down_ = false;
    update();
    if (in && action_) action_();
}
