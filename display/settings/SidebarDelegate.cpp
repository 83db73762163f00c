/*
 * Draws the rows of the settings sidebar and gives their size. The row number of the model index
 * is used directly as the index into settings_pages(), so the model's rows must follow that
 * table's order. paint checks the range before it asks sidebar_tile for the tile; sidebar_tile
 * itself does not check, so other callers must pass a valid page.
 */
#include "display/settings/SidebarDelegate.h"

#include "common/prefs/prefs.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"
#include "display/settings/SettingsCard.h"
#include "display/settings/SettingsPageTable.h"

#include <QPainter>
#include <QPainterPath>

QImage sidebar_tile(int page, double scale) {
    // Real pixels: at scale 2 the image is 44 x 44. The ratio is set before the painter is made,
    // so the drawing below stays in 22 x 22 points.
    QImage img(QSize(22, 22) * scale, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(scale);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(sys_color(settings_pages()[page].colour));
    p.drawRoundedRect(QRectF(0, 0, 22, 22), 5.5, 5.5);
    // The page's symbol, 12 points semibold in white, in the middle.
    QPixmap s = symbol_pixmap(settings_pages()[page].symbol, 12, Qt::white, SymbolWeight::Semibold, scale);
    if (!s.isNull()) p.drawPixmap(QPointF(5, 5), s);
    return img;
}

void SidebarDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    int page = index.row();
    if (page < 0 || page >= settings_pages().size()) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QRect r = option.rect;
    if (option.state & QStyle::State_Selected) {
        QColor sel = settings_color(SettingsColor::Label);
        sel.setAlphaF(0.1);
        p->setPen(Qt::NoPen);
        p->setBrush(sel);
        p->drawRoundedRect(QRectF(r).adjusted(0, 1, 0, -1), 6, 6);
    }
    // The 22-point tile leaves 4 points above and below in the 30-point row.
    p->drawImage(QPointF(r.left() + 6, r.top() + 4), sidebar_tile(page, p->device()->devicePixelRatioF()));
    QFont f = option.font;
    f.setPixelSize(13);
    p->setFont(f);
    p->setPen(settings_color(SettingsColor::Label));
    p->drawText(QRectF(r.left() + 36, r.top() + 6, 160, 18), Qt::AlignLeft | Qt::AlignVCenter,
                TL(settings_pages()[page].title));
    p->restore();
}

QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const {
    return QSize(200, 30);
}
