/*
 * Runs the camera provider as a guest beside a service manager and, over Unix sockets, test-made
 * peers that answer as the camera host and the rotation sensor would. Each peer binds its socket
 * in its constructor and then serves from background threads, which look at a done flag between
 * polls of 100 ms so that the destructor can end them. The system's constructor fills the guest
 * root and the environment; start() then brings up the manager before the provider, and client()
 * runs the camera service in the same root and environment. A peer has to exist before the
 * provider first connects to it. The last two functions pick values out of the client's printed
 * lines.
 */
#include "provider_rig.h"

#include "area_format.h"

#include <common/hwproto.h>
#include <common/sockdir.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace camt {

namespace {
const char *kPrograms[] = {"camera/camera_provider_service", "tests/hal/fixtures/service_manager",
                           "tests/camera/camera_service"};

// Reads a byte at a time so that nothing after the end mark is swallowed; the next query may
// already be waiting behind it. It appends to out without the mark, so the caller clears out
// between queries. False means the stream ended or failed, perhaps with part of a message in out.
bool read_until(int fd, char end, std::string *out) {
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n != 1) return false;
        if (c == end) return true;
        out->push_back(c);
    }
}

// Builds a frame of eight hex digits for the body's length, then the body: "ok" without data is
// "00000003ok" and a NUL, while 61 bytes of data make a body of 64, "00000040ok:...".
std::string reply(const std::string &status, const std::string &data, bool with_data) {
    std::string body = status + (with_data ? ":" + data : std::string(1, '\0'));
    char head[9];
    snprintf(head, sizeof head, "%08zx", body.size());
    return head + body;
}
} // namespace

fake_host::fake_host(const std::string &socket, std::string l, bool stall_first_capture)
    : list(std::move(l)), stall(stall_first_capture) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    // bind fails on a path that exists, so a socket file left there has to go first.
    unlink(socket.c_str());
    bind(listener, (sockaddr *)&a, sizeof a);
    listen(listener, 8);
    // The accepting thread is threads[0] and the serving threads follow it; the destructor relies
    // on that order.
    threads.emplace_back([this] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> l(lock);
            threads.emplace_back([this, c] { serve(c); });
        }
    });
}

void fake_host::serve(int fd) {
    std::string first;
    if (!read_until(fd, '\n', &first)) return (void)close(fd);
    {
        std::lock_guard<std::mutex> l(lock);
        // The "line " in front keeps a channel's opening line apart from its queries in seen().
        queries.push_back("line " + first);
    }
    std::string q;
    while (!done && read_until(fd, '\0', &q)) {
        {
            std::lock_guard<std::mutex> l(lock);
            queries.push_back(q);
        }
        std::string r;
        if (q == "list")
            r = reply("ok", list, !list.empty());
        else if (stall && q.rfind("capture", 0) == 0 && captures++ == 0) {
            // Mid-frame: the head and 12 bytes at once, the rest a byte at a time.
            r = reply("ok", std::string(61, 'f'), true);
            // 20 bytes are the 8 of the head and 12 of the body. MSG_NOSIGNAL turns a channel
            // closed by the guest into a failed send, where SIGPIPE would end the test program.
            bool sent = send(fd, r.data(), 20, MSG_NOSIGNAL) == 20;
            for (size_t at = 20; sent && at < r.size() && !done; at++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sent = send(fd, r.data() + at, 1, MSG_NOSIGNAL) == 1;
            }
            if (!sent || done) break;
            q.clear();
            continue;
        } else
            r = reply("ok", "", false);
        if (write(fd, r.data(), r.size()) != (ssize_t)r.size()) break;
        q.clear();
    }
    close(fd);
}

fake_host::~fake_host() {
    done = true;
    // Once the accepting thread has ended, no serving thread can be added any more and nothing
    // polls the listener that is closed below.
    threads[0].join();
    std::vector<std::thread> rest;
    {
        std::lock_guard<std::mutex> l(lock);
        rest.swap(threads);
    }
    for (size_t i = 1; i < rest.size(); i++) rest[i].detach();
    close(listener);
}

std::vector<std::string> fake_host::seen() const {
    std::lock_guard<std::mutex> l(lock);
    return queries;
}

