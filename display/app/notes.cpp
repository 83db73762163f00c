#include "display/app/notes.h"

#include "common/notify.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

void note_post(const QString &suffix, const QString &object) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage m = QDBusMessage::createSignal(TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER);
    m << QString(TARVEL_NOTE_PREFIX) + suffix << object << QVariantMap();
    // Sent at once: the connection writes queued messages without waiting
    // for the event loop.
    bus.send(m);
}
