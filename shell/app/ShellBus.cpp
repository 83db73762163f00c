/*
 * Connects a Unix stream socket to the session bus and speaks its protocol by hand: buswire builds
 * the messages, send() writes them out whole. Incoming bytes gather in in_, where the private
 * dispatch() first takes the line answering the authentication and then complete messages; the
 * public dispatch() and flush() both run on it. Serials count up from 1 in serial_, which leaves 0
 * free to mean that no answer is awaited. When the connection breaks, lost() sets fd_ to -1, and
 * posting, flushing and reading then do nothing.
 */
#include "shell/app/ShellBus.h"

#include "common/notify.h"
#include "shell/app/BusWire.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace buswire;

namespace {

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

// A value of a bus address with its %XX escapes undone.
std::string unescaped(const std::string &v) {
    // "a%2fb" becomes "a/b": at the percent sign the two digits give 0x2f, i moves on by two and
    // the loop's own step passes the last digit. A percent sign without two characters after it is
    // copied as it stands.
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size()) {
            out += (char)strtol(v.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// The Unix socket addresses of a bus address text ("unix:path=..." or
// "unix:abstract=...", several joined by ";"), in order.
std::vector<sockaddr_un> addresses(const std::string &text) {
    std::vector<sockaddr_un> out;
    // After the last piece at becomes size() + 1, which ends the loop. Empty text gives one empty
    // piece, which the "unix:" test drops.
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string one = text.substr(at, end - at);
        at = end + 1;
        if (one.rfind("unix:", 0) != 0) continue;
        std::string path, abstract;
        // Starts behind the five characters of "unix:". Keys other than path and abstract, such as
        // guid, are passed over.
        for (size_t k = 5; k <= one.size();) {
            size_t comma = one.find(',', k);
            if (comma == std::string::npos) comma = one.size();
            std::string kv = one.substr(k, comma - k);
            k = comma + 1;
            if (kv.rfind("path=", 0) == 0) path = unescaped(kv.substr(5));
            if (kv.rfind("abstract=", 0) == 0) abstract = unescaped(kv.substr(9));
        }
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        // Strictly less, so that a zero byte from the cleared struct still ends the path. The
        // abstract branch counts one byte more because its name starts after a leading zero, which
        // marks the abstract namespace; length_of() relies on both zeros.
        if (!path.empty() && path.size() < sizeof a.sun_path) {
            memcpy(a.sun_path, path.data(), path.size());
            out.push_back(a);
        } else if (!abstract.empty() && abstract.size() + 1 < sizeof a.sun_path) {
            memcpy(a.sun_path + 1, abstract.data(), abstract.size());
            out.push_back(a);
        }
    }
    return out;
}

// The length must be exact for an abstract socket, since the kernel takes every byte within it as
// part of the name: trailing zeros would name another socket. The abstract name "ab" counts 1 + 2
// bytes after the offset of sun_path, the path "/bus" counts 4.
socklen_t length_of(const sockaddr_un &a) {
    size_t n = a.sun_path[0] ? strlen(a.sun_path) : 1 + strlen(a.sun_path + 1);
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
}

} // namespace

ShellBus::~ShellBus() {
    if (fd_ >= 0) close(fd_);
}

bool ShellBus::open() {
    std::string where;
    if (const char *a = getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
        where = a;
    else if (const char *run = getenv("XDG_RUNTIME_DIR"); run && *run)
        where = std::string("unix:path=") + run + "/bus";
    for (const sockaddr_un &a : addresses(where)) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, (const sockaddr *)&a, length_of(a)) == 0) {
            fd_ = fd;
            break;
        }
        close(fd);
    }
    if (fd_ < 0) return false;

    // The uid in hex of its decimal digits, as the EXTERNAL mechanism asks.
    std::string auth(1, '\0');
    // Goes behind the single zero byte that the bus expects before the first authentication line.
    auth += "AUTH EXTERNAL ";
    // Uid 1000 is sent as "31303030", the codes of its four digits.
    for (char c : std::to_string(getuid())) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", (unsigned char)c);
        auth += hex;
    }
    // BEGIN goes out before the bus has said OK; dispatch() checks that answer when it reads it.
    auth += "\r\nBEGIN\r\n";
    std::vector<uint8_t> out(auth.begin(), auth.end());
    // Hello has to be the first message on a connection, so it is built and queued ahead of the
    // match.
    std::vector<uint8_t> hello =
        message({kMethodCall, 0, kBusPath, kBus, "Hello", kBus, ""}, ++serial_, Body());
    Body rule;
    rule.str(std::string("type='signal',interface='") + TARVEL_NOTE_INTERFACE + "',member='" +
             TARVEL_NOTE_MEMBER + "'");
    std::vector<uint8_t> match =
        message({kMethodCall, kNoReplyExpected, kBusPath, kBus, "AddMatch", kBus, "s"}, ++serial_, rule);
    out.insert(out.end(), hello.begin(), hello.end());
    out.insert(out.end(), match.begin(), match.end());
    send(out);
    // send() may have lost the connection, so the descriptor is looked at again.
    return fd_ >= 0;
}

void ShellBus::lost() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
}

// The socket blocks, so this returns when all is written or the connection is gone. A short write
// goes on from at, an interrupted one is repeated, and MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process.
void ShellBus::send(const std::vector<uint8_t> &data) {
    size_t at = 0;
    while (fd_ >= 0 && at < data.size()) {
        ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n > 0)
            at += (size_t)n;
        else if (n < 0 && errno != EINTR)
            lost();
    }
}

