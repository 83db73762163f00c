/*
 * Starts the bundle's launch script and takes over the run it prepares. The script first prints
 * the project folder on a pipe, then leaves a file of null-separated fields in that folder's build
 * directory; both waits keep the app's events going. The fields then set the process's working
 * folder, its stderr and its environment, and the remaining ones are returned as arguments.
 */
#include "display/app/handoff.h"

#include "common/prefs/prefs.h"
#include "display/app/log.h"
#include "display/app/options.h"
#include "platform/proc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace {

// Waits up to 20 ms for fd (or just waits, without one) while the app's
// events go on.
void pump(int fd) {
    pollfd p = {fd, POLLIN, 0};
    poll(&p, fd >= 0 ? 1 : 0, 20);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QString utf8_or_empty(const QByteArray &b) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(b);
    return d.hasError() ? QString("") : s;
}

} // namespace

// The null after the last field would give one empty field too many, so it is dropped. A field
// that is not valid UTF-8 becomes empty but keeps its place, because the fields after it are found
// by position.
QStringList launch_fields(const QByteArray &content) {
    QList<QByteArray> parts = content.split('\0');
    if (content.endsWith('\0')) parts.removeLast();
    QStringList out;
    for (const QByteArray &p : parts) out << utf8_or_empty(p);
    return out;
}

// Returns only after a complete hand-off: a setup error or a broken hand-off exits with 1, a
// script that ends without one exits with 0. project_known runs as soon as the folder is known,
// before the wait for the file.
QStringList bundle_launch(const QStringList &script_args,
                          const std::function<void(const QString &project)> &project_known) {
    char real[PATH_MAX];
    if (!realpath("/proc/self/exe", real)) exit(1);
    QString contents = QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(real)).path() + "/..");
    QString script = contents + "/Resources/tarvel-launch.sh";

    // The app object exists already; on X11 nothing stands for the Dock's
    // activation policy.
    qputenv("TARVEL_DISPLAY_PID", QByteArray::number(getpid()));
    // A value set from outside wins.
    if (!qEnvironmentVariableIsSet("TARVEL_MOUNTS"))
        qputenv("TARVEL_MOUNTS", tarvel_shared_mounts().toUtf8());

    int pipefd[2];
    // Close-on-exec leaves the script only the copy that dup2 makes as its stdout, not the pipe's
    // two original descriptors.
    if (pipe2(pipefd, O_CLOEXEC) != 0) exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The script gets the signals the display blocks for its own queues.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    QByteArray sp = QFile::encodeName(script);
    // Owns the bytes that argv points to, so it has to live until the spawn is done.
    std::vector<QByteArray> held;
    std::vector<char *> argv = {(char *)"/bin/sh", sp.data()};
    for (const QString &a : script_args) held.push_back(a.toLocal8Bit());
    for (QByteArray &a : held) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t script_pid;
    int err = posix_spawn(&script_pid, "/bin/sh", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "tarvel_display: the launch script: %s\n", strerror(err));
        exit(1);
    }
    // Without this the read below would never see the end of the pipe, as this process would still
    // hold a writer.
    close(pipefd[1]);
    // Only the script is meant to inherit it; it has its own copy of the environment by now.
    qunsetenv("TARVEL_DISPLAY_PID");

    int rd = pipefd[0];
    // Non-blocking, so that an empty pipe leads to pump instead of stopping the app's events.
    fcntl(rd, F_SETFL, O_NONBLOCK);
    QByteArray out;
    for (;;) {
        char buf[4096];
        ssize_t n = read(rd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, (qsizetype)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pump(rd);
            continue;
        }
        break;
    }
    close(rd);
    QString dir = QString::fromUtf8(out).trimmed();
    // The pipe closed without a folder: there is nothing to start, so the script is reaped and the
    // app ends quietly.
    if (dir.isEmpty()) {
        waitpid(script_pid, nullptr, 0);
        exit(0);
    }
    if (project_known) project_known(dir);

    QByteArray launch = QFile::encodeName(QString("%1/build/display-launch.%2").arg(dir).arg(getpid()));
    QByteArray content;
    for (;;) {
        QFile f(QFile::decodeName(launch));
        if (f.open(QIODevice::ReadOnly)) content = f.readAll();
        // An empty file counts as not there yet. The first content read is taken as the whole
        // hand-off, so the file has to appear in one piece.
        if (!content.isEmpty()) break;
        if (waitpid(script_pid, nullptr, WNOHANG) == script_pid) exit(0);
        pump(-1);
    }
    // Removed once read, so a later process with the same pid cannot take it for its own.
    unlink(launch.constData());
    QStringList fields = launch_fields(content);
    if (fields.size() < 3) {
        fprintf(stderr, "tarvel_display: a broken hand-off from the launch script\n");
        exit(1);
    }
    int n = lenient_int(fields[2]);
    // The fields are folder, log, count, that many arguments, then environment entries. With a
    // count of 2, at least 5 fields are needed: arguments are fields 3 and 4, and the environment
    // starts at 5.
    if (n < 0 || fields.size() < n + 3) exit(1);

    if (chdir(QFile::encodeName(fields[0]).constData()) != 0)
        fprintf(stderr, "tarvel_display: chdir: %s\n", strerror(errno));
    // Opened after chdir, so a relative log path counts from the new folder. If it fails, stderr
    // stays as it was.
    int log = open(QFile::encodeName(fields[1]).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
        dup2(log, 2);
        close(log);
    }
    for (int i = 3 + n; i < fields.size(); i++) {
        int eq = fields[i].indexOf('=');
        // Entries without "=" or without a name are skipped. Only the first "=" splits, so "A=b=c"
        // sets A to "b=c".
        if (eq <= 0) continue;
        qputenv(fields[i].left(eq).toLocal8Bit().constData(), fields[i].mid(eq + 1).toLocal8Bit());
    }
    QStringList args = fields.mid(3, n);

    timeval now;
    gettimeofday(&now, nullptr);
    int64_t start = tarvel_proc_start_us(getpid());
    // Microseconds turned into seconds, 1500000 giving 1.5; -1 is logged when the start time is
    // not known.
    double since = start < 0 ? -1 : ((int64_t)now.tv_sec * 1000000 + now.tv_usec - start) / 1e6;
    dlog("started with the app (%d arguments from the launch script, pid %d; %.2f s after the app's start)\n",
         n, (int)script_pid, since);
    return args;
}
