// The app shell: stands for one Android app (the package named by its
// bundle's Info.plist), asks the display app to open it, starting the
// display app when it does not run, stays while the display app reports the
// app as running, and tells the display app when the user quits it. It talks
// to the display app only through distributed notifications and the app
// defaults domain. One thread, one loop (main.cpp); no toolkit: a shell is
// started on every open, so it loads only what posting an open needs.
#pragma once
#include "common/apps/bundles.h"
#include "shell/app/HostPrefs.h"
#include "shell/app/ShellBus.h"

#include <string>
#include <vector>

class Shell {
  public:
    // pkg: not empty; host: the display app's bundle, or empty; attach:
    // "--attach" was given.
    Shell(ShellBus &bus, const std::string &pkg, const std::string &host, bool attach);

    // Sets the shell going (the application finished launching); running:
    // the applications that ran a moment ago, for its first look.
    void start(std::vector<RunningBundle> running);
    // Every second.
    void tick();
    // A running notification listed these packages.
    void running(const std::vector<std::string> &packages);
    // The shell was launched again while it runs (a click on its icon).
    void reopen();
    // The user quits the shell.
    void quit();
    bool done() const { return done_; }

  private:
    void openApp(std::vector<RunningBundle> running = running_bundle_list());
    void post(const char *suffix);
    // Finds the running display app (see hostMismatch) among the running
    // applications (a fresh look unless given); false when none.
    bool tarvelRuns(std::vector<RunningBundle> running = running_bundle_list());
    std::string tarvelLocation() const;
    void quitQuietly();

    ShellBus &bus_;
    HostPrefs prefs_;
    std::string pkg_, host_;
    bool attach_;
    bool seen_ = false, quietly_ = false, hostMismatch_ = false, done_ = false;
    double since_ = 0, lastSeen_ = 0, started_ = 0, lastAsked_ = 0;
};

// Seconds of the monotonic clock.
double shell_now();
