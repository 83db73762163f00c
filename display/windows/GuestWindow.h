// The controller of one Mac window showing one Android task (task -1: the
// whole Android display). It owns the window (its view) and the root of the
// task's layer tree, and keeps three rectangles in step: the task's place on
// the Android display (area, display pixels), the window's content on the
// Mac (mac, Mac points, y up) and the picture's fit into the window. The
// Android display lies over the main screen: display pixel (x, y) is the
// Mac point (screen x + x * zoom, screen top - y * zoom).
#pragma once
#include "display/scene/Layer.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

class GuestView;
class WindowManager;
struct TaskTree;

class GuestWindow : public QObject {
    Q_OBJECT
  public:
    // task -1: the whole Android display.
    GuestWindow(WindowManager &manager, int task);
    ~GuestWindow() override;

    int task;
    QRectF area;     // the task's bounds less the caption cut off its top
    int caption = 0; // pixels of Android's caption bar cut off the top
    int bar = 0;     // caption bar height found in the last scene
    QString pkg;
    QList<int> pids;
    std::shared_ptr<Layer> root;
    bool resizing = false;
    QRectF mac; // the window's content rectangle, Mac points
    double wokeAt = 0;
    bool selfMin = false, syncQueued = false, following = false, dragging = false, pendingFollow = false;
    double showBy = 0;
    bool raiseOnShow = false;
    QPointF shownOrigin;
    QRectF settledArea, unzoomed;
    bool fullScreen = false;
    int lastWant = 0, declined = 0; // 0 none, 1 landscape, 2 portrait
    bool fixedRatio = false, startLand = false;
    bool minimizedState = false; // the last window state seen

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
    QRectF pictureIn(QSizeF size) const;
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
    void windowWillEnterFullScreen();
    void windowDidExitFullScreen();
    void windowDidBecomeKey();
    void windowWillMove();
    void windowDidMove();
    void windowWillStartLiveResize();
    void windowDidResize();
    void windowDidEndLiveResize();
    void windowDidMiniaturize();
    void windowDidDeminiaturize();
    void windowMaximizeAsked();
    bool windowShouldClose();

  private:
    // Sets the window's content rectangle from here; its own move and resize
    // events are not taken for the user's.
    void setContent(const QRectF &content);
    QRectF content() const;

    WindowManager &manager_;
    QPointer<GuestView> view_;
    double openedAt_ = 0;
};

// What a window asks of the capabilities above it: an app's label (the
// package while none names it), the content rectangle of the app's waiting
// window while it is shown, and the word that the app's own window is shown.
struct WindowAsks {
    std::function<QString(const QString &pkg)> label;
    std::function<QRectF(const QString &pkg)> waiting_frame;
    std::function<void(const QString &pkg)> shown;
};
// Start-up, before the first window opens.
void guest_windows_ask(WindowAsks asks);
// The first Mac window size for an app.
QSizeF window_size_of(const QString &pkg, bool landscape);
// Whether the left mouse button is down anywhere on the screen.
bool left_button_down();
