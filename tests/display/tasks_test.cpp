// The task model on versions of the tasks file, without a screen: what
// comes, changes and goes, in the file's order, and the lines a hostile
// guest may write.
#include "display/tasks/TaskModel.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Puts a task into the one-line form the table below expects. Each .arg() fills the lowest marker
// left, so the calls must stay in marker order. The last three add a word only when their flag is
// set, so an expected line without "back" also checks that wentBack is false.
QString text_of(const GuestTask &t) {
    QStringList pids;
    for (int p : t.pids) pids << QString::number(p);
    return QString("%1 %2 (%3,%4)-(%5,%6) pids %7 want %8%9%10%11")
        .arg(t.id)
        .arg(t.pkg)
        .arg(t.left)
        .arg(t.top)
        .arg(t.right)
        .arg(t.bottom)
        .arg(pids.join(','))
        .arg(t.want)
        .arg(t.fixed ? " fixed" : "")
        .arg(t.wentBack ? " back" : "")
        .arg(t.cameBack ? " woke" : "");
}

// Every signal of the model, in order, as a line.
struct Heard {
    QStringList lines;
    // The lambdas hold this object's address and no context object ends the connections, so a
    // Heard must stay where it is and outlive the model's last signal.
    explicit Heard(TaskModel &m) {
        QObject::connect(&m, &TaskModel::frontRead, [this](int t) { lines << QString("front %1").arg(t); });
        QObject::connect(&m, &TaskModel::taskCame,
                         [this](const GuestTask &t) { lines << "came " + text_of(t); });
        QObject::connect(&m, &TaskModel::taskChanged,
                         [this](const GuestTask &t) { lines << "changed " + text_of(t); });
        QObject::connect(&m, &TaskModel::taskGone, [this](int id) { lines << QString("gone %1").arg(id); });
        QObject::connect(&m, &TaskModel::versionTaken, [this] { lines << "taken"; });
    }
    // Empties the list as it hands it over, so each version is compared with its own signals
    // alone.
    QStringList take() { return std::exchange(lines, {}); }
};

struct Version {
    const char *what, *text;
    bool taken;
    QStringList heard;
    // Compared only when taken is true. The first id is also the expected front(), and an empty
    // list stands for -1.
    QList<int> ids; // the model's tasks afterwards, front to back
};

TEST(TaskModel, VersionsOfTheTasksFile) {
    // The rows build on each other, so their order matters: "gone 7" in the third needs the task 7
    // that the second brought. Expected signals run front, then the tasks by line, then those
    // gone, then taken. In the text, "land" gives want 1 and "port" want 2, "min" gives back and
    // "wake" gives woke; of the pids "0,-4,x,17" just 17 is left.
    const Version versions[] = {
        {"no end line yet: nothing taken", "task 5 0 0 100 200 11 com.a\n", false, {}, {}},
        {"two tasks come, the first in front",
         "task 5 0 0 100 200 11,12 com.a\ntask 7 10 20 30 40 13 com.b min\nend 1\n",
         true,
         {"front 5", "came 5 com.a (0,0)-(100,200) pids 11,12 want 0",
          "came 7 com.b (10,20)-(30,40) pids 13 want 0 back", "taken"},
         {5, 7}},
        {"one stays, one comes, one goes",
         "task 9 0 0 50 50 14 com.c land fixed\ntask 5 0 0 100 200 11,12 com.a wake\nend 2\n",
         true,
         {"front 9", "came 9 com.c (0,0)-(50,50) pids 14 want 1 fixed",
          "changed 5 com.a (0,0)-(100,200) pids 11,12 want 0 woke", "gone 7", "taken"},
         {9, 5}},
        {"the same again: each task read anew",
         "task 9 0 0 50 50 14 com.c land fixed\ntask 5 0 0 100 200 11,12 com.a wake\nend 3\n",
         true,
         {"front 9", "changed 9 com.c (0,0)-(50,50) pids 14 want 1 fixed",
          "changed 5 com.a (0,0)-(100,200) pids 11,12 want 0 woke", "taken"},
         {9, 5}},
        {"lines that are no good task are left out",
         "task 1 0 0 1 1 1 ../../etc\ntask -3 0 0 1 1 1 com.neg\ntask 2 0 0 1 1\ntsk 4 0 0 1 1 1 com.x\n"
         "task 5 0 0 100 200 0,-4,x,17 com.a port\nend 4\n",
         true,
         {"front 5", "changed 5 com.a (0,0)-(100,200) pids 17 want 2", "gone 9", "taken"},
         {5}},
        {"a task listed twice is one task, its last line standing",
         "task 6 0 0 10 10 1 com.d\ntask 6 0 0 20 20 2 com.d\nend 5\n",
         true,
         {"front 6", "came 6 com.d (0,0)-(10,10) pids 1 want 0",
          "changed 6 com.d (0,0)-(20,20) pids 2 want 0", "gone 5", "taken"},
         {6}},
        {"no task: none in front", "end 6\n", true, {"front -1", "gone 6", "taken"}, {}},
    };
    // One model serves the whole table, since what comes, changes or goes depends on the version
    // before.
    TaskModel model;
    Heard heard(model);
    for (const Version &v : versions) {
        EXPECT_EQ(model.take(QString::fromUtf8(v.text)), v.taken) << v.what;
        // Runs for an untaken version too, where the empty list demands that the model stays
        // silent.
        EXPECT_EQ(heard.take(), v.heard) << v.what;
        QList<int> ids;
        for (const GuestTask &t : model.tasks()) ids << t.id;
        if (v.taken) {
            EXPECT_EQ(ids, v.ids) << v.what;
            EXPECT_EQ(model.front(), v.ids.isEmpty() ? -1 : v.ids.first()) << v.what;
        }
    }
}

} // namespace
