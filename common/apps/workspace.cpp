#include "common/apps/workspace.h"

#include "common/apps/plist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char **environ;

namespace {

constexpr char kMacOS[] = ".app/Contents/MacOS/";

QString exe_of(const QByteArray &link) {
    char buf[PATH_MAX];
    ssize_t n = readlink(link.constData(), buf, sizeof buf - 1);
    if (n <= 0) return QString();
    QString path = QFile::decodeName(QByteArray(buf, (qsizetype)n));
    if (path.endsWith(" (deleted)")) path.chop(10);
    return path;
}

} // namespace

QString bundle_of_executable(const QString &exe) {
    QString path = exe;
    if (path.endsWith(" (deleted)")) path.chop(10);
    qsizetype at = path.lastIndexOf(QLatin1String(kMacOS));
    if (at <= 0) return QString();
    QString name = path.mid(at + (qsizetype)strlen(kMacOS));
    if (name.isEmpty() || name.contains('/')) return QString();
    return path.left(at + 4);
}

QString main_bundle() {
    return bundle_of_executable(exe_of("/proc/self/exe"));
}

QJsonObject bundle_info(const QString &bundle) {
    return plist_read(bundle + "/Contents/Info.plist");
}

QString bundle_executable(const QString &bundle) {
    QString name = bundle_info(bundle).value("CFBundleExecutable").toString();
    if (name.isEmpty() || name.contains('/')) return QString();
    return bundle + "/Contents/MacOS/" + name;
}

QString standardized_path(const QString &path) {
    QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

QList<RunningApp> running_bundles() {
    std::vector<int> pids;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            char *end;
            long pid = strtol(e->d_name, &end, 10);
            if (*end == 0 && pid > 0) pids.push_back((int)pid);
        }
        closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    QList<RunningApp> found;
    QHash<QString, QString> ids; // bundle -> its identifier, read once a call
    const int self = getpid();
    for (int pid : pids) {
        if (pid == self) continue;
        // An ended process (a zombie) has no executable left to name.
        QString bundle = bundle_of_executable(exe_of("/proc/" + QByteArray::number(pid) + "/exe"));
        if (bundle.isEmpty()) continue;
        auto it = ids.find(bundle);
        if (it == ids.end())
            it = ids.insert(bundle, bundle_info(bundle).value("CFBundleIdentifier").toString());
        found.append({pid, bundle, *it});
    }
    return found;
}

QList<RunningApp> running_apps(const QString &bundle_id) {
    QList<RunningApp> found;
    for (const RunningApp &a : running_bundles())
        if (a.id == bundle_id) found.append(a);
    return found;
}

bool spawn_detached(const QString &program, const QStringList &args, QString *error) {
    QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> held = {path};
    for (const QString &a : args) held.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : held) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through the pipe; a successful
    // exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            execve(argv[0], argv.data(), environ);
            int e = errno;
            ssize_t w = write(report[1], &e, sizeof e);
            (void)w;
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    close(report[1]);
    int e = 0;
    if (child < 0) {
        e = errno;
    } else {
        int st = 0;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) e = EAGAIN;
        if (e == 0 && read(report[0], &e, sizeof e) != (ssize_t)sizeof e) e = 0;
    }
    close(report[0]);
    if (e != 0 && error) *error = QString::fromLocal8Bit(strerror(e));
    return e == 0;
}

bool open_bundle(const QString &bundle, const QStringList &args, QString *error) {
    QString exe = bundle_executable(bundle);
    if (exe.isEmpty()) {
        if (error) *error = QString::fromLocal8Bit(strerror(ENOENT));
        return false;
    }
    return spawn_detached(exe, args, error);
}
