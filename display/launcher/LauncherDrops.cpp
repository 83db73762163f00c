// The launcher window's installing: the open panel, file drops and the drag
// watch with its overlay and fade, the status toast, the PNG snapshot and
// the test hooks.
#include "common/prefs/prefs.h"
#include "display/app/log.h"
#include "display/launcher/DragWatch.h"
#include "display/launcher/LauncherUI.h"
#include "display/launcher/LauncherUIDelegate.h"
#include "display/launcher/Spinner.h"
#include "display/launcher/TLDropOverlay.h"
#include "display/launcher/TLGrid.h"
#include "display/launcher/TLRoot.h"
#include "display/launcher/TLRoundButton.h"
#include "display/launcher/TLTile.h"
#include "display/launcher/TLWindow.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"
#include "display/windows/GuestWindow.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSaveFile>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVariantAnimation>

#include <cmath>

namespace {

// Three passes of a box blur of the radius, which look like a Gaussian's.
QImage blurred(const QImage &src, int radius) {
    // A radius of 0 hands the picture back untouched, which is how the fade back to the plain
    // views gets a sharp picture.
    if (radius <= 0 || src.isNull()) return src;
    // Averaging premultiplied pixels weights each colour by its alpha, so transparent areas do not
    // bleed dark into the edges. No colour sum exceeds the alpha sum, so the divided result stays
    // a valid premultiplied pixel.
    QImage img = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int w = img.width(), h = img.height();
    // A copy of the row or column being worked on: the pass writes into the image in place, while
    // the window still needs the old values behind it.
    std::vector<uint32_t> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        int n = horizontal ? w : h, m = horizontal ? h : w;
        for (int j = 0; j < m; j++) {
            auto px = [&](int i) -> QRgb & {
                return horizontal ? ((QRgb *)img.scanLine(j))[i] : ((QRgb *)img.scanLine(i))[j];
            };
            for (int i = 0; i < n; i++) line[i] = px(i);
            int sum[4] = {0, 0, 0, 0};
            // Adds (k = 1) or removes (k = -1) one sample of the window. Indexes past either end
            // are clamped, so the border pixel repeats outward instead of the edges fading.
            auto add = [&](int i, int k) {
                QRgb v = line[std::clamp(i, 0, n - 1)];
                sum[0] += k * qAlpha(v), sum[1] += k * qRed(v), sum[2] += k * qGreen(v),
                    sum[3] += k * qBlue(v);
            };
            // Fills the window for pixel 0. With radius 4 that is samples -4 to 4, nine in all,
            // which matches span.
            for (int i = -radius; i <= radius; i++) add(i, 1);
            int span = 2 * radius + 1;
            // The window slides, so the cost per pixel does not grow with the radius. With radius
            // 4, after pixel 0 is written sample -4 leaves and sample 5 enters, ready for pixel 1.
            for (int i = 0; i < n; i++) {
                px(i) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
                add(i - radius, -1);
                add(i + radius + 1, 1);
            }
        }
    };
    for (int k = 0; k < 3; k++) {
        pass(true);
        pass(false);
    }
    return img;
}

// The cover that shows the launcher's views blurred and faded while files
// are dragged: the panel's colour, then the views' picture.
class Frost : public QWidget {
  public:
    // The mouse goes through the cover to the widgets beneath, so showing it takes no clicks or
    // drags from them.
    explicit Frost(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    QColor bg;
    // sharp is the picture taken once when a drag begins; picture is the blurred copy made from it
    // for the current state, and the one that is painted.
    QImage sharp, picture;
    double factor = 1;
    int radius = 0;
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), bg);
        // The opacity is set after the fill, so it thins the views alone. At a factor of 0.35 the
        // panel colour makes up the other 65 percent of an opaque pixel.
        p.setOpacity(factor);
        p.drawImage(QRectF(rect()), picture);
    }
};

// The suffix is what follows the last dot, in any case: "Game.APK" passes, "game.apk.zip" does
// not. Dropped paths and the drag watch both go by this test.
bool installable(const QString &path) {
    QFileInfo f(path);
    QString ext = f.suffix().toLower();
    // Regular files only: a folder named like an APK is no APK.
    return (ext == "apk" || ext == "apks" || ext == "xapk") && f.isFile();
}

} // namespace

