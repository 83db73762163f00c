/*
 * Talks to the host's camera service over a local stream socket and turns its camera list into
 * Parameters. A channel is opened by sending a first line; each query is then answered by an
 * 8-byte header giving the length, and a body starting with "ok" or "ko". A query's writes and
 * reads share one absolute deadline, so a slow peer cannot stretch it by sending in pieces.
 * listQemuCameras runs one query on a channel of its own and passes the text to parseCameraList.
 * The socket functions report failure as negative error numbers, the parsers as false.
 */
#include "camera/core/qemu.h"

#include "camera/core/log.h"

#include <common/hwproto.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qemu {

namespace {

// Waits until fd is ready for events or the deadline passes.
int wait_for(int fd, short events, Deadline by) {
    pollfd p{fd, events, 0};
    for (;;) {
        // Rounded up, so a last fraction of a millisecond is still waited for. The time left is
        // computed anew on each turn, which keeps interrupted or capped polls within the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(by - std::chrono::steady_clock::now()).count();
        if (left <= 0) return -ETIMEDOUT;
        int r = poll(&p, 1, left > 60000 ? 60000 : (int)left);
        // Hang-ups and socket errors also end up here as ready; the caller's next send or recv
        // reports them.
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return -errno;
    }
}

bool parseNumber(std::string_view s, unsigned max, unsigned *out) {
    if (s.empty()) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
        // Checked after every digit, so v cannot overflow however long the text is: "70000" with a
        // maximum of 65535 fails at its last digit. On failure *out is left alone.
        if (v > max) return false;
    }
    *out = (unsigned)v;
    return true;
}

// Equal areas are ordered by width, so that identical sizes end up side by side, as std::unique
// needs. Even 65535 x 65535 fits 32 bits.
bool byArea(hw::Rect<uint16_t> a, hw::Rect<uint16_t> b) {
    uint32_t aa = (uint32_t)a.width * a.height, ba = (uint32_t)b.width * b.height;
    return aa != ba ? aa < ba : a.width < b.width;
}

} // namespace

Deadline deadlineIn(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

int writeFully(int fd, const void *buf, size_t len, Deadline by) {
    auto *p = (const uint8_t *)buf;
    while (len) {
        // MSG_DONTWAIT leaves all waiting to wait_for, even on a blocking socket, and MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n, len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (int r = wait_for(fd, POLLOUT, by)) return r;
            continue;
        }
        return n < 0 ? -errno : -EPIPE;
    }
    return 0;
}

int readFully(int fd, void *buf, size_t len, Deadline by) {
    auto *p = (uint8_t *)buf;
    while (len) {
        // The deadline is looked at only when nothing is waiting, so bytes that have already
        // arrived are read even after it passed.
        ssize_t n = recv(fd, p, len, MSG_DONTWAIT);
        if (n > 0) {
            p += n, len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (int r = wait_for(fd, POLLIN, by)) return r;
            continue;
        }
        // A recv of 0 means the peer closed the stream before len bytes came.
        return n < 0 ? -errno : -ECONNRESET;
    }
    return 0;
}

int tarvelHwConnect(const std::string &first_line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The leading NUL puts the name in Linux's abstract namespace, where each byte counted in the
    // length is part of the name; len must therefore stop exactly at its end.
    memcpy(a.sun_path + 1, HW_SOCKET_NAME, sizeof HW_SOCKET_NAME - 1);
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + sizeof HW_SOCKET_NAME - 1);
    if (connect(fd, (sockaddr *)&a, len) != 0) {
        // close may overwrite errno, so it is saved first.
        int e = errno;
        close(fd);
        return -e;
    }
    ssize_t n = send(fd, first_line.data(), first_line.size(), MSG_NOSIGNAL);
    // A partly sent first line is not resumed: it counts as EIO. On success the caller owns the
    // descriptor.
    if (n != (ssize_t)first_line.size()) {
        int e = n < 0 ? errno : EIO;
        close(fd);
        return -e;
    }
    return fd;
}

int qemuOpenChannel(const std::string &param) {
    return tarvelHwConnect(param.empty() ? "camera\n" : "camera " + param + "\n");
}

int qemuRunQuery(int fd, const char *query, size_t len, std::vector<uint8_t> *data, int timeout_ms, bool *inStep) {
    return qemuRunQueryBy(fd, query, len, data, deadlineIn(timeout_ms), inStep);
}

