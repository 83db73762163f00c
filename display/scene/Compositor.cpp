/*
 * Paints a layer tree by recursion: background, then contents, then sublayers in their order, so
 * later ones lie on top. Every layer works inside its parent's transform, opacity and clip, which
 * save and restore keep from its siblings.
 */
#include "display/scene/Compositor.h"

#include "display/scene/SceneSurface.h"

#include <QPainter>

#include <cmath>

namespace {

void draw_contents(QPainter &p, const Layer &l) {
    QImage img = l.contents->image(l.opaque, l.format, l.bgra);
    if (img.isNull()) return;
    QRectF unit = l.contents_rect;
    QRectF src(unit.x() * img.width(), unit.y() * img.height(), unit.width() * img.width(),
               unit.height() * img.height());
    QRectF target(QPointF(0, 0), l.bounds);
    // Only the surface's own pixels are read: a crop beyond its edges shows
    // what lies inside them, scaled as the whole crop would be.
    QRectF inside = src.intersected(QRectF(0, 0, img.width(), img.height()));
    if (inside.isEmpty() || src.width() <= 0 || src.height() <= 0) return;
    // For example, an image 100 wide with a crop from 50 to 150, shown 200 wide: sx is 2, the
    // pixels 50 to 100 are drawn, and they fill 0 to 100 of the target.
    double sx = target.width() / src.width(), sy = target.height() / src.height();
    QRectF t(target.x() + (inside.x() - src.x()) * sx, target.y() + (inside.y() - src.y()) * sy,
             inside.width() * sx, inside.height() * sy);
    // Nearest pixels when magnifying, filtered when making smaller.
    p.setRenderHint(QPainter::SmoothPixmapTransform, sx < 1 || sy < 1);
    p.drawImage(t, img, inside);
}

} // namespace

void compose(QPainter &p, const Layer &l) {
    if (l.opacity <= 0) return;
    p.save();
    p.translate(l.position);
    p.scale(l.scale_x, l.scale_y);
    if (l.flip_h) {
        // Together these send x to width - x, for the sublayers as well.
        p.translate(l.bounds.width(), 0);
        p.scale(-1, 1);
    }
    if (l.flip_v) {
        p.translate(0, l.bounds.height());
        p.scale(1, -1);
    }
    // Multiplied into the parent's opacity, so sublayers fade one by one and not as a group.
    p.setOpacity(p.opacity() * std::min(1.0, l.opacity));
    QRectF own(QPointF(0, 0), l.bounds);
    if (l.masks) p.setClipRect(own, Qt::IntersectClip);
    if (l.background.isValid() && l.background.alpha() > 0) p.fillRect(own, l.background);
    if (l.contents) draw_contents(p, l);
    for (const auto &s : l.sublayers) compose(p, *s);
    p.restore();
}

QImage render_image(const Layer &l, QImage::Format format) {
    int w = (int)std::floor(l.bounds.width()), h = (int)std::floor(l.bounds.height());
    if (w < 1 || h < 1) return QImage();
    QImage img(w, h, format);
    img.fill(Qt::transparent);
    QPainter p(&img);
    // A shallow copy: the sublayers are shared, and the caller's layer keeps its place and scale.
    Layer alone = l;
    alone.position = QPointF(0, 0);
    alone.scale_x = alone.scale_y = 1;
    compose(p, alone);
    return img;
}