// An empty list is how the drag handlers learn that a drag is not for them. Missing data,
// addresses that are not local files and files of other kinds all end that way, and a mixed drag
// keeps just its installable files.
QStringList LauncherUI::droppedPaths(const QMimeData *data) const {
    QStringList out;
    if (!data) return out;
    for (const QUrl &u : data->urls())
        if (u.isLocalFile() && installable(u.toLocalFile())) out << u.toLocalFile();
    return out;
}

void LauncherUI::installPanel() {
    if (headless_) return;
    auto *panel = new QFileDialog(win_, TL("Choose Android apps to install (.apk, .apks, .xapk)"));
    // The panel is opened without waiting for it, so it lives on the heap and frees itself when
    // closed.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setNameFilter(TL("Android apps") + " (*.apk *.apks *.xapk *.APK *.APKS *.XAPK)");
    panel->setLabelText(QFileDialog::Accept, TL("Install"));
    panel->setWindowModality(Qt::WindowModal);
    // Where downloaded APKs are, as the pick panel opens in the user's own
    // folders rather than the app's working directory.
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    panel->setDirectory(QFileInfo(downloads).isDir() ? downloads : QDir::homePath());
    // The chosen files take the same way as dropped ones, through startInstall.
    connect(panel, &QFileDialog::filesSelected, this,
            [this](const QStringList &files) { startInstall(files); });
    panel->open();
}

void LauncherUI::startInstall(const QStringList &paths) {
    if (paths.isEmpty()) return;
    // One file is named, without its folder; three files read as "3 files".
    QString subject = paths.size() == 1 ? QFileInfo(paths[0]).fileName() : TL("%1 files").arg(paths.size());
    showStatus(TL("Installing %1…").arg(subject), 0);
    // Must follow showStatus, which clears installing_ and hides the stop button for every status.
    // The other way round, the install could not be stopped from the toast.
    installing_ = true;
    toastStop_->show();
    layoutAll();
    // Comes last, so that a status shown from within this call replaces the installing toast and
    // is not overwritten by it.
    delegate_->launcherInstall(paths);
}

void LauncherUI::stopInstall() {
    // The status below clears installing_, so a second press while the stop is under way does
    // nothing.
    if (!installing_) return;
    QString text = TL("Stopping the install…");
    showStatus(text, 0);
    delegate_->launcherCancelInstall();
    // The timer is not tied to this object, so the guarded pointer tells whether the window still
    // exists when it fires.
    QPointer<LauncherUI> self = this;
    // A status of kind 0 has no timeout of its own. If no other status has come after three
    // minutes, the spinner gives way to a final message; comparing the text keeps a newer toast
    // from being replaced.
    QTimer::singleShot(180000, [self, text] {
        if (self && self->toastShown() && self->toastText() == text)
            self->showStatus(TL("Install stopped"), 2);
    });
}

void LauncherUI::toastFade(double to, std::function<void()> done) {
    auto *fx = static_cast<QGraphicsOpacityEffect *>(toast_->graphicsEffect());
    // Deleting a running animation does not emit finished, so the done of the fade it replaces
    // never runs. That is what keeps a toast shown again during its fade-out from being hidden a
    // moment later.
    delete toastAnim_;
    toastAnim_ = nullptr;
    int ms = look_ms(0.2);
    // Without animation the end value is set at once and done runs before this method returns.
    if (ms == 0) {
        fx->setOpacity(to);
        if (done) done();
        return;
    }
    toastAnim_ = new QVariantAnimation(this);
    toastAnim_->setDuration(ms);
    // Starts from the opacity of the moment, so a fade that cuts another short does not jump.
    toastAnim_->setStartValue(fx->opacity());
    toastAnim_->setEndValue(to);
    connect(toastAnim_, &QVariantAnimation::valueChanged, fx,
            [fx](const QVariant &v) { fx->setOpacity(v.toDouble()); });
    connect(toastAnim_, &QVariantAnimation::finished, this, [done] {
        if (done) done();
    });
    toastAnim_->start();
}

