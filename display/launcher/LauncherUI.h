// The launcher window's controller: a panel that lists every installed
// Android app as a tile in a scrolling grid, with a search field, three
// filter chips (All, Recent, Running), a row of recently opened apps, a
// waiting state while Android starts and an empty state when nothing
// matches. It owns the window, its views, its state and its timers; the app
// data and every guest operation are its delegate's (Launcher).
//
// LauncherUI.cpp: the window, its layout, the grid, the keyboard and
// showing; LauncherMenus.cpp: the tile's context menu and the "more" menu;
// LauncherDrops.cpp: installing, file drops, the status toast, the PNG
// snapshot and the test hooks.
#pragma once
#include "display/launcher/AppList.h"
#include "display/launcher/LauncherUIDelegate.h"
#include "display/launcher/TLOwner.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class DragWatch;
class LauncherUIDelegate;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QScrollArea;
class QScrollBar;
class QTimer;
class QToolButton;
class QVariantAnimation;
class QWidget;
class SerialQueue;
class Spinner;
class TLChip;
class TLDropOverlay;
class TLEscHint;
class TLGrid;
class TLRoot;
class TLRoundButton;
class TLTile;
class TLWindow;

class LauncherUI : public QObject, public TLOwner {
    Q_OBJECT
  public:
    LauncherUI(LauncherUIDelegate *delegate, const QString &iconsDir, bool headless);
    ~LauncherUI() override;

    QWidget *window() const;
    bool headless() const override { return headless_; }
    const QList<AppEntry> &apps() const { return appList_; }

    // From the model.
    void setApps(const QList<AppEntry> &apps);
    void showWaiting();
    void setStarting(bool on);
    bool starting() const { return starting_; }
    void setNoFirstShow(bool on) { noFirstShow_ = on; }
    void setAsks(LauncherAsks asks) { asks_ = std::move(asks); }
    void refreshRunning();
    void noteLaunching(const QString &pkg);
    void show();
    void hide() override;
    bool visible() const;

    // From the views.
    void tileEntered(TLTile *tile) override;
    void tileExited(TLTile *tile) override;
    void tileClicked(const QString &pkg) override;
    QMenu *menuFor(const QString &pkg) override;
    void chipClicked(int which) override;
    void focusSearch() override;
    void escape() override;
    void layoutAll() override;
    void layoutGrid();
    void refreshColors();
    void windowDidBecomeKey() override;

    // Recent apps and matching (also the menus').
    QStringList recentPkgs() const;
    QList<TLTile *> recentTilesUpTo(int n);
    QList<TLTile *> listFor(const QString &query) const;
    static bool tileMatches(const TLTile *tile, const QString &query);
    void noteRecent(const QString &pkg);

    // Installing, drops and the toast.
    void installPanel() override;
    void startInstall(const QStringList &paths);
    void stopInstall();
    // kind 0 busy (until replaced), 1 done (3.5 s), 2 a warning (7 s).
    void showStatus(const QString &text, int kind);
    void hideToast();
    void dragArm();
    void dropShown(int state);
    bool draggingEntered(const QMimeData *data) override;
    bool draggingUpdated(const QMimeData *data) override;
    void draggingExited() override;
    bool performDragOperation(const QMimeData *data) override;
    // The more menu, at its button.
    void moreMenu(QWidget *button);

    // Snapshots and tests.
    bool writePNG(const QString &path);
    void queryForTest(const QString &text);
    bool clickForTest(const QString &pkg);
    void installingForTest(const QString &name);
    void stopInstallForTest();
    void openMoreMenuForTest();

    // What tests and the benchmark look at.
    const QList<TLTile *> &shownTiles() const { return shown_; }
    TLTile *tileOf(const QString &pkg) const { return tiles_.value(pkg); }
    TLTile *hotTile() const;
    int columns() const { return cols_; }
    int filter() const { return filter_; }
    QString searchText() const;
    QString statusText() const { return statusText_; }
    QString toastText() const;
    bool toastShown() const;
    bool installing() const { return installing_; }
    int dropState() const;
    QString emptyText() const;
    QString sectionTitle() const;
    QRectF dividerRect() const;
    TLGrid *grid() const { return grid_; }

