#include "display/bridges/LanguageWatch.h"

#include "common/prefs/prefs.h"
#include "common/prefs/prefs_keys.h"
#include "display/app/channels.h"
#include "display/app/globals.h"
#include "display/app/log.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QTimer>

namespace {

LanguageWatch *g_watch = nullptr;

bool tag_ok(const QString &t) {
    if (t.isEmpty()) return false;
    for (QChar c : t)
        if (!(c.unicode() < 0x80 && (c.isLetterOrNumber() || c == '-'))) return false;
    return true;
}

} // namespace

QString LanguageWatch::language() {
    QStringList langs = tarvel_preferred_languages();
    if (langs.isEmpty()) langs = QLocale::system().uiLanguages();
    QString first = langs.value(0);
    return tag_ok(first) ? first : QString();
}

LanguageWatch *LanguageWatch::start() {
    if (g_watch) return g_watch;
    g_watch = new LanguageWatch;
    return g_watch;
}

LanguageWatch::LanguageWatch() : QObject(qApp) {
    last_ = language();
    qApp->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive) recheck();
    });
    QByteArray test = qgetenv("TARVEL_LOCALE_TEST");
    qsizetype colon = test.indexOf(':');
    if (colon >= 0) {
        double after = test.left(colon).toDouble();
        QString tag = QString::fromUtf8(test.mid(colon + 1));
        QTimer::singleShot((int)(after * 1000), this, [tag] {
            send_line(g_commands, "locale " + tag);
            dlog("Android's language: %s (%s)\n", tag.toUtf8().constData(), "a test");
        });
    }
}

bool LanguageWatch::eventFilter(QObject *watched, QEvent *e) {
    if (watched == qApp && e->type() == QEvent::LocaleChange) recheck();
    return false;
}

void LanguageWatch::recheck() {
    if (D().value(PrefKey::TarvelAndroidLanguage).toString() == "android") return;
    QString tag = language();
    if (tag.isEmpty() || tag == last_) return;
    last_ = tag;
    send_line(g_commands, "locale " + tag);
    dlog("Android's language: %s (%s)\n", tag.toUtf8().constData(), "the Mac's changed");
}
