// Ends an Android app from the Mac side: asks the guest agent to force-stop
// it, kills its runners still alive 2 s later, and closes its windows still
// open 1.5 s after that.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class GuestSender;

// task_pids: the pids of the package's task, held with those the init
// daemon's log names; only runners of the guest root root are killed;
// close_left closes the package's windows at the end. The guest agent is
// asked through sender.
void force_stop(GuestSender &sender, const QByteArray &root, const QString &pkg, const QList<int> &task_pids,
                const char *reason, std::function<void()> done,
                std::function<void(const QString &pkg)> close_left);
