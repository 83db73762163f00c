// A desktop notification server of the tests' own on the session bus: it
// records every call it gets and, told through its control FIFO, answers
// as a user would (a click, a dismissal, a typed reply). It also stands in
// for the file manager's ShowItems. Usage:
//   display_notify_server <log file> <control FIFO> [capability,...]
// With the capability "x-hold", GetCapabilities is answered only on the
// control line "answer", as by a server still starting.
// Log lines: "notify <id> <ms> <app>|<summary>|<body>|<actions>|<image-path>",
// "close <id>", "show <uris>", "capabilities held". Control lines: "invoke
// <id> <action>", "closed <id> <reason>", "reply <id> <text>", "answer".
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

QFile *g_log;
QStringList g_caps = {"actions", "body"};
QList<QDBusMessage> g_held;
uint g_next = 1;

void log_line(const QString &s) {
    g_log->write(s.toUtf8() + "\n");
    g_log->flush();
}

void emit_signal(const char *name, const QList<QVariant> &args) {
    QDBusMessage m =
        QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
    m.setArguments(args);
    QDBusConnection::sessionBus().send(m);
}

} // namespace

// The object the notification calls reach, for their messages.
class NotesObject : public QObject, public QDBusContext {
    Q_OBJECT
};

class Notifications : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    explicit Notifications(QObject *o) : QDBusAbstractAdaptor(o) {}
  public slots:
    QStringList GetCapabilities() {
        if (!g_caps.contains("x-hold")) return g_caps;
        auto *context = static_cast<NotesObject *>(parent());
        context->setDelayedReply(true);
        g_held << context->message();
        log_line("capabilities held");
        return {};
    }
    uint Notify(const QString &app, uint replaces, const QString &, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int) {
        uint id = replaces ? replaces : g_next++;
        log_line(QString("notify %1 %2 %3|%4|%5|%6|%7")
                     .arg(id)
                     .arg(QDateTime::currentMSecsSinceEpoch())
                     .arg(app, summary, body, actions.join(','), hints.value("image-path").toString()));
        return id;
    }
    void CloseNotification(uint id) {
        log_line(QString("close %1").arg(id));
        emit_signal("NotificationClosed", {id, 3u});
    }
    QString GetServerInformation(QString &vendor, QString &version, QString &spec) {
        vendor = "tarvel-tests", version = "1", spec = "1.2";
        return "recorder";
    }
};

class FileManager : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    explicit FileManager(QObject *o) : QDBusAbstractAdaptor(o) {}
  public slots:
    void ShowItems(const QStringList &uris, const QString &) { log_line("show " + uris.join(' ')); }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    if (argc > 3) g_caps = QString(argv[3]).split(',');
    g_log = new QFile(argv[1]);
    g_log->open(QIODevice::WriteOnly | QIODevice::Append);
    NotesObject notes;
    QObject files;
    new Notifications(&notes);
    new FileManager(&files);
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject("/org/freedesktop/Notifications", &notes);
    bus.registerObject("/org/freedesktop/FileManager1", &files);
    if (!bus.registerService("org.freedesktop.Notifications") ||
        !bus.registerService("org.freedesktop.FileManager1"))
        return 1;
    int ctl = open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    QByteArray pending;
    QSocketNotifier n(ctl, QSocketNotifier::Read);
    QObject::connect(&n, &QSocketNotifier::activated, [&] {
        char buf[4096];
        ssize_t got = read(ctl, buf, sizeof buf);
        if (got > 0) pending.append(buf, got);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            QStringList f = QString::fromUtf8(pending.left(nl)).split(' ');
            pending.remove(0, nl + 1);
            uint id = f.value(1).toUInt();
            if (f[0] == "invoke") emit_signal("ActionInvoked", {id, f.value(2)});
            if (f[0] == "closed") emit_signal("NotificationClosed", {id, f.value(2).toUInt()});
            if (f[0] == "reply") emit_signal("NotificationReplied", {id, QStringList(f.mid(2)).join(' ')});
            if (f[0] == "answer")
                for (const QDBusMessage &m : std::exchange(g_held, {}))
                    QDBusConnection::sessionBus().send(m.createReply(QVariant(g_caps)));
        }
    });
    log_line("ready");
    return app.exec();
}

#include "notify_server.moc"
