/*
 * Keeps a preferences domain as one JSON object in a file, with the parsed form cached in the
 * process. Reads go through load, which parses again when the file's inode, size or modification
 * time differs from the cached identity. A change goes through update: lock, load, compute, move a
 * damaged file aside if there is one, then write a new file and rename it into place. Readers take
 * no lock, because the rename swaps whole files. write leaves the cache alone, so the next load
 * has to notice the new file by its identity.
 */
#include "common/prefs/PrefsStore.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString config_dir() {
    const char *x = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored; with HOME unset or empty the result is /tmp/.config.
    if (x && x[0] == '/') return QString::fromLocal8Bit(x);
    const char *home = getenv("HOME");
    return QString::fromLocal8Bit(home && *home ? home : "/tmp") + "/.config";
}

// Makes every missing folder of path's parent, mode 0700.
void make_parent(const QByteArray &path) {
    // Starts at 1 to skip the root slash: /a/b/c.json makes /a, then /a/b. Folders that exist
    // simply fail with EEXIST, and other failures surface later, when the lock file cannot be
    // opened.
    for (int i = 1; i < path.size(); i++)
        if (path[i] == '/') mkdir(path.left(i).constData(), 0700);
}

bool write_all(int fd, const QByteArray &b) {
    const char *p = b.constData();
    qsizetype left = b.size();
    while (left > 0) {
        // write may take just part of the buffer, so the loop advances by n; a call interrupted by
        // a signal is repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// The domain's lock: an exclusive flock on a file beside the store, held
// for one read-change-write.
class DomainLock {
  public:
    explicit DomainLock(const QByteArray &path) {
        // The lock needs a file of its own: the store file is replaced by rename, and a flock on
        // its old inode would not hold off a writer that opened the new one.
        fd_ = open((path + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0)
            while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
            }
    }
    ~DomainLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

} // namespace

PrefsStore::PrefsStore(const QString &domain) : path_(config_dir() + "/tarvel/" + domain + ".json") {
    make_parent(QFile::encodeName(path_));
}

QJsonObject PrefsStore::load() const {
    QByteArray p = QFile::encodeName(path_);
    struct stat st;
    if (stat(p.constData(), &st) < 0) {
        cache_ = QJsonObject();
        cache_ino_ = 0;
        cache_mtime_ns_ = -1;
        cache_damaged_ = false;
        return cache_;
    }
    qint64 mt = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (quint64(st.st_ino) == cache_ino_ && quint64(st.st_size) == cache_size_ && mt == cache_mtime_ns_)
        return cache_;
    // The identity was taken before this read. If the file is replaced in between, newer contents
    // are cached under the older identity, and the next load parses once more.
    QFile f(path_);
    QJsonObject o;
    bool damaged = false;
    if (f.open(QIODevice::ReadOnly)) {
        // A damaged file reads as empty (the defaults); the next write keeps
        // it aside first. An empty file holds nothing to keep.
        QByteArray text = f.readAll();
        QJsonDocument d = QJsonDocument::fromJson(text);
        if (d.isObject())
            o = d.object();
        else
            damaged = !text.trimmed().isEmpty();
    }
    cache_ = o;
    cache_damaged_ = damaged;
    cache_ino_ = st.st_ino;
    cache_size_ = st.st_size;
    cache_mtime_ns_ = mt;
    return o;
}

QJsonValue PrefsStore::stored(const QString &key) const {
    return load().value(key);
}

QJsonValue PrefsStore::value(const QString &key) const {
    QJsonValue v = stored(key);
    // Only an absent key falls back to the default; a stored JSON null is returned as it is.
    return v.isUndefined() ? defaults_.value(key) : v;
}

QJsonObject PrefsStore::all() const {
    return load();
}

void PrefsStore::registerDefaults(const QJsonObject &defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) defaults_.insert(it.key(), it.value());
}

bool PrefsStore::write(const QJsonObject &o) {
    QByteArray p = QFile::encodeName(path_);
    QByteArray tmp = p + ".new";
    // A leftover from an interrupted write would make O_EXCL fail. Removing it relies on the
    // caller holding the domain's lock, as update does.
    unlink(tmp.constData());
    int fd = open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // an incomplete file.
    bool ok = write_all(fd, QJsonDocument(o).toJson(QJsonDocument::Indented)) && fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.constData(), p.constData()) < 0) {
        unlink(tmp.constData());
        return false;
    }
    return true;
}

bool PrefsStore::keepAside() {
    QByteArray p = QFile::encodeName(path_);
    QByteArray aside = p + ".damaged-" + QByteArray::number(qint64(time(nullptr)));
    for (int i = 2; i < 100; i++) {
        // RENAME_NOREPLACE keeps an earlier damaged copy from being overwritten; on EEXIST the
        // next try adds a number, such as -2.
        if (renameat2(AT_FDCWD, p.constData(), AT_FDCWD, aside.constData(), RENAME_NOREPLACE) == 0) {
            fprintf(stderr, "prefs: %s did not parse: kept as %s, starting from the defaults\n",
                    p.constData(), aside.constData());
            return true;
        }
        if (errno != EEXIST) return false;
        aside = p + ".damaged-" + QByteArray::number(qint64(time(nullptr))) + "-" + QByteArray::number(i);
    }
    return false;
}

bool PrefsStore::update(const QString &key, const std::function<QJsonValue(const QJsonValue &)> &change) {
    DomainLock lock(QFile::encodeName(path_));
    if (!lock.held()) return false;
    QJsonObject o = load();
    QJsonValue old = o.value(key);
    QJsonValue now = change(old);
    // An unchanged value skips the write, so a damaged file also stays in place and other readers
    // need not parse again.
    if (now == old) return true;
    // A file that did not parse is never written over: what it held may
    // still be had from it by hand.
    if (cache_damaged_ && !keepAside()) return false;
    if (now.isUndefined())
        o.remove(key);
    else
        o.insert(key, now);
    return write(o);
}

bool PrefsStore::set(const QString &key, const QJsonValue &v) {
    return update(key, [&](const QJsonValue &) { return v; });
}
