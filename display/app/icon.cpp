/*
 * Paints two images with QPainter, both cleared to transparent and scaled so that fixed design
 * coordinates fit any pixel size. The large icon flips the y axis once for the whole drawing; the
 * small one keeps Qt's downward y and converts each box instead. What is painted later lies on
 * top, so the order of the steps is the stacking order: shadow, plate, window, phone, gloss, rim.
 * The helpers keep no state, but clip, origin, pen and brush carry over from step to step until a
 * restore.
 */
#include "display/app/icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

// Adding 0.5 rounds the alpha to the nearest step: 0.45 gives 115.25 and so 115, where plain
// truncation would give 114.
QColor rgb(int r, int g, int b, double a = 1) {
    return QColor(r, g, b, int(a * 255 + 0.5));
}
QColor white(double a) {
    return rgb(255, 255, 255, a);
}

QPainterPath rounded(const QRectF &r, double corner) {
    QPainterPath p;
    p.addRoundedRect(r, corner, corner);
    return p;
}

// A soft shadow: the shape drawn in growing outlines of falling alpha.
void shadow(QPainter &p, const QPainterPath &shape, QPointF offset, double radius, QColor c, double opacity) {
    p.save();
    p.translate(offset);
    const int steps = 8;
    // Every pass has the same alpha, a eighth of the opacity; the fade comes from overlap. Half of
    // each pen lies outside the path, so with radius 22 the outlines reach from 22 points down to
    // 2.75 beyond the shape, and points near it are covered more often.
    for (int i = steps; i >= 1; i--) {
        QColor k = c;
        k.setAlphaF(opacity / steps);
        p.setPen(QPen(k, radius * 2 * i / steps, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(k);
        p.drawPath(shape);
    }
    p.restore();
}

// A gradient over a frame in unit points of the frame, y up.
QLinearGradient linear(const QRectF &f, QPointF s, QPointF e) {
    return QLinearGradient(f.x() + s.x() * f.width(), f.y() + s.y() * f.height(), f.x() + e.x() * f.width(),
                           f.y() + e.y() * f.height());
}

void glow(QPainter &p, const QRectF &f, QColor c) {
    QRadialGradient g(f.center(), f.width() / 2);
    g.setColorAt(0, c);
    // The outer stop keeps the hue and loses only its alpha. The radius is half the width, so in a
    // square frame the corners lie beyond the last stop and stay unpainted.
    QColor clear = c;
    clear.setAlpha(0);
    g.setColorAt(1, clear);
    p.fillRect(f, g);
}

} // namespace

QImage tarvel_icon_image(int pixels) {
    QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The design's coordinates: 1024 points, origin at the bottom left.
    p.scale(pixels / 1024.0, pixels / 1024.0);
    // Shift and flip together take a design point (x, y) to (x, 1024 - y): at 512 pixels, (100,
    // 100) lands on (50, 462).
    p.translate(0, 1024);
    p.scale(1, -1);

    const QRectF plate(100, 100, 824, 824);
    QPainterPath plate_path = rounded(plate, 185);
    // With y pointing up, the negative offset drops the shadow below the plate. It is drawn before
    // the clip is set, which would cut it off.
    shadow(p, plate_path, QPointF(0, -12), 22, Qt::black, 0.35);

    p.save();
    p.setClipPath(plate_path);
    // Runs from (182.4, 924) to (841.6, 100), upper left to lower right.
    QLinearGradient bg = linear(plate, {0.1, 1}, {0.9, 0});
    bg.setColorAt(0, rgb(47, 107, 255));
    bg.setColorAt(0.5, rgb(106, 76, 245));
    bg.setColorAt(1, rgb(164, 59, 224));
    p.fillRect(plate, bg);
    // From here to the matching restore, coordinates count from the plate's lower left corner, 0
    // to 824. The glows reach past the plate and the clip trims them.
    p.translate(plate.topLeft());
    glow(p, QRectF(-260, 260, 900, 900), rgb(127, 224, 255, 0.55));
    glow(p, QRectF(380, -420, 900, 900), rgb(61, 220, 132, 0.45));

    // The desktop window with its buttons and two lines of text.
    const QRectF desk(120, 290, 520, 380);
    p.setPen(QPen(white(0.55), 6));
    p.setBrush(white(0.22));
    // The inset of 3 is half the pen's width, so the stroke's outer edge falls on the window's
    // frame.
    p.drawRoundedRect(desk.adjusted(3, 3, -3, -3), 53, 53);
    p.setPen(Qt::NoPen);
    for (double x : {38, 84, 130}) {
        p.setBrush(white(0.75));
        p.drawEllipse(QRectF(desk.x() + x, desk.y() + 322, 26, 26));
    }
    p.setBrush(white(0.35));
    p.drawRoundedRect(QRectF(desk.x() + 40, desk.y() + 40, 300, 30), 15, 15);
    p.setBrush(white(0.25));
    p.drawRoundedRect(QRectF(desk.x() + 40, desk.y() + 92, 200, 30), 15, 15);

    // The phone in front of it.
    const QRectF phone(470, 150, 330, 600);
    QPainterPath phone_path = rounded(phone, 70);
    shadow(p, phone_path, QPointF(-10, -20), 30, rgb(26, 11, 92), 0.45);
    p.fillPath(phone_path, white(1));
    const QRectF screen(phone.x() + 22, phone.y() + 22, 286, 556);
    p.save();
    // This clip replaces the plate's until the restore below brings that one back.
    p.setClipPath(rounded(screen, 50));
    QLinearGradient sg = linear(screen, {0.5, 0}, {0.5, 1});
    sg.setColorAt(0, rgb(61, 220, 132));
    sg.setColorAt(0.5, rgb(31, 181, 168));
    sg.setColorAt(1, rgb(30, 107, 255));
    p.fillRect(screen, sg);
    p.translate(screen.topLeft());
    // The pen is still off from the window's buttons, since shadow() restores the one it found.
    p.setBrush(rgb(11, 21, 48, 0.9));
    p.drawRoundedRect(QRectF(108, 508, 70, 24), 12, 12);
    const QPointF tiles[] = {{48, 300}, {158, 300}, {48, 190}, {158, 190}};
    for (int i = 0; i < 4; i++) {
        p.setBrush(white(i == 0 ? 0.95 : 0.6));
        p.drawRoundedRect(QRectF(tiles[i], QSizeF(80, 80)), 22, 22);
    }
    p.setBrush(white(0.8));
    p.drawRoundedRect(QRectF(93, 26, 100, 10), 5, 5);
    p.restore();

    // Runs from the top edge down: white fades out by the middle, then a faint black comes in.
    QLinearGradient gloss(412, 824, 412, 0);
    gloss.setColorAt(0, white(0.22));
    gloss.setColorAt(0.5, white(0));
    gloss.setColorAt(1, rgb(0, 0, 0, 0.08));
    p.fillRect(QRectF(0, 0, 824, 824), gloss);
    p.restore();

    // Clip and shifted origin are gone here, so the rim uses the full design coordinates. Inset
    // and corner both give way by 2, half the pen.
    p.setPen(QPen(white(0.28), 4));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(plate.adjusted(2, 2, -2, -2), 183, 183);
    return img;
}

QImage tarvel_menubar_image(int pixels, const QColor &c) {
    QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The design's origin is at the bottom left.
    p.scale(pixels / 18.0, pixels / 18.0);
    // Turns a box measured from the bottom into Qt's coordinates: y 4.2 with height 10 gets its
    // top at 18 - 4.2 - 10 = 3.8.
    auto box = [](double x, double y, double w, double h) { return QRectF(x, 18 - y - h, w, h); };
    p.setPen(QPen(c, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box(1.2, 4.2, 12.6, 10.0), 2.4, 2.4);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (double x : {3.0, 4.9, 6.8}) p.drawEllipse(box(x, 11.4, 1.2, 1.2));
    // Erases the window where the phone will stand, 1.3 points wider on each side, which leaves a
    // transparent gap around the phone. The later clear cuts a slot into the phone itself.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRoundedRect(box(9.1, 0.1, 9.2, 15.0), 2.9, 2.9);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawRoundedRect(box(10.4, 1.4, 6.6, 12.4), 1.8, 1.8);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawRoundedRect(box(12.3, 2.7, 2.8, 0.8), 0.4, 0.4);
    return img;
}
