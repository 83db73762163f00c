// The controller of one Mac window showing one Android task (task -1: the
// whole Android display). It owns the window (its view) and the root of the
// task's layer tree, and keeps three rectangles in step: the task's place on
// the Android display (area, display pixels), the window's content on the
// Mac (mac, Mac points, y up) and the picture's fit into the window. The
// Android display lies over the main screen: display pixel (x, y) is the
// Mac point (screen x + x * zoom, screen top - y * zoom).
#pragma once
#include "display/scene/Layer.h"
#include "display/windows/GuestView.h"

#include <QList>
#include <QMarginsF>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

struct ImeState;
class GuestSender;
class GuestWindow;
struct GuestTask;
struct TaskTree;

// The Android display the windows show: its size in pixels (0 while it is
// not known) and the zoom from its pixels to the Mac's points (--zoom).
struct AndroidDisplay {
    int width = 0, height = 0;
    double zoom = 1.0;
    bool known() const { return width > 0 && height > 0; }
};

// What a window asks of the capabilities above it: an app's label (the
// package while none names it), the content rectangle of the app's waiting
// window while it is shown, and the word that the app's own window is shown;
// and what the command line said: headless (no window is shown on screen)
// and the app list (--apps), whose guest root takes files dropped on a
// window (empty: drops are refused).
struct WindowAsks {
    std::function<QString(const QString &pkg)> label;
    std::function<QRectF(const QString &pkg)> waiting_frame;
    std::function<void(const QString &pkg)> shown;
    bool headless = false;
    QString apps;
};

// What a guest window asks of the manager that owns it.
class WindowHost {
  public:
    // What start-up hands down for the windows.
    virtual const WindowAsks &asks() const = 0;
    // Its windows, in the order they were made, and the window of a task.
    virtual const QList<GuestWindow *> &windows() const = 0;
    virtual GuestWindow *windowOf(int task) const = 0;
    // The guest channels' sender.
    virtual GuestSender &sender() const = 0;
    // Android's input method as the guest agent last reported it.
    virtual const ImeState &ime() const = 0;
    // The pointer that the windows' views share, and the drops on them.
    virtual MacPointer &pointer() = 0;
    virtual FileDrops &drops() = 0;
    virtual const AndroidDisplay &display() const = 0;
    // The task Android reports in front, -1 when none.
    virtual int androidFront() const = 0;
    // What makes the windows' menu bars.
    virtual const MenuBars &menuBars() const = 0;
    // The full-screen top shared by every window (display pixels, 0 when none).
    virtual double fullScreenTop() const = 0;
    virtual void setFullScreenTop(double top) = 0;
    // Whether a new window of pkg is the one to raise as soon as it is made
    // (forgotten then).
    virtual bool takeRaise(const QString &pkg) = 0;
    // Sends Back to a task once it is in front (or after the deadline).
    virtual void backWhenFront(int task, double deadline) = 0;
    // Ends the package's app from the Mac side (task: its task, -1 for none).
    virtual void forceStop(const QString &pkg, int task, const char *reason, std::function<void()> done) = 0;

  protected:
    ~WindowHost() = default;
};

class GuestWindow : public QObject, public ViewOwner {
    Q_OBJECT
  public:
    // task -1: the whole Android display.
    GuestWindow(WindowHost &host, int task);
    ~GuestWindow() override;

    int task() const override { return task_; }
    const QString &pkg() const override { return pkg_; }
    const QList<int> &pids() const { return pids_; }
    // The task's bounds less the caption cut off its top (display pixels),
    // and the pixels of Android's caption bar cut off the top.
    const QRectF &area() const override { return area_; }
    int caption() const { return caption_; }
    // The root of the task's layer tree; null until the window opens.
    const std::shared_ptr<Layer> &root() const override { return root_; }
    // Where the task's picture was last drawn on the display.
    QPointF shownOrigin() const override { return shownOrigin_; }
    // The media time by which the window shows without a picture; 0 once shown.
    double showBy() const { return showBy_; }
    bool dragging() const { return dragging_; }
    bool resizing() const { return resizing_; }

