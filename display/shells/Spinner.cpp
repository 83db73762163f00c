/*
 * A timer advances one step number modulo twelve, and each paint draws the spokes anew, fainter
 * the further they lie behind that step. The timer is started only when animation is wanted and
 * the widget is shown, whichever comes last.
 */
#include "display/shells/Spinner.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 12;
}

Spinner::Spinner(QWidget *parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    // About twelve frames a second, and only while shown.
    timer_.setInterval(83);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void Spinner::setAnimating(bool on) {
    // Remembered, so that a spinner switched on while hidden starts in showEvent.
    wanted_ = on;
    if (on && isVisible())
        timer_.start();
    else
        timer_.stop();
}

void Spinner::showEvent(QShowEvent *) {
    if (wanted_) timer_.start();
}

void Spinner::hideEvent(QHideEvent *) {
    timer_.stop();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    QColor c = palette().color(QPalette::WindowText);
    double r = std::min(width(), height()) / 2.0;
    for (int i = 0; i < kSpokes; i++) {
        // With step_ 2, spoke 2 has age 0 (alpha 1.0) and spoke 3 has age 11 (alpha 0.23). Adding
        // kSpokes keeps the remainder from going negative.
        int age = (step_ - i + kSpokes) % kSpokes;
        c.setAlphaF(1.0 - age * 0.07);
        p.setPen(QPen(c, r * 0.22, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.rotate(360.0 / kSpokes);
    }
}
