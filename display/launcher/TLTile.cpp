/*
 * Draws an app's tile and turns mouse events into a press animation and calls on the owner. The
 * picture is found at first paint from the tile it shares with, or made from the icon function,
 * and then cached. Running and launching state both go through showDot, which drives dot_ with a
 * fade or a breathing loop. As the dot lies outside the tile, its changes are announced by
 * updating the parent, which must read dotOpacity and dotRect to draw it.
 */
#include "display/launcher/TLTile.h"

#include "display/app/log.h"
#include "display/guest/PlainText.h"
#include "display/launcher/TLOwner.h"
#include "display/launcher/search.h"
#include "display/look/Spring.h"
#include "display/look/palette.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMoveEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVariantAnimation>

#include <cmath>

namespace {

constexpr double kPlateTop = 12; // the plate's centre stands at y 42.5

// The plate's shadow (black at 0.22, radius 3, 1.5 points down), drawn once.
const QImage &shadow_image() {
    // Filled at the first call and kept without a lock; its one caller is paintEvent.
    static QImage img;
    if (!img.isNull()) return img;
    // Each blur pass spreads the shape by one pixel, so 6 pixels of margin hold all three passes.
    // The side is 61 + 12 = 73.
    const int pad = 6, side = (int)TLTile::kPlate + 2 * pad;
    QImage a(side, side, QImage::Format_ARGB32_Premultiplied);
    a.fill(Qt::transparent);
    {
        QPainter p(&a);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 255));
        p.drawRoundedRect(QRectF(pad, pad, TLTile::kPlate, TLTile::kPlate), TLTile::kRadius, TLTile::kRadius);
    }
    // Three box blurs of radius 1 come close to a Gaussian of radius 3's look.
    for (int pass = 0; pass < 3; pass++) {
        // Each pass reads from a copy; reading a itself would mix pixels already blurred into
        // their neighbours. The loops stay one pixel inside the edge so that the 3 by 3 window
        // never leaves the image.
        QImage b = a.copy();
        for (int y = 1; y < side - 1; y++)
            for (int x = 1; x < side - 1; x++) {
                int sum = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) sum += qAlpha(b.pixel(x + dx, y + dy));
                // The mean of nine alphas: just outside a straight edge three of them are 255, so
                // the first pass gives 765 / 9 = 85.
                int v = sum / 9;
                // Black has zero in its colour channels at any alpha, so the value is already
                // premultiplied.
                a.setPixel(x, y, qRgba(0, 0, 0, v));
            }
    }
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setOpacity(0.22);
    p.drawImage(0, 0, a);
    img = out;
    return img;
}

} // namespace

double TLTile::pictureRatio(bool headless) {
    // Headless runs are seen in snapshots, drawn at 2 pixels a point; the
    // screen at its own ratio.
    if (headless) return 2;
    QScreen *s = QGuiApplication::primaryScreen();
    return s ? s->devicePixelRatio() : 1.0;
}

TLTile::TLTile(const QString &pkg, const QString &name, std::function<QImage()> icon, TLOwner *owner,
               QWidget *parent)
    : QWidget(parent), pkg_(pkg), name_(name), owner_(owner), icon_(std::move(icon)) {
    resize(kWidth, kHeight);
    setAttribute(Qt::WA_Hover, false);
    setMouseTracking(false);
    // The search keys and folded names are worked out once here, so that filtering can compare
    // them without transforming the name again.
    SearchKeys k = search_keys(name);
    pinyinFull_ = k.full;
    pinyinInitials_ = k.initials;
    foldedName_ = search_fold(name);
    foldedPkg_ = search_fold(pkg);
    setToolTip(plain_tool_tip(QString("%1\n%2").arg(name, pkg)));
    refreshColors();
}

TLTile::~TLTile() = default;

// Looks in order at the cached picture, the shared tile's and the tile's own icon. shares_ is a
// QPointer, so when the other tile is gone this falls through to the icon. The cache is mutable
// because painting and const callers may fill it.
const QPixmap &TLTile::picture() const {
    if (picture_.isNull() && shares_) picture_ = shares_->picture();
    if (picture_.isNull()) {
        // Without an icon function, or when it gives a null image, the picture is the bare white
        // plate.
        makePicture(icon_ ? icon_() : QImage());
        // The function has served its purpose; dropping it frees whatever it holds.
        icon_ = nullptr;
    }
    return picture_;
}

// Clearing the cache makes the next picture() ask the other tile. Tiles must not share in a
// circle: with no picture cached, picture() would call itself without end.
void TLTile::sharePicture(const TLTile *other) {
    shares_ = other;
    picture_ = QPixmap();
    update();
}

void TLTile::takePicture(const QImage &plate) {
    // A picture that comes late, or to a tile that shares another's, is dropped. A null plate
    // leaves icon_ in place, so the tile can still make its own.
    if (!picture_.isNull() || shares_ || plate.isNull()) return;
    picture_ = QPixmap::fromImage(plate);
    icon_ = nullptr;
    update();
}

