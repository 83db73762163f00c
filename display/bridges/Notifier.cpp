/*
 * Every notification goes out through notify(), an asynchronous call whose answer brings the
 * server's id. ids_ holds a key from the moment of sending, with 0 until that answer comes; shown_
 * holds the details under the id from then on. The server's signals name only an id, which the
 * slots look up in shown_ before they tell Android anything. live_ holds the Android keys alone
 * and drives the badge. Lines have no effect until setup() has turned on_ on.
 */
#include "display/bridges/Notifier.h"

#include "common/prefs/prefs.h"
#include "display/app/bundle.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/bridges/Text64.h"
#include "display/guest/GuestFiles.h"
#include "display/launcher/AppList.h"
#include "display/launcher/Launcher.h"
#include "display/pause/Pause.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr uint kDismissed = 2; // closed by the user
// 4 << 20 is 4194304 bytes, 4 MiB: the limit given to guest_read for one icon.
constexpr qint64 kIconMax = 4 << 20;

QDBusMessage call(const char *method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// The copies of the app icons handed to the notification server, in a
// folder of the app's own: the server reads a copy by its path when it shows
// the notification, and in the guest's folder the guest could put a link to
// any of the user's pictures in its place first.
const QString &copies_folder() {
    // Made once, at the first use. mkdtemp gives a new folder that only this user can enter; if it
    // fails the path stays empty for the whole run, and notifications go out without an icon.
    static const QString folder = [] {
        QByteArray t = QFile::encodeName(QDir::tempPath() + "/tarvel-notify-XXXXXX");
        return mkdtemp(t.data()) ? QFile::decodeName(t) : QString();
    }();
    return folder;
}

// Deletes only inside the copies folder. The empty path of a notification without an icon fails
// the prefix test, so callers need not check for it.
void remove_copy(const QString &path) {
    const QString &dir = copies_folder();
    if (!dir.isEmpty() && path.startsWith(dir + "/")) unlink(QFile::encodeName(path).constData());
}

// A notification key goes back to Android on the commands line: a word of
// printable characters.
bool key_ok(const QByteArray &key) {
    if (key.isEmpty() || key.size() > 512) return false;
    // A space would split the key into two words and a line feed would end the line early. The
    // cast lets the bytes of UTF-8 from 0x80 up pass; as a signed char they would be negative and
    // refused.
    return std::all_of(key.begin(), key.end(), [](char c) { return (unsigned char)c > 0x20 && c != 0x7f; });
}

} // namespace

Notifier::Notifier(const DisplayOptions &opts, const AppList &apps, WindowManager &windows, Pause &pause,
                   NotificationClicks &clicks, double started_at, QObject *parent)
    : QObject(parent), opts_(opts), apps_(apps), started_at_(started_at), windows_(windows), pause_(pause),
      clicks_(clicks),
      icons_(opts.icons) {}

void Notifier::setup() {
    if (tried_) return;
    tried_ = true;
    QString exe = QFileInfo("/proc/self/exe").canonicalFilePath();
    // A bare program has no bundle identifier: its notifications stay off.
    on_ = !opts_.is_headless() && !bundle_info_string("CFBundleIdentifier").isEmpty() &&
          exe.contains(".app/Contents/MacOS/");
    if (on_) connectServer();
}

void Notifier::connectServer() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // These signals can also tell of other programs' notifications, which is why each slot begins
    // by looking for the id in shown_ and leaves when it is not there.
    for (auto [signal, slot] : {std::pair{"ActionInvoked", SLOT(actionInvoked(uint, QString))},
                                std::pair{"NotificationClosed", SLOT(notificationClosed(uint, uint))},
                                std::pair{"NotificationReplied", SLOT(notificationReplied(uint, QString))}})
        bus.connect(kService, kPath, kInterface, signal, this, slot);
    if (!bus.isConnected()) {
        dlog("notifications: not allowed: %s\n", bus.lastError().message().toUtf8().constData());
        return;
    }
    // Answered later, as the user's consent would be: a server that the bus
    // has yet to start (on a busy desktop, seconds) holds up nothing here.
    auto *w = new QDBusPendingCallWatcher(bus.asyncCall(call("GetCapabilities")), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<QStringList> caps = *w;
        w->deleteLater();
        allowed_ = !caps.isError();
        // This decides whether post() offers a reply, and the markup flag below whether notify()
        // escapes the body. After an error both stay false.
        if (allowed_) replies_ = caps.value().contains("inline-reply");
        if (allowed_) markup_ = caps.value().contains("body-markup");
        QString error = allowed_ ? QString() : caps.error().message();
        dlog("notifications: %s%s%s\n", allowed_ ? "allowed" : "not allowed", error.isEmpty() ? "" : ": ",
             error.toUtf8().constData());
        if (allowed_ && log_verbose())
            dlog("notifications: the server %s text replies\n", replies_ ? "takes" : "does not take");
    });
}

QString Notifier::badge() const {
    return live_.isEmpty() ? QString() : QString::number(live_.size());
}

