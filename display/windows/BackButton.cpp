/*
 * Draws a pill-shaped button by hand on top of QAbstractButton, which supplies the pressing and
 * clicking. The static size() measures the pill from the fonts; sizeHint() and paintEvent() both
 * build on it, so the gaps summed there have to agree with the steps by which painting moves x.
 * Enter and leave events only switch the hover shade and ask for a repaint.
 */
#include "display/windows/BackButton.h"

#include "common/prefs/prefs.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cmath>

namespace {

// A font of the given size in Mac points, which are pixels here.
QFont font_of(double points, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    QScreen *s = QGuiApplication::primaryScreen();
    double dpi = s ? s->logicalDotsPerInchY() : 96;
    // Scaled so that a point comes out as a pixel: at 96 dpi, 12.5 becomes 9.375 pt, which is 12.5
    // pixels high.
    f.setPointSizeF(points * 72.0 / dpi);
    f.setWeight(weight);
    return f;
}

QFont label_font() {
    return font_of(12.5, QFont::Medium);
}
QFont hint_font() {
    return font_of(11.5, QFont::Normal);
}

// The chevron symbol at 11 points: its box.
constexpr double kSymbolW = 7, kSymbolH = 11;

QString label() {
    return TL("Back");
}
const char *const kHint = "Esc";

bool dark(const QPalette &p) {
    return p.color(QPalette::Window).lightness() < 128;
}

} // namespace

BackButton::BackButton(QWidget *parent) : QAbstractButton(parent) {
    // A click must not take the keyboard focus from the guest view.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    setToolTip(TL("Go back (Esc)"));
    setAccessibleName(label());
    setText(label());
    setFixedSize(sizeHint());
}

QSizeF BackButton::size() {
    double label_w = QFontMetricsF(label_font()).horizontalAdvance(label());
    double hint_w = QFontMetricsF(hint_font()).horizontalAdvance(kHint);
    // Left margin 9, chevron 7, gap 4, label, gap 6, hint, right margin 10: texts of 28.3 and 20.1
    // give 84.4, rounded up to 85.
    return QSizeF(std::ceil(kSymbolW + 9 + 4 + label_w + 6 + hint_w + 10), 24);
}

QSize BackButton::sizeHint() const {
    return QSize((int)size().width(), 28);
}

void BackButton::enterEvent(QEnterEvent *e) {
    hover = true;
    update();
    QAbstractButton::enterEvent(e);
}

void BackButton::leaveEvent(QEvent *e) {
    hover = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void BackButton::paintEvent(QPaintEvent *) {
    QSizeF s = size();
    QRectF b = rect();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixels put the 1-pixel outline on pixel centres, so it stays sharp. In an 85 by 28
    // button the pill runs from 0.5 to 84.5 across and from 2.5 to 25.5 down.
    QRectF pill(b.right() - s.width() + 0.5, std::round(b.center().y() - s.height() / 2) + 0.5,
                s.width() - 1, s.height() - 1);
    double radius = (s.height() - 1) / 2;
    // Pressed wins over hover. On a dark palette the fill is 0.06 at rest, 0.13 hovered and 0.20
    // pressed; on a light one there is none at rest.
    double shade = isDown() ? 0.14 : hover ? 0.07 : 0;
    bool dk = dark(palette());
    QPainterPath shape;
    shape.addRoundedRect(pill, radius, radius);
    if (dk)
        p.fillPath(shape, QColor::fromRgbF(1, 1, 1, 0.06 + shade));
    else if (shade > 0)
        p.fillPath(shape, QColor::fromRgbF(0, 0, 0, shade));
    p.setPen(QPen(dk ? QColor::fromRgbF(1, 1, 1, 0.14) : QColor::fromRgbF(0, 0, 0, 0.13), 1));
    p.drawPath(shape);

    QColor text = palette().color(QPalette::WindowText);
    QColor secondary = text;
    secondary.setAlphaF(0.5);
    double x = pill.left() + 9, mid = pill.center().y();
    // The chevron, drawn as the symbol would be.
    QPainterPath chevron;
    double top = std::round(mid - kSymbolH / 2);
    chevron.moveTo(x + kSymbolW - 1.5, top + 1);
    chevron.lineTo(x + 1.5, top + kSymbolH / 2);
    chevron.lineTo(x + kSymbolW - 1.5, top + kSymbolH - 1);
    p.setPen(QPen(text, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(chevron);
    x += kSymbolW + 4;

    p.setRenderHint(QPainter::TextAntialiasing);
    // Draws at x and moves x past the text, so the calls must come in reading order. Each font is
    // centred by its own height.
    auto draw = [&](const QString &t, const QFont &f, const QColor &c) {
        QFontMetricsF m(f);
        p.setFont(f);
        p.setPen(c);
        double baseline = std::round(mid - m.height() / 2) + m.ascent();
        p.drawText(QPointF(x, baseline), t);
        x += m.horizontalAdvance(t);
    };
    draw(label(), label_font(), text);
    x += 6;
    draw(kHint, hint_font(), secondary);
}