fake_sensor::fake_sensor(const std::string &sockdir, std::vector<std::string> a) : answers(std::move(a)) {
    static const char name[] = "qemu_pipe:FakeRotatingCameraSensor";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    tarvel_sockdir_entry(sockdir.c_str(), 'a', name, sizeof name - 1, addr.sun_path, sizeof addr.sun_path);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(addr.sun_path);
    bind(listener, (sockaddr *)&addr, sizeof addr);
    listen(listener, 4);
    thread = std::thread([this] {
        // One channel at a time, as the camera holds one.
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            for (;;) {
                pollfd q{c, POLLIN, 0};
                if (done || poll(&q, 1, 100) < 0) break;
                // Nothing came within 100 ms, so done is looked at again. A hangup goes on to the
                // read, which then falls short and ends the channel.
                if (!(q.revents & (POLLIN | POLLHUP))) continue;
                uint8_t head[4];
                if (read(c, head, 4) != 4) break;
                // The length is little-endian: 4, 0, 0, 0 is 4. The top byte is made unsigned
                // first, since shifting 128 or more by 24 would overflow an int.
                uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
                // A length of 4096 or more leaves msg empty, so the size check on the next line
                // ends the channel without reading the body.
                std::string msg(len < 4096 ? len : 0, '\0');
                if (msg.size() != len || read(c, msg.data(), len) != (ssize_t)len) break;
                // The request is "get" with its NUL, four bytes; other messages get no answer.
                if (msg != std::string("get", 4)) continue;
                int k = served++;
                // With three answers the fourth "get" takes index 2 again. The list needs at least
                // one answer.
                const std::string &a = answers[std::min<size_t>(k, answers.size() - 1)];
                if (a == stall()) {
                    // Half an answer, then silence until the camera lets go of the channel.
                    std::string half("\x24\0\0\0", 4);
                    half += std::string(12, '\0');
                    if (write(c, half.data(), half.size()) != (ssize_t)half.size()) break;
                    char rest[64];
                    // Whatever the camera still sends is dropped; a read of 0 or less means it has
                    // closed the channel. The listener then takes the next connection.
                    while (!done) {
                        pollfd w{c, POLLIN, 0};
                        if (poll(&w, 1, 100) == 1 && read(c, rest, sizeof rest) <= 0) break;
                    }
                    break;
                }
                uint32_t n = (uint32_t)a.size();
                std::string out((const char *)&n, 4);
                out += a;
                if (write(c, out.data(), out.size()) != (ssize_t)out.size()) break;
            }
            close(c);
        }
    });
}

fake_sensor::~fake_sensor() {
    done = true;
    thread.join();
    close(listener);
}

// Nine floats make the 36 bytes of a full answer; only the last three vary.
std::string fake_sensor::angles(float x, float y, float z) {
    float v[9] = {0, 0, 9.8f, 0, 0, 0, x, y, z};
    return std::string((const char *)v, sizeof v);
}

// The binder daemon starts first, as the environment below needs its path and socket directory.
// make_root gets no programs because the three are copied here, by file name alone.
provider_system::provider_system(const std::string &name,
                                 const std::vector<std::pair<std::string, std::string>> &props)
    : binder(std::make_unique<bt::daemon>("cam-" + name)), r(make_root("cam-" + name, {})) {
    for (const char *p : kPrograms)
        fs::copy_file(std::string(TARVEL_AARCH64_DIR) + "/" + p,
                      r.r.path + "/system/bin/" + fs::path(p).filename().string());
    fs::create_directories(r.r.host("/dev"));
    // Without properties no property file is written here.
    if (!props.empty()) {
        auto area = area::build(128 * 1024, props);
        rig::write_file(r.r.host("/dev/__properties__"), std::string(area.begin(), area.end()));
    }
    // The socket directory is the daemon's and not r.sockdir, so a host or sensor for this system
    // has to bind under sockdir().
    env = {"TARVEL_BINDER=" + binder->path, "TARVEL_SOCKDIR=" + binder->sockdir(),
           "TARVEL_ANGLE=" + rig::aarch64_built("angle")};
}

std::string provider_system::hw_socket() const {
    return sockdir() + "/" + HW_SOCKET_ENTRY;
}

void provider_system::start(const std::vector<std::string> &refuse) {
    std::vector<std::string> args;
    // Each name becomes two arguments, "--refuse" and the name.
    for (auto &x : refuse) args.push_back("--refuse"), args.push_back(x);
    manager = std::make_unique<hal::guest>(r.r, "manager", hal::spec_for("service_manager", args), env);
    manager->wait_out("service manager: ready");
    provider =
        std::make_unique<hal::guest>(r.r, "provider", hal::spec_for("camera_provider_service", {}), env);
    // Waits up to 1200 times 100 ms, two minutes, for either outcome in the provider's log. It
    // reports nothing itself: a caller tells success from failure by the log or the client's
    // results.
    for (int t = 0; t < 1200; t++) {
        std::string e = provider->err_text();
        if (e.find("registered '") != std::string::npos || e.find("Failed to register") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

rig::result provider_system::client(const std::vector<std::string> &args, int timeout_s) const {
    rig::opts o;
    o.env = env;
    o.timeout_s = timeout_s;
    return rig::run_guest(r.r, hal::spec_for("camera_service", args), o);
}

std::vector<std::string> values(const std::string &text, const std::string &prefix) {
    std::vector<std::string> v;
    for (auto &l : rig::lines(text))
        if (l.rfind(prefix, 0) == 0) v.push_back(l.substr(prefix.size()));
    return v;
}

// Tells three cases apart: the value, "" for an entry printed without values, and "(absent)". The
// blank after the name keeps a longer name with the same beginning from matching, and the first
// matching line wins.
std::string entry(const std::string &text, const std::string &prefix, const std::string &name) {
    for (auto &l : values(text, prefix + " " + name + " ")) return l;
    for (auto &l : values(text, prefix + " "))
        if (l == name) return "";
    return "(absent)";
}

} // namespace camt