void Notifier::updateBadge() {
    QString b = badge();
    // A key posted again leaves the count as it was, so nothing is logged for it.
    if (b == last_badge_) return;
    last_badge_ = b;
    dlog("notifications: badge %s\n", b.isEmpty() ? "none" : b.toUtf8().constData());
}

void Notifier::line(const QByteArray &line) {
    if (!on_) return;
    // A post has seven words: post, key, package, title, text, reply flag and time, f[0] to f[6].
    // An empty title still takes its place between two spaces. The size tests here are what lets
    // post() and the key check index the list directly.
    QList<QByteArray> f = line.split(' ');
    bool post_line = f.value(0) == "post" && f.size() >= 7,
         remove_line = f.value(0) == "remove" && f.size() >= 2;
    if (!post_line && !remove_line) return;
    if (!key_ok(f[1]) || (post_line && !valid_package(QString::fromUtf8(f[2])))) {
        dlog("notifications: a line with a bad key or package left out: %s\n", line.left(200).constData());
        return;
    }
    if (post_line)
        post(f);
    else
        remove(QString::fromUtf8(f[1]));
}

QString Notifier::iconCopy(const QString &pkg) {
    // The package names a file of the icons folder: nothing but Android's
    // package characters may go into that path.
    if (icons_.isEmpty() || !valid_package(pkg) || copies_folder().isEmpty()) return QString();
    QByteArray png;
    if (!guest_read(icons_ + "/" + pkg + ".png", &png, kIconMax)) return QString();
    QString path =
        copies_folder() + "/tarvel-notify-" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".png";
    // O_EXCL makes the open fail when the name is taken, even by a link, and 0600 keeps the copy
    // to this user.
    int fd =
        open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return QString();
    // A short write counts as a failure, and so does an error that only close() reports: the
    // server is then given no icon instead of half a picture.
    bool ok = write(fd, png.constData(), png.size()) == png.size();
    ok = close(fd) == 0 && ok;
    if (!ok) {
        remove_copy(path);
        return QString();
    }
    return path;
}

void Notifier::post(const QList<QByteArray> &f) {
    QString key = QString::fromUtf8(f[1]), pkg = QString::fromUtf8(f[2]);
    QString title = from64(f[3]), text = from64(f[4]);
    bool can_reply = f[5] == "1";
    // Milliseconds become seconds. A word that is not a number reads as 0 and so counts as older
    // than the run.
    double posted = f[6].toDouble() / 1000;
    double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // Worked out at the first post and kept: the wall clock now, less the seconds since the start.
    // With now at 1000 and 40 seconds run it is 960, so a notification of 950 is left out and one
    // of 960 is shown.
    if (start_wall_ < 0) start_wall_ = now - (media_time() - started_at_);
    // Android's notifications from before this run are not shown again.
    if (posted < start_wall_) return;
    QString label = apps_.label(pkg);
    if (label.isEmpty()) label = pkg;
    // A key posted again replaces its notification on screen.
    uint replaces = 0;
    if (auto it = ids_.find(key); it != ids_.end()) {
        replaces = it.value();
        // The old entry leaves shown_ here together with its icon copy; the new one enters under
        // the id that the server answers with.
        Shown old = shown_.take(replaces);
        remove_copy(old.icon);
    }

    Shown s;
    s.key = key;
    s.pkg = pkg;
    s.icon = iconCopy(pkg);
    QVariantMap hints;
    hints["sound-name"] = "message-new-instant";
    hints["x-tarvel-thread"] = pkg;
    if (!s.icon.isEmpty()) hints["image-path"] = QUrl::fromLocalFile(s.icon).toString();
    // Actions come in pairs, an identifier and its label. "default" is the click on the
    // notification itself, the one action that actionInvoked() acts on; a reply comes through a
    // signal of its own.
    QStringList actions{"default", TL("Open")};
    if (can_reply && replies_) {
        actions << "inline-reply" << TL("Reply");
        hints["x-kde-reply-placeholder-text"] = TL("Reply…");
        hints["x-kde-reply-submit-button-text"] = TL("Send");
    }
    // The label stands for the subtitle: the app's name beside the title.
    notify(s, label, title.isEmpty() ? label : title, text, actions, hints, replaces);
    // A set, so a key posted again is counted once.
    live_.insert(key);
    updateBadge();
    dlog("notification from %s\n", pkg.toUtf8().constData());
}

void Notifier::postSaved(const QString &title, const QString &body, const QStringList &reveal) {
    Shown s;
    // A fresh UUID as the key keeps one saved notification from replacing another. The package
    // stays empty and live_ is not touched, so the badge leaves these out; a filled reveal list is
    // how the slots tell them from Android's.
    s.key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    s.reveal = reveal;
    notify(s, "Tarvel", title, body, {"default", TL("Show")}, {});
}

