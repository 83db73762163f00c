// Camera channels: one thread each, answering the camera queries with frames
// from the chosen source (the test picture, black, the desk picture that the
// display app writes, or a camera), scaled and converted on demand.
#include "hw/hw.h"

#include "common/hwproto.h"
#include "common/notify.h"
#include "platform/below.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "hw/v4l2.h"

namespace {

// A source picture: BGRA rows, packed, with the window rectangle of a desk
// picture (w or h 0: none).
struct picture {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    int rx = 0, ry = 0, rw = 0, rh = 0;
    bool desk = false;
};

// Running count and source flags change together under this lock, so that a
// last stop and a new first start cannot cross.
std::mutex g_src_lock;
int g_running;
bool g_test, g_off, g_desktop;
// The desk folder: the guest root's data/local/tmp as the trusted side names
// it (the root's real path and the folder's name, never through the guest's
// links), for the notifications; the desk file itself is opened below the
// root's descriptor.
std::string g_desk_dir;
int g_root_fd = -1;
std::atomic<bool> g_desk_link_told;
constexpr char DESK_FILE[] = "data/local/tmp/tarvel-desk.bgra";

hw_cap g_channel_cap{"camera channels", 16};

std::string choice() { return hw_choice("TARVEL_CAMERA", "TarvelCamera"); }

void camera_on_locked() {
    if (g_camera_test || v4l2_running()) return;
    std::string c = choice();
    if (c == "test") {
        g_test = true;
        hw_log("camera: the test picture (chosen)\n");
    } else if (c == "off") {
        g_off = true;
        hw_log("camera: off (chosen): black frames\n");
    } else if (c == "desktop") {
        g_desktop = true;
        hw_log("camera: the Mac's screen behind the app's window (chosen)\n");
        if (!g_desk_dir.empty()) note_post(TARVEL_NOTE_DESK_ON, g_desk_dir);
    } else {
        // No camera permission exists on this host: the device's own file
        // modes decide, and the capture says so when it cannot open one.
        hw_log("camera permission: %s\n", "allowed");
        v4l2_start(c);
    }
}

void camera_off_locked() {
    g_test = g_off = false;
    if (g_desktop) {
        g_desktop = false;
        if (!g_desk_dir.empty()) note_post(TARVEL_NOTE_DESK_OFF, g_desk_dir);
        hw_log("camera: the screen no longer\n");
    }
    if (v4l2_running()) v4l2_stop();
}

// The test picture: eight bars and a white square that sweeps across in 2 s.
void test_picture(picture *p) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}}; // B, G, R
    p->width = 1280;
    p->height = 720;
    p->px.resize(1280 * 720 * 4);
    int left = (int)(fmod(hw_now(), 2.0) * 0.5 * 1100);
    for (int y = 0; y < 720; y++) {
        uint8_t *row = &p->px[(size_t)y * 1280 * 4];
        for (int x = 0; x < 1280; x++) {
            const uint8_t *c = bars[x / 160];
            bool square = y >= 270 && y < 450 && x >= left && x < left + 180;
            row[x * 4] = square ? 255 : c[0];
            row[x * 4 + 1] = square ? 255 : c[1];
            row[x * 4 + 2] = square ? 255 : c[2];
            row[x * 4 + 3] = 255;
        }
    }
}

