// The tick's steps made alone on an agent folder of their own, without a
// screen: the input-method watch on the versions a hostile guest may write,
// and the notification reader on a file that grows, is cut short and holds
// lines too long to take.
#include "display/guest/GuestFiles.h"
#include "display/tick/ImeWatch.h"
#include "display/tick/NotificationReader.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A guest root with its agent folder, in a temporary folder of the test's
// own, and a file outside the root that a guest's link may name.
class Agent : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path() + "/root";
        ASSERT_TRUE(QDir().mkpath(root + "/data/local/tmp"));
        agent = std::make_unique<GuestFiles>(root);
        ASSERT_TRUE(agent->hasRoot());
    }
    // Writes an agent file as one new version: its change time is set, since
    // two writes within the file system's tick would look alike.
    void put(const QString &name, const QByteArray &text) {
        QString path = agent->path(name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        struct timespec t[2] = {{++version, 0}, {version, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW), 0);
    }
    void append(const QString &name, const QByteArray &text) {
        QFile f(agent->path(name));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(text);
    }

    QTemporaryDir tmp;
    QString root;
    std::unique_ptr<GuestFiles> agent;
    long version = 1000000;
};

std::string text_of(const ImeState &s) {
    return std::to_string(s.present) + " focus " + std::to_string(s.focus) + " type " +
           std::to_string(s.type) + " cursor " + std::to_string(s.cursor[0]) + "," +
           std::to_string(s.cursor[1]) + "," + std::to_string(s.cursor[2]) + " pkg " + s.pkg.toStdString();
}

TEST_F(Agent, TheInputMethodWatchTakesEachVersionOfItsFile) {
    ImeWatch watch(*agent);
    int changed = 0, left = 0;
    ImeState told;
    QObject::connect(&watch, &ImeWatch::changed, [&](const ImeState &s) {
        changed++;
        told = s;
    });
    QObject::connect(&watch, &ImeWatch::fieldLeft, [&] { left++; });
    const struct {
        const char *what;
        const char *text; // null: the file is removed
        std::string state;
        int changed, left;
    } versions[] = {
        {"no file yet", nullptr, "0 focus 0 type 0 cursor 0,0,0 pkg ", 0, 0},
        {"a field of com.a", "focus 7 1 com.a\ncursor 10 20 40\n",
         "1 focus 7 type 1 cursor 10,20,40 pkg com.a", 1, 0},
        {"the caret moves", "focus 7 1 com.a\ncursor 11 20 40\n",
         "1 focus 7 type 1 cursor 11,20,40 pkg com.a", 1, 0},
        {"the same text again", "focus 7 1 com.a\ncursor 11 20 40\n",
         "1 focus 7 type 1 cursor 11,20,40 pkg com.a", 0, 0},
        {"a package that is no package", "focus 8 1 ../../etc\n", "1 focus 8 type 1 cursor 11,20,40 pkg ", 1,
         0},
        {"a package with a control character", "focus 8 1 com.a\x01x\n",
         "1 focus 8 type 1 cursor 11,20,40 pkg ", 0, 0},
        {"focus lost", "focus 0 0 -\n", "1 focus 0 type 0 cursor 11,20,40 pkg ", 1, 1},
        {"a line of no meaning and a cut one", "cursor 1\nfocus\n\xff\xfe",
         "1 focus 0 type 0 cursor 1,20,40 pkg ", 1, 0},
        {"the file goes", nullptr, "0 focus 0 type 0 cursor 1,20,40 pkg ", 1, 0},
    };
    for (const auto &v : versions) {
        if (v.text)
            put("tarvel-ime.txt", v.text);
        else
            unlink(QFile::encodeName(agent->path("tarvel-ime.txt")).constData());
        changed = left = 0;
        watch.step();
        watch.step();
        EXPECT_EQ(text_of(watch.state()), v.state) << v.what;
        EXPECT_EQ(changed, v.changed) << v.what;
        EXPECT_EQ(left, v.left) << v.what;
        if (changed) {
            EXPECT_EQ(text_of(told), v.state) << v.what;
        }
    }
}

TEST_F(Agent, TheInputMethodWatchReadsNoFileOutsideTheRoot) {
    // A host file the guest names by a link that climbs out of its root.
    QFile outside(tmp.path() + "/ime.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("focus 9 1 com.outside\n");
    outside.close();
    ASSERT_EQ(symlink("../../../../ime.txt", QFile::encodeName(agent->path("tarvel-ime.txt")).constData()),
              0);
    ImeWatch watch(*agent);
    watch.step();
    EXPECT_EQ(watch.state().focus, 0);
    EXPECT_TRUE(watch.state().pkg.isEmpty());
}

TEST_F(Agent, TheNotificationReaderHandsOnEachWholeLine) {
    QByteArrayList lines;
    int started = 0;
    NotificationReader reader(
        *agent, [&] { started++; }, [&](const QByteArray &l) { lines << l; });
    reader.step();
    EXPECT_EQ(started, 0) << "no file yet";

    // Whole lines go; a last one without its line feed waits for it.
    put("tarvel-notify.txt", "post a\npost b\npost c");
    reader.step();
    EXPECT_EQ(lines, QByteArrayList({"post a", "post b"}));
    EXPECT_EQ(started, 1);
    append("tarvel-notify.txt", " ends\n");
    reader.step();
    EXPECT_EQ(lines.last(), "post c ends");

    // A line too long to take is left out, and the ones after it still come.
    lines.clear();
    append("tarvel-notify.txt", QByteArray(3 * NotificationReader::kLineMax, 'x') + "\npost d\n");
    for (int i = 0; i < 4; i++) reader.step();
    EXPECT_EQ(lines, QByteArrayList({"post d"}));

    // A bounded share a step: a flood comes over several steps, in order.
    lines.clear();
    QByteArray flood;
    for (int i = 0; i < 3 * NotificationReader::kLinesPerStep + 1; i++)
        flood += "post " + QByteArray::number(i) + "\n";
    append("tarvel-notify.txt", flood);
    reader.step();
    EXPECT_LE(lines.size(), NotificationReader::kLinesPerStep);
    for (int i = 0; i < 8; i++) reader.step();
    ASSERT_EQ(lines.size(), 3 * NotificationReader::kLinesPerStep + 1);
    for (int i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], "post " + QByteArray::number(i));

    // A file cut short (the agent began a new one) is read from its start.
    lines.clear();
    put("tarvel-notify.txt", "post new\n");
    reader.step();
    EXPECT_EQ(lines, QByteArrayList({"post new"}));
    EXPECT_EQ(reader.offset(), 9);
}

TEST_F(Agent, TheNotificationReaderTakesNoFifo) {
    ASSERT_EQ(mkfifo(QFile::encodeName(agent->path("tarvel-notify.txt")).constData(), 0600), 0);
    int started = 0, taken = 0;
    NotificationReader reader(
        *agent, [&] { started++; }, [&](const QByteArray &) { taken++; });
    // A writer that never writes: the step neither blocks nor takes a line.
    int w = open(QFile::encodeName(agent->path("tarvel-notify.txt")).constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(w, 0);
    reader.step();
    close(w);
    EXPECT_EQ(taken, 0);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
