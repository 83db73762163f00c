/*
 * Answers what the host allows and runs permission requests through a replaceable provider.
 * Permissions::request passes the question on, and once answered it returns to the event loop,
 * emits permissions() and then runs the caller's step. chain builds on that step to ask for one
 * kind after another.
 */
#include "display/settings/Permissions.h"

#include "display/settings/AudioDevices.h"
#include "display/settings/CameraList.h"
#include "display/settings/PageChanges.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

// The ids are the words that HostPermissions::state compares with.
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
    if (kind == "mic") return audio_.hasInput() ? 1 : 2;
    if (kind == "camera") {
        // Looks for cameras afresh on the calling thread at each call. One that opens is enough
        // for 1; having none, or none that opens, gives 2.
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
        // The connection test must come first, since interface() is null on a bus that is not
        // connected.
        return bus.isConnected() && bus.interface()->isServiceRegistered("org.freedesktop.Notifications") ? 1
                                                                                                          : 2;
    }
    // Any kind not handled above, the location and the screen among them, counts as allowed.
    return 1;
}

void HostPermissions::request(const QString &, std::function<void()> done) {
    // Nothing to ask: the state is what the host has.
    if (done) done();
}

void Permissions::request(const QString &kind, std::function<void()> done) {
    provider_->request(kind, [this, done] {
        // The end step runs on the main queue, after the answer; it goes
        // with the word of the changes, which lives as long as this.
        QTimer::singleShot(0, &changes_, [this, done] {
            emit changes_.permissions();
            if (done) done();
        });
    });
}

// For camera and mic, the camera's answer runs chain with mic alone, and its answer runs chain
// with an empty list, which ends it. Each step starts from the event loop, so a provider that
// answers at once does not nest the calls.
void Permissions::chain(QStringList kinds) {
    if (kinds.isEmpty()) return;
    QString first = kinds.takeFirst();
    request(first, [this, kinds] { chain(kinds); });
}
