/*
 * Keeps one guest window per Android task in step with the task model, and passes scenes to those
 * windows. Task signals make or update windows at once, but turns and closings are gathered in
 * turns_ and gone_ until versionTaken carries them out. For drawing, sceneInput describes the
 * windows to the scene code and showScene hands the resulting layer trees back to them. Back
 * presses and forced stops go out through the shared sender and the stops_ helper.
 */
#include "display/windows/WindowManager.h"

#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/scene/Scene.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/GuestWindow.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

namespace {

// Back: Android's key code 4, no meta state.
void send_back(GuestSender &sender) {
    sender.key(4, 0);
}

// The controller of a guest window's view; null once it let go of it.
GuestWindow *guest_window_of(QWidget *w) {
    auto *v = qobject_cast<GuestView *>(w);
    return v ? dynamic_cast<GuestWindow *>(v->owner()) : nullptr;
}

} // namespace

// New and changed tasks share one slot, which tells them apart by whether a window exists already.
WindowManager::WindowManager(const TaskModel &tasks, GuestSender &sender, QObject *parent)
    : QObject(parent), tasks_(tasks), sender_(sender), stops_(sender) {
    connect(&tasks, &TaskModel::taskCame, this, &WindowManager::taskRead);
    connect(&tasks, &TaskModel::taskChanged, this, &WindowManager::taskRead);
    connect(&tasks, &TaskModel::taskGone, this, &WindowManager::taskGone);
    connect(&tasks, &TaskModel::versionTaken, this, &WindowManager::versionTaken);
}

// Runs before the members are destroyed, so the windows can still reach their host while they go.
WindowManager::~WindowManager() {
    qDeleteAll(windows_);
}

GuestWindow *WindowManager::windowOf(int task) const {
    for (GuestWindow *w : windows_)
        if (w->task() == task) return w;
    return nullptr;
}

// A minimized window counts as shown.
bool WindowManager::anyShown() const {
    for (GuestWindow *w : windows_)
        if (w->hasWindow() && (w->windowVisible() || w->windowMinimized())) return true;
    return false;
}

int WindowManager::androidFront() const {
    return tasks_.front();
}

// Dialogs, tool windows and popups do not replace the remembered window, so the window they were
// opened from still counts as the main one.
void WindowManager::noteMainWindow() const {
    QWidget *w = QApplication::activeWindow();
    if (!w) return;
    Qt::WindowType t = w->windowType();
    if (t == Qt::Dialog || t == Qt::Tool || t == Qt::Sheet || t == Qt::Drawer || t == Qt::Popup) return;
    mainWindow_ = w;
}

// With a dialog active over a guest window, the first test fails and the remembered guest window
// is returned. An ordinary window that is no guest's becomes the remembered one itself, and the
// result is null.
GuestWindow *WindowManager::keyGuestWindow() const {
    noteMainWindow();
    if (GuestWindow *g = guest_window_of(QApplication::activeWindow())) return g;
    if (mainWindow_ && mainWindow_->isVisible()) return guest_window_of(mainWindow_);
    return nullptr;
}

void WindowManager::openWhole(const QString &title, const std::shared_ptr<Layer> &tree) {
    auto *w = new GuestWindow(*this, -1);
    windows_.append(w);
    w->openWhole(title, tree);
}

// Works once per request. The empty test keeps a window with no package name from matching when
// nothing is waiting.
bool WindowManager::takeRaise(const QString &pkg) {
    if (raisePkg_.isEmpty() || raisePkg_ != pkg) return false;
    raisePkg_.clear();
    return true;
}

// The window leaves the list at once, so windowOf no longer finds it, but the object lives until
// the event loop deletes it. Loops that call this walk a copy of windows_.
void WindowManager::remove(GuestWindow *w) {
    w->closeWindow();
    windows_.removeAll(w);
    w->deleteLater();
}

