/*
 * A repeating timer advances one counter through twelve steps and repaints, and painting turns
 * that counter into the fading of twelve strokes.
 */
#include "display/launcher/Spinner.h"

#include "display/look/palette.h"

#include <QPainter>
#include <QTimer>

#include <cmath>

Spinner::Spinner(QWidget *parent) : QWidget(parent), timer_(new QTimer(this)) {
    // Twelve steps of 83 ms make a full turn in about a second.
    timer_->setInterval(83);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    QWidget::hide();
}

void Spinner::start() {
    if (!timer_->isActive()) timer_->start();
    show();
}

void Spinner::stop() {
    timer_->stop();
    QWidget::hide();
}

bool Spinner::spinning() const {
    return timer_->isActive();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double r = std::min(width(), height()) / 2.0;
    p.translate(width() / 2.0, height() / 2.0);
    QColor c = sys_color(SysColor::SecondaryLabel);
    for (int i = 0; i < 12; i++) {
        QColor k = c;
        // Stroke step_ is the faintest and the one before it is full: with step_ at 3, stroke 3
        // gets 0.2 and stroke 2 gets 0.2 + 0.8 * 11 / 11 = 1.
        k.setAlphaF(c.alphaF() * (0.2 + 0.8 * ((i + 12 - step_) % 12) / 11.0));
        p.setPen(QPen(k, std::max(1.5, r / 5), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.rotate(30);
    }
}
