// The vsync feed made alone (Qt's offscreen screen refreshes at 60 Hz): it
// writes stamps once a reader has the FIFO, counts them, and its thread ends
// with it, letting go of the FIFO.
#include "display/pause/vsync.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Whether cond holds within the seconds given, asked every 10 ms.
bool within(double seconds, const std::function<bool()> &cond) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > seconds * 1000) return false;
        usleep(10000);
    }
    return true;
}

TEST(VsyncFeed, StampsTheFifoUntilItGoes) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QByteArray fifo = QFile::encodeName(tmp.path() + "/vsync");
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    int fd = open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    auto feed = std::make_unique<VsyncFeed>();
    EXPECT_EQ(feed->count(), 0u);
    feed->start(QString::fromLocal8Bit(fifo));
    feed->start(QString::fromLocal8Bit(fifo)); // once only
    ASSERT_TRUE(within(20, [&] { return feed->count() >= 3; })) << "no stamps";
    uint64_t stamp = 0;
    ASSERT_EQ(read(fd, &stamp, sizeof stamp), (ssize_t)sizeof stamp);
    EXPECT_GT(stamp, 0u);

    // Gone: its thread has ended and closed the FIFO, so that what is left
    // is read to its end and no stamp follows.
    feed.reset();
    char rest[4096];
    ssize_t n;
    while ((n = read(fd, rest, sizeof rest)) > 0) {
    }
    EXPECT_EQ(n, 0) << "a writer is left: " << (n < 0 ? errno : 0);
    close(fd);
}

// Two feeds are apart: each counts its own stamps on its own FIFO.
TEST(VsyncFeed, TwoFeedsCountTheirOwn) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QByteArray a = QFile::encodeName(tmp.path() + "/a"), b = QFile::encodeName(tmp.path() + "/b");
    ASSERT_EQ(mkfifo(a.constData(), 0600), 0);
    ASSERT_EQ(mkfifo(b.constData(), 0600), 0);
    int fa = open(a.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fa, 0);
    VsyncFeed read_one, unread;
    read_one.start(QString::fromLocal8Bit(a));
    unread.start(QString::fromLocal8Bit(b)); // nobody reads b: nothing is written
    ASSERT_TRUE(within(20, [&] { return read_one.count() >= 3; }));
    EXPECT_EQ(unread.count(), 0u);
    close(fa);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
