#include "display/app/one_copy.h"

#include "common/fnv1a.h"
#include "display/app/log.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The program a process runs, as its path (a program replaced on disk since
// it started is still the same one).
QByteArray program_of(const QByteArray &proc_exe) {
    char exe[PATH_MAX];
    ssize_t n = readlink(proc_exe.constData(), exe, sizeof exe - 1);
    if (n <= 0) return QByteArray();
    QByteArray p(exe, (qsizetype)n);
    if (p.endsWith(" (deleted)")) p.chop(10);
    return p;
}

// The pid a lock file names, when that process runs the same program as
// this one (a pid of another program is not this app's copy).
pid_t copy_in(int fd) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
    if (pid <= 0 || pid > INT_MAX || pid == getpid()) return 0;
    QByteArray mine = program_of("/proc/self/exe");
    return !mine.isEmpty() && program_of("/proc/" + QByteArray::number((int)pid) + "/exe") == mine ? (pid_t)pid
                                                                                                  : 0;
}

} // namespace

int bundle_lock_take(pid_t *holder) {
    *holder = 0;
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) return -1;
    // The bundle's Contents folder, where its launch script lies.
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    QByteArray key = QFile::encodeName(QFileInfo(QFileInfo(exe).path() + "/..").canonicalFilePath());
    if (exe.isEmpty() || key.isEmpty()) return -1;
    QByteArray path = QFile::encodeName(dir) + "/tarvel-app-" +
                      QByteArray::number((qulonglong)tarvel_fnv1a64(key.constData(), key.size()), 16) + ".lock";
    int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        dlog("one copy: %s: %s\n", path.constData(), strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        QByteArray pid = QByteArray::number((int)getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.constData(), pid.size(), 0) != pid.size())
            dlog("one copy: %s: %s\n", path.constData(), strerror(errno));
        return fd;
    }
    // The copy that holds it writes its pid right after it took it.
    for (int i = 0; i < 50 && !*holder; i++) {
        *holder = copy_in(fd);
        if (!*holder) usleep(10000);
    }
    close(fd);
    return -1;
}
