#include "display/launcher/Installer.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestFiles.h"
#include "display/app/log.h"
#include "display/launcher/Launcher.h"
#include "display/launcher/results.h"
#include "display/pause/SerialQueue.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *kStaging = "tarvel-install";
constexpr const char *kGuestStaging = "/data/local/tmp/tarvel-install/";

bool ends_apk(const QString &name) {
    return name.size() > 4 && name.endsWith(".apk", Qt::CaseInsensitive);
}

// Removes a staged file, or a bundle folder of files, inside the staging folder.
void remove_staged(int dir, const QByteArray &name) {
    if (unlinkat(dir, name.constData(), 0) == 0 || errno != EISDIR) return;
    int sub = openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    if (DIR *d = fdopendir(dup(sub))) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlinkat(sub, e->d_name, 0);
        closedir(d);
    }
    close(sub);
    unlinkat(dir, name.constData(), AT_REMOVEDIR);
}

// The name free in this install and among those not yet answered: "a.apk",
// else "a-2.apk", "a-3.apk" ...
QString unique_name(const QString &name, const QStringList &taken) {
    if (!taken.contains(name)) return name;
    qsizetype dot = name.lastIndexOf('.');
    QString stem = dot > 0 ? name.left(dot) : name, ext = dot > 0 ? name.mid(dot) : QString();
    for (int k = 2;; k++) {
        QString n = QString("%1-%2%3").arg(stem).arg(k).arg(ext);
        if (!taken.contains(n)) return n;
    }
}

// Copies a regular file into a new file of the folder; 0 or an errno.
int copy_into(const QString &src, int dir, const QByteArray &name) {
    int in = open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return EISDIR;
    }
    unlinkat(dir, name.constData(), 0);
    int out = openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    static thread_local char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n && !err;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                err = w < 0 ? errno : ENOSPC;
            else
                off += w;
        }
        if (err) break;
    }
    if (!err) fchmod(out, 0644);
    if (close(out) != 0 && !err) err = errno;
    close(in);
    if (err) unlinkat(dir, name.constData(), 0);
    return err;
}

} // namespace

QString staging_name(const QString &path) {
    QString name = QFileInfo(path).fileName();
    for (QChar &c : name) {
        char16_t u = c.unicode();
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                    u == '.';
        if (!keep) c = '_';
    }
    return name;
}

QStringList bundle_entries(const QString &listing) {
    QStringList out;
    for (const QString &line : listing.split('\n')) {
        QString rest = line.startsWith("splits/") ? line.mid(7) : line;
        if (rest.size() > 4 && !rest.contains('/') && ends_apk(rest)) out << line;
    }
    return out;
}

QString unzip_literal(const QString &entry) {
    QString out;
    for (QChar c : entry) {
        if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

QString run_tool(const QString &exe, const QStringList &args, int *status, int out_fd) {
    *status = -1;
    int pipefd[2] = {-1, -1};
    if (out_fd < 0 && pipe2(pipefd, O_CLOEXEC) != 0) return QString();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd >= 0 ? out_fd : pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    QByteArray e = QFile::encodeName(exe);
    std::vector<QByteArray> held;
    for (const QString &a : args) held.push_back(QFile::encodeName(a));
    std::vector<char *> argv = {e.data()};
    for (QByteArray &a : held) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int err = posix_spawn(&pid, e.constData(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (pipefd[1] >= 0) close(pipefd[1]);
    QByteArray out;
    if (err == 0 && pipefd[0] >= 0) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, n);
        }
    }
    if (pipefd[0] >= 0) close(pipefd[0]);
    if (err != 0) return QString();
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = d.decode(out);
    return d.hasError() ? QString("") : text;
}

QString data_free_space() {
    QString dir = guest_tmp_dir();
    struct statvfs fs;
    if (dir.isEmpty() || statvfs(QFile::encodeName(dir).constData(), &fs) != 0) return QString();
    return byte_count_text((qint64)fs.f_bavail * (qint64)fs.f_frsize);
}

QString no_space_text() {
    QString free = data_free_space();
    if (free.isNull()) return TL("Not enough space: free some disk space and try again");
    return TL("Not enough space: %1 left on the disk Tarvel's data is on. Free some space and try again")
        .arg(free);
}

Installer::Installer(const GuestFiles *files, std::function<void(const QString &)> send,
                     std::function<void(const QString &, int)> status)
    : files_(files), send_(std::move(send)), status_(std::move(status)),
      queue_(std::make_unique<SerialQueue>("tarvel.install")) {}

Installer::~Installer() {
    queue_.reset();
    if (dir_fd_ >= 0) close(dir_fd_);
}

void Installer::post(std::function<void()> block) {
    QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
}

void Installer::installFiles(const QStringList &paths) {
    if (g_apps_path.isEmpty() || paths.isEmpty()) return;
    queue_->async([this, paths] { stageFiles(paths); });
}

void Installer::installBundle(const QString &path) {
    if (g_apps_path.isEmpty()) return;
    queue_->async([this, path] { stageBundle(path); });
}

void Installer::answered() {
    queue_->async([this] {
        if (staged_.empty() || dir_fd_ < 0) return;
        for (const QString &n : staged_.front()) remove_staged(dir_fd_, QFile::encodeName(n));
        staged_.pop_front();
    });
}

int Installer::stagingDir() {
    if (dir_fd_ < 0) dir_fd_ = files_->makeDir(kStaging, 0755);
    if (dir_fd_ >= 0 && !cleared_) {
        cleared_ = true;
        if (DIR *d = fdopendir(dup(dir_fd_))) {
            QList<QByteArray> old;
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) old << e->d_name;
            closedir(d);
            for (const QByteArray &n : old) remove_staged(dir_fd_, n);
        }
    }
    return dir_fd_;
}

