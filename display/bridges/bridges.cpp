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
#include "display/input/MacPointer.h"
#include "display/windows/GuestView.h"
#include "display/windows/GuestWindow.h"
#include "display/windows/WindowManager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

void bridges_listen(const DisplayOptions &opts, const GuestFiles *agent, const AppList &apps,
                    WindowManager &windows, Pause &pause) {
    if (opts.tasks.isEmpty()) return;
    QByteArray root = PointerSocket::rootOfTasks(opts.tasks);
    if (root.isEmpty()) return;
    auto *socket = new PointerSocket(qApp);
    if (!socket->listen(root)) {
        delete socket;
        return;
    }
    const GuestFiles *files = agent;
    bool offscreen = opts.is_headless();
    auto *shares = new ShareList(files, socket);
    auto *sheet = new ShareSheet(opts, apps, windows, pause, socket);
    QObject::connect(shares, &ShareList::present, sheet, &ShareSheet::present);
    QObject::connect(socket, &PointerSocket::shareLine, shares, &ShareList::line);
    QObject::connect(
        socket, &PointerSocket::captureLine, socket,
        [files, offscreen](int fd, const QByteArray &l) { tarvel_capture_line(fd, &l, files, offscreen); });
    QObject::connect(socket, &PointerSocket::pickLine, socket,
                     [files, &windows, offscreen](int fd, const QByteArray &l) {
                         tarvel_pick_line(fd, &l, files, windows, offscreen);
                     });
    QObject::connect(socket, &PointerSocket::urlLine, socket,
                     [offscreen](int fd, const QByteArray &l) { tarvel_url_line(fd, l, offscreen); });
    QObject::connect(socket, &PointerSocket::pointerType, socket, [](int type) {
        MacPointer &pointer = MacPointer::instance();
        pointer.setType(type);
        if (log_verbose())
            dlog("pointer: type %d%s\n", type,
                 pointer.view() ? "" : " (the mouse is not over an Android window)");
    });
    QObject::connect(socket, &PointerSocket::closed, socket, [shares, files, &windows, offscreen](int fd) {
        shares->closed(fd);
        tarvel_capture_line(fd, nullptr, files, offscreen);
        tarvel_pick_line(fd, nullptr, files, windows, offscreen);
    });
}

void bridges_start(const DisplayOptions &opts, const GuestFiles *agent, const Scene &scene,
                   const AppList &apps, Launcher *launcher, WindowManager &windows, Pause &pause,
                   SessionNotes &notes) {
    if (!opts.tasks.isEmpty()) {
        LanguageWatch::start(windows.sender());
        Notifier::setup(opts, apps, windows, pause);
        if (!opts.is_headless() && agent) {
            // The key guest window's, remembered until that window goes.
            auto front = [&windows] {
                static QPointer<QWidget> last;
                GuestWindow *key = windows.keyGuestWindow();
                if (key && key->window()) last = key->window();
                return last.data();
            };
            tarvel_desk_camera_start(agent, front, notes);
        }
    }
    test_drivers_start(opts, scene, launcher, windows);
}

void bridges_notify_line(const QByteArray &line) {
    if (Notifier *n = Notifier::instance()) n->line(line);
}
