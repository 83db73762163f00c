#include "display/tasks/TaskModel.h"

#include "display/app/log.h"
#include "display/app/options.h"
#include "display/guest/GuestFiles.h"

#include <QSet>

#include <variant>

namespace {

// A line of the tasks file: a task, or a bad package to tell of.
using Line = std::variant<GuestTask, QString>;

// "task <id> <left> <top> <right> <bottom> <pid,pid...> <package> [state] [words...]"
bool task_of(const QString &line, Line *out) {
    QStringList f = line.split(' ');
    if (f.size() < 8 || f[0] != "task") return false;
    // The package names shells, icons and desktop entries on the host.
    if (!valid_package(f[7])) {
        *out = f[7];
        return true;
    }
    GuestTask t;
    t.id = lenient_int(f[1]);
    // A negative id would name the whole-display window.
    if (t.id < 0) return false;
    t.left = lenient_int(f[2]), t.top = lenient_int(f[3]);
    t.right = lenient_int(f[4]), t.bottom = lenient_int(f[5]);
    for (const QString &p : f[6].split(',')) {
        int pid = lenient_int(p);
        if (pid > 0) t.pids << pid;
    }
    t.pkg = f[7];
    t.want = f.contains("land") ? 1 : f.contains("port") ? 2 : 0;
    t.fixed = f.contains("fixed");
    QString state = f.size() > 8 ? f[8] : QString();
    t.wentBack = state == "min";
    t.cameBack = state == "wake";
    *out = t;
    return true;
}

} // namespace

bool TaskModel::take(const QString &text) {
    if (!text.startsWith("end ") && !text.contains("\nend ")) return false;
    QList<Line> lines;
    for (const QString &l : text.split('\n')) {
        Line line;
        if (task_of(l, &line)) lines.append(line);
    }
    QList<GuestTask> before = tasks_;
    QSet<int> held;
    for (const GuestTask &t : before) held.insert(t.id);
    tasks_.clear();
    front_ = -1;
    for (const Line &l : lines)
        if (const GuestTask *t = std::get_if<GuestTask>(&l)) {
            front_ = t->id;
            break;
        }
    emit frontRead(front_);
    QSet<int> now;
    for (const Line &l : lines) {
        const GuestTask *t = std::get_if<GuestTask>(&l);
        if (!t) {
            dlog("tasks file: a task with a bad package left out: %s\n",
                 std::get<QString>(l).left(300).toUtf8().constData());
            continue;
        }
        // A task listed twice is the one task: its last line stands.
        bool again = now.contains(t->id);
        if (again) {
            for (GuestTask &kept : tasks_)
                if (kept.id == t->id) kept = *t;
        } else {
            tasks_.append(*t);
        }
        now.insert(t->id);
        if (again || held.contains(t->id))
            emit taskChanged(*t);
        else
            emit taskCame(*t);
    }
    for (const GuestTask &t : before)
        if (!now.contains(t.id)) emit taskGone(t.id);
    emit versionTaken();
    return true;
}
