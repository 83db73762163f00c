#include "display/windows/WindowManager.h"

#include "display/app/channels.h"
#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/scene/Scene.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/GuestWindow.h"

#include <QGuiApplication>
#include <QTimer>

namespace {

// Back: Android's key code 4, no meta state.
void send_back() {
    send_line(g_commands, "key D 4 0");
    send_line(g_commands, "key U 4 0");
}

} // namespace

WindowManager::WindowManager(const TaskModel &tasks, QObject *parent) : QObject(parent), tasks_(tasks) {
    connect(&tasks, &TaskModel::taskCame, this, &WindowManager::taskRead);
    connect(&tasks, &TaskModel::taskChanged, this, &WindowManager::taskRead);
    connect(&tasks, &TaskModel::taskGone, this, &WindowManager::taskGone);
    connect(&tasks, &TaskModel::versionTaken, this, &WindowManager::versionTaken);
}

WindowManager::~WindowManager() {
    qDeleteAll(windows_);
}

GuestWindow *WindowManager::windowOf(int task) const {
    for (GuestWindow *w : windows_)
        if (w->task == task) return w;
    return nullptr;
}

bool WindowManager::anyShown() const {
    for (GuestWindow *w : windows_)
        if (w->hasWindow() && (w->windowVisible() || w->windowMinimized())) return true;
    return false;
}

int WindowManager::androidFront() const {
    return tasks_.front();
}

GuestWindow *WindowManager::addWhole() {
    auto *w = new GuestWindow(*this, -1);
    windows_.append(w);
    return w;
}

void WindowManager::remove(GuestWindow *w) {
    w->closeWindow();
    windows_.removeAll(w);
    w->deleteLater();
}

void WindowManager::dismiss(GuestWindow *w) {
    dismissed_.insert(w->task);
    remove(w);
}

void WindowManager::backWhenFront(int task, double deadline) {
    if (!g_task_input) {
        send_input("K 4");
        return;
    }
    double now = media_time();
    if (task != androidFront()) {
        if (now < deadline)
            QTimer::singleShot(30, this, [this, task, deadline] { backWhenFront(task, deadline); });
        else
            send_back();
        return;
    }
    if (now - g_front_at < 1)
        QTimer::singleShot(50, [] { send_back(); });
    else
        send_back();
}

SceneInput WindowManager::sceneInput() const {
    SceneInput in;
    for (GuestWindow *w : windows_) {
        if (w->task < 0)
            in.whole = true;
        else
            in.tasks.push_back({w->task, w->area, w->caption, w->pids});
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
    for (GuestWindow *w : windows_) w->redraw();
}

void WindowManager::taskRead(const GuestTask &t) {
    int id = t.id;
    GuestWindow *w = windowOf(id);
    if (!w && dismissed_.contains(id)) {
        stillDismissed_.insert(id);
        return;
    }
    bool made = !w;
    if (made) {
        w = new GuestWindow(*this, id);
        windows_.append(w);
    }
    w->pids = t.pids;
    w->pkg = t.pkg;
    QRectF area(t.left, t.top + w->caption, t.right - t.left, t.bottom - t.top - w->caption);
    bool changed = area != w->area;
    w->area = area;
    if (!made && changed && !w->resizing) w->follow();
    QByteArray pkg = w->pkg.toUtf8();
    if (made) {
        dlog("task %d (%s): a window for (%d,%d)-(%d,%d)\n", id, pkg.constData(), t.left, t.top, t.right,
             t.bottom);
        w->fixedRatio = t.fixed;
        w->lastWant = t.want;
        w->open(w->pkg);
        if (w->hasWindow() && !raisePkg_.isEmpty() && raisePkg_ == w->pkg) {
            raisePkg_.clear();
            w->raiseOnShow = true;
        }
        if (w->hasWindow())
            dlog("task %d (%s): window at (%.0f,%.0f) %.0fx%.0f points, visible %d, app active %d\n", id,
                 pkg.constData(), w->mac.x(), w->mac.y(), w->mac.width(), w->mac.height(), w->windowVisible(),
                 QGuiApplication::applicationState() == Qt::ApplicationActive);
    }
    if (t.wentBack) {
        if (w->hasWindow() && !w->windowMinimized()) {
            dlog("task %d (%s) went to the back by itself: its window is minimized\n", id, pkg.constData());
            w->minimize();
        } else if (!w->hasWindow() && !w->selfMin) {
            dlog("task %d (%s) went to the back by itself (offscreen: nothing to minimize)\n", id,
                 pkg.constData());
            w->selfMin = true;
        }
    } else if (t.cameBack) {
        if (w->hasWindow() && w->windowMinimized() && media_time() - w->wokeAt > 2) {
            dlog("task %d (%s) was brought back by the app: its window is restored\n", id, pkg.constData());
            w->wokeAt = media_time();
            w->restore();
        }
    }
    turns_.append({w, t.want, t.fixed});
}

void WindowManager::taskGone(int id) {
    gone_.insert(id);
}

void WindowManager::versionTaken() {
    for (const Turn &t : turns_)
        if (windows_.contains(t.w) && !t.w->dragging && !t.w->resizing) t.w->turn(t.want, t.fixed);
    turns_.clear();
    dismissed_ = stillDismissed_;
    stillDismissed_.clear();
    // In the order they were made.
    for (GuestWindow *w : QList<GuestWindow *>(windows_)) {
        if (w->task < 0 || !gone_.contains(w->task)) continue;
        dlog("task %d (%s) is gone: its window closes\n", w->task, w->pkg.toUtf8().constData());
        remove(w);
    }
    gone_.clear();
}
