// One app of the launcher: its icon on a rounded plate with a shadow, its
// name below, and a dot that shows while the app runs (breathing while it is
// being launched; the grid draws the dot, which lies below the tile's own
// frame). Pressing springs the plate smaller. Clicks and the context menu go
// to the launcher window.
#pragma once
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class TLOwner;
class QVariantAnimation;

class TLTile : public QWidget {
    Q_OBJECT
  public:
    // The tile's size in points, and its icon plate's.
    static constexpr int kWidth = 100, kHeight = 101;
    static constexpr double kPlate = 61, kRadius = 13.725;

    // icon gives the app's icon when the tile is first drawn, unless the
    // picture came before (takePicture).
    TLTile(const QString &pkg, const QString &name, std::function<QImage()> icon, TLOwner *owner,
           QWidget *parent = nullptr);
    ~TLTile() override;

    const QString &pkg() const { return pkg_; }
    const QString &name() const { return name_; }
    const QString &pinyinFull() const { return pinyinFull_; }
    const QString &pinyinInitials() const { return pinyinInitials_; }
    // The name and the package folded for search.
    const QString &foldedName() const { return foldedName_; }
    const QString &foldedPkg() const { return foldedPkg_; }
    // The icon on its plate, as drawn (the icon itself is not kept); made
    // at first need.
    const QPixmap &picture() const;
    // This tile draws the other's picture (the recent row's tiles share
    // their app's).
    void sharePicture(const TLTile *other);
    bool hasPicture() const { return !picture_.isNull(); }
    // A picture made off the main thread (platePicture); kept unless the
    // tile has made its own meanwhile.
    void takePicture(const QImage &plate);
    // The icon on its plate at ratio pixels a point; any thread.
    static QImage platePicture(const QImage &icon, double ratio);
    // The pixels a point of the pictures now (headless: of the snapshots);
    // main thread.
    static double pictureRatio(bool headless);

    bool running() const { return running_; }
    bool launching() const { return launching_; }
    double launchedAt() const { return launchedAt_; }
    void setRunning(bool on);
    void setLaunching(bool on);
    bool pressed() const { return pressed_; }
    void setPressed(bool on);
    // The plate's scale now (1 at rest).
    double plateScale() const { return scale_; }

    // The dot, in the tile's coordinates, and how much it shows (0 to 1).
    QRectF dotRect() const;
    double dotOpacity() const { return dot_; }
    bool breathing() const;
    // The plate's square and the name's frame, in the tile's coordinates.
    QRectF plateRect() const;
    QRectF nameRect() const;
    static QFont nameFont();
    void setNameShown(bool on);
    // The colours follow the appearance.
    void refreshColors();

  protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void contextMenuEvent(QContextMenuEvent *) override;
    // The dot lies outside the tile: the grid draws it again wherever the
    // tile goes.
    void moveEvent(QMoveEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    void showDot();
    void setDot(double v);
    void dotChanged(QPoint at);
    void makePicture(const QImage &icon) const;

    QString pkg_, name_, pinyinFull_, pinyinInitials_, foldedName_, foldedPkg_;
    TLOwner *owner_;
    mutable QPixmap picture_;
    mutable std::function<QImage()> icon_;
    QPointer<const TLTile> shares_;
    bool running_ = false, launching_ = false, pressed_ = false, nameShown_ = true;
    double launchedAt_ = 0;
    double scale_ = 1, dot_ = 0;
    QColor edge_, label_;
    QVariantAnimation *press_ = nullptr, *fade_ = nullptr, *breathe_ = nullptr;
};
