/*
 * Follows the desktop's language and sends the guest a locale command when it changes. The locale
 * service's signal, a locale event and the application becoming active all lead to take(), which
 * drops unusable and repeated tags. A signal that carries the new settings is used directly; the
 * other triggers ask the service again, with the environment as the fallback. The language found
 * at construction is only the baseline for later comparisons and is not sent.
 */
#include "display/bridges/LanguageWatch.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>

namespace {

const char kService[] = "org.freedesktop.locale1";
const char kPath[] = "/org/freedesktop/locale1";
const char kProperties[] = "org.freedesktop.DBus.Properties";
// A service that does not answer at once holds up the main thread no longer.
constexpr int kAskMs = 500;
// The locale's variables that name the language, the first set one winning.
const char *const kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// A string array as D-Bus hands one over, inside a variant.
QStringList strings(const QVariant &v) {
    return v.canConvert<QDBusArgument>() ? qdbus_cast<QStringList>(v) : v.toStringList();
}

// The tag is pasted into the text of a command, so only ASCII letters, digits and hyphens pass; a
// space or line break would alter the command.
bool tag_ok(const QString &t) {
    if (t.isEmpty()) return false;
    for (QChar c : t)
        if (!(c.unicode() < 0x80 && (c.isLetterOrNumber() || c == '-'))) return false;
    return true;
}

// The locale service's settings; empty without the service.
QStringList service_settings() {
    QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kProperties, "Get");
    ask << QString(kService) << QString("Locale");
    QDBusMessage r = QDBusConnection::systemBus().call(ask, QDBus::Block, kAskMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    return strings(r.arguments().first().value<QDBusVariant>().variant());
}

} // namespace

// With LANG=de_DE.UTF-8 and LC_MESSAGES=pt_BR.UTF-8, LC_MESSAGES comes first in the order; the
// cuts leave pt_BR and the result is pt-BR. LANGUAGE=fr:en gives fr. An unusable value gives a
// null string.
QString LanguageWatch::tagOf(const QStringList &settings) {
    QString value;
    for (const char *name : kVariables) {
        QString prefix = QString(name) + "=";
        // The prefix includes the equals sign, so LANG does not match LANGUAGE=. An empty setting
        // is passed over and the next variable tried.
        for (const QString &s : settings)
            if (s.startsWith(prefix) && s.size() > prefix.size()) value = s.mid(prefix.size());
        if (!value.isEmpty()) break;
    }
    value = value.section(':', 0, 0).section('.', 0, 0).section('@', 0, 0);
    if (value == "C" || value == "POSIX") value = "en";
    value.replace('_', '-');
    return tag_ok(value) ? value : QString();
}

QString LanguageWatch::language() {
    QStringList settings = service_settings();
    if (settings.isEmpty())
        for (const char *name : kVariables) settings << QString(name) + "=" + qEnvironmentVariable(name);
    return tagOf(settings);
}

LanguageWatch::LanguageWatch(GuestSender &sender, QObject *parent) : QObject(parent), sender_(sender) {
    // The slot is matched by its text at run time, so a change to serviceChanged's parameters must
    // be repeated here or the signal no longer arrives.
    QDBusConnection::systemBus().connect(kService, kPath, kProperties, "PropertiesChanged", this,
                                         SLOT(serviceChanged(QString, QVariantMap, QStringList)));
    last_ = language();
    qApp->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive) recheck();
    });
    QByteArray test = qgetenv("TARVEL_LOCALE_TEST");
    qsizetype colon = test.indexOf(':');
    if (colon >= 0) {
        // A value of "2.5:de-DE" sends de-DE after 2500 ms, bypassing take(), so last_ and the
        // language setting play no part.
        double after = test.left(colon).toDouble();
        QString tag = QString::fromUtf8(test.mid(colon + 1));
        QTimer::singleShot((int)(after * 1000), this, [this, tag] {
            sender_.command("locale " + tag);
            dlog("Android's language: %s (%s)\n", tag.toUtf8().constData(), "a test");
        });
    }
}

bool LanguageWatch::eventFilter(QObject *watched, QEvent *e) {
    // A filter on the application object sees the events of other objects too, hence the test of
    // watched. Returning false lets each event travel on.
    if (watched == qApp && e->type() == QEvent::LocaleChange) recheck();
    return false;
}

void LanguageWatch::serviceChanged(const QString &interface, const QVariantMap &changed,
                                   const QStringList &invalidated) {
    if (interface != kService) return;
    if (changed.contains("Locale")) {
        // The new settings come with the change: no question needed.
        take(tagOf(strings(changed.value("Locale"))));
    } else if (invalidated.contains("Locale")) {
        recheck();
    }
}

void LanguageWatch::recheck() {
    take(language());
}

void LanguageWatch::take(const QString &tag) {
    if (tag.isEmpty() || tag == last_) return;
    // last_ stays unchanged here, so if the setting is later lifted, the next recheck still sees a
    // difference and sends the tag.
    if (D().value(PrefKey::TarvelAndroidLanguage).toString() == "android") {
        if (log_verbose())
            dlog("Android's language: the desktop's %s is not sent (set in Android)\n",
                 tag.toUtf8().constData());
        return;
    }
    last_ = tag;
    sender_.command("locale " + tag);
    dlog("Android's language: %s (%s)\n", tag.toUtf8().constData(), "the Mac's changed");
}
