// The guest windows' manager: it owns the windows, one for each task of the
// task model (or one for the whole Android display), making a window for
// each task that comes, keeping it in step with its task and closing it
// when the task goes.
#pragma once
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class GuestWindow;
struct Layer;
class TaskModel;
struct GuestTask;
struct SceneInput;
struct SceneResult;

class WindowManager : public QObject {
    Q_OBJECT
  public:
    explicit WindowManager(const TaskModel &tasks, QObject *parent = nullptr);
    ~WindowManager() override;

    // The windows, in the order they were made.
    const QList<GuestWindow *> &windows() const { return windows_; }
    // The window of a task, else null.
    GuestWindow *windowOf(int task) const;
    // Whether any guest window is on the screen or minimized.
    bool anyShown() const;
    // The task Android reports in front, -1 when none.
    int androidFront() const;
    // The window of the whole Android display, without a tasks file, showing tree.
    void openWhole(const QString &title, const std::shared_ptr<Layer> &tree);
    // A package whose window is raised as soon as it is made; takeRaise
    // tells whether a new window of pkg is that one (and forgets it then).
    void raiseWhenMade(const QString &pkg) { raisePkg_ = pkg; }
    const QString &raisePackage() const { return raisePkg_; }
    bool takeRaise(const QString &pkg);
    // Closes a task's window from the Mac side: its task has none until it goes.
    void dismiss(GuestWindow *w);
    // The full-screen top shared by every window (display pixels, 0 when none).
    double fullScreenTop() const { return fullScreenTop_; }
    void setFullScreenTop(double top) { fullScreenTop_ = top; }
    // Sends Back to a task once it is in front (or after the deadline).
    void backWhenFront(int task, double deadline);
    // What the scene's trees are built from: the windows, in their order.
    SceneInput sceneInput() const;
    // Gives every task window its tree from a new scene, and redraws every window.
    void showScene(const SceneResult &r);

  private:
    void taskRead(const GuestTask &t);
    void taskGone(int id);
    void versionTaken();
    void remove(GuestWindow *w);

    const TaskModel &tasks_;
    QList<GuestWindow *> windows_;
    QSet<int> dismissed_; // tasks whose windows were closed from the Mac side
    QString raisePkg_;
    double fullScreenTop_ = 0;
    // What a version asked of its windows once all its tasks are read.
    struct Turn {
        GuestWindow *w;
        int want;
        bool fixed;
    };
    QList<Turn> turns_;
    QSet<int> stillDismissed_, gone_;
};
