/*
 * Gives the display tests the parties they talk to: a private D-Bus daemon, a socket client, a
 * guest folder tree and the display program started on it. A Guest comes first, since
 * start_display() hands the program the layer list, tasks file and FIFO that its constructor made.
 * socket_of() then takes the socket's path out of the program's log, and a Client connects there.
 * After that the two sides meet through files and descriptors: show_task() replaces the tasks
 * file, command_lines() collects what arrives on the FIFO, and read_frame() parses a frame from
 * disk.
 */
#include "brig.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

namespace brig {

namespace fs = std::filesystem;

Bus::Bus() {
    // The process id and part of the object's address go into the name because scratch() empties
    // the folder it is given: two buses under one name would delete each other's socket.
    std::string d =
        drig::scratch("bus-" + std::to_string(getpid()) + "-" + std::to_string((long)this % 100000));
    address_ = "unix:path=" + d + "/bus";
    // A session bus that starts no services of its own: with the desktop's
    // service folders, a call for a name that the test's server has not
    // taken yet (dunst, starting slowly on a loaded machine) starts another
    // server, with the user's settings, in its place.
    std::string config = d + "/bus.conf";
    drig::write_file(config,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n  <type>session</type>\n  <listen>" +
                         address_ +
                         "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
                         "</busconfig>\n");
    std::string config_arg = "--config-file=" + config;
    pid_ = fork();
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        // With --nofork the daemon stays in the process that fork() made, so pid_ is the one the
        // destructor has to end and reap.
        execl("/usr/bin/dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", (char *)nullptr);
        // Reached only when exec fails. _exit() skips the exit handlers and static destructors
        // that the child copied from the test.
        _exit(127);
    }
    // The socket file appears once the daemon listens; a connection tried earlier would find
    // nothing at the address.
    drig::wait_until([&] { return fs::exists(d + "/bus"); }, 20);
}

Bus::~Bus() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void Bus::post(const std::string &name, const std::string &object) const {
    // Qt keeps its connections in a process-wide table by name, so the name is made from this
    // object's address to keep two buses apart.
    QString conn = QString("brig-%1").arg((qulonglong)this);
    {
        // The inner block drops this handle before disconnectFromBus() below, which closes the
        // connection only once no handle refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), conn);
        QDBusMessage m =
            QDBusMessage::createSignal("/org/tarvel/Notification", "org.tarvel.Notification", "Posted");
        m << QString::fromStdString(name) << QString::fromStdString(object) << QVariantMap();
        bus.send(m);
        // send() only queues the signal. This blocking call goes out after it on the same
        // connection, so its reply shows that the daemon has already taken the signal in; without
        // it the disconnect could come first.
        bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId"));
    }
    QDBusConnection::disconnectFromBus(conn);
}

Client::Client(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A failed connect leaves fd_ at -1, which is how connected() reports it; nothing is thrown.
    if (connect(fd_, (sockaddr *)&a, sizeof a) != 0) close();
}

Client::~Client() {
    close();
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Loops because a stream socket may take only part of the text at a time. It returns true only
// when everything was handed over, and false on a closed client even for empty text.
bool Client::send(const std::string &text) {
    size_t off = 0;
    while (fd_ >= 0 && off < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole test program.
        ssize_t w = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return fd_ >= 0;
}

// Drains the socket without blocking and appends to got_, which is never cleared, so a text that
// came long ago is still found by wait_for(). An end of stream just stops the loop and leaves fd_
// open.
const std::string &Client::received() {
    char buf[65536];
    while (fd_ >= 0) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got_.append(buf, (size_t)n);
    }
    return got_;
}

bool Client::wait_for(const std::string &text, double timeout_s) {
    return drig::wait_until([&] { return received().find(text) != std::string::npos; }, timeout_s);
}

bool Client::closed_by_peer(double timeout_s) {
    return drig::wait_until(
        [&] {
            char c;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return false;
            // Peeking leaves the byte in the socket, so that received() can store it with the
            // rest. Waiting data has to be drained first, as the end of the stream, a read of 0,
            // shows only behind it. A reset connection counts as closed too; EAGAIN does not.
            ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                received();
                return false;
            }
            return n == 0 || (n < 0 && errno != EAGAIN);
        },
        timeout_s);
}

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // For example 12 s and 345678901 ns give 12000 + 345 = 12345; the part below a millisecond is
    // cut off.
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string b64(const std::string &s) {
    return QByteArray::fromStdString(s).toBase64().toStdString();
}

std::string unb64(const std::string &s) {
    return QByteArray::fromBase64(QByteArray::fromStdString(s)).toStdString();
}