// Returns the number of payload bytes, 0 for a bare "ok", or a negative error number. query must
// also be NUL-terminated, since the failure logs print it as a string.
int qemuRunQueryBy(int fd, const char *query, size_t len, std::vector<uint8_t> *data, Deadline by, bool *inStep) {
    // Until the reply has been read whole the channel is out of step.
    if (inStep) *inStep = false;
    if (int r = writeFully(fd, query, len, by)) return FAILURE_TEXT("qemuRunQuery", r);
    char head[8];
    if (int r = readFully(fd, head, sizeof head, by)) return FAILURE_TEXT("qemuReceiveMessage", r);
    long long n = hw_camera_reply_length(head);
    if (n < 0) return FAILURE_TEXT("-EINVAL", -EINVAL);
    // A reply larger than any the host sends is not read into memory.
    if ((unsigned long long)n > kReplyMax) return FAILURE_TEXT("-EBADE", -EBADE);
    std::vector<uint8_t> body((size_t)n);
    if (int r = readFully(fd, body.data(), body.size(), by)) return FAILURE_TEXT("qemuReceiveMessage", r);
    // Set before the content is judged: after a "ko" or a malformed body that was read whole, the
    // channel can still carry the next query.
    if (inStep) *inStep = true;
    if (n < 3) return FAILURE_TEXT("-EBADE", -EBADE);
    bool ok = body[0] == 'o' && body[1] == 'k', ko = body[0] == 'k' && body[1] == 'o';
    if (!ok && !ko) return FAILURE_TEXT("-EBADE", -EBADE);
    // "ok:abc" stores "abc" in data and returns 3. With a NUL in place of the colon there is no
    // payload, and data is left untouched.
    if (body[2] == ':') {
        size_t dlen = body.size() - 3;
        if (ko) {
            if (dlen)
                provider::log_print(provider::LOG_ERROR, "%s:%d failure: failed to exec '%s' query with %.*s",
                                    __func__, __LINE__, query, (int)dlen, (const char *)body.data() + 3);
            else
                provider::log_print(provider::LOG_ERROR, "%s:%d failure: failed to exec '%s' query", __func__,
                                    __LINE__, query);
            return -EBADE;
        }
        if (data) data->assign(body.begin() + 3, body.end());
        return (int)dlen;
    }
    if (body[2] == 0) return ok ? 0 : FAILURE_TEXT("-EBADE", -EBADE);
    return FAILURE_TEXT("-EBADE", -EBADE);
}

bool findToken(std::string_view line, std::string_view key, std::string_view *value) {
    for (size_t at = 0; (at = line.find(key, at)) != std::string_view::npos; at++) {
        // The key must start the line or follow a space, and be followed directly by '='. In
        // "name=a dir=back", "dir" gives "back". The value is a view into line and must not
        // outlive it.
        if (at > 0 && line[at - 1] != ' ') continue;
        size_t eq = at + key.size();
        if (eq >= line.size() || line[eq] != '=') continue;
        size_t end = line.find(' ', eq + 1);
        *value = line.substr(eq + 1, end == std::string_view::npos ? std::string_view::npos : end - eq - 1);
        return true;
    }
    return false;
}

// Takes "640x480,1280x720". A trailing comma fails, because the empty rest has no 'x'. Sizes read
// before a failure stay in out.
bool parseResolutions(std::string_view text, std::vector<hw::Rect<uint16_t>> *out) {
    if (text.empty()) return FAILURE_TEXT("parseResolutions", false);
    for (;;) {
        size_t x = text.find('x');
        if (x == std::string_view::npos) return FAILURE_TEXT("parseResolutions", false);
        size_t end = text.find(',', x);
        std::string_view w = text.substr(0, x);
        std::string_view h = text.substr(x + 1, end == std::string_view::npos ? std::string_view::npos : end - x - 1);
        unsigned wv, hv;
        if (!parseNumber(w, 65535, &wv) || !parseNumber(h, 65535, &hv)) return FAILURE_TEXT("parseResolutions", false);
        out->push_back({(uint16_t)wv, (uint16_t)hv});
        if (end == std::string_view::npos) return true;
        text.remove_prefix(end + 1);
    }
}

