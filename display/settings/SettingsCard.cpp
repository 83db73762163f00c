#include "display/settings/SettingsCard.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>

bool settings_dark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor settings_color(SettingsColor c) {
    bool dark = settings_dark();
    switch (c) {
    case SettingsColor::Label:
        return dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
    case SettingsColor::Secondary:
        return dark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128);
    case SettingsColor::Separator:
        return dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26);
    case SettingsColor::Accent:
        return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case SettingsColor::Track:
        return dark ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 30);
    case SettingsColor::Green:
        return dark ? QColor(48, 209, 88) : QColor(40, 167, 69);
    case SettingsColor::CardFill:
        return dark ? QColor(255, 255, 255, 13) : QColor(0, 0, 0, 9);
    case SettingsColor::CardBorder: {
        QColor s = settings_color(SettingsColor::Separator);
        s.setAlphaF(s.alphaF() * 0.5);
        return s;
    }
    }
    return QColor();
}

namespace {

// The hairline between two rows, inset 14 from both edges.
QWidget *hairline() {
    auto *holder = new QWidget;
    auto *l = new QHBoxLayout(holder);
    l->setContentsMargins(14, 0, 14, 0);
    auto *line = new QFrame;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, settings_color(SettingsColor::Separator));
    line->setPalette(p);
    l->addWidget(line);
    holder->setFixedHeight(1);
    return holder;
}

} // namespace

SettingsCard::SettingsCard(const QList<QWidget *> &rows, QWidget *parent) : QFrame(parent), rows_(rows) {
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (int i = 0; i < rows.size(); i++) {
        QWidget *line = nullptr;
        if (i > 0) {
            line = hairline();
            stack->addWidget(line);
        }
        lines_ << line;
        stack->addWidget(rows[i]);
    }
}

QWidget *SettingsCard::lineAbove(QWidget *row) const {
    int i = rows_.indexOf(row);
    return i >= 0 ? lines_[i] : nullptr;
}

void SettingsCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    p.setPen(QPen(settings_color(SettingsColor::CardBorder), 0.5));
    p.setBrush(settings_color(SettingsColor::CardFill));
    p.drawRoundedRect(r, 10, 10);
}
