// The shell's side of the distributed notifications (common/notify.h's form
// on the session bus), read on the shell's own loop; and the desktop's
// notification service for telling the user something. The connection is
// made without waiting on the bus: the authentication, the bus's hello and
// the match go out in one write, and whatever is posted after them follows
// in order, so a shell's first notification costs it no round trip. Without
// a session bus nothing is posted or heard.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ShellBus {
  public:
    ShellBus() = default;
    ~ShellBus();
    ShellBus(const ShellBus &) = delete;
    ShellBus &operator=(const ShellBus &) = delete;

    // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else
    // $XDG_RUNTIME_DIR/bus) and listens for the system's notifications;
    // false without a bus.
    bool open();
    // The descriptor to wait on (-1 without a bus, or once it is gone).
    int fd() const { return fd_; }
    // A shell notification: "<prefix><suffix>" with the package, the pid and
    // the host, posted at once.
    void post(const char *suffix, const std::string &pkg, int pid, const std::string &host);
    // Takes what arrived: running gets the packages of each running
    // notification.
    void dispatch(const std::function<void(const std::vector<std::string> &packages)> &running);
    // A notification of the desktop (summary and body), sent without waiting
    // for its answer.
    void tell_user(const std::string &summary, const std::string &body);
    // Waits (up to timeout_ms) until the bus has taken everything sent so
    // far: a shell that ends right after its last post would otherwise hang
    // up before a busy bus read it, and the post would be lost.
    void flush(int timeout_ms);

  private:
    // Takes what arrived, as the public dispatch; returns answer once the
    // bus's answer to the call of that serial has come (0 otherwise).
    uint32_t dispatch(const std::function<void(const std::vector<std::string> &packages)> &running,
                      uint32_t answer);
    void send(const std::vector<uint8_t> &data);
    void lost();

    int fd_ = -1;
    uint32_t serial_ = 0;
    bool authenticated_ = false;
    std::vector<uint8_t> in_;
};
