/*
 * Opens a Unix stream socket for one guest root, splits what arrives on its connections into lines
 * and emits each line as a signal chosen by its first word. Control starts in listen, whose
 * notifier calls accept; each accepted descriptor gets its own notifier and buffer in conns_, and
 * read passes complete lines to dispatch. The descriptor is the key throughout: line signals carry
 * it, reply writes to it, and drop forgets it. A connection can go while one of its lines is being
 * handled, so read looks it up again for each line.
 */
#include "display/bridges/PointerSocket.h"

#include "common/sockdir.h"
#include "display/app/log.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char kName[] = "tarvel-display";
constexpr char kTasksSuffix[] = "/data/local/tmp/tarvel-tasks.txt";

bool is_ascii(const QByteArray &b) {
    // Where char is signed, a byte such as 0xC3 is -61 and would pass the comparison; the cast
    // makes it 195.
    for (char c : b)
        if ((unsigned char)c > 0x7f) return false;
    return true;
}

// The socket file of "tarvel-display" for a root; false (errno set) when the
// rule gives none.
bool entry_of(const QByteArray &root_real, bool make, char *entry, size_t len) {
    char dir[TARVEL_SOCKDIR_MAX + 1];
    int got = make ? tarvel_sockdir_make(root_real.constData(), dir, sizeof dir)
                   : tarvel_sockdir_find(root_real.constData(), dir, sizeof dir);
    // The strict comparison leaves room for the terminating zero, which the callers copy along
    // with the path: with Linux's 108 byte sun_path, 107 characters pass and 108 do not.
    return got == 0 && tarvel_sockdir_entry(dir, 'a', kName, strlen(kName), entry, len) == 0 &&
           strlen(entry) < sizeof(sockaddr_un::sun_path);
}

// Whether pid is a display app of this user: its program is a tarvel_display
// (a guest's processes are runners, whatever they bind).
bool is_display_app(pid_t pid, uid_t uid) {
    if (pid <= 0 || uid != getuid()) return false;
    char link[64], exe[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
    // readlink writes no terminating zero, so one byte of exe is kept back for it.
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    // Linux adds this ending once the running program's file has been removed or replaced; without
    // the cut, a display app whose file was updated under it would not be recognised.
    if (char *gone = strstr(exe, " (deleted)")) *gone = 0;
    const char *base = strrchr(exe, '/');
    return base && strcmp(base + 1, "tarvel_display") == 0;
}

// The process listening at a socket file: the pid a connection's peer
// credentials name (those of the listener at its listen), 0 when nobody
// listens there, -1 when someone does whose pid is not known (its backlog
// is full); *display whether it is a display app.
pid_t listener_at(const char *entry, bool *display) {
    *display = false;
    // Non-blocking, so that a full backlog answers EAGAIN at once instead of holding the main
    // thread.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, entry, strlen(entry) + 1);
    pid_t pid = 0;
    // A full backlog (EAGAIN) is a listener too.
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0 || errno == EAGAIN || errno == EINPROGRESS) {
        ucred cred = {};
        socklen_t len = sizeof cred;
        // After EAGAIN the socket has no peer and Linux reports pid 0 for it, so that case goes to
        // the else branch.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) {
            pid = cred.pid;
            *display = is_display_app(cred.pid, cred.uid);
        } else {
            pid = -1; // someone listens; who is not known
        }
    }
    close(fd);
    return pid;
}

} // namespace

PointerSocket::PointerSocket(QObject *parent) : QObject(parent) {}