QImage TLTile::platePicture(const QImage &icon, double ratio) {
    // The plate's side in pixels: 122 at ratio 2, and 92 at ratio 1.5, where 91.5 is rounded up.
    int px = (int)std::lround(kPlate * ratio);
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, px, px), kRadius * ratio, kRadius * ratio);
        p.setClipPath(clip);
        // White shows through the transparent parts of an icon.
        p.fillRect(QRectF(0, 0, px, px), Qt::white);
        if (!icon.isNull()) {
            // Aspect fill: the shorter side fills the plate, the rest is cut.
            QSizeF s = icon.size();
            // The larger factor covers the plate. A 200 by 100 icon on 122 pixels gets k =
            // max(0.61, 1.22) = 1.22 and becomes 244 by 122; it is drawn from x = -61, so 61
            // pixels are clipped on each side.
            double k = std::max(px / s.width(), px / s.height());
            QSizeF d(s.width() * k, s.height() * k);
            QImage scaled = icon.scaled(d.toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            // Pixels onto pixels: an icon drawn at 2 pixels a point (the
            // placeholder symbol) would otherwise fill a quarter of the plate.
            scaled.setDevicePixelRatio(1);
            p.drawImage(QPointF((px - d.width()) / 2, (px - d.height()) / 2), scaled);
        }
    }
    // Set only after painting: until here all coordinates are pixels, and a ratio set earlier
    // would scale them.
    img.setDevicePixelRatio(ratio);
    return img;
}

void TLTile::makePicture(const QImage &icon) const {
    picture_ = QPixmap::fromImage(platePicture(icon, pictureRatio(owner_->headless())));
}

// paintEvent uses these stored colours, so a change of appearance shows on the edge and the name
// only once this is called again.
void TLTile::refreshColors() {
    bool dark = look_dark();
    edge_ = dark ? QColor(255, 255, 255, 41) : QColor(0, 0, 0, 26);
    label_ = sys_color(SysColor::Label, dark);
    update();
}

QFont TLTile::nameFont() {
    return look_font(13);
}

QRectF TLTile::plateRect() const {
    return QRectF(width() / 2.0 - kPlate / 2, kPlateTop, kPlate, kPlate);
}

QRectF TLTile::nameRect() const {
    return QRectF(4, 81, width() - 8, 17);
}

QRectF TLTile::dotRect() const {
    return QRectF(width() / 2.0 - 2, 102, 4, 4);
}

void TLTile::setNameShown(bool on) {
    nameShown_ = on;
    update();
}

void TLTile::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QRectF plate = plateRect();
    // The scaling covers the shadow, plate and edge; restoring before the name keeps the text at
    // its full size.
    p.save();
    if (scale_ != 1) {
        // Moving the centre to the origin and back makes the plate shrink around its own middle,
        // not the tile's corner.
        QPointF c = plate.center();
        p.translate(c);
        p.scale(scale_, scale_);
        p.translate(-c);
    }
    const QImage &sh = shadow_image();
    // The image's margin, (73 - 61) / 2 = 6, is taken off so that the shadow's shape lies under
    // the plate; the 1.5 points down are added here.
    double pad = (sh.width() - kPlate) / 2;
    p.drawImage(QPointF(plate.x() - pad, plate.y() - pad + 1.5), sh);
    const QPixmap &pic = picture();
    // The source rectangle counts pixels and the target points, so a 122 pixel picture fills the
    // 61 point plate.
    p.drawPixmap(plate, pic, QRectF(QPointF(0, 0), pic.size()));
    p.setPen(QPen(edge_, 0.5));
    p.setBrush(Qt::NoBrush);
    // Inset by half the pen's width, so the line stays within the plate.
    p.drawRoundedRect(plate.adjusted(0.25, 0.25, -0.25, -0.25), kRadius, kRadius);
    p.restore();
    if (nameShown_) {
        p.setFont(nameFont());
        p.setPen(label_);
        QRectF r = nameRect();
        p.drawText(r, Qt::AlignHCenter | Qt::AlignTop,
                   QFontMetricsF(nameFont()).elidedText(name_, Qt::ElideRight, r.width()));
    }
}

void TLTile::setPressed(bool on) {
    // mouseMoveEvent calls this for each move of a drag; without this check the spring would start
    // over each time.
    if (on == pressed_) return;
    pressed_ = on;
    double to = on ? 0.92 : 1.0;
    delete press_;
    press_ = nullptr;
    if (look_reduce_motion()) {
        scale_ = to;
        update();
        return;
    }
    press_ = on ? new SpringAnimation(24, 600, this) : new SpringAnimation(16, 300, this);
    // Starts from the present scale, so a release halfway through the press turns back from there.
    press_->setStartValue(scale_);
    press_->setEndValue(to);
    connect(press_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        scale_ = v.toDouble();
        update();
    });
    press_->start();
}

