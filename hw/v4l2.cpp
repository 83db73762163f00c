// Cameras through V4L2, standing in for the Mac's capture session: the
// devices are the capture nodes under /dev (their node path is the unique
// id), frames are taken by memory-mapped streaming at 1280x720 and kept as
// the latest BGRA frame. YUYV is converted here, as the Mac's session hands
// out BGRA whatever the camera gives; other formats are dropped.
#include "hw/v4l2.h"

#include "hw/hw.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Finds the V4L2 nodes that can capture, streams from one of them at a time and keeps its newest
// picture as BGRA. v4l2_start picks a node, and open_capture sets the format, maps the buffers and
// starts the thread. capture_run then takes filled buffers from the driver, has take_frame copy
// the picture out and queues them again, until v4l2_stop joins it. g_lock covers the capture's
// life and g_frame_lock the picture, so v4l2_latest does not wait for a camera to open or close.
// The last picture and the frame count outlive a stop.
struct device {
    std::string path, name;
};

// One open camera, owned through g_cap once open_capture has succeeded. The thread reads the plain
// fields without a lock, so they are set before it starts and released only after it has been
// joined.
struct capture {
    int fd = -1;
    std::string name;
    void *maps[4] = {};
    size_t lens[4] = {};
    int nbuf = 0;
    unsigned width = 0, height = 0, pixfmt = 0, stride = 0;
    pthread_t thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false}; // the capture thread still takes frames
};

std::mutex g_lock; // guards g_cap (start and stop come from several threads)
capture *g_cap;
std::mutex g_frame_lock; // guards the latest frame
int g_fw, g_fh;
std::vector<uint8_t> g_frame;
std::atomic<unsigned long> g_frames; // received since start-up
std::atomic<unsigned long> g_session; // bumped by every start, for the no-frame check
bool g_told_format;

// Repeats a call that a signal interrupted, so EINTR does not reach the callers as a failure.
int xioctl(int fd, unsigned long req, void *arg) {
    int r;
    while ((r = ioctl(fd, req, arg)) < 0 && errno == EINTR) {
    }
    return r;
}

std::vector<device> discover() {
    std::vector<device> out;
    DIR *d = opendir("/dev");
    if (!d) return out;
    std::vector<std::string> nodes;
    while (dirent *e = readdir(d))
        if (!strncmp(e->d_name, "video", 5)) nodes.push_back(std::string("/dev/") + e->d_name);
    closedir(d);
    // Plain string order: /dev/video10 comes before /dev/video2. The first usable node in this
    // order is the automatic choice.
    std::sort(nodes.begin(), nodes.end());
    for (auto &n : nodes) {
        int fd = open(n.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap = {};
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // capabilities describes the whole device and device_caps this node alone; without the
            // distinction a camera's metadata node could pass for a capture node.
            unsigned caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                out.push_back({n, std::string((const char *)cap.card)});
        }
        close(fd);
    }
    return out;
}