// The desk frame file as the display app writes it: a regular file in the
// guest's own data/local/tmp, no link on the way or at the end (a link to a
// FIFO would hold the channel in its open for good).
int open_desk() {
    if (g_root_fd < 0) return -1;
    int fd = tarvel_open_below(g_root_fd, DESK_FILE, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, TARVEL_BELOW_NO_LINKS);
    if (fd < 0 && errno == ELOOP && !g_desk_link_told.exchange(true))
        hw_log("camera: the guest's /%s in %s is a link or lies behind one: no desk picture\n", DESK_FILE, g_root);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The desk frame file, read through its sequence word: a copy counts when
// the word was even, not 0 and unchanged around it. The file is read rather
// than mapped, so that one cut short under us is a short read, not a fault.
bool desk_picture(picture *p) {
    int fd = open_desk();
    if (fd < 0) return false;
    bool got = false;
    uint8_t head[32];
    for (int tries = 0; tries < 4 && !got; tries++) {
        if (pread(fd, head, 32, 0) != 32 || memcmp(head, "TDSK", 4) != 0) break;
        uint64_t seq, seq2;
        memcpy(&seq, head + 16, 8);
        if (seq == 0 || (seq & 1)) {
            usleep(2000);
            continue;
        }
        uint32_t version;
        int32_t w, h;
        memcpy(&version, head + 4, 4);
        memcpy(&w, head + 8, 4);
        memcpy(&h, head + 12, 4);
        // The file lies where the guest can write: sizes past any screen, or
        // past the file, are refused before anything is allocated for them.
        if (w < 1 || h < 1 || w > 16384 || h > 16384) break;
        size_t bytes = (size_t)w * (size_t)h * 4;
        struct stat st;
        if (fstat(fd, &st) != 0 || (uint64_t)st.st_size < 32 + (uint64_t)bytes) break;
        p->px.resize(bytes);
        if (pread(fd, p->px.data(), bytes, 32) != (ssize_t)bytes) break;
        if (pread(fd, &seq2, 8, 16) != 8 || seq2 != seq) continue;
        p->width = w;
        p->height = h;
        p->rx = p->ry = p->rw = p->rh = 0;
        if (version >= 2) {
            uint16_t r[4];
            memcpy(r, head + 24, 8);
            p->rx = r[0], p->ry = r[1], p->rw = r[2], p->rh = r[3];
        }
        p->desk = true;
        got = true;
    }
    close(fd);
    return got;
}

bool source_picture(picture *p) {
    bool test, off, desk;
    {
        std::lock_guard<std::mutex> l(g_src_lock);
        test = g_test, off = g_off, desk = g_desktop;
    }
    if (g_camera_test || test) {
        test_picture(p);
        return true;
    }
    if (off) {
        p->width = 16;
        p->height = 9;
        p->px.assign(16 * 9 * 4, 0);
        for (size_t i = 3; i < p->px.size(); i += 4) p->px[i] = 255;
        return true;
    }
    if (desk) return desk_picture(p);
    return v4l2_latest(&p->width, &p->height, &p->px);
}

// Source column (or row) and 8-bit weight for each destination one; col -1
// marks black.
struct tap {
    int col, weight;
};

std::vector<tap> taps(int ws, int wd, long long region, long long origin, bool rect, bool mirror) {
    std::vector<tap> t(wd);
    for (int j = 0; j < wd; j++) {
        double s = (j + 0.5) * (double)region / wd + (double)origin - 0.5;
        if (rect && (s < -0.5 || s > ws - 0.5)) {
            t[j] = {-1, 0};
            continue;
        }
        s = std::min(std::max(s, (double)origin), (double)(origin + region - 1));
        s = std::min(std::max(s, 0.0), (double)(ws - 1));
        int c = (int)s;
        c = ws < 3 ? 0 : std::min(c, ws - 2);
        t[j] = {c, (int)((s - c) * 256)};
    }
    if (mirror)
        for (int j = 0; j < wd / 2; j++) std::swap(t[j], t[wd - 1 - j]);
    return t;
}

// Scales the picture to wd x hd BGRA (alpha left 0), bilinear with 8-bit weights.
std::vector<uint8_t> scale(const picture &p, int wd, int hd, bool front) {
    long long ws = p.width, hs = p.height, rw, rh, ox, oy;
    bool rect = p.desk && p.rw > 0 && p.rh > 0;
    if (!rect) {
        if (ws * hd <= hs * wd) rw = ws, rh = ws * hd / wd;
        else rw = hs * wd / hd, rh = hs;
        ox = (ws - rw) / 2, oy = (hs - rh) / 2;
    } else {
        if ((long long)hd * p.rw <= (long long)wd * p.rh) rw = (long long)wd * p.rh / hd, rh = p.rh;
        else rw = p.rw, rh = (long long)hd * p.rw / wd;
        rw = std::max(rw, 1ll), rh = std::max(rh, 1ll);
        ox = p.rx + p.rw / 2 - rw / 2, oy = p.ry + p.rh / 2 - rh / 2;
    }
    std::vector<tap> cols = taps((int)ws, wd, rw, ox, rect, p.desk && front);
    std::vector<tap> rows = taps((int)hs, hd, rh, oy, rect, false);
    std::vector<uint8_t> out((size_t)wd * hd * 4, 0);
    for (int i = 0; i < hd; i++) {
        if (rows[i].col < 0) continue;
        const uint8_t *r0 = &p.px[(size_t)rows[i].col * ws * 4];
        const uint8_t *r1 = hs == 1 ? r0 : r0 + ws * 4;
        int b = rows[i].weight;
        uint8_t *d = &out[(size_t)i * wd * 4];
        for (int j = 0; j < wd; j++, d += 4) {
            if (cols[j].col < 0) continue;
            int a = cols[j].weight;
            size_t c0 = (size_t)cols[j].col * 4, c1 = ws == 1 ? c0 : c0 + 4;
            for (int k = 0; k < 3; k++)
                d[k] = (uint8_t)(((256 - a) * (256 - b) * r0[c0 + k] + a * (256 - b) * r0[c1 + k] +
                                  (256 - a) * b * r1[c0 + k] + a * b * r1[c1 + k] + 32768) >>
                                 16);
        }
    }
    return out;
}

// Converts scaled BGRA to the asked format; the mean brightness of every
// 97th pixel goes to *mean.
std::vector<uint8_t> convert(const std::vector<uint8_t> &bgra, int w, int h, uint32_t pix, unsigned long *mean) {
    size_t n = (size_t)w * h;
    std::vector<uint8_t> out;
    unsigned long sum = 0, count = 0;
    if (pix == HW_PIX_RGB4) {
        out.resize(n * 4);
        for (size_t i = 0; i < n; i++) {
            const uint8_t *s = &bgra[i * 4];
            uint8_t *d = &out[i * 4];
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
            if (i % 97 == 0) sum += (77 * s[2] + 150 * s[1] + 29 * s[0]) >> 8, count++;
        }
    } else {
        size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        out.resize(n + 2 * cw * ch);
        uint8_t *u = &out[n], *v = u + cw * ch;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                size_t i = (size_t)y * w + x;
                int B = bgra[i * 4], G = bgra[i * 4 + 1], R = bgra[i * 4 + 2];
                out[i] = (uint8_t)((29 * B + 150 * G + 77 * R) >> 8);
                if (i % 97 == 0) sum += out[i], count++;
                if ((y | x) & 1) continue;
                size_t c = (size_t)(y / 2) * cw + x / 2;
                u[c] = (uint8_t)(((128 * B - 85 * G - 43 * R) >> 8) + 128);
                v[c] = (uint8_t)(((128 * R - 107 * G - 21 * B) >> 8) + 128);
            }
    }
    *mean = count ? sum / count : 0;
    return out;
}

