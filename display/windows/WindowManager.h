// The guest windows' manager: it owns the windows, one for each task of the
// task model (or one for the whole Android display), making a window for
// each task that comes, keeping it in step with its task and closing it
// when the task goes.
#pragma once
#include "display/windows/FileDrops.h"
#include "display/windows/ForceStop.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/ImeState.h"
#include "display/windows/MacPointer.h"
#include "display/windows/MenuBars.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class TaskModel;
struct GuestTask;
struct SceneInput;
struct SceneResult;

class WindowManager : public QObject, public WindowHost {
    Q_OBJECT
  public:
    // sender: the guest channels' sender, which outlives the manager.
    WindowManager(const TaskModel &tasks, GuestSender &sender, QObject *parent = nullptr);
    ~WindowManager() override;

    GuestSender &sender() const override { return sender_; }
    // What Android's input method reports, as the tick's input-method watch
    // tells it.
    const ImeState &ime() const override { return ime_; }
    void setIme(const ImeState &state) { ime_ = state; }
    // The pointer over the windows' views (the pointer socket names the
    // guest's pointer type to it), and the files dropped on them.
    MacPointer &pointer() override { return pointer_; }
    FileDrops &drops() override { return drops_; }
    // Start-up sets them before the first window opens.
    const WindowAsks &asks() const override { return asks_; }
    void setAsks(WindowAsks asks) { asks_ = std::move(asks); }
    // Start-up sets it once the layer list is mapped.
    const AndroidDisplay &display() const override { return display_; }
    void setDisplay(const AndroidDisplay &display) { display_ = display; }
    // The windows, in the order they were made; the window of a task, else null.
    const QList<GuestWindow *> &windows() const override { return windows_; }
    GuestWindow *windowOf(int task) const override;
    // Whether any guest window is on the screen or minimized.
    bool anyShown() const;
    int androidFront() const override;
    // The bars of the windows, which hold the main menu's menus once given.
    MenuBars &menuBars() { return menuBars_; }
    const MenuBars &menuBars() const override { return menuBars_; }
    // The guest window whose window is the key (active) one; else the one
    // whose window is main (the last active window that is not a panel);
    // else null.
    GuestWindow *keyGuestWindow() const;
    // Notes the active window as the main one, unless it is a panel: called
    // when the focus moves, and at every look for the key guest window.
    void noteMainWindow() const;
    // The window of the whole Android display, without a tasks file, showing tree.
    void openWhole(const QString &title, const std::shared_ptr<Layer> &tree);
    // A package whose window is raised as soon as it is made.
    void raiseWhenMade(const QString &pkg) { raisePkg_ = pkg; }
    const QString &raisePackage() const { return raisePkg_; }
    bool takeRaise(const QString &pkg) override;
    double fullScreenTop() const override { return fullScreenTop_; }
    void setFullScreenTop(double top) override { fullScreenTop_ = top; }
    void backWhenFront(int task, double deadline) override;
    // The guest root whose runners a force stop may kill (start-up sets it
    // with the pause's); empty: none.
    void setRunnerRoot(const QByteArray &root) { runnerRoot_ = root; }
    // Force stop with the task's pids; its windows still open 3.5 s on are
    // closed from the Mac side, their tasks then without a window until they go.
    void forceStop(const QString &pkg, int task, const char *reason, std::function<void()> done) override;
    // What the scene's trees are built from: the windows, in their order.
    SceneInput sceneInput() const;
    // Gives every task window its tree from a new scene, and redraws every window.
    void showScene(const SceneResult &r);

  private:
    void taskRead(const GuestTask &t);
    void taskGone(int id);
    void versionTaken();
    void remove(GuestWindow *w);
    void closeLeft(const QString &pkg);

    const TaskModel &tasks_;
    GuestSender &sender_;
    ImeState ime_;
    MacPointer pointer_;
    FileDrops drops_;
    WindowAsks asks_;
    AndroidDisplay display_;
    QByteArray runnerRoot_;
    ForceStop stops_;
    MenuBars menuBars_;
    // The main window: a panel (a dialog or a tool window) can be key while
    // a guest window stays main. Noted whenever the key window is looked
    // for, which is why a look (const) may change it.
    mutable QPointer<QWidget> mainWindow_;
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
