// The content of a guest window, and under X11 the window itself: it draws
// its controller's layer tree and turns the window's events into calls on
// the controller, and the user's pointer, wheel, keys and text into lines
// for the guest. A strip along its top holds the menu bar and the Back
// button (the title bar's accessory on the Mac); the rest is the content,
// whose coordinates ("view points") start at its top left and grow
// downwards like Android's.
//
// Window events and drawing are here; the pointer, wheel, key, text and
// drop events go to the view's input controller (ViewInput), which holds
// what they keep between them.
#pragma once
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <memory>

class BackButton;
class FileDrops;
class GuestSender;
class MacPointer;
class MenuBars;
struct ImeState;
class QMenuBar;
class ViewInput;

// A scroll event as the Mac describes one: deltas in lines (wheel) or points
// (precise), the gesture's phase and momentum phase (0 none, 1 began, 4
// changed, 8 ended, 16 cancelled), and where it happened, in view points.
struct ScrollInput {
    double dx = 0, dy = 0;
    bool precise = false;
    int phase = 0, momentum = 0;
    QPointF at;
};

struct Layer;

// The view's controller as the view sees it: the task it shows, where the
// picture lies, the tree it draws, and the window's events it is told of.
class ViewOwner {
  public:
    virtual int task() const = 0;
    virtual const QString &pkg() const = 0;
    // The task's area on the Android display, where its picture was last
    // drawn, and the picture's place in a content of the size given.
    virtual const QRectF &area() const = 0;
    virtual QPointF shownOrigin() const = 0;
    virtual QRectF pictureIn(QSizeF size) const = 0;
    virtual const std::shared_ptr<Layer> &root() const = 0;
    // The guest channels' sender.
    virtual GuestSender &sender() const = 0;
    // Android's input method as the guest agent last reported it.
    virtual const ImeState &ime() const = 0;
    // The pointer that the guest views share, and the drops on them.
    virtual MacPointer &pointer() const = 0;
    virtual FileDrops &drops() const = 0;
    // Mac points per Android display pixel (--zoom).
    virtual double zoom() const = 0;
    // The app list (--apps), whose guest root takes files dropped on the
    // view; empty: drops are refused.
    virtual QString appsPath() const = 0;
    // What makes the view's menu bar, holding the main menu's menus.
    virtual const MenuBars &menuBars() const = 0;

    virtual void windowWillEnterFullScreen() = 0;
    virtual void windowDidExitFullScreen() = 0;
    virtual void windowDidBecomeKey() = 0;
    virtual void windowWillMove() = 0;
    virtual void windowDidMove() = 0;
    virtual void windowDidResize() = 0;
    virtual void windowDidMiniaturize() = 0;
    virtual void windowDidDeminiaturize() = 0;
    virtual void windowMaximizeAsked() = 0;
    // Whether the window may close now.
    virtual bool windowShouldClose() = 0;

  protected:
    ~ViewOwner() = default;
};

class GuestView : public QWidget {
    Q_OBJECT
  public:
    explicit GuestView(ViewOwner *owner);
    ~GuestView() override;
    // The controller lets go of its window: no more calls reach it.
    void detach();
    ViewOwner *owner() const;

    // Height of the strip above the content, in pixels.
    static int strip();
    // The content (the picture's area) in global Qt coordinates, and its size.
    QRect contentGeometry() const;
    void setContentGeometry(const QRect &g);
    QSize contentSize() const;
    void setContentLimits(QSize min, QSize max);
    void setContentMaximum(QSize max);
    // The Back button in the strip's trailing corner.
    BackButton *addBackButton();
    // A widget position as a view point, and whether a view point lies in
    // the content.
    QPointF viewPoint(QPointF widget) const;
    bool inContent(QPointF p) const;

    // The input controller, which takes the view's input events.
    ViewInput &input() const { return *input_; }

  protected:
    void paintEvent(QPaintEvent *) override;
    void moveEvent(QMoveEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *) override;
    void closeEvent(QCloseEvent *) override;
    bool event(QEvent *) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void keyReleaseEvent(QKeyEvent *) override;
    void inputMethodEvent(QInputMethodEvent *) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery q) const override;
    bool focusNextPrevChild(bool) override;
    void wheelEvent(QWheelEvent *) override;
    void dragEnterEvent(QDragEnterEvent *) override;
    void dragMoveEvent(QDragMoveEvent *) override;
    void dropEvent(QDropEvent *) override;

  private:
    ViewOwner *owner_; // null once detached
    QMenuBar *bar_ = nullptr;
    std::unique_ptr<ViewInput> input_;
};
