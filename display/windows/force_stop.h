// Ends an Android app from the Mac side: asks the guest agent to force-stop
// it, kills its runners still alive 2 s later, and closes its windows still
// open 1.5 s after that.
#pragma once
#include <QString>

#include <functional>

class WindowManager;

// task: the package's task whose pids are taken too, -1 for none.
void force_stop(WindowManager &windows, const QString &pkg, int task, const char *reason,
                std::function<void()> done = nullptr);