Guest::Guest(const std::string &name, int w, int h) {
    dir = drig::scratch(name);
    root = dir + "/root";
    tmp = root + "/data/local/tmp";
    home = dir + "/home";
    fs::create_directories(tmp);
    fs::create_directories(home);
    list = std::make_unique<drig::LayerList>(tmp + "/screen.layers", w, h);
    mkfifo(commands().c_str(), 0600);
    // Opened for both directions, so the open waits for no other side and the FIFO keeps a writer
    // when the display exits. O_NONBLOCK lets command_lines() stop at an empty FIFO instead of
    // hanging.
    cmd_fd = open(commands().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    drig::write_file(tmp + "/tarvel-tasks.txt", "end agent\n");
}

std::string Guest::command_lines() {
    char buf[65536];
    for (;;) {
        ssize_t n = read(cmd_fd, buf, sizeof buf);
        if (n <= 0) break;
        cmd_got.append(buf, (size_t)n);
    }
    return cmd_got;
}

std::unique_ptr<drig::Proc> start_display(Guest &g, const DisplayOpts &o) {
    std::vector<std::string> argv = {o.bundle ? bundle_display() : drig::display_program(),
                                     g.tmp + "/screen.layers",
                                     "--window",
                                     "--tasks",
                                     g.tmp + "/tarvel-tasks.txt",
                                     "--commands",
                                     g.commands(),
                                     "--verbose"};
    if (o.headless) argv.insert(argv.end(), {"--headless", g.dir + "/headless"});
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + g.dir + "/config", "HOME=" + g.home,
                                    "TARVEL_WINDOW_MODE=phone", "LANGUAGE=en"};
    if (o.headless) env.push_back("QT_QPA_PLATFORM=offscreen");
    // The caller's entries come last, and spawn() applies them in order, so they override the ones
    // above, QT_QPA_PLATFORM included. An entry without an equals sign removes that variable.
    env.insert(env.end(), o.env.begin(), o.env.end());
    return std::make_unique<drig::Proc>(argv, env);
}

std::string socket_of(const drig::Proc &display) {
    const std::string key = "[display] pointer: listening at ";
    std::string path;
    drig::wait_until(
        [&] {
            std::string l = display.log();
            size_t at = l.find(key);
            if (at == std::string::npos) return false;
            size_t end = l.find('\n', at);
            // The log may be read while the line is still being written, so the path counts only
            // once its newline is there. If that takes more than 30 s, the result is an empty
            // string.
            if (end == std::string::npos) return false;
            path = l.substr(at + key.size(), end - at - key.size());
            return true;
        },
        30);
    return path;
}

Frame read_frame(const std::string &path) {
    Frame f;
    std::string b = drig::read_file(path);
    f.size = b.size();
    // The header is 32 bytes. A shorter file yields only its size, with the other fields at their
    // defaults.
    if (b.size() < 32) return f;
    f.magic = b.substr(0, 4);
    memcpy(&f.version, b.data() + 4, 4);
    memcpy(&f.width, b.data() + 8, 4);
    memcpy(&f.height, b.data() + 12, 4);
    memcpy(&f.seq, b.data() + 16, 8);
    memcpy(f.rect, b.data() + 24, 8);
    // Four bytes a pixel: 480 by 800 needs 1536000 bytes, so the file must hold at least 1536032.
    // With fewer, the header fields are set but pixels stays empty.
    size_t n = (size_t)f.width * f.height * 4;
    if (b.size() >= 32 + n) f.pixels = b.substr(32, n);
    return f;
}

QImage cursor_image() {
    QImage img;
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return img;
    // The XFixes protocol wants the client to state its version before any other request of the
    // extension; the reply itself is not needed.
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    xcb_xfixes_get_cursor_image_reply_t *r =
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (r) {
        img = QImage(r->width, r->height, QImage::Format_ARGB32);
        memcpy(img.bits(), xcb_xfixes_get_cursor_image_cursor_image(r), (size_t)r->width * r->height * 4);
        free(r);
    }
    xcb_disconnect(c);
    return img;
}

void show_task(Guest &g, int task, const std::string &pkg, int w, int h) {
    drig::write_file(g.tmp + "/tarvel-tasks.txt.new", "task " + std::to_string(task) + " 0 0 " +
                                                          std::to_string(w) + " " + std::to_string(h) +
                                                          " 1 " + pkg + "\nend agent\n");
    // The new list is written beside the old one and renamed over it, so a reader sees either the
    // whole old file or the whole new one, never half a line.
    rename((g.tmp + "/tarvel-tasks.txt.new").c_str(), (g.tmp + "/tarvel-tasks.txt").c_str());
}

std::string hw_program() {
    return std::string(DRIG_NATIVE_DIR) + "/hw/tarvel_hw";
}

// Reads the 8 bytes at offset 16, the same word read_frame() puts in seq, without loading the
// pixels. A missing or short file gives 0.
uint64_t read_seq(const std::string &path) {
    uint64_t seq = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && pread(fd, &seq, 8, 16) != 8) seq = 0;
    if (fd >= 0) close(fd);
    return seq;
}

std::string bundle_display() {
    return std::string(DRIG_NATIVE_DIR) + "/Tarvel.app/Contents/MacOS/tarvel_display";
}
std::string notify_server() {
    return std::string(DRIG_NATIVE_DIR) + "/tests/display/display_notify_server";
}
std::string locale_server() {
    return std::string(DRIG_NATIVE_DIR) + "/tests/display/display_locale_server";
}
std::string guest_client() {
    return drig::guest_program("guest_display_client_static");
}

} // namespace brig
