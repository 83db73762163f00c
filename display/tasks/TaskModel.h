// The guest's tasks as the guest agent's tasks file lists them, front to
// back: each task's bounds on the Android display, its package, its pids and
// what the app asked for by itself. It knows no windows: the window manager
// follows it through its signals.
#pragma once
#include <QList>
#include <QObject>
#include <QString>

struct GuestTask {
    int id = -1;
    int left = 0, top = 0, right = 0, bottom = 0; // its bounds, display pixels
    QString pkg;
    QList<int> pids;
    int want = 0;       // the orientation the app asks for: 0 none, 1 landscape, 2 portrait
    bool fixed = false; // the app keeps fixed proportions
    // The app went to the back by itself ("min"), or brought itself back ("wake").
    bool wentBack = false, cameBack = false;
};

class TaskModel : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // Takes one version of the tasks file; false, and nothing taken, while
    // the file is not complete (no "end " line yet). A line that is not a
    // good task is left out (one with a bad package is told).
    bool take(const QString &text);
    // The tasks of the last version, front to back.
    const QList<GuestTask> &tasks() const { return tasks_; }
    // The task Android reports in front: the first one; -1 when none.
    int front() const { return front_; }

  signals:
    // First, for each version: the task in front (-1 when none).
    void frontRead(int task);
    // Then for each task of a new version, in the file's order: one that the
    // model did not hold comes; one it held changes (read anew: what the
    // app asks for in it stands for this version, even when as before).
    void taskCame(const GuestTask &task);
    void taskChanged(const GuestTask &task);
    // Then each task of the last version that the new one lacks.
    void taskGone(int id);
    // Then once: the version is taken.
    void versionTaken();

  private:
    QList<GuestTask> tasks_;
    int front_ = -1;
};