void Installer::stageFiles(const QStringList &paths) {
    int dir = stagingDir();
    QStringList taken;
    for (const QStringList &s : staged_) taken += s;
    QStringList names;
    QString line = "install";
    for (const QString &path : paths) {
        QString name = unique_name(staging_name(path), taken + names);
        int err = dir < 0 ? errno : copy_into(path, dir, QFile::encodeName(name));
        if (err) {
            dlog("install: cannot copy %s: %s\n", QFile::encodeName(path).constData(), strerror(err));
            for (const QString &n : names) remove_staged(dir, QFile::encodeName(n));
            QString text =
                err == ENOSPC ? no_space_text() : TL("Cannot read %1").arg(QFileInfo(path).fileName());
            post([this, text] { status_(text, 2); });
            return;
        }
        names << name;
        line += " " + QString(kGuestStaging) + name;
    }
    staged_.push_back(names);
    post([this, line] { send_(line); });
}

void Installer::stageBundle(const QString &path) {
    int status;
    QString listing = run_tool("/usr/bin/zipinfo", {"-1", path}, &status);
    QStringList entries = bundle_entries(listing);
    if (entries.isEmpty()) {
        dlog("install: no APK in %s (zipinfo status %d)\n", QFile::encodeName(path).constData(), status);
        QString text = QString::fromUtf8("%1 里没有找到 APK").arg(QFileInfo(path).fileName());
        post([this, text] { status_(text, 2); });
        return;
    }
    int dir = stagingDir();
    QString name = QString("bundle-%1-%2").arg(getpid()).arg(++bundles_);
    QByteArray n = QFile::encodeName(name);
    int sub = -1;
    if (dir >= 0) {
        remove_staged(dir, n);
        sub = files_->makeDir(QString(kStaging) + "/" + name, 0755);
    }
    QStringList guest;
    int unzip_status = 0;
    for (const QString &entry : entries) {
        if (sub < 0) break;
        QByteArray part = QString("part%1.apk").arg(guest.size()).toUtf8();
        int out = openat(sub, part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) break;
        // One entry at a time, by its literal name, into a file of its
        // own: entries of the same name in two folders stay two parts.
        int st;
        run_tool("/usr/bin/unzip", {"-p", "-q", path, unzip_literal(entry)}, &st, out);
        struct stat s;
        bool ok = st == 0 && fstat(out, &s) == 0 && s.st_size > 0;
        if (ok) fchmod(out, 0644);
        close(out);
        if (st != 0) unzip_status = st;
        if (!ok) {
            unlinkat(sub, part.constData(), 0);
            continue;
        }
        guest << QString(kGuestStaging) + name + "/" + QString::fromUtf8(part);
    }
    if (sub >= 0) close(sub);
    dlog("install: %s: %lu APKs of %lu entries taken (unzip status %d)\n",
         QFile::encodeName(path).constData(), (unsigned long)guest.size(), (unsigned long)entries.size(),
         unzip_status);
    if (guest.isEmpty()) {
        if (dir >= 0) remove_staged(dir, n);
        return;
    }
    staged_.push_back({name});
    QString line = "install " + guest.join(' ');
    post([this, line] { send_(line); });
}
