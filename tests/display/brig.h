// What the bridges' tests add to drig: a private session bus, the display
// app's pointer socket as the guest agent speaks it, the guest root and the
// display app started on it (headless or under X), frame files read back,
// and the recording notification server.
#pragma once
#include "drig.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace brig {

// A session bus of the test's own.
class Bus {
  public:
    Bus();
    ~Bus();
    const std::string &address() const { return address_; }
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
    // Posts a notification between host programs (common/notify.h).
    void post(const std::string &name, const std::string &object) const;

  private:
    int pid_ = -1;
    std::string address_;
};

// One connection to the pointer socket, as the guest agent makes it.
class Client {
  public:
    explicit Client(const std::string &socket_path);
    ~Client();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &text);
    // Every byte received so far (reads what is waiting first).
    const std::string &received();
    // Waits until the received text holds text.
    bool wait_for(const std::string &text, double timeout_s = 20);
    // Whether the display closed the connection within timeout_s.
    bool closed_by_peer(double timeout_s = 5);
    void close();

  private:
    int fd_ = -1;
    std::string got_;
};

std::string b64(const std::string &s);
std::string unb64(const std::string &s);
// The real-time clock in milliseconds, as the guest agent stamps its lines.
long long now_ms();

// A guest root with its agent folder, a layer list and the commands FIFO.
struct Guest {
    explicit Guest(const std::string &name, int w = 480, int h = 800);
    std::string dir, root, tmp, home;
    std::unique_ptr<drig::LayerList> list;
    std::string commands() const { return tmp + "/tarvel-cmd"; }
    // The lines the display app wrote on the commands FIFO so far.
    std::string command_lines();
    int cmd_fd = -1;
    std::string cmd_got;
};

struct DisplayOpts {
    bool headless = true;
    bool bundle = false; // run from the app bundle (notifications need one)
    std::vector<std::string> args, env;
};
// The display app on the guest, window mode with --tasks and --commands,
// verbose; with X (not headless) on the session's display.
std::unique_ptr<drig::Proc> start_display(Guest &g, const DisplayOpts &o = {});
// The pointer socket's path from the display app's log (waits for it).
std::string socket_of(const drig::Proc &display);

// A frame file's header words and pixels.
struct Frame {
    std::string magic;
    uint32_t version = 0, width = 0, height = 0;
    uint64_t seq = 0;
    uint16_t rect[4] = {0, 0, 0, 0};
    std::string pixels;
    size_t size = 0; // of the file
};
Frame read_frame(const std::string &path);
// The sequence word alone.
uint64_t read_seq(const std::string &path);

// The pointer's cursor as the X server shows it now (XFixes): its pixels.
QImage cursor_image();
// A task window on the guest's display: the tasks file with one task line.
void show_task(Guest &g, int task, const std::string &pkg, int w = 480, int h = 800);

std::string bundle_display();
std::string hw_program();
std::string notify_server();
std::string locale_server();
std::string guest_client();

} // namespace brig