PointerSocket::~PointerSocket() {
    // keys() is a list of its own, so drop may erase from conns_ during the loop. The socket file
    // stays behind; a later listen finds nobody there and unlinks it.
    for (int fd : conns_.keys()) drop(fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

QByteArray PointerSocket::rootOfTasks(const QString &tasks) {
    QByteArray t = QFile::encodeName(tasks);
    // The suffix has 32 characters, so a 41 character argument gives cut = 9, the length of the
    // root. An argument that is the suffix alone is refused, as its root would be empty.
    qsizetype cut = t.size() - (qsizetype)strlen(kTasksSuffix);
    if (t.size() <= (qsizetype)strlen(kTasksSuffix) || !t.endsWith(kTasksSuffix)) {
        dlog("pointer: no guest root in %s\n", t.constData());
        return QByteArray();
    }
    QByteArray before = t.left(std::min<qsizetype>(cut, 1024));
    char real[PATH_MAX];
    // Resolving links gives one spelling per root, so that different --tasks arguments for the
    // same directory lead to the same socket file.
    if (!realpath(before.constData(), real)) {
        dlog("pointer: %s: %s\n", before.constData(), strerror(errno));
        return QByteArray();
    }
    return real;
}

int PointerSocket::servedBy(const QByteArray &root_real) {
    char entry[TARVEL_SOCKDIR_MAX + 20];
    if (root_real.isEmpty() || !entry_of(root_real, false, entry, sizeof entry)) return 0;
    bool display = false;
    pid_t pid = listener_at(entry, &display);
    // display is true only with a known pid, so the -1 of a full backlog also ends as 0. This
    // process's own listener does not count.
    return display && pid != getpid() ? pid : 0;
}

bool PointerSocket::listen(const QByteArray &root_real) {
    char entry[TARVEL_SOCKDIR_MAX + 20];
    if (!entry_of(root_real, true, entry, sizeof entry)) {
        dlog("pointer: no socket directory for %s: %s\n", root_real.constData(), strerror(errno));
        return false;
    }
    path_ = entry;
    // A file nobody listens at is a copy's that ended; one a guest bound to
    // the name is taken from it; another display app's stays its own.
    bool display = false;
    pid_t other = listener_at(entry, &display);
    // An unknown owner (-1) is treated like another display app, since its socket could be one.
    if (display || other < 0) {
        dlog("pointer: %s is the socket of another display app (pid %d): left alone\n", entry, (int)other);
        return false;
    }
    if (other != 0) dlog("pointer: %s was another program's (pid %d): taken over\n", entry, (int)other);
    // bind fails on a name that exists, even when nobody listens there, so the old file has to go
    // first.
    unlink(entry);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, entry, strlen(entry) + 1);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || ::listen(fd, 4) != 0) {
        // Logged before close, which may change errno.
        dlog("pointer: %s: %s\n", entry, strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    listen_fd_ = fd;
    listen_source_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listen_source_, &QSocketNotifier::activated, this, &PointerSocket::accept);
    if (log_verbose()) dlog("pointer: listening at %s\n", entry);
    return true;
}

void PointerSocket::accept() {
    // On Linux an accepted socket does not inherit the listener's flags, so both are asked for
    // here.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The surplus connection is accepted and then closed: left in the backlog, it would keep the
    // notifier firing.
    if (conns_.size() >= kMaxConnections) {
        double now = media_time();
        // At most one log line per unit of media_time: refusals at 10.0, 10.4 and 11.0 log the
        // first and the third.
        if (refused_at_ < 0 || now - refused_at_ >= 1) {
            dlog("pointer: %d connections are open: another one is refused\n", kMaxConnections);
            refused_at_ = now;
        }
        close(fd);
        return;
    }
    Conn c;
    c.source = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    // The lambda keeps the descriptor and not a pointer to the Conn, because QHash may move its
    // entries.
    connect(c.source, &QSocketNotifier::activated, this, [this, fd] { read(fd); });
    conns_.insert(fd, c);
}

void PointerSocket::read(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    char buf[16384];
    // One read per activation; what does not fit in buf makes the notifier fire again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        drop(fd);
        return;
    }
    it->buffer.append(buf, n);
    for (;;) {
        it = conns_.find(fd);
        if (it == conns_.end()) return; // a handler ended the connection
        qsizetype nl = it->buffer.indexOf('\n');
        if (nl < 0) break;
        QByteArray line = it->buffer.left(nl);
        it->buffer.remove(0, nl + 1);
        dispatch(fd, line);
    }
    // Complete lines are gone by now, so only an unfinished one counts against the limit.
    if (it->buffer.size() > kBufferMax) it->buffer.clear();
}

void PointerSocket::dispatch(int fd, const QByteArray &line) {
    if (!is_ascii(line)) return;
    if (line.startsWith("share ")) {
        emit shareLine(fd, line);
    } else if (line.startsWith("capture ")) {
        emit captureLine(fd, line);
    } else if (line.startsWith("pick ")) {
        emit pickLine(fd, line);
    } else if (line.startsWith("url ")) {
        emit urlLine(fd, line);
    } else if (line.startsWith("pointer ")) {
        int type;
        // "pointer 7" emits pointerType(7); without a number the line is ignored, as are lines
        // with an unknown first word.
        if (sscanf(line.constData(), "pointer %d", &type) == 1) emit pointerType(type);
    }
}

void PointerSocket::drop(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    // drop can run inside this notifier's own activated signal, so the notifier is only silenced
    // here and deleted later by the event loop.
    it->source->setEnabled(false);
    it->source->deleteLater();
    conns_.erase(it);
    // Emitted while the descriptor is still open, so that its number cannot come back for a new
    // connection before the receivers have forgotten the old one.
    emit closed(fd);
    close(fd);
}

bool PointerSocket::reply(int fd, const QByteArray &text) {
    if (fd < 0) return false;
    qsizetype off = 0;
    while (off < text.size()) {
        ssize_t w = send(fd, text.constData() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        // A full send buffer (EAGAIN) ends here too; part of the text may have gone out by then.
        if (w <= 0) return false;
        off += w;
    }
    return true;
}