  private:
    void build();
    QSize panelSize() const;
    QImage iconFor(const QString &pkg) const;
    // Makes the pictures of the tiles not drawn yet on a queue of their
    // own, so that a tile that comes into view (a key typed, a scroll) has
    // its icon ready.
    void warmPictures();
    void moveBy(int dx, int dy);
    void setHotTile(TLTile *tile);
    void moveHighlight(bool animated);
    void refilter();
    bool searchCommand(QKeyEvent *e);
    void fadeWindow(double to, double seconds, std::function<void()> done);
    QRect up(double x, double y, double w, double h) const; // a frame given from the bottom left
    void watchDrags();
    QStringList droppedPaths(const QMimeData *data) const;
    void toastFade(double to, std::function<void()> done);
    QMenu *choiceMenu(QMenu *parent, const QString &title, const QString &symbol, const QStringList &items,
                      int checked, std::function<void(int)> chosen);
    void confirmSheet(const QString &pkg, const QString &message, const QString &info, const QString &button,
                      std::function<void()> accepted);
    void uninstallTarvel();
    bool eventFilter(QObject *watched, QEvent *e) override;

    LauncherUIDelegate *delegate_;
    LauncherAsks asks_;
    QString iconsDir_;
    bool headless_;
    bool noFirstShow_ = false, starting_ = false, installing_ = false, haveApps_ = false, everShown_ = false,
         dragArmed_ = false;
    TLWindow *win_ = nullptr;
    TLRoot *root_ = nullptr;
    QWidget *background_ = nullptr, *toast_ = nullptr, *waiting_ = nullptr, *empty_ = nullptr;
    QWidget *rule_ = nullptr, *topRule_ = nullptr;
    QLabel *sectionText_ = nullptr, *toastText_ = nullptr, *emptyText_ = nullptr;
    // The toast's whole text; its label shows what fits.
    QString toastFull_;
    QLineEdit *search_ = nullptr;
    QString statusText_;
    QLabel *magnifier_ = nullptr, *toastIcon_ = nullptr, *emptyIcon_ = nullptr;
    QLabel *waitIcon_ = nullptr, *waitTitle_ = nullptr, *waitSub_ = nullptr;
    Spinner *toastSpin_ = nullptr, *waitSpin_ = nullptr;
    QToolButton *toastStop_ = nullptr;
    TLRoundButton *moreButton_ = nullptr;
    TLEscHint *escHint_ = nullptr;
    QList<TLChip *> chips_;
    int filter_ = 0;
    QScrollArea *scroll_ = nullptr;
    QScrollBar *scroller_ = nullptr;
    TLGrid *grid_ = nullptr;
    TLDropOverlay *drop_ = nullptr;
    QHash<QString, TLTile *> tiles_, recentTiles_;
    QList<TLTile *> shown_;
    QPointer<TLTile> hot_;
    int cols_ = 7;
    QList<AppEntry> appList_;
    QTimer *toastTimer_ = nullptr, *dragTimer_ = nullptr;
    double toastAlpha_ = 0;
    QVariantAnimation *toastAnim_ = nullptr, *hlMove_ = nullptr, *hlFade_ = nullptr, *winFade_ = nullptr;
    // The views faded while files are dragged, with their alpha before, and
    // the cover that shows them blurred.
    QMap<QWidget *, double> dropFaded_;
    QWidget *frost_ = nullptr;
    QVariantAnimation *frostAnim_ = nullptr;
    DragWatch *dragWatch_ = nullptr;
    QString emptySymbol_;
    std::unique_ptr<SerialQueue> pictureQueue_;
    std::shared_ptr<std::atomic<bool>> picturesStale_; // set when a newer list's work replaces it
};
