// The guest windows' manager: it follows the task model, making a window
// for each task that comes, keeping it in step with its task and closing it
// when the task goes.
#pragma once
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class GuestWindow;
class TaskModel;
struct GuestTask;

class WindowManager : public QObject {
    Q_OBJECT
  public:
    explicit WindowManager(const TaskModel &tasks, QObject *parent = nullptr);

  private:
    void taskRead(const GuestTask &t);
    void taskGone(int id);
    void versionTaken();

    // What a version asked of its windows once all its tasks are read.
    struct Turn {
        GuestWindow *w;
        int want;
        bool fixed;
    };
    QList<Turn> turns_;
    QSet<int> stillDismissed_, gone_;
};

// Task ids whose windows were closed from the Mac side.
extern QSet<int> g_dismissed;
// A package whose window is raised as soon as it is made.
extern QString g_raise_pkg;
