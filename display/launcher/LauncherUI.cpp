/*
 * Builds a launcher window by hand-placed geometry: a search line, three filter chips, a scrolling
 * grid of app tiles, a toast, and views for waiting and for an empty result. App lists come in
 * through setApps, which matches them against tiles kept by package name, and layoutGrid turns the
 * query, the filter and the recent list into placed tiles. That result, shown_, is what the arrow
 * keys and the moving highlight work from, with hot_ as the highlighted tile. Tile pictures are
 * made on a serial queue and posted back to the window object, so tiles are touched on its own
 * thread. Window state changes run through show, hide and fadeWindow, where a new fade replaces
 * the running one.
 */
#include "display/launcher/LauncherUI.h"

#include "common/prefs/PrefsEvents.h"
#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/icon.h"
#include "display/app/log.h"
#include "display/guest/PlainText.h"
#include "display/app/options.h"
#include "display/launcher/AppList.h"
#include "display/launcher/LauncherUIDelegate.h"
#include "display/launcher/Spinner.h"
#include "display/launcher/TLChip.h"
#include "display/launcher/TLDropOverlay.h"
#include "display/launcher/TLEscHint.h"
#include "display/launcher/TLGrid.h"
#include "display/launcher/TLRoot.h"
#include "display/launcher/TLRoundButton.h"
#include "display/launcher/TLTile.h"
#include "display/launcher/TLWindow.h"
#include "display/launcher/search.h"
#include "display/look/Spring.h"
#include "display/look/palette.h"
#include "display/look/symbols.h"
#include "display/pause/SerialQueue.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

// Counts the newest app too: noteRecent puts that in first and then keeps at most 20 older ones.
constexpr int kRecentMax = 21;
const QColor kHeadlessBg = QColor::fromRgbF(0.93, 0.94, 0.96);

// The whole number nearest to v, a half going away from zero.
int nearest(double v) {
    return (int)std::lround(v);
}

// A panel of one colour: the window's background, the rules.
class Plate : public QWidget {
  public:
    explicit Plate(QWidget *parent) : QWidget(parent) {}
    QColor color;
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), color); }
};

// The light colour serves both headless windows and the light look; the dark grey needs a window
// that is on screen and a dark look.
QColor panel_color(bool headless) {
    if (headless || !look_dark()) return kHeadlessBg;
    return QColor(40, 40, 44);
}

// Sets two roles because QLabel draws with WindowText while text-entry widgets draw with Text.
// Starting from the widget's own palette leaves its other colours alone.
void set_text_color(QWidget *w, const QColor &c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
}

// Labels let the mouse through, so a click or hover on one reaches the widget beneath it.
QLabel *label(QWidget *parent, const QFont &f) {
    // Its texts may hold an app's label or Android's words.
    auto *l = plain_label(new QLabel(parent));
    l->setFont(f);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

// These labels sit in no layout and do not grow by themselves, so this must follow a change of
// text or font and come before any centring that reads their width.
void size_to_fit(QLabel *l) {
    l->resize(l->sizeHint());
}

} // namespace

// The delegate is held as a bare pointer and is not deleted here. build() comes first because
// refreshColors touches widgets that it creates.
LauncherUI::LauncherUI(LauncherUIDelegate *delegate, const QString &iconsDir, bool headless)
    : delegate_(delegate), iconsDir_(iconsDir), headless_(headless) {
    build();
    connect(LookEvents::instance(), &LookEvents::appearanceChanged, this, [this] { refreshColors(); });
    // Queued, so the uninstall starts from the event loop after the code that sent the signal has
    // returned.
    connect(
        PrefsEvents::instance(), &PrefsEvents::uninstallRequest, this, [this] { uninstallTarvel(); },
        Qt::QueuedConnection);
}

LauncherUI::~LauncherUI() {
    // The picture queue posts to this object: it ends first.
    if (picturesStale_) *picturesStale_ = true;
    // The stale flag is raised before this line, so a running job leaves at its next package
    // instead of working through the rest of its list.
    pictureQueue_.reset();
    delete win_;
}

QWidget *LauncherUI::window() const {
    return win_;
}

// Leaves 40 points of the free screen area and stops at 844 by 577. With 1280 by 600 free the
// result is 844 by 560. With no screen at all, 1440 by 900 is assumed.
QSize LauncherUI::panelSize() const {
    QScreen *s = QGuiApplication::primaryScreen();
    QRect v = s ? s->availableGeometry() : QRect(0, 0, 1440, 900);
    return QSize(std::min(v.width() - 40, 844), std::min(v.height() - 40, 577));
}

// Turns a rectangle measured from the bottom left, y growing upward, into Qt's top-left form. In a
// root 577 high, y 18 with height 36 gives a top of 577 - 18 - 36 = 523. It reads the root's
// present height, so results go stale when the window is resized.
QRect LauncherUI::up(double x, double y, double w, double h) const {
    return QRect(nearest(x), nearest(root_->height() - y - h), nearest(w), nearest(h));
}

