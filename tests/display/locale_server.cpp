// The system's locale service of the tests' own (org.freedesktop.locale1 on
// the bus that DBUS_SYSTEM_BUS_ADDRESS names): its Locale property holds
// the entries given, and a control line changes them as localectl would,
// with the change told to the bus. Usage:
//   display_locale_server <log file> <control FIFO> [ENTRY,...]
// Log line: "ready". Control line: "set ENTRY ..." (ENTRY as LANG=de_DE.UTF-8).
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

class Locale : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.locale1")
    Q_PROPERTY(QStringList Locale READ locale)
  public:
    explicit Locale(QObject *o) : QDBusAbstractAdaptor(o) {}
    QStringList locale() const { return entries; }
    void set(const QStringList &now) {
        entries = now;
        QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/locale1",
                                                    "org.freedesktop.DBus.Properties", "PropertiesChanged");
        m << QString("org.freedesktop.locale1") << QVariantMap{{"Locale", entries}} << QStringList();
        QDBusConnection::systemBus().send(m);
    }
    QStringList entries;
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    QFile log(argv[1]);
    log.open(QIODevice::WriteOnly | QIODevice::Append);
    QObject object;
    auto *locale = new Locale(&object);
    if (argc > 3) locale->entries = QString(argv[3]).split(',', Qt::SkipEmptyParts);
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.registerObject("/org/freedesktop/locale1", &object);
    if (!bus.registerService("org.freedesktop.locale1")) return 1;
    int ctl = open(argv[2], O_RDWR | O_NONBLOCK | O_CLOEXEC);
    QByteArray pending;
    QSocketNotifier n(ctl, QSocketNotifier::Read);
    QObject::connect(&n, &QSocketNotifier::activated, [&] {
        char buf[4096];
        ssize_t got = read(ctl, buf, sizeof buf);
        if (got > 0) pending.append(buf, got);
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0;) {
            QStringList f = QString::fromUtf8(pending.left(nl)).split(' ', Qt::SkipEmptyParts);
            pending.remove(0, nl + 1);
            if (!f.isEmpty() && f[0] == "set") locale->set(f.mid(1));
        }
    });
    log.write("ready\n");
    log.flush();
    return app.exec();
}

#include "locale_server.moc"
