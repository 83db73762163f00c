#include "display/windows/WindowManager.h"

#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/tasks/TaskModel.h"
#include "display/windows/GuestWindow.h"

#include <QGuiApplication>

QSet<int> g_dismissed;
QString g_raise_pkg;

WindowManager::WindowManager(const TaskModel &tasks, QObject *parent) : QObject(parent) {
    connect(&tasks, &TaskModel::taskCame, this, &WindowManager::taskRead);
    connect(&tasks, &TaskModel::taskChanged, this, &WindowManager::taskRead);
    connect(&tasks, &TaskModel::taskGone, this, &WindowManager::taskGone);
    connect(&tasks, &TaskModel::versionTaken, this, &WindowManager::versionTaken);
}

void WindowManager::taskRead(const GuestTask &t) {
    int id = t.id;
    GuestWindow *w = window_of(id);
    if (!w && g_dismissed.contains(id)) {
        stillDismissed_.insert(id);
        return;
    }
    bool made = !w;
    if (made) {
        w = new GuestWindow(id);
        g_windows.append(w);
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
        if (w->hasWindow() && !g_raise_pkg.isEmpty() && g_raise_pkg == w->pkg) {
            g_raise_pkg.clear();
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
        if (g_windows.contains(t.w) && !t.w->dragging && !t.w->resizing) t.w->turn(t.want, t.fixed);
    turns_.clear();
    g_dismissed = stillDismissed_;
    stillDismissed_.clear();
    // In the order they were made.
    for (GuestWindow *w : QList<GuestWindow *>(g_windows)) {
        if (w->task < 0 || !gone_.contains(w->task)) continue;
        dlog("task %d (%s) is gone: its window closes\n", w->task, w->pkg.toUtf8().constData());
        w->closeWindow();
        g_windows.removeAll(w);
        w->deleteLater();
    }
    gone_.clear();
}