std::vector<hw::Rect<uint16_t>> thumbnailSizesFor(const std::vector<hw::Rect<uint16_t>> &resolutions) {
    // The entry 0x0 stands for no thumbnail, and having the smallest area it stays first after
    // sorting.
    std::vector<hw::Rect<uint16_t>> sizes{{0, 0}};
    for (auto r : resolutions) {
        if (!r.width || !r.height) continue;
        double a = (double)r.width / r.height;
        uint64_t q = (uint64_t)r.width * r.height / 4;
        auto tryArea = [&](double t) {
            // Finds a size near area t in the picture's aspect ratio, its height a multiple of 16
            // and its width even. For 640x480, 4900 gives 86x64 and 19500 gives 150x112; 77000
            // gives 320x240, refused because its 76800 pixels are not below a quarter of the
            // picture.
            unsigned h = ((unsigned)std::sqrt(t / a) + 7) / 16 * 16;
            unsigned w = (unsigned)(a * h + 1) & ~1u;
            uint64_t area = (uint64_t)w * h;
            if (area == 0 || area >= q || w > 65535 || h > 65535) return false;
            sizes.push_back({(uint16_t)w, (uint16_t)h});
            return true;
        };
        if (tryArea(4900)) {
            if (tryArea(19500)) tryArea(77000);
        } else {
            // Small pictures get one smaller try: 160x120 refuses 86x64 but accepts 42x32.
            tryArea(1800);
        }
    }
    std::sort(sizes.begin(), sizes.end(), byArea);
    // Resolutions of the same shape produce the same thumbnails, so duplicates are usual.
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

bool parseCameraList(std::string_view data, const std::function<void(Parameters &&)> &found) {
    while (!data.empty()) {
        size_t nl = data.find('\n');
        // Text after the last newline is accepted only if it starts with a NUL, the terminator of
        // the list.
        if (nl == std::string_view::npos) return data[0] == 0 || FAILURE_TEXT("listQemuCameras", false);
        std::string_view line = data.substr(0, nl);
        data.remove_prefix(nl + 1);
        std::string_view name, dir, dims, orient;
        // A bad line ends the parse, but cameras from earlier lines have already been passed to
        // found.
        if (!findToken(line, "name", &name)) return false;
        if (!findToken(line, "dir", &dir)) return FAILURE_TEXT("listQemuCameras", false);
        if (!findToken(line, "framedims", &dims)) return FAILURE_TEXT("listQemuCameras", false);
        bool hasOrient = findToken(line, "sensor_orientation", &orient);
        // Used when the line has no sensor_orientation.
        unsigned o = 90;
        if (hasOrient && (!parseNumber(orient, 1000, &o) || (o != 0 && o != 90 && o != 180 && o != 270))) {
            provider::log_print(provider::LOG_ERROR, "Invalid sensor orientation (%.*s) provided for %.*s",
                                (int)orient.size(), orient.data(), (int)name.size(), name.data());
            return FAILURE_TEXT("listQemuCameras", false);
        }
        Parameters p;
        if (!parseResolutions(dims, &p.supportedResolutions)) return FAILURE_TEXT("listQemuCameras", false);
        std::sort(p.supportedResolutions.begin(), p.supportedResolutions.end(), byArea);
        p.sensorSize = {0, 0};
        for (auto r : p.supportedResolutions) {
            // Width and height are maximised separately, so 1280x720 and 960x960 give a sensor of
            // 1280x960, large enough for both.
            p.sensorSize.width = std::max(p.sensorSize.width, r.width);
            p.sensorSize.height = std::max(p.sensorSize.height, r.height);
        }
        p.thumbnailSizes = thumbnailSizesFor(p.supportedResolutions);
        provider::log_print(provider::LOG_DEBUG,
                            "%s:%d found a '%.*s' QEMU camera, dir=%.*s framedims=%.*s sensor_orientation=%.*s",
                            __func__, __LINE__, (int)name.size(), name.data(), (int)dir.size(), dir.data(),
                            (int)dims.size(), dims.data(), (int)orient.size(), orient.data());
        p.name = std::string(name);
        p.isBackFacing = dir == "back";
        p.sensorOrientation = (uint16_t)o;
        found(std::move(p));
    }
    return true;
}

bool listQemuCameras(const std::function<void(Parameters &&)> &found) {
    int fd = qemuOpenChannel();
    if (fd < 0) return false;
    std::vector<uint8_t> data;
    // The length of 5 sends the terminating NUL as well.
    int r = qemuRunQuery(fd, "list", 5, &data);
    close(fd);
    if (r < 0) return FAILURE_TEXT("listQemuCameras", false);
    return parseCameraList(std::string_view((const char *)data.data(), data.size()), found);
}

} // namespace qemu
