/*
 * Keeps the highlight and divider it is given and paints them, with the tiles' dots, beneath the
 * child widgets. The setters repaint only the areas touched, except setColors, which repaints all.
 * Dots are not stored here: each paint reads them from the tiles.
 */
#include "display/launcher/TLGrid.h"

#include "display/launcher/TLTile.h"
#include "display/look/palette.h"

#include <QPaintEvent>
#include <QPainter>

TLGrid::TLGrid(QWidget *parent) : QWidget(parent) {}

void TLGrid::setHighlight(const QRectF &r, double opacity) {
    QRectF old = hl_;
    hl_ = r;
    hlOpacity_ = opacity;
    // Both the old and the new place need a repaint, or a moving highlight would leave a trail;
    // the margin of 2 covers its smoothed edge.
    update(old.toAlignedRect().adjusted(-2, -2, 2, 2));
    update(r.toAlignedRect().adjusted(-2, -2, 2, 2));
}

void TLGrid::setDivider(const QRectF &r, bool shown) {
    if (r == div_ && shown == divShown_) return;
    update(div_.toAlignedRect());
    div_ = r;
    divShown_ = shown;
    update(r.toAlignedRect());
}

void TLGrid::setColors(const QColor &highlight, const QColor &divider) {
    hlColor_ = highlight;
    divColor_ = divider;
    update();
}

void TLGrid::paintEvent(QPaintEvent *e) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (hlOpacity_ > 0.005 && hl_.intersects(e->rect())) {
        p.setOpacity(hlOpacity_);
        p.setBrush(hlColor_);
        p.drawRoundedRect(hl_, 14, 14);
        // Without this reset the divider would take on the highlight's opacity.
        p.setOpacity(1);
    }
    if (divShown_) p.fillRect(div_, divColor_);
    QColor dot = sys_color(SysColor::Label);
    dot.setAlphaF(0.65);
    for (QObject *o : children()) {
        auto *t = qobject_cast<TLTile *>(o);
        if (!t || t->isHidden() || t->dotOpacity() <= 0.005) continue;
        // dotRect is relative to its tile: a dot at (40, 90) in a tile at (200, 100) is drawn at
        // (240, 190).
        QRectF r = t->dotRect().translated(t->pos());
        if (!r.intersects(e->rect())) continue;
        p.setOpacity(t->dotOpacity());
        p.setBrush(dot);
        p.drawRoundedRect(r, 2, 2);
    }
}