struct channel {
    int fd;
    std::string line;
    std::string pending;
    bool started = false;
    bool front = false;
    unsigned long frames = 0;
};

bool write_all(int fd, const void *data, size_t len) {
    const char *p = (const char *)data;
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool reply(int fd, bool ok, const void *data, size_t len) {
    char head[HW_CAMERA_REPLY_HEAD];
    hw_camera_reply_head(head, ok, data != nullptr, len);
    return write_all(fd, head, sizeof head) && (!data || write_all(fd, data, len));
}

bool no_frame(int fd) { return reply(fd, false, HW_CAMERA_NO_FRAME, strlen(HW_CAMERA_NO_FRAME)); }

bool answer_frame(channel &c, const std::string &q) {
    hw_frame_query f;
    if (!hw_frame_query_parse(q.c_str(), &f) || !hw_frame_bytes(f)) return no_frame(c.fd);
    picture p;
    if (!source_picture(&p) || p.width < 1 || p.height < 1) return no_frame(c.fd);
    std::vector<uint8_t> scaled = scale(p, (int)f.width, (int)f.height, c.front);
    unsigned long mean;
    std::vector<uint8_t> out = convert(scaled, (int)f.width, (int)f.height, f.pix, &mean);
    if (c.frames++ % 300 == 0)
        hw_log("camera: sent %s frame %lu, %ux%u, mean brightness %lu of 255\n", f.pix == HW_PIX_RGB4 ? "RGBA" : "YUV",
               c.frames, f.width, f.height, mean);
    return reply(c.fd, true, out.data(), out.size());
}

void start(channel &c) {
    std::lock_guard<std::mutex> l(g_src_lock);
    if (c.started) return;
    c.started = true;
    if (g_running++ == 0) camera_on_locked();
}

void stop(channel &c) {
    std::lock_guard<std::mutex> l(g_src_lock);
    if (!c.started) return;
    c.started = false;
    if (--g_running == 0) camera_off_locked();
}

bool answer(channel &c, const std::string &q) {
    if (q == "list") return reply(c.fd, true, HW_CAMERA_LIST, sizeof HW_CAMERA_LIST - 1);
    if (q == "connect" || q == "disconnect") return reply(c.fd, true, nullptr, 0);
    if (q == "start") {
        start(c);
        return reply(c.fd, true, nullptr, 0);
    }
    if (q == "stop") {
        stop(c);
        return reply(c.fd, true, nullptr, 0);
    }
    if (q.compare(0, 6, "frame ") == 0) return answer_frame(c, q);
    hw_log("camera: unknown query '%s'\n", q.c_str());
    return reply(c.fd, false, HW_CAMERA_UNKNOWN, strlen(HW_CAMERA_UNKNOWN));
}

void *camera_run(void *arg) {
    channel *c = (channel *)arg;
    hw_log("a camera client came (%s)\n", c->line.c_str());
    c->front = c->line.find("mac-front") != std::string::npos;
    for (;;) {
        size_t nul = c->pending.find('\0');
        if (nul != std::string::npos) {
            std::string q = c->pending.substr(0, nul);
            c->pending.erase(0, nul + 1);
            if (!answer(*c, q)) break;
            continue;
        }
        if (c->pending.size() > HW_CAMERA_QUERY_MAX) {
            hw_log("camera: a query of more than %zu bytes: the channel is closed\n", HW_CAMERA_QUERY_MAX);
            break;
        }
        char buf[1024];
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c->pending.append(buf, (size_t)n);
    }
    stop(*c);
    hw_log("the camera client left (%s, %lu frames sent)\n", c->line.c_str(), c->frames);
    close(c->fd);
    delete c;
    hw_cap_give(g_channel_cap);
    return nullptr;
}

} // namespace

void camera_serve(int fd, const std::string &line, const std::string &rest) {
    if (!hw_cap_take(g_channel_cap)) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    channel *c = new channel{fd, line, rest};
    pthread_t t;
    if (pthread_create(&t, nullptr, camera_run, c) != 0) {
        hw_log("camera: no thread for a client: %s\n", strerror(errno));
        close(fd);
        delete c;
        hw_cap_give(g_channel_cap);
        return;
    }
    pthread_detach(t);
}

void camera_watch_choice(const char *root_real) {
    g_root_fd = open(root_real, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_root_fd >= 0) g_desk_dir = std::string(root_real) + "/data/local/tmp";
    note_observe(TARVEL_NOTE_CAMERA, [] {
        std::lock_guard<std::mutex> l(g_src_lock);
        std::string c = choice();
        hw_log("camera: a new choice (%s)%s\n", c.empty() ? "automatic" : c.c_str(),
               g_running > 0 ? ": switching" : "");
        if (g_running > 0 && !g_camera_test) {
            camera_off_locked();
            camera_on_locked();
        }
    });
}