uint8_t clip(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

void yuyv_to_bgra(const uint8_t *src, unsigned stride, unsigned w, unsigned h, uint8_t *dst) {
    for (unsigned y = 0; y < h; y++) {
        const uint8_t *s = src + (size_t)y * stride;
        uint8_t *d = dst + (size_t)y * w * 4;
        for (unsigned x = 0; x < w; x++) {
            // Two pixels share one U and V: for x = 5 the luma is s[10] and the chroma s[9] and
            // s[11], the same pair x = 4 uses.
            int Y = s[x * 2] - 16, U = s[(x & ~1u) * 2 + 1] - 128, V = s[(x & ~1u) * 2 + 3] - 128;
            // Fixed point with 8 fraction bits; 128 rounds. Luma runs from 16 to 235, so with
            // neutral chroma 235 gives (298 * 219 + 128) >> 8 = 255. Strong colours land outside
            // 0..255, hence the clip.
            d[x * 4] = clip((298 * Y + 516 * U + 128) >> 8);
            d[x * 4 + 1] = clip((298 * Y - 100 * U - 208 * V + 128) >> 8);
            d[x * 4 + 2] = clip((298 * Y + 409 * V + 128) >> 8);
            d[x * 4 + 3] = 255;
        }
    }
}

void take_frame(capture *c, const uint8_t *data, size_t len) {
    bool bgra = c->pixfmt == V4L2_PIX_FMT_BGR32 || c->pixfmt == V4L2_PIX_FMT_ABGR32 || c->pixfmt == V4L2_PIX_FMT_XBGR32;
    bool yuyv = c->pixfmt == V4L2_PIX_FMT_YUYV;
    unsigned min_stride = c->width * (bgra ? 4 : 2);
    // The driver's row length and byte count are checked before any pixel is read. At 1280x720 a
    // YUYV row needs 2560 bytes, so a frame with unpadded rows and fewer than 1843200 bytes is
    // dropped.
    if ((!bgra && !yuyv) || c->stride < min_stride || len < (size_t)c->stride * c->height) {
        if (!g_told_format) {
            g_told_format = true;
            char four[5];
            memcpy(four, &c->pixfmt, 4);
            four[4] = 0;
            hw_log("camera: frames come as '%.4s'%s, %u bytes a row: not BGRA, dropped\n", four, "", c->stride);
        }
        return;
    }
    // Held for the whole conversion, so v4l2_latest cannot copy a half-written picture or a size
    // that does not match it.
    std::lock_guard<std::mutex> l(g_frame_lock);
    g_fw = (int)c->width, g_fh = (int)c->height;
    g_frame.resize((size_t)g_fw * g_fh * 4);
    if (yuyv) {
        yuyv_to_bgra(data, c->stride, c->width, c->height, g_frame.data());
    } else {
        // Copied row by row because the driver may pad its rows, while g_frame has none.
        for (unsigned y = 0; y < c->height; y++)
            memcpy(&g_frame[(size_t)y * c->width * 4], data + (size_t)y * c->stride, (size_t)c->width * 4);
        // The fourth byte is padding in some of these formats, so it is made opaque whatever came.
        for (size_t i = 3; i < g_frame.size(); i += 4) g_frame[i] = 255;
    }
    unsigned long n = ++g_frames;
    // Logs the 1st, 301st, 601st frame and so on, counted since start-up and not per capture.
    if (n % 300 == 1) {
        unsigned long sum = 0, count = 0;
        for (int y = 0; y < g_fh; y += 16)
            for (int x = 0; x < g_fw; x += 16) {
                const uint8_t *p = &g_frame[((size_t)y * g_fw + x) * 4];
                // The weights add up to 256, so white gives exactly 255. One pixel in 16 each way
                // is enough: 80 * 45 = 3600 samples at 1280x720.
                sum += (77 * p[2] + 150 * p[1] + 29 * p[0]) >> 8, count++;
            }
        const uint8_t *m = &g_frame[((size_t)(g_fh / 2) * g_fw + g_fw / 2) * 4];
        hw_log("camera: frame %lu, %dx%d BGRA, mean brightness %lu of 255, centre #%02x%02x%02x\n", n, g_fw, g_fh,
               count ? sum / count : 0, m[2], m[1], m[0]);
    }
}

void *capture_run(void *arg) {
    capture *c = (capture *)arg;
    pthread_setname_np(pthread_self(), "tarvel.camera");
    while (!c->stop) {
        pollfd p = {c->fd, POLLIN, 0};
        // The timeout lets the loop look at stop even when the camera sends nothing; without it
        // v4l2_stop could wait in its join for good.
        if (poll(&p, 1, 200) <= 0) continue;
        v4l2_buffer b = {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(c->fd, VIDIOC_DQBUF, &b) != 0) {
            // The node is open non-blocking, so this only means no buffer is ready. Other errors
            // end the thread, but g_cap stays set until v4l2_stop.
            if (errno == EAGAIN) continue;
            hw_log("camera: %s: %s\n", c->name.c_str(), strerror(errno));
            break;
        }
        if (b.index < (unsigned)c->nbuf) take_frame(c, (const uint8_t *)c->maps[b.index], b.bytesused);
        // Queued again only after take_frame has copied the picture, since the driver may
        // overwrite the buffer from here on.
        xioctl(c->fd, VIDIOC_QBUF, &b);
    }
    c->running = false;
    return nullptr;
}

// Also takes a half-opened capture: maps not yet made are null and a failed open leaves fd at -1.
// The capture thread must not be running.
void release(capture *c) {
    for (int i = 0; i < c->nbuf; i++)
        if (c->maps[i] && c->maps[i] != MAP_FAILED) munmap(c->maps[i], c->lens[i]);
    if (c->fd >= 0) close(c->fd);
    delete c;
}

capture *open_capture(const device &d) {
    capture *c = new capture;
    c->name = d.name;
    c->fd = open(d.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (c->fd < 0) {
        hw_log("camera: %s\n", strerror(errno));
        release(c);
        return nullptr;
    }
    v4l2_format f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 1280;
    f.fmt.pix.height = 720;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_requestbuffers rb = {};
    rb.count = 4;
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(c->fd, VIDIOC_S_FMT, &f) != 0 || xioctl(c->fd, VIDIOC_REQBUFS, &rb) != 0 || rb.count < 1) {
        hw_log("camera: the session does not take '%s'\n", d.name.c_str());
        release(c);
        return nullptr;
    }
    // S_FMT may succeed with another size or format than asked for, so what the driver settled on
    // is kept, and take_frame judges it.
    c->width = f.fmt.pix.width, c->height = f.fmt.pix.height;
    c->pixfmt = f.fmt.pix.pixelformat, c->stride = f.fmt.pix.bytesperline;
    // The driver may grant more than the four asked for, but maps and lens hold four. Those beyond
    // are never queued, so they do not come back.
    c->nbuf = (int)std::min(rb.count, 4u);
    for (int i = 0; i < c->nbuf; i++) {
        v4l2_buffer b = {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = (unsigned)i;
        if (xioctl(c->fd, VIDIOC_QUERYBUF, &b) != 0) break;
        c->lens[i] = b.length;
        c->maps[i] = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd, b.m.offset);
        if (c->maps[i] == MAP_FAILED || xioctl(c->fd, VIDIOC_QBUF, &b) != 0) {
            hw_log("camera: the session takes no frame output\n");
            release(c);
            return nullptr;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    c->running = true;
    if (xioctl(c->fd, VIDIOC_STREAMON, &type) != 0 || pthread_create(&c->thread, nullptr, capture_run, c) != 0) {
        hw_log("camera: %s: %s\n", d.name.c_str(), strerror(errno));
        release(c);
        return nullptr;
    }
    return c;
}

} // namespace

// True from a successful start until v4l2_stop, even if the thread has ended on an error in
// between.
bool v4l2_running() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_cap != nullptr;
}

void v4l2_start(const std::string &choice) {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_cap) return;
    std::vector<device> devs = discover();
    std::string list;
    for (auto &d : devs) list += (list.empty() ? "" : ", ") + ("'" + d.name + "' (external " + d.path + ")");
    hw_log("cameras: %s\n", list.empty() ? "none" : list.c_str());
    const device *pick = nullptr;
    for (auto &d : devs)
        if (!choice.empty() && d.path == choice) pick = &d;
    if (!choice.empty() && !pick) hw_log("camera: the chosen one (%s) is not there: the automatic choice\n", choice.c_str());
    if (!pick && !devs.empty()) pick = &devs[0];
    if (!pick) {
        hw_log("no camera on this Mac\n");
        return;
    }
    g_cap = open_capture(*pick);
    if (!g_cap) return;
    hw_log("camera on (%s)\n", pick->name.c_str());
    // Both are captured so the check below speaks only for this start: a stop and a new start
    // within the 3 s changes g_session and silences it.
    unsigned long session = ++g_session, before = g_frames;
    loop_async([session, before] {
        loop_after(3, [session, before] {
            std::lock_guard<std::mutex> l(g_lock);
            if (g_cap && g_session == session && g_frames == before)
                hw_log("camera: no frame 3 s after starting (session running: %d; the camera in use by another "
                       "app?)\n",
                       g_cap->running ? 1 : 0);
        });
    });
}

void v4l2_stop() {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_cap) return;
    // The order matters: the thread is joined before the buffers it reads are unmapped and the
    // capture deleted. Joining under g_lock cannot deadlock, as the thread never takes that lock.
    g_cap->stop = true;
    pthread_join(g_cap->thread, nullptr);
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(g_cap->fd, VIDIOC_STREAMOFF, &type);
    release(g_cap);
    g_cap = nullptr;
    hw_log("camera off (%lu frames from it)\n", g_frames.load());
}

bool v4l2_latest(int *width, int *height, std::vector<uint8_t> *bgra) {
    std::lock_guard<std::mutex> l(g_frame_lock);
    // Empty only before the first accepted frame; the outputs are then left untouched. After a
    // stop the old picture is still returned.
    if (g_frame.empty()) return false;
    *width = g_fw, *height = g_fh;
    *bgra = g_frame;
    return true;
}
