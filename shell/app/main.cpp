// tarvel_shell: the executable of every app shell (a copy of it is each
// shell bundle's "Contents/MacOS/app"). One process runs per opened shell;
// launched again while it runs, the shell tells the running one (SIGPWR
// stands for the Mac's reopen) and ends.
#include "common/apps/workspace.h"
#include "shell/app/Shell.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr int kReopenSignal = SIGPWR;

// Quit by the user (the desktop's quit, a logout) and the reopen, taken
// through a descriptor on the main loop rather than in signal context; they
// are blocked before any thread is made, so that no thread takes them.
sigset_t taken_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, kReopenSignal}) sigaddset(&set, s);
    return set;
}

void watch_signals(Shell *shell) {
    sigset_t set = taken_signals();
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return;
    auto *n = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(n, &QSocketNotifier::activated, [fd, shell] {
        signalfd_siginfo si;
        while (read(fd, &si, sizeof si) == (ssize_t)sizeof si) {
            if ((int)si.ssi_signo == kReopenSignal)
                shell->reopen();
            else
                shell->quit();
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    sigset_t set = taken_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    bool attach = false;
    for (int i = 1; i < argc; i++) attach |= std::string(argv[i]) == "--attach";
    QString bundle = main_bundle();
    QJsonObject info = bundle_info(bundle);
    QString pkg = info.value("TarvelPackage").toString();
    QString host = info.value("TarvelHost").toString();
    // Not a shell: nothing to stand for.
    if (pkg.isEmpty()) return 0;

    // One shell per bundle, as the Mac keeps one instance of an application.
    QString id = info.value("CFBundleIdentifier").toString();
    if (!id.isEmpty()) {
        QList<RunningApp> others = running_apps(id);
        if (!others.isEmpty()) {
            if (!attach) kill(others.first().pid, kReopenSignal);
            return 0;
        }
    }

    // Qt's X11 platform, else (no X server answers) the offscreen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Shell shell(pkg, host, attach);
    watch_signals(&shell);
    QTimer::singleShot(0, &shell, &Shell::start);
    return app.exec();
}
