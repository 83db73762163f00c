// Writes to the clients served on the main queue (GPS and network state).
// They never wait for a client: what its socket does not take now waits in a
// bounded queue of its own, so a slow reader gets whole sentences and blocks
// late rather than torn ones, and one that stops reading is let go.
#include "hw/hw.h"

#include <sys/socket.h>

#include <cerrno>
#include <map>

namespace {

constexpr size_t OUT_MAX = 64 * 1024;
std::map<int, std::string> g_pending;

void flush(int fd) {
    auto it = g_pending.find(fd);
    if (it == g_pending.end()) return;
    std::string &q = it->second;
    while (!q.empty()) {
        ssize_t n = send(fd, q.data(), q.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            q.clear(); // the peer is gone: its read side ends it
            break;
        }
        q.erase(0, (size_t)n);
    }
    if (q.empty()) g_pending.erase(it);
    else loop_watch_write(fd, [fd] { flush(fd); });
}

} // namespace

bool out_put(int fd, const char *data, size_t len) {
    auto it = g_pending.find(fd);
    if (it != g_pending.end()) {
        if (it->second.size() + len > OUT_MAX) {
            hw_log("a client that does not read was let go (%zu bytes waiting)\n", it->second.size());
            drop_client(fd);
            return false;
        }
        it->second.append(data, len);
        return true;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    if (done < len) {
        g_pending[fd].assign(data + done, len - done);
        loop_watch_write(fd, [fd] { flush(fd); });
    }
    return true;
}

void out_forget(int fd) { g_pending.erase(fd); }
