/*
 * Paints the picture back to front on a clear image: first the window, then a cleared gap over it,
 * then the phone with its slot. The icon is built by running that same painting at three sizes, so
 * none of them is a scaled bitmap.
 */
#include "display/bridges/MenubarImage.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

void rounded(QPainter &p, const QRectF &r, double radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    p.drawPath(path);
}

} // namespace

QImage tarvel_menubar_picture(int pixels) {
    QImage img(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // 18 points with the origin at the bottom left.
    p.scale(pixels / 18.0, pixels / 18.0);
    // Turns the y axis upwards: y = 0 lands on 18, the bottom edge, and y = 18 on 0. The move must
    // come before the flip, or everything falls above the image.
    p.translate(0, 18);
    p.scale(1, -1);
    p.setPen(QPen(Qt::black, 1.4));
    p.setBrush(Qt::NoBrush);
    rounded(p, QRectF(1.2, 4.2, 12.6, 10.0), 2.4);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (double x : {3.0, 4.9, 6.8}) p.drawEllipse(QRectF(x, 11.4, 1.2, 1.2));
    // The gap around the phone and the slot in it are cut out.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    // The cleared shape reaches 1.3 points beyond the phone on each side (10.4 - 9.1, 1.4 - 0.1).
    rounded(p, QRectF(9.1, 0.1, 9.2, 15.0), 2.9);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    rounded(p, QRectF(10.4, 1.4, 6.6, 12.4), 1.8);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    rounded(p, QRectF(12.3, 2.7, 2.8, 0.8), 0.4);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    return img;
}

QIcon tarvel_menubar_image() {
    QIcon icon;
    for (int k = 1; k <= 3; k++) icon.addPixmap(QPixmap::fromImage(tarvel_menubar_picture(18 * k)));
    icon.setIsMask(true);
    return icon;
}