void Notifier::notify(const Shown &s, const QString &app, const QString &summary, const QString &body,
                      const QStringList &actions, const QVariantMap &hints, uint replaces) {
    // In the order of the Notify call. A replaces id of 0 asks for a new notification, and the -1
    // at the end leaves the time on screen to the server.
    QDBusMessage m = call("Notify");
    // Every body here is plain text; a server that renders markup in it gets
    // it escaped: a link or an image from Android would pass the links setting.
    m << app << replaces << QString() << summary << (markup_ ? body.toHtmlEscaped() : body) << actions
      << hints << int(-1);
    // 0 marks the key as waiting for its id.
    ids_.insert(s.key, 0);
    auto *w = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m), this);
    connect(w, &QDBusPendingCallWatcher::finished, this, [this, s](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> r = *w;
        w->deleteLater();
        // The key is looked up afresh because it may have gone while the call was under way. Say
        // key k is sent and stands at 0, and remove() erases it; when the answer 7 arrives, k is
        // missing, so 7 is closed at once and never enters shown_.
        auto it = ids_.find(s.key);
        bool wanted = it != ids_.end() && it.value() == 0;
        if (r.isError()) {
            dlog("notification not posted: %s\n", r.error().message().toUtf8().constData());
            if (wanted) ids_.erase(it);
            // The icon copy belongs to this one notification, so each way out that does not store
            // s in shown_ has to delete it.
            remove_copy(s.icon);
            return;
        }
        uint id = r.value();
        if (!wanted) {
            // Taken away before the server answered.
            QDBusMessage close = call("CloseNotification");
            close << id;
            QDBusConnection::sessionBus().send(close);
            remove_copy(s.icon);
            return;
        }
        it.value() = id;
        shown_.insert(id, s);
    });
}

void Notifier::remove(const QString &key) {
    auto it = ids_.find(key);
    if (it != ids_.end()) {
        uint id = it.value();
        ids_.erase(it);
        // With 0 there is no id to close yet; erasing the key is enough, as the handler in
        // notify() then closes the notification when its id comes.
        if (id != 0) {
            QDBusMessage close = call("CloseNotification");
            close << id;
            QDBusConnection::sessionBus().send(close);
            // With the entry gone, the server's signal for this close finds nothing in shown_, and
            // Android is not told of a dismissal it asked for itself.
            Shown s = shown_.take(id);
            remove_copy(s.icon);
        }
    }
    live_.remove(key);
    updateBadge();
}

// Forgets a notification the user has dealt with. The callers have found the id in shown_
// beforehand, and any reference into that entry is invalid afterwards.
void Notifier::end(uint id, const char *action) {
    Shown s = shown_.take(id);
    ids_.remove(s.key);
    remove_copy(s.icon);
    if (!s.reveal.isEmpty() || s.pkg.isEmpty()) return;
    live_.remove(s.key);
    updateBadge();
    dlog("notification %s: %s\n", s.key.toUtf8().constData(), action);
}

void Notifier::actionInvoked(uint id, const QString &action) {
    auto it = shown_.find(id);
    if (it == shown_.end() || action != "default") return;
    // A copy, so that it stays good when the entry leaves shown_.
    Shown s = *it;
    if (!s.reveal.isEmpty()) {
        reveal(s.reveal);
        end(id, "default");
        return;
    }
    clicks_.note(media_time());
    pause_.wakeForLauncher();
    windows_.sender().command("notif open " + s.key);
    // The loop below reaches only the windows that exist now, so the package is handed over here
    // as well.
    windows_.raiseWhenMade(s.pkg);
    for (GuestWindow *w : windows_.windows())
        if (w->pkg() == s.pkg && w->window()) {
            w->window()->raise();
            w->window()->activateWindow();
        }
    end(id, "default");
}

void Notifier::notificationClosed(uint id, uint reason) {
    auto it = shown_.find(id);
    if (it == shown_.end()) return;
    // Expired or closed by the program: still delivered, nothing to tell.
    if (reason != kDismissed) return;
    if (it->reveal.isEmpty()) windows_.sender().command("notif dismiss " + it->key);
    end(id, "dismiss");
}

void Notifier::notificationReplied(uint id, const QString &text) {
    auto it = shown_.find(id);
    if (it == shown_.end() || !it->reveal.isEmpty()) return;
    QString key = it->key;
    pause_.wakeForLauncher();
    // In base64 the text stays one word, whatever spaces or line feeds the user typed.
    windows_.sender().command("notif reply " + key + " " + QString::fromLatin1(to64(text)));
    end(id, "reply");
}

void Notifier::reveal(const QStringList &paths) {
    if (paths.isEmpty()) return;
    QStringList uris;
    for (const QString &p : paths) uris << QUrl::fromLocalFile(p).toString(QUrl::FullyEncoded);
    QDBusMessage m =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    m << uris << QString();
    // Blocks the calling thread for up to 3 seconds. An error, such as no file manager offering
    // this service, or a timeout leads on to opening the folder of the first file.
    QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 3000);
    if (r.type() == QDBusMessage::ReplyMessage) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(paths.first()).absolutePath()));
}