// Kind 0 is work under way: a spinner that stays until another status replaces it. Kind 1 is
// success, with a green mark for 3.5 seconds; kind 2 is a warning, with an orange one for 7
// seconds.
void LauncherUI::showStatus(const QString &text, int kind) {
    if (log_verbose()) dlog("launcher: toast (kind %d) %s\n", kind, text.toUtf8().constData());
    // The timer of the previous toast would otherwise hide this one early.
    if (toastTimer_) toastTimer_->stop();
    // Any new status ends the installing state. Callers that want the stop button set the flag and
    // show the button again afterwards.
    installing_ = false;
    toastStop_->hide();
    toastFull_ = text;
    if (kind == 0) {
        toastIcon_->hide();
        toastSpin_->start();
    } else {
        toastSpin_->stop();
        QColor tint = sys_color(kind == 1 ? SysColor::Green : SysColor::Orange);
        toastIcon_->setPixmap(
            symbol_pixmap(kind == 1 ? "checkmark.circle.fill" : "exclamationmark.triangle.fill", 16, tint,
                          SymbolWeight::Semibold, win_->devicePixelRatioF()));
        toastIcon_->setAlignment(Qt::AlignCenter);
        toastIcon_->show();
    }
    layoutAll();
    auto *fx = static_cast<QGraphicsOpacityEffect *>(toast_->graphicsEffect());
    // Hidden, or fading out: it comes back.
    if (toast_->isHidden() || toastAnim_) {
        // A hidden toast fades in from nothing; one caught fading out goes on from the opacity it
        // has.
        if (toast_->isHidden()) fx->setOpacity(0);
        toast_->show();
        toast_->raise();
        // Raising the toast puts it above its siblings, so the drop overlay is raised after it to
        // stay on top.
        drop_->raise();
        toastFade(1, nullptr);
    }
    if (kind == 1 || kind == 2) {
        if (!toastTimer_) {
            toastTimer_ = new QTimer(this);
            toastTimer_->setSingleShot(true);
            connect(toastTimer_, &QTimer::timeout, this, [this] { hideToast(); });
        }
        toastTimer_->start(kind == 1 ? 3500 : 7000);
    }
}

// The widget is hidden when the fade has ended, so toastShown still answers true during it. A
// showStatus in between deletes the animation, and this ending is dropped with it.
void LauncherUI::hideToast() {
    toastFade(0, [this] {
        toast_->hide();
        toastAnim_ = nullptr;
    });
}

// The text as given to showStatus. The stop and force-stop callbacks compare it with their own to
// see whether their toast is still the current one.
QString LauncherUI::toastText() const {
    return toastFull_;
}

bool LauncherUI::toastShown() const {
    // isHidden looks at the toast's own flag, so the answer does not depend on whether the
    // launcher window itself is on screen.
    return !toast_->isHidden();
}

// 0 is no overlay, 1 is installable files being dragged somewhere, 2 is such files over this
// window.
int LauncherUI::dropState() const {
    return drop_->state();
}

void LauncherUI::watchDrags() {
    dragWatch_ = new DragWatch(this);
    connect(dragWatch_, &DragWatch::fileDrag, this, [this](const QStringList &paths) {
        // A hidden launcher ignores drags. Otherwise one installable file among the dragged ones
        // is enough to arm the overlay.
        if (!visible()) return;
        for (const QString &p : paths)
            if (installable(p)) {
                dragArm();
                return;
            }
    });
}

void LauncherUI::dragArm() {
    dragArmed_ = true;
    // Raises the state from 0 only, so files already over the window keep their state 2.
    if (drop_->state() == 0) dropShown(1);
    // A new drag report replaces the timer of the one before, so a single poll runs at a time.
    delete dragTimer_;
    dragTimer_ = new QTimer(this);
    connect(dragTimer_, &QTimer::timeout, this, [this] {
        // A drag that ends outside the window sends it no event, so the mouse button is polled
        // every 200 ms; its release ends the armed state.
        if (left_button_down()) return;
        dragTimer_->stop();
        // This runs inside the timer's own signal, so the timer is deleted later, from the event
        // loop, and not here.
        dragTimer_->deleteLater();
        dragTimer_ = nullptr;
        dragArmed_ = false;
        // State 2 is left to the drop and exit handlers, which bring the overlay down themselves.
        if (drop_->state() == 1) dropShown(0);
    });
    dragTimer_->start(200);
}

