/*
 * Runs one package's shell: it announces itself, asks the display app to open the package, starts
 * that app if need be, and ends once the package is gone. openApp() does the asking and starting,
 * running() records each sighting of the package, and tick() compares the recorded times to repeat
 * the request or quit. start() has to come first, since tick() measures from since_.
 */
#include "shell/app/Shell.h"

#include "common/notify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The display app's bundle identifier, which also names its defaults domain.
const std::string kMainApp = std::string(TARVEL_NOTE_PREFIX) + ".app";

// Wall clock, for the times that are stored in the preferences and compared by other shells;
// intervals within this process use shell_now().
double since_1970() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace

double shell_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

Shell::Shell(ShellBus &bus, const std::string &pkg, const std::string &host, bool attach)
    : bus_(bus), prefs_(host), pkg_(pkg), host_(host), attach_(attach) {}

void Shell::start(std::vector<RunningBundle> running) {
    since_ = shell_now();
    post(TARVEL_NOTE_SHELL_HELLO);
    if (!attach_) openApp(std::move(running));
}

void Shell::reopen() {
    openApp();
}

void Shell::quit() {
    if (!quietly_) post(TARVEL_NOTE_SHELL_CLOSE);
    done_ = true;
}

void Shell::quitQuietly() {
    quietly_ = true;
    quit();
}

void Shell::post(const char *suffix) {
    // No bundle is named when the display app that runs is another one than host_.
    bus_.post(suffix, pkg_, (int)getpid(), hostMismatch_ ? std::string() : host_);
}

bool Shell::tarvelRuns(std::vector<RunningBundle> running) {
    std::string want = host_.empty() ? std::string() : standard_path(host_);
    bool other = false;
    for (const RunningBundle &a : running) {
        if (a.id != kMainApp) continue;
        // A match anywhere in the list wins over other copies, so the loop goes on after a
        // mismatch.
        if (want.empty() || standard_path(a.bundle) == want) {
            hostMismatch_ = false;
            return true;
        }
        other = true;
    }
    // Another copy counts as running only when TARVEL_DATA is not set.
    if (other && !getenv("TARVEL_DATA")) {
        hostMismatch_ = true;
        return true;
    }
    return false;
}

std::string Shell::tarvelLocation() const {
    // Nothing here keeps a register of installed applications: the bundle
    // that made this shell is the one known place.
    struct stat st;
    if (!host_.empty() && stat(host_.c_str(), &st) == 0) return host_;
    return std::string();
}

void Shell::openApp(std::vector<RunningBundle> running) {
    lastAsked_ = shell_now();
    if (tarvelRuns(std::move(running))) {
        post(TARVEL_NOTE_SHELL_OPEN);
        return;
    }
    // Stored before the app is started, so that the entry is there when it comes up.
    prefs_.append("TarvelOpenOnLaunch", pkg_);
    prefs_.write_number("TarvelOpenOnLaunchAt", since_1970());
    post(TARVEL_NOTE_SHELL_OPEN);

    if (started_ != 0 && shell_now() - started_ < 60) return;
    bool found = false;
    double by_shell = atof(prefs_.read("TarvelStartedByShellAt", &found).c_str());
    double now = since_1970();
    // A stamp 12 s old counts as a start in progress. One over 30 s old, or in the future after a
    // clock change, does not; a missing value reads as 0.
    if (found && by_shell > 0 && now - by_shell >= 0 && now - by_shell <= 30) {
        // Another shell has just started the display app.
        started_ = shell_now();
        return;
    }
    prefs_.write_number("TarvelStartedByShellAt", now);
    std::string where = tarvelLocation();
    if (where.empty()) {
        // No toolkit for a modal alert: the desktop's notification, and the
        // log. These texts have no English form.
        const char *message = "找不到 Tarvel",
                   *informative = "这个应用要通过 Tarvel 打开。请重新安装 Tarvel。";
        fprintf(stderr, "tarvel_shell: %s %s\n", message, informative);
        bus_.tell_user(message, informative);
        quit();
        return;
    }
    // Set even if the start fails, so that tick() gives up after 60 s instead of calling openApp()
    // again.
    started_ = shell_now();
    std::string error;
    if (!open_bundle(where, {}, &error))
        fprintf(stderr, "tarvel_shell: Tarvel not started: %s\n", error.c_str());
}

void Shell::running(const std::vector<std::string> &packages) {
    // A list without the package changes nothing; tick() notices as lastSeen_ grows old.
    if (std::find(packages.begin(), packages.end(), pkg_) != packages.end()) {
        seen_ = true;
        lastSeen_ = shell_now();
    }
}

void Shell::tick() {
    double now = shell_now();
    double ref = seen_ ? lastSeen_ : since_;
    // Last seen at 100, the shell still waits at 102.4 and quits at 102.6. Before the first
    // sighting it may wait 20 minutes.
    double limit = seen_ ? 2.5 : 1200;
    bool over = now - ref > limit;
    if (seen_ || tarvelRuns()) {
        if (over) {
            quitQuietly();
            return;
        }
    } else if (attach_) {
        if (now - since_ > 15 || over) {
            quitQuietly();
            return;
        }
    } else if (started_ == 0) {
        openApp();
        return;
    } else if (now - started_ > 60 || over) {
        quitQuietly();
        return;
    }
    if (!seen_ && !attach_ && now - lastAsked_ >= 2) {
        lastAsked_ = now;
        post(TARVEL_NOTE_SHELL_OPEN);
    }
}
