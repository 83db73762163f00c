/*
 * Supplies the settings' colours and draws a card, a rounded panel with its rows stacked and
 * hairlines between them. The constructor fills lines_ in step with rows_, and lineAbove depends
 * on the two having equal length and order. The panel's colours are asked for at each paint, while
 * a hairline takes its colour when it is built.
 */
#include "display/settings/SettingsCard.h"

#include "display/look/palette.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>

bool settings_dark() {
    return look_dark();
}

QColor settings_color(SettingsColor c) {
    bool dark = look_dark();
    switch (c) {
    case SettingsColor::Label:
        return sys_color(SysColor::Label);
    case SettingsColor::Secondary:
        return sys_color(SysColor::SecondaryLabel);
    case SettingsColor::Separator:
        return sys_color(SysColor::Separator);
    case SettingsColor::Accent:
        return sys_color(SysColor::Accent);
    case SettingsColor::Green:
        return sys_color(SysColor::Green);
    case SettingsColor::Track:
        // The track is a translucent overlay: 40 of 255 is about 16 % white on dark, 30 of 255
        // about 12 % black on light.
        return dark ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 30);
    case SettingsColor::CardFill:
        // White at 5 % on dark, black at 3.5 % on light.
        return dark ? QColor(255, 255, 255, 13) : QColor(0, 0, 0, 9);
    case SettingsColor::CardBorder: {
        QColor s = sys_color(SysColor::Separator);
        // Halves the separator's own opacity, so an alpha of 0.2 becomes 0.1.
        s.setAlphaF(s.alphaF() * 0.5);
        return s;
    }
    }
    // Reached by a value without a case; the colour returned is invalid.
    return QColor();
}

namespace {

// The hairline between two rows, inset 14 from both edges.
QWidget *hairline() {
    // The line sits in a holder because the layout's margins make the inset, while the holder
    // itself spans the card's width.
    auto *holder = new QWidget;
    auto *l = new QHBoxLayout(holder);
    l->setContentsMargins(14, 0, 14, 0);
    auto *line = new QFrame;
    line->setFixedHeight(1);
    // Without this the widget would not paint the palette's Window colour set below.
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
        // The first row has no line above and gets a null, which keeps the indexes aligned: three
        // rows give null, line, line.
        lines_ << line;
        // Adding a row to the layout makes it a child of the card, which then deletes it.
        stack->addWidget(rows[i]);
    }
}

QWidget *SettingsCard::lineAbove(QWidget *row) const {
    // indexOf gives -1 for a widget that is not a row, so null means either that or the first row.
    int i = rows_.indexOf(row);
    return i >= 0 ? lines_[i] : nullptr;
}

void SettingsCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen 0.5 wide reaches 0.25 to each side of its path, so this inset keeps the whole border
    // inside the widget. For a width of 100 the path runs from 0.25 to 99.75.
    QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    p.setPen(QPen(settings_color(SettingsColor::CardBorder), 0.5));
    p.setBrush(settings_color(SettingsColor::CardFill));
    p.drawRoundedRect(r, 10, 10);
}
