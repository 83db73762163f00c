/*
 * Paints the drop prompt at an opacity that follows the state it is given. setState picks the text
 * and the strength of the tint and frame at once, then fades alpha_ to 0 or 1; painting multiplies
 * everything by alpha_. The widget is not hidden in state 0: it just paints nothing once the fade
 * is over.
 */
#include "display/launcher/TLDropOverlay.h"

#include "common/prefs/prefs.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

TLDropOverlay::TLDropOverlay(QWidget *parent) : QWidget(parent), title_(TL("Drop to install")) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TLDropOverlay::setState(int state) {
    state_ = state;
    // State 0 leaves the title alone, so the prompt fades out with the words it last showed.
    if (state == 1) title_ = TL("Drag here to install");
    if (state == 2) title_ = TL("Drop to install");
    tint_ = state == 2 ? 0.12 : 0.04;
    stroke_ = state == 2 ? 0.9 : 0.45;
    double to = state == 0 ? 0 : 1;
    delete fade_;
    // Cleared because the reduced motion branch makes no new animation, and the next call would
    // delete the old one twice.
    fade_ = nullptr;
    if (look_reduce_motion()) {
        alpha_ = to;
    } else {
        fade_ = new QVariantAnimation(this);
        fade_->setDuration(150);
        // Starts from the current opacity: a drag that ends at 0.6 fades from 0.6 to 0.
        fade_->setStartValue(alpha_);
        fade_->setEndValue(to);
        connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            alpha_ = v.toDouble();
            update();
        });
        fade_->start();
    }
    // Needed even with a fade running: going from state 1 to 2 at full opacity changes the title,
    // tint and frame but not alpha_.
    update();
}

void TLDropOverlay::paintEvent(QPaintEvent *) {
    if (alpha_ <= 0.005) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(alpha_);
    QColor accent = sys_color(SysColor::Accent);
    QColor bg = accent;
    bg.setAlphaF(tint_);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(rect()), 26, 26);
    QColor line = accent;
    line.setAlphaF(stroke_);
    QPen pen(line, 2);
    pen.setDashPattern({5, 3.5}); // 10 on, 7 off, in units of the pen's width
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(12, 12, -12, -12), 16, 16);
    // The icon and both lines are placed from the middle: at a height of 600 the icon's top is at
    // 236, and the two text boxes end at 326 and 350.
    double mid = height() / 2.0, cx = width() / 2.0;
    QPixmap icon = symbol_pixmap("arrow.down.app", 48, accent, SymbolWeight::Light, devicePixelRatioF());
    p.drawPixmap(QPointF(std::round(cx - 24), std::round(mid - 16 - 48)), icon);
    QFont tf = look_font(20, QFont::DemiBold), sf = look_font(13);
    QFontMetricsF tm(tf), sm(sf);
    QString sub = TL(".apk, .apks and .xapk");
    p.setFont(tf);
    p.setPen(sys_color(SysColor::Label));
    double tw = tm.horizontalAdvance(title_), th = tm.height();
    // The extra pixel of width gives the text slack, as the box's left edge is rounded.
    p.drawText(QRectF(std::round(cx - tw / 2), std::round(mid + 26 - th), tw + 1, th), Qt::AlignCenter,
               title_);
    p.setFont(sf);
    p.setPen(sys_color(SysColor::SecondaryLabel));
    double sw = sm.horizontalAdvance(sub), sh = sm.height();
    p.drawText(QRectF(std::round(cx - sw / 2), std::round(mid + 50 - sh), sw + 1, sh), Qt::AlignCenter, sub);
}
