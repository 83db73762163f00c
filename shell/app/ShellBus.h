// The shell's side of the distributed notifications (common/notify.h's form
// on the session bus), read on the shell's own loop; and the desktop's
// notification service for telling the user something. Without a session
// bus nothing is posted or heard.
#pragma once
#include <dbus/dbus.h>

#include <functional>
#include <string>
#include <vector>

class ShellBus {
  public:
    ShellBus() = default;
    ~ShellBus();
    ShellBus(const ShellBus &) = delete;
    ShellBus &operator=(const ShellBus &) = delete;

    // Connects and listens for the system's notifications; false without a bus.
    bool open();
    // The descriptor to wait on (-1 without a bus).
    int fd() const;
    // A shell notification: "<prefix><suffix>" with the package, the pid and
    // the host, posted at once.
    void post(const char *suffix, const std::string &pkg, int pid, const std::string &host);
    // Takes what arrived: running gets the packages of each running
    // notification.
    void dispatch(const std::function<void(const std::vector<std::string> &packages)> &running);
    // A notification of the desktop (summary and body), sent without waiting
    // for its answer.
    void tell_user(const std::string &summary, const std::string &body);

  private:
    DBusConnection *c_ = nullptr;
    std::function<void(const std::vector<std::string> &)> running_;
    static DBusHandlerResult filter(DBusConnection *, DBusMessage *m, void *self);
};