void WindowManager::forceStop(const QString &pkg, int task, const char *reason, std::function<void()> done) {
    GuestWindow *w = windowOf(task);
    // The stop may finish after the manager is gone; the callback then does nothing.
    QPointer<WindowManager> self(this);
    stops_.stop(runnerRoot_, pkg, w ? w->pids() : QList<int>(), reason, std::move(done),
                [self](const QString &p) {
                    if (self) self->closeLeft(p);
                });
}

void WindowManager::closeLeft(const QString &pkg) {
    for (GuestWindow *w : QList<GuestWindow *>(windows_)) {
        if (w->pkg() != pkg || w->task() < 0) continue;
        dlog("force stop %s: task %d's window still there: closed on the Mac's side\n",
             pkg.toUtf8().constData(), w->task());
        // Without this, the next reading of a task Android still lists would make its window anew.
        dismissed_.insert(w->task());
        sender_.command(QString("close %1").arg(w->task()));
        remove(w);
    }
}

// Without per-task input, Back goes out at once as a plain line. Otherwise this looks again every
// 30 ms until the task is in front, and once the deadline (on media_time's clock) has passed it
// sends Back anyway.
void WindowManager::backWhenFront(int task, double deadline) {
    if (!sender_.taskInput()) {
        sender_.input("K 4");
        return;
    }
    double now = media_time();
    if (task != androidFront()) {
        if (now < deadline)
            QTimer::singleShot(30, this, [this, task, deadline] { backWhenFront(task, deadline); });
        else
            send_back(sender_);
        return;
    }
    // A task that has only just come to the front gets 50 ms more before the key.
    if (now - sender_.frontAt() < 1)
        QTimer::singleShot(50, [this] { send_back(sender_); });
    else
        send_back(sender_);
}

SceneInput WindowManager::sceneInput() const {
    SceneInput in;
    for (GuestWindow *w : windows_) {
        if (w->task() < 0)
            in.whole = true;
        else
            in.tasks.push_back({w->task(), w->area(), w->caption(), w->pids()});
    }
    return in;
}

// The caption cuts of every task first, then the trees: a cut moves the
// window before any tree is shown.
void WindowManager::showScene(const SceneResult &r) {
    for (const TaskTree &t : r.tasks)
        if (GuestWindow *w = windowOf(t.task)) w->takeCaptionBar(t);
    for (const TaskTree &t : r.tasks)
        if (GuestWindow *w = windowOf(t.task)) w->showTree(t);
    // Every window is redrawn, also those for which the scene held no tree.
    for (GuestWindow *w : windows_) w->redraw();
}

void WindowManager::taskRead(const GuestTask &t) {
    GuestWindow *w = windowOf(t.id);
    // A dismissed task gets no window, but its id is noted so that versionTaken keeps it
    // dismissed.
    if (!w && dismissed_.contains(t.id)) {
        stillDismissed_.insert(t.id);
        return;
    }
    bool made = !w;
    if (made) {
        w = new GuestWindow(*this, t.id);
        windows_.append(w);
    }
    w->taskRead(t, made);
    // Held back until versionTaken, when the other tasks' windows have been updated too.
    turns_.append({w, t.want, t.fixed});
}

void WindowManager::taskGone(int id) {
    gone_.insert(id);
}

void WindowManager::versionTaken() {
    // A window may have been removed since its turn was queued, so the pointer is looked up in
    // windows_ before it is used. Turns for a window being dragged or resized are dropped, not
    // kept for later.
    for (const Turn &t : turns_)
        if (windows_.contains(t.w) && !t.w->dragging() && !t.w->resizing()) t.w->turn(t.want, t.fixed);
    turns_.clear();
    // Only ids read again since the last version stay dismissed: with 7 and 9 dismissed and only 7
    // read, 9 is forgotten and may have a window again.
    dismissed_ = stillDismissed_;
    stillDismissed_.clear();
    // In the order they were made.
    for (GuestWindow *w : QList<GuestWindow *>(windows_)) {
        // The whole display's window belongs to no task, so it stays.
        if (w->task() < 0 || !gone_.contains(w->task())) continue;
        dlog("task %d (%s) is gone: its window closes\n", w->task(), w->pkg().toUtf8().constData());
        remove(w);
    }
    gone_.clear();
}