    // The task's line in a new version of the tasks file (made: the window
    // was just made for it): its pids, package and place, opened when new,
    // minimized or restored as the app asks.
    void taskRead(const GuestTask &t, bool made);
    // The whole Android display's window (task -1), showing tree.
    void openWhole(const QString &title, const std::shared_ptr<Layer> &tree);
    // The task's own wish for an orientation no longer turns the window.
    void declineTurn();
    // The stored window sizes were reset: a task window not in full screen
    // takes its mode's size again.
    void sizesReset();

    // The Mac window (its content view); null in headless mode or once closed.
    GuestView *window() const;
    bool hasWindow() const;
    bool windowVisible() const;
    bool windowMinimized() const;

    QRectF placement(QSizeF size) const;
    void sync();
    void syncSoon();
    void open(const QString &package, const QString &title = QString());
    void addBackButton();
    void goBack();
    void showNow(const char *reason);
    void setMode(const QString &mode);
    bool follows() const;
    void applyMode(const QString &mode);
    void applySize(QSizeF size, const QString &label);
    QRectF zoomedRect() const;
    void toggleZoom();
    void turn(int want, bool fixed);
    void lockRatio();
    void fit();
    QRectF pictureIn(QSizeF size) const override;
    void follow();
    void settle();
    void cutTop(int pixels);
    // A new scene: Android's caption bar found at the task's top, and the
    // cut it makes; then the task's tree, shown once it has a picture.
    void takeCaptionBar(const TaskTree &t);
    void showTree(const TaskTree &t);
    void dragEnded();
    void minimize();
    void restore();
    // Closes the Mac window without asking the guest (the task is gone).
    void closeWindow();
    // The picture changed: redraw.
    void redraw();

    // Window events, from the view.
    void windowWillEnterFullScreen() override;
    void windowDidExitFullScreen() override;
    void windowDidBecomeKey() override;
    void windowWillMove() override;
    void windowDidMove() override;
    void windowWillStartLiveResize();
    void windowDidResize() override;
    void windowDidEndLiveResize();
    void windowDidMiniaturize() override;
    void windowDidDeminiaturize() override;
    void windowMaximizeAsked() override;
    bool windowShouldClose() override;
    QString appsPath() const override;
    const MenuBars &menuBars() const override { return host_.menuBars(); }
    // The guest channels' sender, the input method's state, the pointer and
    // the drops: its host's.
    GuestSender &sender() const override;
    const ImeState &ime() const override;
    MacPointer &pointer() const override;
    FileDrops &drops() const override;
    double zoom() const override;

  private:
    // Sets the window's content rectangle from here, kept on the screen; its
    // own move and resize events are not taken for the user's.
    void setContent(const QRectF &content);
    QRectF content() const;
    // Where the content may lie so that the whole window is on the screen:
    // the visible frame less the window manager's frame around the window
    // and the strip above the content (Mac points).
    QRectF room() const;
    // A content rectangle moved, and made smaller where it must be, into the room.
    QRectF onScreen(const QRectF &content) const;
    // Whether the window now covers the whole screen (full screen, whether
    // or not its state has been told yet).
    bool coversScreen() const;
    // The window manager's frame as it stands once the window is shown;
    // looks: how many more times to look while it is not known yet.
    void frameShown(int looks);

    WindowHost &host_;
    int task_;
    QRectF area_;
    int caption_ = 0; // pixels of Android's caption bar cut off the top
    int bar_ = 0;     // caption bar height found in the last scene
    QString pkg_;
    QList<int> pids_;
    std::shared_ptr<Layer> root_;
    bool resizing_ = false;
    QRectF mac_; // the window's content rectangle, Mac points
    double wokeAt_ = 0;
    bool selfMin_ = false, syncQueued_ = false, following_ = false, dragging_ = false, pendingFollow_ = false;
    double showBy_ = 0;
    bool raiseOnShow_ = false;
    QPointF shownOrigin_;
    QRectF settledArea_, unzoomed_;
    bool fullScreen_ = false;
    QMarginsF frame_;                 // the window manager's frame around the window (points)
    QRectF normal_;                   // the content before full screen
    int lastWant_ = 0, declined_ = 0; // 0 none, 1 landscape, 2 portrait
    bool fixedRatio_ = false, startLand_ = false;
    QPointer<GuestView> view_;
    double openedAt_ = 0;
};

// The first Mac window size for an app.
QSizeF window_size_of(const AndroidDisplay &display, const QString &pkg, bool landscape);
// Whether the left mouse button is down anywhere on the screen.
bool left_button_down();
