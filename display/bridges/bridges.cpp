/*
 * Joins the pointer socket's signals to the objects that answer them, then starts the parts that
 * need windows. Without a tasks option, listen does nothing and start only reaches the test
 * drivers. A second call makes no second socket, language watch or desk camera, because the
 * members that hold them are checked first; the notifier's setup and the test drivers run on each
 * call to start.
 */
#include "display/bridges/bridges.h"

#include "display/app/log.h"
#include "display/app/options.h"
#include "display/bridges/DeskCapture.h"
#include "display/bridges/HostCapture.h"
#include "display/bridges/HostPick.h"
#include "display/bridges/LanguageWatch.h"
#include "display/bridges/Notifier.h"
#include "display/bridges/PointerSocket.h"
#include "display/bridges/ShareList.h"
#include "display/bridges/ShareSheet.h"
#include "display/bridges/TestDrivers.h"
#include "display/guest/GuestFiles.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/MacPointer.h"
#include "display/windows/WindowManager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

Bridges::Bridges(const DisplayOptions &opts, const AppList &apps, WindowManager &windows, Pause &pause,
                 NotificationClicks &clicks, double started_at)
    : opts_(opts), windows_(windows),
      notifier_(std::make_unique<Notifier>(opts, apps, windows, pause, clicks, started_at)) {}

// Defined here because the header only declares the owned types, and deleting them needs their
// full definitions. Members go in reverse order, so the notifier, which the share sheet refers to,
// outlives the socket.
Bridges::~Bridges() = default;

void Bridges::listen(const GuestFiles *agent) {
    if (opts_.tasks.isEmpty() || socket_) return;
    QByteArray root = PointerSocket::rootOfTasks(opts_.tasks);
    if (root.isEmpty()) return;
    auto socket = std::make_unique<PointerSocket>();
    if (!socket->listen(root)) return;
    // Kept only once it listens, so after a failure socket_ stays null and a later call can try
    // again.
    socket_ = std::move(socket);
    PointerSocket *s = socket_.get();
    const GuestFiles *files = agent;
    bool offscreen = opts_.is_headless();
    auto *shares = new ShareList(files, s);
    auto *sheet = new ShareSheet(opts_, windows_, *notifier_, s);
    auto *capture = new HostCapture(files, offscreen, s);
    auto *picks = new HostPick(files, windows_, offscreen, s);
    QObject::connect(shares, &ShareList::present, sheet, &ShareSheet::present);
    QObject::connect(s, &PointerSocket::shareLine, shares, &ShareList::line);
    QObject::connect(s, &PointerSocket::captureLine, capture, &HostCapture::line);
    QObject::connect(s, &PointerSocket::pickLine, picks, &HostPick::line);
    // The socket is the context object, so this connection ends with it.
    QObject::connect(s, &PointerSocket::urlLine, s,
                     [offscreen](int fd, const QByteArray &l) { tarvel_url_line(fd, l, offscreen); });
    QObject::connect(s, &PointerSocket::pointerType, s, [this](int type) {
        MacPointer &pointer = windows_.pointer();
        pointer.setType(type);
        if (log_verbose())
            dlog("pointer: type %d%s\n", type,
                 pointer.view() ? "" : " (the mouse is not over an Android window)");
    });
    // Which handler knows the descriptor is not tracked here, so the three are told alike. The
    // system reuses descriptor numbers, so state kept under an old one could be taken for a new
    // connection's.
    QObject::connect(s, &PointerSocket::closed, s, [shares, capture, picks](int fd) {
        shares->closed(fd);
        capture->closed(fd);
        picks->closed(fd);
    });
}

void Bridges::start(const GuestFiles *agent, const Scene &scene, Launcher *launcher, SessionNotes &notes) {
    if (!opts_.tasks.isEmpty()) {
        if (!language_) language_ = std::make_unique<LanguageWatch>(windows_.sender());
        notifier_->setup();
        // The camera needs the agent and a real desktop. If the start gives null, the next call
        // tries again.
        if (!opts_.is_headless() && agent && !desk_) {
            // The key guest window's, remembered until that window goes.
            auto front = [this, last = QPointer<QWidget>()]() mutable {
                GuestWindow *key = windows_.keyGuestWindow();
                // With no key guest window the last one stays the answer. QPointer turns null when
                // that widget is destroyed, so no dangling pointer is handed out.
                if (key && key->window()) last = key->window();
                return last.data();
            };
            desk_ = tarvel_desk_camera_start(agent, front, notes);
        }
    }
    test_drivers_start(opts_, scene, launcher, windows_);
}