void LauncherUI::build() {
    // The light look is set before any widget is made, so nothing picks up the dark colours first.
    if (headless_) look_set_dark(false);
    win_ = new TLWindow(this);
    win_->setWindowTitle("Tarvel");
    win_->setMinimumSize(520, 420);
    win_->resize(panelSize());
    auto *box = new QVBoxLayout(win_);
    box->setContentsMargins(0, 0, 0, 0);
    root_ = new TLRoot(nullptr, win_);
    box->addWidget(root_);
    // The box layout has not run yet at this point, and layoutAll reads the root's size, so it is
    // given by hand.
    root_->resize(win_->size());

    // Siblings made later lie on top in Qt, so the background has to be the first child.
    background_ = new Plate(root_);
    static_cast<Plate *>(background_)->color = panel_color(headless_);

    magnifier_ = label(root_, QFont());
    magnifier_->setAlignment(Qt::AlignCenter);

    search_ = new QLineEdit(root_);
    search_->resize(300, 30);
    search_->setFrame(false);
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    search_->setStyleSheet("QLineEdit { background: transparent; border: none; }");
    search_->setFont(look_font(22));
    search_->setPlaceholderText(TL("Android Apps"));
    search_->setAcceptDrops(false);
    // Key presses reach eventFilter before the line edit sees them, which lets arrows, Enter and
    // Escape steer the grid while the text keeps the focus.
    search_->installEventFilter(this);
    // Typing and clear() both arrive here, so the grid follows the text however it changes.
    connect(search_, &QLineEdit::textChanged, this, [this] { refilter(); });

    moreButton_ = new TLRoundButton("ellipsis", root_);
    moreButton_->setToolTip(TL("More"));
    moreButton_->setAction([this](TLRoundButton *b) { moreMenu(b); });

    escHint_ = new TLEscHint(root_);
    escHint_->resize(60, 24);
    escHint_->setAction([this] { escape(); });

    // The position in this array is also the chip's number and the value of filter_: 0 all, 1
    // recent, 2 running. Reordering the titles means changing the tests in layoutGrid, listFor and
    // refreshRunning too.
    const char *titles[] = {"All", "Recent", "Running"};
    for (int i = 0; i < 3; i++) chips_ << new TLChip(TL(titles[i]), i, this, root_);
    chips_[0]->setOn(true);

    topRule_ = new Plate(root_);
    rule_ = new Plate(root_);

    scroll_ = new QScrollArea(root_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The built-in bar is not drawn but still holds the range and position; scroller_ below
    // mirrors it.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The grid's size is set by layoutGrid, not stretched by the scroll area.
    scroll_->setWidgetResizable(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet("QScrollArea { background: transparent; }");
    grid_ = new TLGrid;
    grid_->setAutoFillBackground(false);
    scroll_->setWidget(grid_);
    // Repeated on purpose: QScrollArea::setWidget switches the widget's background filling on,
    // which would cover the panel colour.
    grid_->setAutoFillBackground(false);
    sectionText_ = label(grid_, look_font(15, QFont::Bold));
    sectionText_->hide();
    // The scroller lies over the grid's edge and shows only when there is
    // something to scroll, so the grid keeps its width.
    // It shows while the grid scrolls, and hides itself a moment later.
    scroller_ = new QScrollBar(Qt::Vertical, root_);
    scroller_->setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(128,128,128,140); border-radius: 4px;"
        " min-height: 30px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
    scroller_->hide();
    auto *idle = new QTimer(this);
    idle->setSingleShot(true);
    idle->setInterval(1200);
    // A handle that is being held keeps the bar on screen even when the time is up.
    connect(idle, &QTimer::timeout, scroller_, [this] {
        if (!scroller_->isSliderDown()) scroller_->hide();
    });
    QScrollBar *inner = scroll_->verticalScrollBar();
    // The page step sets the handle's length in proportion to the visible part, so it is renewed
    // along with the range.
    connect(inner, &QScrollBar::rangeChanged, scroller_, [this](int lo, int hi) {
        scroller_->setRange(lo, hi);
        scroller_->setPageStep(scroll_->height());
    });
    // Each change of position starts the 1.2 second wait afresh, so the bar stays while scrolling
    // goes on. A maximum of 0 means everything fits, and the bar is left hidden.
    connect(inner, &QScrollBar::valueChanged, scroller_, [this, idle](int v) {
        scroller_->setValue(v);
        if (scroller_->maximum() > 0 && !scroll_->isHidden()) {
            scroller_->show();
            scroller_->raise();
            idle->start();
        }
    });
    // The two bars drive each other without looping, because a Qt slider emits valueChanged only
    // when its value really differs.
    connect(scroller_, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

    toast_ = new QWidget(root_);
    // The style sheet set in refreshColors selects by this name, so the rounded background goes to
    // the panel and not to the labels inside it.
    toast_->setObjectName("toast");
    toast_->resize(300, 36);
    toast_->setAttribute(Qt::WA_StyledBackground);
    toastIcon_ = label(toast_, QFont());
    toastIcon_->setGeometry(14, 9, 18, 18);
    toastSpin_ = new Spinner(toast_);
    toastSpin_->setGeometry(15, 10, 16, 16);
    toastText_ = label(toast_, look_font(13, QFont::Medium));
    toastText_->setObjectName("toastText");
    toastStop_ = new QToolButton(toast_);
    toastStop_->setAutoRaise(true);
    toastStop_->setStyleSheet("QToolButton { border: none; background: transparent; }");
    toastStop_->setToolTip(TL("Stop installing"));
    toastStop_->setFocusPolicy(Qt::NoFocus);
    toastStop_->hide();
    connect(toastStop_, &QToolButton::clicked, this, [this] { stopInstall(); });
    auto *fx = new QGraphicsOpacityEffect(toast_);
    fx->setOpacity(0);
    toast_->setGraphicsEffect(fx);
    toast_->hide();

    waiting_ = new QWidget(root_);
    waitIcon_ = label(waiting_, QFont());
    QPixmap app = QPixmap::fromImage(tarvel_icon_image(256));
    // 256 pixels at a ratio of 256/88 measure 88 points, the size given to the label below, so the
    // icon stays sharp on dense screens.
    app.setDevicePixelRatio(256.0 / 88);
    waitIcon_->setPixmap(app);
    waitIcon_->resize(88, 88);
    waitTitle_ = label(waiting_, look_font(20, QFont::DemiBold));
    waitTitle_->setText(TL("Android is starting"));
    waitSub_ = label(waiting_, look_font(13));
    waitSub_->setText(TL("Usually a few seconds."));
    waitSpin_ = new Spinner(waiting_);
    waitSpin_->resize(20, 20);
    waiting_->hide();

    empty_ = new QWidget(root_);
    emptyIcon_ = label(empty_, QFont());
    emptyIcon_->resize(44, 44);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyText_ = label(empty_, look_font(15, QFont::Medium));
    emptySymbol_ = "magnifyingglass";
    empty_->hide();

    drop_ = new TLDropOverlay(root_);

    // Done once the child widgets exist. refreshColors and layoutAll use nearly all of them and so
    // have to come after their creation as well.
    root_->setUi(this);
    refreshColors();
    if (headless_) {
        // Never on a screen, but laid out as if shown, for the snapshots.
        win_->setAttribute(Qt::WA_DontShowOnScreen);
        win_->show();
    }
    layoutAll();
    if (!headless_) watchDrags();
    // The value is seconds, then optionally a colon and a state: "1.5:1" calls dropShown(1) after
    // 1500 ms, and "2" calls dropShown(2) after 2000 ms, 2 being the default state.
    QByteArray pd = qgetenv("TARVEL_LAUNCHER_PREVIEW_DROP");
    if (!pd.isNull()) {
        QString v = QString::fromUtf8(pd);
        double s = lenient_number(v.section(':', 0, 0));
        int state = v.contains(':') ? v.section(':', 1).toInt() : 2;
        QTimer::singleShot((int)(s * 1000), this, [this, state] { dropShown(state); });
    }
}

// Runs at the end of build and again on each change of appearance. Symbols are pixmaps with their
// colour drawn in, so a new palette would not reach them and they are made again here.
void LauncherUI::refreshColors() {
    bool dark = look_dark();
    static_cast<Plate *>(background_)->color = panel_color(headless_);
    background_->update();
    QColor sep = sys_color(SysColor::Separator, dark);
    static_cast<Plate *>(topRule_)->color = sep;
    static_cast<Plate *>(rule_)->color = sep;
    topRule_->update();
    rule_->update();
    grid_->setColors(dark ? QColor(255, 255, 255, 28) : QColor(0, 0, 0, 17), sep);
    QColor text = sys_color(SysColor::Label, dark), second = sys_color(SysColor::SecondaryLabel, dark);
    QPalette sp = search_->palette();
    sp.setColor(QPalette::Text, text);
    sp.setColor(QPalette::PlaceholderText, second);
    search_->setPalette(sp);
    magnifier_->setPixmap(
        symbol_pixmap("square.grid.2x2", 22, second, SymbolWeight::Light, win_->devicePixelRatioF()));
    set_text_color(sectionText_, text);
    set_text_color(toastText_, text);
    set_text_color(waitTitle_, text);
    set_text_color(waitSub_, second);
    set_text_color(emptyText_, second);
    emptyIcon_->setPixmap(symbol_pixmap(emptySymbol_, 36, sys_color(SysColor::TertiaryLabel, dark),
                                        SymbolWeight::Light, win_->devicePixelRatioF()));
    toastStop_->setIcon(symbol_icon("xmark.circle.fill", 15, sys_color(SysColor::TertiaryLabel, dark)));
    toastStop_->setIconSize(QSize(15, 15));
    toast_->setStyleSheet(dark && !headless_
                              ? "#toast { background: rgba(64,64,68,235); border-radius: 18px; }"
                              : "#toast { background: rgba(255,255,255,230); border-radius: 18px; }");
    for (TLChip *c : chips_) c->refresh();
    for (TLTile *t : tiles_) t->refreshColors();
    for (TLTile *t : recentTiles_) t->refreshColors();
    moreButton_->refresh();
    escHint_->update();
    drop_->update();
}

// Places everything from the root's current size, the root being filled from its top row down. The
// top row is worked out from right to left, since the search line gets whatever the button and the
// hint leave over.
void LauncherUI::layoutAll() {
    // t is the middle of the top row, 28 below the upper edge, in the upward coordinates that up()
    // takes.
    double W = root_->width(), H = root_->height(), t = H - 28;
    background_->setGeometry(0, 0, (int)W, (int)H);
    QRect more = up(W - 46, nearest(t - 15), 30, 30);
    moreButton_->setGeometry(more);
    magnifier_->setGeometry(up(20, nearest(t - 11), 24, 24));
    QSize hint = escHint_->fit();
    QRect esc =
        up(more.x() - 8 - hint.width(), nearest(t - hint.height() / 2.0), hint.width(), hint.height());
    escHint_->setGeometry(esc);
    // With a width of 844 the button starts at 798; a hint 60 wide then starts at 730, leaving 730
    // - 12 - 56 = 662 for the text. The max keeps the width from going negative in a narrow
    // window.
    search_->setGeometry(up(56, nearest(t - 17), std::max(0, esc.x() - 12 - 56), 30));
    double f = H - 56;
    topRule_->setGeometry(up(20, f - 1, W - 40, 1));
    int n = chips_.size();
    // Equal chips with gaps of 8 between margins of 20: for a width of 844 and three chips, (804 -
    // 16) / 3, about 262.7. Rounding is left to the placement, so it does not add up along the
    // row.
    double c = (W - 40 - 8 * (n - 1)) / n;
    for (int i = 0; i < n; i++) chips_[i]->setGeometry(up(nearest(20 + i * (c + 8)), f - 35, nearest(c), 24));
    QRect ruleR = up(20, f - 46, W - 40, 1);
    rule_->setGeometry(ruleR);
    double ruleY = f - 46;
    // The grid takes all that lies below the rule. In a root 577 high the rule is at 475 from the
    // bottom, so this is 474 high with its top at 103.
    QRect sv = up(0, 0, W, ruleY - 1);
    scroll_->setGeometry(sv);
    scroller_->setGeometry(sv.right() - 9, sv.y() + 2, 8, sv.height() - 4);

    // The toast, sized to its text.
    bool stop = !toastStop_->isHidden();
    double s = stop ? 26 : 0;
    QFontMetricsF fm(toastText_->font());
    double textW = fm.horizontalAdvance(toastFull_) + 1;
    // 40 on the left for the icon, 16 on the right and 2 spare. A text measuring 101 gives a toast
    // of 159 and a text box of 103; the stop button adds 26 to the toast and leaves the box as it
    // is. toastFull_ keeps the uncut words, so a wider window can show them again.
    double T = std::min(s + textW + 58, W - 80);
    int textBox = std::max(0, nearest(T - 56 - s));
    toastText_->setGeometry(40, nearest(36 - 9.5 - 17), textBox, 17);
    // Too long for the window: cut at the tail.
    toastText_->setText(fm.elidedText(toastFull_, Qt::ElideRight, textBox));
    toastStop_->setGeometry(nearest(T - 32), 36 - 8 - 20, 20, 20);
    toast_->setGeometry(up(nearest((W - T) / 2), 18, T, 36));

    // The waiting and empty views take the scroll view's frame.
    for (QWidget *v : {waiting_, empty_}) {
        v->setGeometry(sv);
        double h = sv.height(), m = h / 2, cx = sv.width() / 2.0;
        // Centres a widget sideways and puts its lower edge the given distance above the view's
        // bottom. In a view 474 high, an 88-point icon at 237 + 26 gets a top of 474 - 263 - 88 =
        // 123.
        auto place = [&](QWidget *w, double lower) {
            w->move(nearest(cx - w->width() / 2.0), nearest(h - lower - w->height()));
        };
        if (v == waiting_) {
            size_to_fit(waitTitle_);
            size_to_fit(waitSub_);
            place(waitIcon_, m + 26);
            place(waitTitle_, m - 12);
            place(waitSub_, m - 36);
            place(waitSpin_, m - 72);
        } else {
            size_to_fit(emptyText_);
            place(emptyIcon_, m + 26);
            place(emptyText_, m - 12);
        }
    }
    drop_->setGeometry(0, 0, (int)W, (int)H);
    // Keeps the overlay above its siblings, whatever has been raised since the last layout.
    drop_->raise();
    // Last, because it takes its width and least height from the scroll view placed above.
    layoutGrid();
}

// Rebuilds what the grid shows from the search text, filter_, the app list and the stored recent
// apps. Tiles are not created here except for the recent strip; the others are moved, shown or
// hidden. Call it after any change to one of these inputs.
void LauncherUI::layoutGrid() {
    // The scroll view has no frame and no scroll bars of its own: its width
    // is its content's.
    double A = scroll_->width();
    // Aims at tiles about 114.9 wide, which is seven across in the 844-point panel. A width of 520
    // gives 480 / 114.86 = 4.18, so four. The 0.01 keeps a quotient that rounding left just under
    // a whole number from losing a column.
    int cols = (int)std::floor((A - 40) / (804.0 / 7) + 0.01);
    cols = std::clamp(cols, 3, 10);
    cols_ = cols;
    // The columns share the full width between the margins, so d is usually fractional, and e
    // comes out as the 20-point margin.
    double d = (A - 40) / cols;
    double e = nearest((A - d * cols) / 2);
    QString query = search_->text().trimmed();

    QList<TLTile *> recent;
    // The strip above the list belongs to the plain All view and is at most one row, hence the
    // limit of cols.
    if (query.isEmpty() && filter_ == 0) recent = recentTilesUpTo(cols);
    for (int i = 0; i < recent.size(); i++)
        recent[i]->setGeometry(nearest(e + i * d), 6, nearest(d), TLTile::kHeight);
    double y0 = 6;
    grid_->setDivider(QRectF(20, 116, A - 40, 1), !recent.isEmpty());
    if (!recent.isEmpty()) y0 = 124;

    QList<TLTile *> list = listFor(query);
    QString title = !query.isEmpty() ? TL("Search Results")
                    : filter_ == 0   ? TL("All Apps")
                    : filter_ == 1   ? TL("Recent")
                                     : TL("Running");
    // Plain All has no heading, and an empty list has none either, since the empty view speaks for
    // it.
    bool titled = !((query.isEmpty() && filter_ == 0) || list.isEmpty());
    sectionText_->setText(title);
    size_to_fit(sectionText_);
    sectionText_->setGeometry(20, nearest(y0 + 2), sectionText_->width(), 20);
    sectionText_->setVisible(titled);
    double y1 = titled ? y0 + 30 : y0;
    // Fills row by row: with seven columns, index 9 goes to column 2 of row 1. Each position is
    // rounded from the exact product, so the error stays within half a point rather than growing
    // across the row.
    for (int i = 0; i < list.size(); i++) {
        int col = i % cols, row = i / cols;
        list[i]->setGeometry(nearest(e + col * d), nearest(y1 + row * TLTile::kHeight), nearest(d),
                             TLTile::kHeight);
    }
    // Tiles not placed leave the grid's drawing (hidden, which Qt skips).
    QList<TLTile *> placed = recent + list;
    QSet<TLTile *> on(placed.begin(), placed.end());
    for (QHash<QString, TLTile *> *h : {&tiles_, &recentTiles_})
        for (TLTile *t : *h) {
            // The test is true when a tile's state is the opposite of what is wanted, so
            // setVisible is called just for tiles that change.
            bool want = on.contains(t);
            if (t->isHidden() == want) t->setVisible(want);
        }
    shown_ = placed;
    // A part-filled row counts as a whole one: 15 tiles in seven columns need three rows.
    int rows = (int)std::ceil(list.size() / (double)cols);
    // At least as high as the scroll view, so a short list still fills it and gives nothing to
    // scroll.
    grid_->resize((int)A, std::max(nearest(y1 + rows * TLTile::kHeight + 14), scroll_->height()));
    // A tile that was just hidden cannot stay highlighted. The highlight then snaps without
    // sliding, so it keeps up with tiles while the window is being resized.
    if (hot_ && !on.contains(hot_)) hot_ = nullptr;
    moveHighlight(false);

    // Until the first app list arrives neither view shows, which leaves the space to the waiting
    // view.
    empty_->setVisible(haveApps_ && shown_.isEmpty());
    scroll_->setVisible(haveApps_);
    if (!query.isEmpty()) {
        emptyText_->setText(TL("Nothing found for “%1”").arg(query));
        emptySymbol_ = "magnifyingglass";
    } else if (filter_ == 1) {
        emptyText_->setText(TL("No apps opened yet"));
        emptySymbol_ = "clock";
    } else {
        emptyText_->setText(TL("No apps running"));
        emptySymbol_ = "macwindow";
    }
    emptyIcon_->setPixmap(symbol_pixmap(emptySymbol_, 36, sys_color(SysColor::TertiaryLabel),
                                        SymbolWeight::Light, win_->devicePixelRatioF()));
    // The words may have changed since layoutAll placed them, so the label is sized and centred
    // again with the same sums.
    if (!empty_->isHidden()) {
        size_to_fit(emptyText_);
        double h = empty_->height(), m = h / 2;
        emptyText_->move(nearest(empty_->width() / 2.0 - emptyText_->width() / 2.0),
                         nearest(h - (m - 12) - emptyText_->height()));
    }
}

// A tile matches on its folded name or package, or on its pinyin. The full pinyin may match
// anywhere, the initials just from the start: with initials "wxzf", "wx" matches there and "zf"
// does not. Spaces are dropped for pinyin, so "wei xin" is looked up as "weixin". listFor holds
// the same tests and has to change along with this.
bool LauncherUI::tileMatches(const TLTile *tile, const QString &query) {
    if (query.isEmpty()) return true;
    QString folded = search_fold(query);
    if (tile->foldedName().contains(folded) || tile->foldedPkg().contains(folded)) return true;
    QString bare = QString(query).remove(' ').toLower();
    return tile->pinyinFull().contains(bare) || tile->pinyinInitials().startsWith(bare);
}

// The order depends on the filter: Recent follows the stored list, newest first, while the other
// two keep the order given to setApps.
QList<TLTile *> LauncherUI::listFor(const QString &query) const {
    // Folded once here rather than once for every tile.
    QString folded = search_fold(query), bare = QString(query).remove(' ').toLower();
    auto matches = [&](const TLTile *t) {
        if (query.isEmpty()) return true;
        return t->foldedName().contains(folded) || t->foldedPkg().contains(folded) ||
               t->pinyinFull().contains(bare) || t->pinyinInitials().startsWith(bare);
    };
    QList<TLTile *> out;
    if (filter_ == 1) {
        for (const QString &p : recentPkgs())
            if (TLTile *t = tiles_.value(p); t && matches(t)) out << t;
        return out;
    }
    for (const AppEntry &a : appList_) {
        TLTile *t = tiles_.value(a.pkg);
        if (!t || !matches(t)) continue;
        if (filter_ == 2 && !t->running()) continue;
        out << t;
    }
    return out;
}

// Stored packages with no tile at present are skipped but not erased, so an app that comes back
// regains its place.
QStringList LauncherUI::recentPkgs() const {
    QStringList out;
    for (const QJsonValue &v : D().value(PrefKey::TarvelRecentApps).toArray())
        if (tiles_.contains(v.toString())) out << v.toString();
    return out;
}

// An app can stand in the strip and in the full list at once, and one widget has one position, so
// the strip uses second tiles of its own. They are made when first needed and kept for later
// layouts.
QList<TLTile *> LauncherUI::recentTilesUpTo(int n) {
    QList<TLTile *> out;
    for (const QString &p : recentPkgs()) {
        if (out.size() >= n) break;
        TLTile *main = tiles_.value(p);
        TLTile *r = recentTiles_.value(p);
        // A changed name means a new tile. Deleting a null pointer does nothing, and the insert
        // below replaces the old pointer in the table. main is not null, since recentPkgs returns
        // packages that have a tile.
        if (!r || r->name() != main->name()) {
            delete r;
            r = new TLTile(p, main->name(), nullptr, this, grid_);
            // The strip's tile gets no icon function; its picture comes from the main tile.
            r->sharePicture(main);
            r->hide();
            recentTiles_.insert(p, r);
        }
        // Copied at every layout, because a kept tile may have missed changes while it was out of
        // the strip.
        r->setRunning(main->running());
        r->setLaunching(main->launching());
        out << r;
    }
    return out;
}

// Moves the package to the front without doubling it: noting c in a, b, c stores c, a, b.
void LauncherUI::noteRecent(const QString &pkg) {
    QJsonArray list = D().value(PrefKey::TarvelRecentApps).toArray();
    QJsonArray out{pkg};
    for (const QJsonValue &v : list)
        if (v.toString() != pkg && out.size() < kRecentMax) out.append(v);
    D().set(PrefKey::TarvelRecentApps, out);
}

// Falls back to a dashed outline when the delegate returns a null image, so the caller does not
// get an empty picture for want of an icon.
QImage LauncherUI::iconFor(const QString &pkg) const {
    QImage icon = delegate_->launcherIcon(pkg);
    if (!icon.isNull()) return icon;
    QPixmap dashed =
        symbol_pixmap("app.dashed", 48, sys_color(SysColor::TertiaryLabel, false), SymbolWeight::Light, 2);
    return dashed.toImage();
}

// Matches the new list against the existing tiles. A tile whose label is unchanged is kept with
// its picture and state; a new or renamed app gets a fresh one, and tiles of apps no longer listed
// are deleted from both tables.
void LauncherUI::setApps(const QList<AppEntry> &apps) {
    appList_ = apps;
    haveApps_ = true;
    QSet<QString> listed;
    for (const AppEntry &a : apps) {
        listed.insert(a.pkg);
        TLTile *t = tiles_.value(a.pkg);
        if (t && t->name() == a.label) continue;
        delete t;
        // A copy, because the icon function lives on in the tile after this loop is done.
        QString pkg = a.pkg;
        t = new TLTile(
            pkg, a.label, [this, pkg] { return iconFor(pkg); }, this, grid_);
        t->hide();
        tiles_.insert(a.pkg, t);
        // take removes the entry before the tile is deleted. The next recentTilesUpTo builds it
        // again under the new name.
        delete recentTiles_.take(a.pkg);
    }
    for (QHash<QString, TLTile *> *h : {&tiles_, &recentTiles_})
        for (auto it = h->begin(); it != h->end();) {
            if (listed.contains(it.key())) {
                ++it;
                continue;
            }
            // The iterator is moved on by erase, so the loop stays valid while entries go.
            delete it.value();
            it = h->erase(it);
        }
    waiting_->hide();
    waitSpin_->stop();
    // Undoes what showWaiting did; setting a null effect makes Qt delete the dimming one.
    search_->setEnabled(true);
    for (TLChip *c : chips_) c->setGraphicsEffect(nullptr);
    // Before the layout, because new tiles do not know yet whether their app runs and the Running
    // filter goes by that.
    refreshRunning();
    layoutGrid();
    if (!everShown_ && !noFirstShow_) show();
    warmPictures();
}

// Makes missing pictures ahead of time, off the UI thread. It does nothing when each tile has one
// or when no icon folder is set.
void LauncherUI::warmPictures() {
    QStringList pkgs;
    for (const AppEntry &a : appList_)
        if (TLTile *t = tiles_.value(a.pkg); t && !t->hasPicture()) pkgs << a.pkg;
    if (pkgs.isEmpty() || iconsDir_.isEmpty()) return;
    // Tells the previous job to stop. What it has not delivered still counts as missing in the
    // list just gathered, so the new job takes it over.
    if (picturesStale_) *picturesStale_ = true;
    // Shared with the job, so the flag stays valid for an old job after picturesStale_ points to a
    // new one.
    auto stale = std::make_shared<std::atomic<bool>>(false);
    picturesStale_ = stale;
    if (!pictureQueue_) pictureQueue_ = std::make_unique<SerialQueue>("tarvel.icons");
    double ratio = TLTile::pictureRatio(headless_);
    // The job works from copies of the folder, ratio and packages and uses this object just as the
    // target for posting results.
    QString dir = iconsDir_;
    pictureQueue_->async([this, pkgs, ratio, dir, stale] {
        QList<QPair<QString, QImage>> made;
        // Posts a batch to the object's own thread. The tile is looked up again by package there,
        // since setApps may have replaced or removed it in the meantime.
        auto hand_over = [&] {
            if (made.isEmpty()) return;
            QMetaObject::invokeMethod(
                this,
                [this, made] {
                    for (const auto &[pkg, picture] : made)
                        if (TLTile *t = tiles_.value(pkg)) t->takePicture(picture);
                },
                Qt::QueuedConnection);
            made.clear();
        };
        for (const QString &pkg : pkgs) {
            // Pictures not yet handed over are dropped here along with the rest of the job.
            if (*stale) return;
            QImage icon = app_icon_in(dir, pkg);
            // No icon of its own: its tile draws the placeholder itself.
            if (icon.isNull()) continue;
            made.append({pkg, TLTile::platePicture(icon, ratio)});
            // In batches, so pictures appear as they are made without a post for each: 40 of them
            // go over as 16, 16 and, after the loop, 8.
            if (made.size() >= 16) hand_over();
        }
        hand_over();
    });
}

// Has no effect once an app list has arrived; setApps is what ends this state.
void LauncherUI::showWaiting() {
    if (haveApps_) return;
    waiting_->show();
    scroll_->hide();
    search_->setEnabled(false);
    for (TLChip *c : chips_) {
        auto *fx = new QGraphicsOpacityEffect(c);
        fx->setOpacity(0.45);
        // The chip owns its effect and deletes the previous one, so repeated calls do not pile up
        // dimming.
        c->setGraphicsEffect(fx);
    }
    waitSpin_->start();
    refreshRunning();
    if (!everShown_ && !noFirstShow_) show();
}

// Just stores the flag; the status words change at the next refreshRunning.
void LauncherUI::setStarting(bool on) {
    starting_ = on;
}

// Asks the delegate about each app and copies the answer to the tile and its twin in the strip. It
// does not schedule itself, so the tiles are as fresh as its last call.
void LauncherUI::refreshRunning() {
    bool changed = false;
    double now = media_time();
    for (TLTile *t : tiles_) {
        bool run = delegate_->launcherIsRunning(t->pkg());
        changed |= run != t->running();
        t->setRunning(run);
        // A launch that has not shown up within 10 seconds loses its launching mark.
        if (t->launching() && now - t->launchedAt() > 10) t->setLaunching(false);
        if (TLTile *r = recentTiles_.value(t->pkg())) {
            r->setRunning(t->running());
            if (r->launching() != t->launching()) r->setLaunching(t->launching());
        }
    }
    // Running is the one filter whose contents depend on this state, so other views keep their
    // layout.
    if (changed && filter_ == 2) layoutGrid();
    QString status;
    int n = delegate_->launcherWindowCount();
    // Starting wins over the window count: with three windows open and starting_ set, the word is
    // still "Starting".
    if (!haveApps_ || starting_)
        status = TL("Starting");
    else if (n > 0)
        status = TL("%1 windows").arg(n);
    else
        status = TL("Ready");
    if (status != statusText_) {
        statusText_ = status;
        moreButton_->setToolTip("Android " + status);
    }
}

// Marks both tiles of the app; one that already runs has nothing to wait for and is skipped.
void LauncherUI::noteLaunching(const QString &pkg) {
    for (TLTile *t : {tiles_.value(pkg), recentTiles_.value(pkg)})
        if (t && !t->running()) t->setLaunching(true);
}

void LauncherUI::tileClicked(const QString &pkg) {
    TLTile *t = tiles_.value(pkg);
    if (!t) return;
    if (!t->running()) {
        t->setLaunching(true);
        if (TLTile *r = recentTiles_.value(pkg)) r->setLaunching(true);
    }
    delegate_->launcherOpen(pkg);
    // The recent list changes 600 ms after the click, so tiles keep their places until then. pkg
    // is captured by value because the caller's string may be gone by that time.
    QTimer::singleShot(600, this, [this, pkg] {
        noteRecent(pkg);
        layoutGrid();
    });
}

// Returning true swallows the key; false passes it on to the line edit for normal editing.
bool LauncherUI::searchCommand(QKeyEvent *e) {
    // Shortcuts with these modifiers stay with the text. Shift is not among them.
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    int caret = search_->cursorPosition();
    bool empty = search_->text().isEmpty();
    switch (e->key()) {
    case Qt::Key_Down:
        moveBy(0, 1);
        return true;
    case Qt::Key_Up:
        moveBy(0, -1);
        return true;
    case Qt::Key_Right:
        // The arrow leaves the text when there is nothing more to its right: in "map" with the
        // caret at 3 it moves the highlight, at 1 it moves the caret. A selection keeps the key in
        // the text. Left mirrors this at position 0.
        if (!empty && (caret != search_->text().size() || search_->hasSelectedText())) return false;
        moveBy(1, 0);
        return true;
    case Qt::Key_Left:
        if (!empty && (caret != 0 || search_->hasSelectedText())) return false;
        moveBy(-1, 0);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter is swallowed even when no tile is highlighted.
        if (hot_) tileClicked(hot_->pkg());
        return true;
    case Qt::Key_Escape:
        escape();
        return true;
    default:
        return false;
    }
}

bool LauncherUI::eventFilter(QObject *watched, QEvent *e) {
    if (watched == search_ && e->type() == QEvent::KeyPress)
        return searchCommand(static_cast<QKeyEvent *>(e));
    return QObject::eventFilter(watched, e);
}

// Goes by the tiles' positions on the grid rather than by index, so it also steps between the
// recent strip and the list, whose rows may differ in length.
void LauncherUI::moveBy(int dx, int dy) {
    if (shown_.isEmpty()) return;
    // With nothing highlighted, the first arrow key picks the first tile, whatever its direction.
    if (!hot_ || !shown_.contains(hot_)) {
        setHotTile(shown_.first());
        return;
    }
    QPointF from = QRectF(hot_->geometry()).center();
    TLTile *best = nullptr;
    double bestScore = 0;
    for (TLTile *t : shown_) {
        if (t == hot_) continue;
        QPointF o = QRectF(t->geometry()).center() - from;
        double x = o.x(), y = o.y(), score;
        if (dx != 0) {
            // Sideways moves stay within the row and do not wrap; the 1-point tolerance allows for
            // rounded positions.
            if (!(dx > 0 ? x > 1 : x < -1) || std::abs(y) > 1) continue;
            score = std::abs(x);
        } else {
            if (!(dy > 0 ? y > 1 : y < -1)) continue;
            // Height difference weighs a thousandfold, so the nearest row wins first and the
            // nearest column second. A tile 100 down and 300 aside scores 100300, one straight
            // down by 200 scores 200000, so the closer row is taken. From a full row this reaches
            // the last tile of a shorter one below.
            score = std::abs(x) + 1000 * std::abs(y);
        }
        if (!best || score < bestScore) {
            best = t;
            bestScore = score;
        }
    }
    if (!best) return;
    setHotTile(best);
    QRect g = best->geometry().adjusted(0, -12, 0, 12);
    // Centre plus half the height as margin brings the whole tile into view, with the 12 points
    // added above and below it.
    scroll_->ensureVisible(g.center().x(), g.center().y(), 0, g.height() / 2);
}

void LauncherUI::setHotTile(TLTile *tile) {
    hot_ = tile;
    moveHighlight(true);
}

// Two animations share the work: hlMove_ changes the rectangle and hlFade_ the opacity. Each
// writes back the other's current value from the grid, so they can overlap without undoing one
// another.
void LauncherUI::moveHighlight(bool animated) {
    // Deleting a running fade leaves the grid at the opacity it had reached, and the next fade
    // starts from there without a jump.
    delete hlFade_;
    hlFade_ = nullptr;
    double opacity = grid_->highlightOpacity();
    // With no usable tile the highlight stays where it is and fades out.
    if (!hot_ || hot_->parentWidget() != grid_ || hot_->isHidden()) {
        delete hlMove_;
        hlMove_ = nullptr;
        if (opacity <= 0) return;
        hlFade_ = new QVariantAnimation(this);
        hlFade_->setDuration(look_ms(0.15));
        hlFade_->setStartValue(opacity);
        hlFade_->setEndValue(0.0);
        connect(hlFade_, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &v) { grid_->setHighlight(grid_->highlightRect(), v.toDouble()); });
        hlFade_->start();
        if (look_reduce_motion()) grid_->setHighlight(grid_->highlightRect(), 0);
        return;
    }
    QRectF f = hot_->geometry();
    QRectF target(f.x() + 5, f.y() + 2, f.width() - 10, f.height() - 4 - 2);
    // An invisible highlight jumps straight to its tile; sliding would show it arriving from
    // wherever it was last seen.
    if (!animated || opacity < 0.01 || look_reduce_motion()) {
        delete hlMove_;
        hlMove_ = nullptr;
        grid_->setHighlight(target, opacity);
    } else {
        // The present rectangle, which may be midway through a move, so a quick change of tile
        // bends the path instead of restarting it.
        QRectF from = grid_->highlightRect();
        delete hlMove_;
        hlMove_ = new SpringAnimation(26, 420, this);
        hlMove_->setStartValue(from);
        hlMove_->setEndValue(target);
        connect(hlMove_, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &v) { grid_->setHighlight(v.toRectF(), grid_->highlightOpacity()); });
        hlMove_->start();
    }
    if (look_reduce_motion()) {
        grid_->setHighlight(grid_->highlightRect(), 1);
        return;
    }
    hlFade_ = new QVariantAnimation(this);
    hlFade_->setDuration(120);
    hlFade_->setStartValue(grid_->highlightOpacity());
    hlFade_->setEndValue(1.0);
    connect(hlFade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { grid_->setHighlight(grid_->highlightRect(), v.toDouble()); });
    hlFade_->start();
}

void LauncherUI::tileEntered(TLTile *tile) {
    setHotTile(tile);
}

void LauncherUI::tileExited(TLTile *tile) {
    QPointer<TLTile> t = tile;
    // Waits for one turn of the event loop. If the pointer entered another tile by then, hot_ has
    // changed and nothing is done, so the highlight slides across instead of fading out. The
    // guarded pointer covers a tile deleted meanwhile.
    QTimer::singleShot(0, this, [this, t] {
        if (!t || hot_ != t) return;
        if (t->rect().contains(t->mapFromGlobal(QCursor::pos()))) return;
        // During a search the highlight stays, so Enter still has a tile to open.
        if (!search_->text().isEmpty()) return;
        setHotTile(nullptr);
    });
}

void LauncherUI::refilter() {
    // First, because the lines below pick from the shown_ list it rebuilds.
    layoutGrid();
    escHint_->setWord(search_->text().isEmpty() ? TL("Hide") : TL("Clear"));
    // Highlights the best-placed result, so typing and pressing Enter opens it without an arrow
    // key.
    if (!search_->text().isEmpty() && !shown_.isEmpty()) setHotTile(shown_.first());
    if (search_->text().isEmpty()) setHotTile(nullptr);
    scroll_->verticalScrollBar()->setValue(0);
}

// Works in two steps: with text present it clears the search, and with none it hides the window.
void LauncherUI::escape() {
    if (!search_->text().isEmpty()) {
        search_->clear();
        refilter();
        return;
    }
    hide();
}

// The chip's number becomes the filter, and just the chip with that number is left on.
void LauncherUI::chipClicked(int which) {
    filter_ = which;
    for (TLChip *c : chips_) c->setOn(c->which() == which);
    refilter();
}

TLTile *LauncherUI::hotTile() const {
    return hot_;
}

QString LauncherUI::searchText() const {
    return search_->text();
}

// Goes by the widget's own hidden flag, so the answer is the same while the window itself is off
// screen; a null string means the view is not in use.
QString LauncherUI::emptyText() const {
    return !empty_->isHidden() ? emptyText_->text() : QString();
}

QString LauncherUI::sectionTitle() const {
    return !sectionText_->isHidden() ? sectionText_->text() : QString();
}

QRectF LauncherUI::dividerRect() const {
    return grid_->dividerShown() ? grid_->dividerRect() : QRectF();
}

bool LauncherUI::visible() const {
    // A headless window counts as visible to Qt because build shows it off screen, so it is ruled
    // out separately.
    return !headless_ && win_->isVisible() && !win_->isMinimized();
}

// Deleting the old fade does not emit finished, so a replaced fade's done is dropped. With a
// duration of 0 the opacity is set at once and done runs before this returns.
void LauncherUI::fadeWindow(double to, double seconds, std::function<void()> done) {
    delete winFade_;
    winFade_ = nullptr;
    int ms = look_ms(seconds);
    if (ms == 0) {
        win_->setWindowOpacity(to);
        if (done) done();
        return;
    }
    winFade_ = new QVariantAnimation(this);
    winFade_->setDuration(ms);
    // Starts from the present opacity, so a hide in the middle of a fade-in goes on from there.
    winFade_->setStartValue(win_->windowOpacity());
    winFade_->setEndValue(to);
    connect(winFade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { win_->setWindowOpacity(v.toDouble()); });
    connect(winFade_, &QVariantAnimation::finished, this, [done] {
        if (done) done();
    });
    winFade_->start();
}

void LauncherUI::show() {
    if (headless_) return;
    if (!win_->isVisible() || win_->isMinimized()) dlog("launcher window shown\n");
    everShown_ = true;
    if (win_->isVisible() && !win_->isMinimized()) {
        // Still fading out from a hide: it stays, whole.
        if (winFade_) {
            // This also calls off the pending hide, which would have run when the fade finished.
            delete winFade_;
            winFade_ = nullptr;
            win_->setWindowOpacity(1);
        }
        win_->raise();
        win_->activateWindow();
    } else {
        // Prefers the screen under the pointer, then the primary one, then an assumed 1440 by 900.
        QScreen *screen = nullptr;
        for (QScreen *s : QGuiApplication::screens())
            if (s->geometry().contains(QCursor::pos())) screen = s;
        if (!screen) screen = QGuiApplication::primaryScreen();
        QRect v = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
        QSize sz = win_->size();
        // On the Mac: centred, 4 % of the height above the middle (y up).
        int x = nearest(v.x() + (v.width() - sz.width()) / 2.0);
        // Qt's y grows downward, so moving up means subtracting. On a free area 900 high starting
        // at 0, a window 560 high gets 170 - 36 = 134.
        int y = nearest(v.y() + (v.height() - sz.height()) / 2.0 - v.height() * 0.04);
        // Transparent before it is shown, so it does not flash at full strength ahead of the fade.
        win_->setWindowOpacity(0);
        if (win_->isMinimized()) win_->showNormal();
        win_->move(x, y);
        win_->show();
        win_->raise();
        win_->activateWindow();
        fadeWindow(1, 0.16, nullptr);
    }
    focusSearch();
}

// The window stays open until the fade ends. Its opacity is then put back to 1, so a later showing
// by other means does not start out transparent.
void LauncherUI::hide() {
    if (!win_->isVisible()) return;
    fadeWindow(0, 0.14, [this] {
        win_->hide();
        win_->setWindowOpacity(1);
    });
}

// Arrows, Enter and Escape are caught on the search line, so the grid's keys work while it has the
// focus; hence this runs on every show and each time the window becomes active.
void LauncherUI::focusSearch() {
    search_->setFocus(Qt::OtherFocusReason);
}

void LauncherUI::windowDidBecomeKey() {
    focusSearch();
}