// Takes a tile position in the parent's coordinates, old or new. For a tile at (200, 0) the dot
// covers (248, 102) to (252, 106), and the extra pixel on each side takes in its soft edge.
void TLTile::dotChanged(QPoint at) {
    // A dot that does not show needs no drawing where it was or goes: a
    // filter moves hundreds of tiles at once.
    if (dot_ > 0.005 && parentWidget())
        parentWidget()->update(dotRect().translated(at).toAlignedRect().adjusted(-1, -1, 1, 1));
}

void TLTile::setDot(double v) {
    // Drawn while either value shows: going out, it is drawn away.
    dot_ = std::max(dot_, v);
    dotChanged(pos());
    // update() only schedules the painting, so the parent finds this new value when it draws.
    dot_ = v;
}

void TLTile::moveEvent(QMoveEvent *e) {
    dotChanged(e->oldPos());
    dotChanged(e->pos());
}

void TLTile::showEvent(QShowEvent *) {
    dotChanged(pos());
}

void TLTile::hideEvent(QHideEvent *) {
    dotChanged(pos());
}

bool TLTile::breathing() const {
    return breathe_ && breathe_->state() == QAbstractAnimation::Running;
}

// Both animations are dropped before new ones are made, so an old one cannot go on writing dot_. A
// launch starts a fade and the breathing together. When the app then runs, only a new fade is
// made, from wherever the breathing stood, say 0.4, up to 1. With reduced motion the dot jumps to
// its end value.
void TLTile::showDot() {
    delete breathe_;
    breathe_ = nullptr;
    delete fade_;
    fade_ = nullptr;
    double to = running_ || launching_ ? 1 : 0;
    bool breathe = launching_ && !running_ && !look_reduce_motion();
    if (look_reduce_motion()) {
        setDot(to);
    } else {
        fade_ = new QVariantAnimation(this);
        fade_->setDuration(200);
        fade_->setStartValue(dot_);
        fade_->setEndValue(to);
        connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            // While the tile breathes, the fade's values are ignored; otherwise two animations
            // would set the dot in turn.
            if (!breathing()) setDot(v.toDouble());
        });
        fade_->start();
    }
    if (breathe) {
        breathe_ = new QVariantAnimation(this);
        breathe_->setDuration(1200);
        breathe_->setStartValue(1.0);
        // One breath goes from 1 down to 0.15 at 600 ms and back, and repeats until showDot
        // deletes it.
        breathe_->setKeyValueAt(0.5, 0.15);
        breathe_->setEndValue(1.0);
        breathe_->setLoopCount(-1);
        connect(breathe_, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &v) { setDot(v.toDouble()); });
        breathe_->start();
    }
}

void TLTile::setRunning(bool on) {
    if (on == running_) return;
    running_ = on;
    // Cleared directly, not through setLaunching, so that showDot runs once with both flags
    // settled.
    if (on) launching_ = false;
    showDot();
}

void TLTile::setLaunching(bool on) {
    // Stamped before the check for a change, so launching again while already launching renews the
    // time.
    if (on) launchedAt_ = media_time();
    if (on == launching_) return;
    launching_ = on;
    showDot();
}

void TLTile::enterEvent(QEnterEvent *) {
    if (owner_) owner_->tileEntered(this);
}

void TLTile::leaveEvent(QEvent *) {
    setPressed(false);
    if (owner_) owner_->tileExited(this);
}

void TLTile::mousePressEvent(QMouseEvent *e) {
    // Control and a click stand for the context menu, as on the Mac.
    if (e->button() == Qt::LeftButton && (e->modifiers() & Qt::MetaModifier)) {
        // The menu is opened directly and setPressed is not called, so letting go without a move
        // is not taken for a click.
        QContextMenuEvent c(QContextMenuEvent::Mouse, e->position().toPoint(), e->globalPosition().toPoint());
        contextMenuEvent(&c);
        return;
    }
    if (e->button() == Qt::LeftButton) setPressed(true);
}

void TLTile::mouseMoveEvent(QMouseEvent *e) {
    // Dragging off the tile lets the plate up, and dragging back on presses it again.
    if (e->buttons() & Qt::LeftButton) setPressed(rect().contains(e->position().toPoint()));
}

void TLTile::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    // Read before it is cleared: a click counts only when the plate was still down and the pointer
    // is inside.
    bool was = pressed_;
    setPressed(false);
    if (was && rect().contains(e->position().toPoint()) && owner_) owner_->tileClicked(pkg_);
}

void TLTile::contextMenuEvent(QContextMenuEvent *e) {
    if (!owner_) return;
    QMenu *menu = owner_->menuFor(pkg_);
    if (!menu) return;
    // The menu deletes itself when closed, and popup returns at once, so menuFor must give a menu
    // that its owner does not keep for reuse.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}