void ShellBus::post(const char *suffix, const std::string &pkg, int pid, const std::string &host) {
    if (fd_ < 0) return;
    Body b;
    b.str(std::string(TARVEL_NOTE_PREFIX) + suffix);
    b.str("");
    Body::Array info = b.begin_array(8);
    // Writes an entry's key and the type of its variant; the caller must write the value of that
    // type right after it. Entries start on 8-byte bounds.
    auto entry = [&](const char *key, const char *type) {
        b.align(8);
        b.str(key);
        b.sig(type);
    };
    entry("package", "s");
    b.str(pkg);
    entry("pid", "i");
    b.i32(pid);
    entry("host", "s");
    b.str(host);
    b.end_array(info);
    send(message(
        {kSignal, 0, TARVEL_NOTE_PATH, TARVEL_NOTE_INTERFACE, TARVEL_NOTE_MEMBER, "", TARVEL_NOTE_SIGNATURE},
        ++serial_, b));
}

void ShellBus::dispatch(const std::function<void(const std::vector<std::string> &)> &running) {
    dispatch(running, 0);
}

void ShellBus::flush(int timeout_ms) {
    if (fd_ < 0) return;
    // The bus answers a connection's calls in the order they came, so the
    // answer to this one says that what came before it was read and sent on.
    uint32_t serial = ++serial_;
    send(message({kMethodCall, 0, kBusPath, kBus, "GetId", kBus, ""}, serial, Body()));
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is in milliseconds of the monotonic clock, so setting the wall clock does not
    // stretch or cut the wait.
    int64_t until = now.tv_sec * 1000 + now.tv_nsec / 1000000 + timeout_ms;
    // Running notifications that arrive during the wait are read and dropped.
    auto ignore = [](const std::vector<std::string> &) {};
    // Looks at what has arrived before sleeping. poll() may wake for a signal or for part of a
    // message, so the time left is worked out anew on each round.
    while (fd_ >= 0 && dispatch(ignore, serial) != serial) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = until - (now.tv_sec * 1000 + now.tv_nsec / 1000000);
        if (left <= 0) return;
        pollfd p = {fd_, POLLIN, 0};
        poll(&p, 1, (int)left);
    }
}

uint32_t ShellBus::dispatch(const std::function<void(const std::vector<std::string> &)> &running,
                            uint32_t answer) {
    uint32_t answered = 0;
    // Reads until the socket is empty (EAGAIN); a read of 0 bytes means that the bus hung up.
    while (fd_ >= 0) {
        uint8_t buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            in_.insert(in_.end(), buf, buf + n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            lost();
        else if (errno == EAGAIN)
            break;
    }
    if (fd_ < 0) return answered;
    if (!authenticated_) {
        const char end_of_line[] = "\r\n";
        auto crlf = std::search(in_.begin(), in_.end(), end_of_line, end_of_line + 2);
        // The line is not complete yet; its bytes stay in in_ for the next call.
        if (crlf == in_.end()) return answered;
        // Anything but OK (REJECTED, ERROR) leaves the shell without a bus.
        if (std::string(in_.begin(), crlf).rfind("OK ", 0) != 0) {
            lost();
            return answered;
        }
        in_.erase(in_.begin(), crlf + 2);
        authenticated_ = true;
    }
    const std::string running_name = std::string(TARVEL_NOTE_PREFIX) + TARVEL_NOTE_SHELLS_RUNNING;
    for (;;) {
        size_t size = message_size(in_.data(), in_.size());
        // Without a usable size the start of the next message cannot be found, so the connection
        // is given up.
        if (size == SIZE_MAX) {
            lost();
            return answered;
        }
        // An incomplete message waits in in_ for the rest of its bytes.
        if (size == 0 || size > in_.size()) return answered;
        Message m;
        std::vector<std::string> packages;
        bool ok = parse(in_.data(), size, &m);
        if (ok && m.type == kSignal && m.interface == TARVEL_NOTE_INTERFACE && m.member == TARVEL_NOTE_MEMBER &&
            notification_packages(m, running_name, &packages))
            running(packages);
        // An error counts as an answer too: flush() needs to know that the bus got as far as the
        // call, not what it returned.
        if (ok && answer && (m.type == kMethodReturn || m.type == kError) && m.reply_serial == answer)
            answered = answer;
        // Also drops messages that did not parse or concern nobody here, so the loop moves on.
        in_.erase(in_.begin(), in_.begin() + (ptrdiff_t)size);
    }
}

void ShellBus::tell_user(const std::string &summary, const std::string &body) {
    if (fd_ < 0) return;
    // The values must follow the order of the signature "susssasa{sv}i" given below.
    Body b;
    b.str("Tarvel");
    b.u32(0); // replaces no earlier notification
    b.str("dialog-error");
    b.str(summary);
    b.str(body);
    b.end_array(b.begin_array(4)); // no actions
    b.end_array(b.begin_array(8)); // no hints
    b.i32(-1);                     // the server's own time on screen
    send(
        message({kMethodCall, kNoReplyExpected, "/org/freedesktop/Notifications",
                 "org.freedesktop.Notifications", "Notify", "org.freedesktop.Notifications", "susssasa{sv}i"},
                ++serial_, b));
}
