/*
 * Subscribes to one signal on the D-Bus session bus and passes its object string to the callbacks
 * registered under the same full name, prefix included.
 */
#include "display/bridges/SessionNotes.h"

#include "common/notify.h"

#include <QDBusConnection>

SessionNotes::SessionNotes() {
    QDBusConnection::sessionBus().connect(QString(), TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE,
                                          TARVEL_NOTE_MEMBER, this,
                                          SLOT(posted(QString, QString, QVariantMap)));
}

void SessionNotes::observe(const char *suffix, std::function<void(const QString &)> fn) {
    observers_.append({QString(TARVEL_NOTE_PREFIX) + suffix, std::move(fn)});
}

void SessionNotes::posted(const QString &name, const QString &object, const QVariantMap &) {
    // Goes over a copy, so that fn may call observe without disturbing the loop.
    for (const Observer &o : QList<Observer>(observers_))
        if (o.name == name) o.fn(object);
}
