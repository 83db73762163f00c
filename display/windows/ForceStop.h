// Ends Android apps from the Mac side: asks the guest agent to force-stop
// one, kills its runners still alive 2 s later, and closes its windows
// still open 1.5 s after that. It keeps the packages being stopped, so that
// a second ask meanwhile starts no second stop. The window manager owns one.
#pragma once
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class GuestSender;

class ForceStop : public QObject {
    Q_OBJECT
  public:
    // sender: the guest channels' sender, which outlives this.
    explicit ForceStop(GuestSender &sender, QObject *parent = nullptr) : QObject(parent), sender_(sender) {}

    // task_pids: the pids of the package's task, held with those the init
    // daemon's log names; only runners of the guest root root are killed;
    // close_left closes the package's windows at the end.
    void stop(const QByteArray &root, const QString &pkg, const QList<int> &task_pids, const char *reason,
              std::function<void()> done, std::function<void(const QString &pkg)> close_left);

  private:
    GuestSender &sender_;
    QSet<QString> forcing_;
};
