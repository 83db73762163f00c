/*
 * Carries notifications over the user's session bus in both directions. The constructor subscribes
 * to the note signal and records the outcome in connected_, which post checks before sending.
 * received checks each arriving signal, unpacks its dictionary into plain values and emits posted.
 */
#include "common/apps/DistributedNotes.h"

#include "common/notify.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>

namespace {

// Values inside the a{sv} arrive wrapped; lists of strings as such.
QVariant unwrapped(const QVariant &v) {
    // A variant can hold another variant, so the unwrapping recurses until a plain value or a raw
    // argument is left.
    if (v.canConvert<QDBusVariant>()) return unwrapped(v.value<QDBusVariant>().variant());
    if (v.canConvert<QDBusArgument>()) {
        const QDBusArgument arg = v.value<QDBusArgument>();
        if (arg.currentType() == QDBusArgument::ArrayType) {
            QStringList list;
            arg >> list;
            return list;
        }
        // A structure or map has no plain form here and becomes an invalid QVariant; its key still
        // reaches the observers.
        return QVariant();
    }
    return v;
}

} // namespace

DistributedNotes::DistributedNotes(QObject *parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    connected_ = bus.isConnected() && bus.connect(QString(), TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE,
                                                  TARVEL_NOTE_MEMBER, this, SLOT(received(QDBusMessage)));
}

void DistributedNotes::post(const QString &name, const QVariantMap &info, const QString &object) {
    if (!connected_) return;
    QDBusMessage m = QDBusMessage::createSignal(TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER);
    m << name << object << info;
    QDBusConnection::sessionBus().send(m);
}

void DistributedNotes::received(const QDBusMessage &m) {
    // Must stay ahead of the unpacking: args[0] to args[2] are indexed with no count check of
    // their own.
    if (m.signature() != QLatin1String(TARVEL_NOTE_SIGNATURE)) return;
    const QList<QVariant> args = m.arguments();
    QVariantMap info;
    const QDBusArgument dict = args[2].value<QDBusArgument>();
    dict.beginMap();
    while (!dict.atEnd()) {
        QString key;
        QDBusVariant value;
        dict.beginMapEntry();
        dict >> key >> value;
        dict.endMapEntry();
        info.insert(key, unwrapped(value.variant()));
    }
    dict.endMap();
    emit posted(args[0].toString(), args[1].toString(), info);
}
