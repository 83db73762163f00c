#include "display/settings/Permissions.h"

#include "display/settings/AudioDevices.h"
#include "display/settings/CameraList.h"
#include "display/settings/PageChanges.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

const QList<PermKind> &perm_kinds() {
    static const QList<PermKind> kinds = {
        {"camera", "Camera", "Photos, scanning codes, video calls"},
        {"mic", "Microphone", "Voice messages, calls, videos"},
        {"location", "Location", "Maps, rides, weather, what is nearby"},
        {"notify", "Notifications", "Android apps' messages in the Mac's Notification Center, with replies"},
        {"screen", "Screen Recording", "The camera source “Mac desktop”: the screen behind the app's window"},
    };
    return kinds;
}

int HostPermissions::state(const QString &kind) {
    if (kind == "mic") return AudioDevices::instance().hasInput() ? 1 : 2;
    if (kind == "camera") {
        for (const Choice &c : camera_discover()) {
            int fd = open(QFile::encodeName(c.id).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                return 1;
            }
        }
        return 2;
    }
    if (kind == "notify") {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.isConnected() && bus.interface()->isServiceRegistered("org.freedesktop.Notifications") ? 1
                                                                                                          : 2;
    }
    return 1;
}

void HostPermissions::request(const QString &, std::function<void()> done) {
    // Nothing to ask: the state is what the host has.
    if (done) done();
}

namespace {
PermissionProvider *g_provider = nullptr;
}

PermissionProvider *perm_provider() {
    if (!g_provider) g_provider = new HostPermissions;
    return g_provider;
}

void perm_set_provider(PermissionProvider *p) {
    g_provider = p;
}

int perm_state(const QString &kind) {
    return perm_provider()->state(kind);
}

void perm_request(const QString &kind, std::function<void()> done) {
    perm_provider()->request(kind, [done] {
        // The end step runs on the main queue, after the answer.
        QTimer::singleShot(0, qApp, [done] {
            settings_refresh_perms();
            if (done) done();
        });
    });
}

void perm_chain(QStringList kinds) {
    if (kinds.isEmpty()) return;
    QString first = kinds.takeFirst();
    perm_request(first, [kinds] { perm_chain(kinds); });
}
