// tarvel_shell: the executable of every app shell (a copy of it is each
// shell bundle's "Contents/MacOS/app"). One process runs per opened shell;
// launched again while it runs, the shell tells the running one (SIGPWR
// stands for the Mac's reopen) and ends.
#include "common/apps/bundles.h"
#include "shell/app/Shell.h"

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int kReopenSignal = SIGPWR;

} // namespace

int main(int argc, char **argv) {
    // Quit by the user (the desktop's quit, a logout) and the reopen, read
    // on the loop rather than in signal context.
    sigset_t taken;
    sigemptyset(&taken);
    for (int s : {SIGTERM, SIGINT, SIGHUP, kReopenSignal}) sigaddset(&taken, s);
    sigprocmask(SIG_BLOCK, &taken, nullptr);

    bool attach = false;
    for (int i = 1; i < argc; i++) attach |= strcmp(argv[i], "--attach") == 0;
    std::string bundle = own_bundle();
    PlistValue info = bundle_plist(bundle);
    std::string pkg = info.string_of("TarvelPackage"), host = info.string_of("TarvelHost");
    // Not a shell: nothing to stand for.
    if (pkg.empty()) return 0;

    // The bus answers while the processes are looked through.
    ShellBus bus;
    bus.open();

    // One shell per bundle, as the Mac keeps one instance of an application
    // at one place: a shell of the same app in another folder (another
    // installation's) is another application. The same look serves the
    // shell's first search for the display app.
    std::vector<RunningBundle> running = running_bundle_list();
    std::string self = standard_path(bundle);
    for (const RunningBundle &other : running)
        if (standard_path(other.bundle) == self) {
            if (!attach) kill(other.pid, kReopenSignal);
            return 0;
        }

    Shell shell(bus, pkg, host, attach);
    int sig = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec every = {{1, 0}, {1, 0}};
    timerfd_settime(timer, 0, &every, nullptr);
    shell.start(std::move(running));
    auto listed = [&](const std::vector<std::string> &packages) { shell.running(packages); };
    while (!shell.done()) {
        pollfd fds[3] = {{bus.fd(), POLLIN, 0}, {timer, POLLIN, 0}, {sig, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        // Also what the connection read while it sent.
        bus.dispatch(listed);
        uint64_t ticks;
        if (fds[1].revents && read(timer, &ticks, sizeof ticks) == (ssize_t)sizeof ticks) shell.tick();
        signalfd_siginfo si;
        while (!shell.done() && read(sig, &si, sizeof si) == (ssize_t)sizeof si) {
            if ((int)si.ssi_signo == kReopenSignal)
                shell.reopen();
            else
                shell.quit();
        }
    }
    // Its last words (a close, a request to open) reach the bus before it goes.
    bus.flush(2000);
    return 0;
}