void LauncherUI::dropShown(int state) {
    if (log_verbose() && state != drop_->state()) dlog("launcher: drop overlay %d\n", state);
    drop_->setState(state);
    if (!frost_) {
        frost_ = new Frost(root_);
        frost_->hide();
    }
    auto *frost = static_cast<Frost *>(frost_);
    // The picture is taken on leaving the clear state. A non-empty dropFaded_ means one is already
    // held, so going from 1 to 2, or a new drag during the fade-out, reuses it.
    if (state != 0 && dropFaded_.isEmpty()) {
        for (QObject *o : root_->children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (!w || w == drop_ || w == background_ || w == frost_ || w->isHidden()) continue;
            dropFaded_.insert(w, 1.0);
        }
        // The views' picture without the panel: the cover draws the panel.
        drop_->hide();
        background_->hide();
        // Sized in device pixels to stay sharp: a 600 by 400 view at a ratio of 2 gives 1200 by
        // 800.
        frost->sharp = QImage(root_->size() * win_->devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        frost->sharp.setDevicePixelRatio(win_->devicePixelRatioF());
        frost->sharp.fill(Qt::transparent);
        root_->render(&frost->sharp, QPoint(), QRegion(), QWidget::DrawChildren);
        background_->show();
        drop_->show();
        frost->factor = 1;
    }
    // Nothing is held when the clear state is asked for while already clear, or when there are no
    // views to cover.
    if (dropFaded_.isEmpty()) return;
    frost->radius = state == 2 ? 8 : state == 1 ? 4 : 0;
    // Blurs from the sharp picture each time, so the blur does not build up between states. The
    // radius is in points: 8 at a ratio of 2 becomes 16 pixels.
    frost->picture = blurred(frost->sharp, (int)std::lround(frost->radius * win_->devicePixelRatioF()));
    frost->bg = look_dark() && !headless_ ? QColor(40, 40, 44) : QColor::fromRgbF(0.93, 0.94, 0.96);
    frost->setGeometry(root_->rect());
    frost->show();
    frost->stackUnder(drop_);
    double to = state == 2 ? 0.35 : state == 1 ? 0.6 : 1;
    // Runs when the fade is over. On the way to state 0 the picture ends sharp and fully opaque,
    // so the cover can go without a visible jump; emptying dropFaded_ makes the next drag take a
    // fresh picture.
    auto end = [this, state, frost] {
        if (state != 0) return;
        frost->hide();
        dropFaded_.clear();
    };
    // Deleting the running fade also drops its ending, so a fade-out overtaken by a new drag
    // cannot hide the cover.
    delete frostAnim_;
    frostAnim_ = nullptr;
    if (look_reduce_motion()) {
        frost->factor = to;
        frost->update();
        end();
        return;
    }
    frostAnim_ = new QVariantAnimation(this);
    frostAnim_->setDuration(150);
    frostAnim_->setStartValue(frost->factor);
    frostAnim_->setEndValue(to);
    connect(frostAnim_, &QVariantAnimation::valueChanged, frost, [frost](const QVariant &v) {
        frost->factor = v.toDouble();
        frost->update();
    });
    connect(frostAnim_, &QVariantAnimation::finished, this, end);
    frostAnim_->start();
}

bool LauncherUI::draggingEntered(const QMimeData *data) {
    if (droppedPaths(data).isEmpty()) return false;
    dropShown(2);
    return true;
}

bool LauncherUI::draggingUpdated(const QMimeData *data) {
    return !droppedPaths(data).isEmpty();
}

void LauncherUI::draggingExited() {
    // While the drag is still armed the files have just left this window, so the overlay steps
    // down to state 1 instead of vanishing.
    dropShown(dragArmed_ ? 1 : 0);
}

bool LauncherUI::performDragOperation(const QMimeData *data) {
    // Disarmed before the overlay goes. A poll timer still running then finds state 0 at its next
    // tick and merely removes itself.
    dragArmed_ = false;
    dropShown(0);
    QStringList paths = droppedPaths(data);
    if (!paths.isEmpty()) startInstall(paths);
    return !paths.isEmpty();
}

bool LauncherUI::writePNG(const QString &path) {
    // The root takes the window's size here, so that the layout below is right even if the window
    // has not been shown.
    root_->resize(win_->size());
    layoutAll();
    // The tile names are left out of this first picture because they are drawn again further down,
    // in black on the light panel. They are put back right after the render.
    for (TLTile *t : shown_) t->setNameShown(false);
    // A fixed scale of 2, so the file does not depend on the screen's pixel ratio.
    const double k = 2;
    QImage cached(root_->size() * k, QImage::Format_ARGB32_Premultiplied);
    cached.setDevicePixelRatio(k);
    cached.fill(Qt::transparent);
    // A widget's render leaves out children drawn through an effect: the
    // toast is drawn as it is.
    QGraphicsEffect *fade = toast_->graphicsEffect();
    fade->setEnabled(false);
    root_->render(&cached, QPoint(), QRegion(), QWidget::DrawChildren);
    fade->setEnabled(true);
    for (TLTile *t : shown_) t->setNameShown(true);

    QImage out(root_->size() * k, QImage::Format_RGBA8888);
    out.setDevicePixelRatio(k);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0.93, 0.94, 0.96));
    p.drawRoundedRect(QRectF(root_->rect()), 26, 26);
    p.drawImage(QPointF(0, 0), cached);
    if (!scroll_->isHidden()) {
        QRect vis = scroll_->geometry();
        // The grid's offset within the root includes how far it is scrolled, so the divider lands
        // where the window has it.
        QPoint off = grid_->mapTo(root_, QPoint(0, 0));
        p.setClipRect(vis);
        if (grid_->dividerShown()) p.fillRect(grid_->dividerRect().translated(off), QColor(0, 0, 0, 31));
        for (TLTile *t : shown_) {
            QPointF o = t->mapTo(root_, QPoint(0, 0));
            QRectF sq = t->plateRect().translated(o);
            // Tiles whose plate is scrolled out of the viewport are skipped.
            if (!sq.intersects(QRectF(vis))) continue;
            p.save();
            QPainterPath clip;
            clip.addRoundedRect(sq, TLTile::kRadius, TLTile::kRadius);
            // Intersecting keeps the viewport's clip in force; replacing it would let a
            // half-scrolled tile paint outside the grid's area.
            p.setClipPath(clip, Qt::IntersectClip);
            p.fillRect(sq, Qt::white);
            p.drawPixmap(sq, t->picture(), QRectF(QPointF(0, 0), t->picture().size()));
            // Back to the viewport's clip alone, since the name lies outside the rounded plate.
            p.restore();
            QRectF nr = t->nameRect().translated(o);
            p.setFont(TLTile::nameFont());
            p.setPen(Qt::black);
            p.drawText(nr, Qt::AlignHCenter | Qt::AlignTop,
                       QFontMetricsF(TLTile::nameFont()).elidedText(t->name(), Qt::ElideRight, nr.width()));
            if (t->running()) {
                p.setBrush(QColor(0, 0, 0, 153));
                p.drawRoundedRect(t->dotRect().translated(o), 2, 2);
            }
        }
        p.setClipping(false);
    }
    // What lies over the grid stays over it, as the first picture has it.
    for (QWidget *over : {toast_, (QWidget *)drop_}) {
        if (over->isHidden() || (over == drop_ && drop_->state() == 0)) continue;
        QRectF r = over->geometry();
        // The source rectangle counts image pixels: a toast at x 100 and 200 wide is read from x
        // 200, 400 wide.
        p.drawImage(r, cached, QRectF(r.topLeft() * k, r.size() * k));
    }
    p.end();
    // The file at the path is replaced on commit, so a failed write leaves an earlier snapshot as
    // it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !out.save(&f, "PNG")) return false;
    return f.commit();
}

void LauncherUI::queryForTest(const QString &text) {
    search_->setText(text);
    refilter();
}

bool LauncherUI::clickForTest(const QString &pkg) {
    // False tells the caller that no tile exists for the package; otherwise this takes the same
    // way as a real click.
    if (!tiles_.contains(pkg)) return false;
    tileClicked(pkg);
    return true;
}

void LauncherUI::installingForTest(const QString &name) {
    // The same toast as startInstall shows, in the same order, but the delegate is not asked to
    // install anything.
    showStatus(TL("Installing %1…").arg(name), 0);
    installing_ = true;
    toastStop_->show();
    layoutAll();
}

void LauncherUI::stopInstallForTest() {
    stopInstall();
}

void LauncherUI::openMoreMenuForTest() {
    moreMenu(moreButton_);
}
