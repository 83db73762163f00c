/*
 * Composes each new scene frame in an image of its own and copies it into a frame buffer file
 * shared through a mapping. The file's counter carries a busy mark during the copy, so a reader
 * can tell a finished frame from one being written. If the file is cut short, the loop goes on
 * taking frames while it tries to map the file again. The loop has no other way out than exit,
 * once the given seconds have passed.
 */
#include "display/fb/fb_mode.h"

#include "common/screen_fb.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/scene/Compositor.h"
#include "display/scene/GuestMapping.h"
#include "display/scene/Scene.h"

#include <QFile>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One try at mapping the whole frame buffer file.
bool map_whole(GuestMapping &map, const QString &path, uint64_t size) {
    // O_NONBLOCK keeps the open from waiting on a special file, and the check below accepts only
    // regular ones. The size is checked first because touching mapped pages past a file's end
    // raises SIGBUS.
    int fd = guest_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size >= size && map.map(fd, size);
    close(fd);
    return ok;
}

} // namespace

void fb_mode(Scene &scene, const QString &path, double seconds, double started_at) {
    const int w = scene.width(), h = scene.height();
    const uint64_t size = tarvel_fb_size(w, h);
    GuestMapping map;
    while (!map_whole(map, path, size)) usleep(200000);
    auto *fb = (tarvel_fb_header *)map.data();
    // Goes on from the count found in the file, one higher and with the busy bit clear, so that
    // the bit can be added for each copy.
    uint32_t counter = (tarvel_fb_counter(fb) + 1) & ~TARVEL_FB_BUSY;
    // Composed straight into the file's byte order: R, G, B, A.
    QImage frame(w, h, QImage::Format_RGBA8888);
    uint64_t shown = 0;
    long periods = 0;
    double retry_at = 0;
    for (;;) {
        scene.beat();
        // A file cut short while mapped is looked for again until it is whole.
        if (!fb && media_time() >= retry_at) {
            retry_at = media_time() + 0.2;
            if (map_whole(map, path, size)) {
                fb = (tarvel_fb_header *)map.data();
                counter = (tarvel_fb_counter(fb) + 1) & ~TARVEL_FB_BUSY;
                // A file grown back after the cut has lost its header: it is put back.
                if (fb->magic != TARVEL_FB_MAGIC || fb->width != (uint32_t)w || fb->height != (uint32_t)h) {
                    fb->width = (uint32_t)w, fb->height = (uint32_t)h;
                    // The magic goes in last, with release order: a reader that loads it with
                    // acquire order and finds it right also sees the width and height.
                    __atomic_store_n(&fb->magic, TARVEL_FB_MAGIC, __ATOMIC_RELEASE);
                }
            }
        }
        if (scene.take()) {
            scene.tellTaken();
            scene.buildWhole();
            frame.fill(Qt::black);
            {
                // The inner block ends the painter before the image's rows are read.
                QPainter p(&frame);
                compose(p, *scene.root());
            }
            // Told only after composing, when the pixels are in the image here and the layers are
            // no longer read for this frame.
            scene.tellDone();
            // Without a mapping the frame has still been taken and reported done; only the copy is
            // left out.
            if (fb) {
                // The busy mark must be visible before the first new pixel. The fence keeps the
                // pixel writes from moving ahead of it, and the release store after the copy keeps
                // them from moving behind the new count.
                __atomic_store_n(&fb->counter, counter | TARVEL_FB_BUSY, __ATOMIC_RELEASE);
                __atomic_thread_fence(__ATOMIC_RELEASE);
                uint8_t *px = tarvel_fb_pixels(fb);
                for (int y = 0; y < h; y++) {
                    const uint8_t *src = frame.constScanLine(y);
                    // Rows in the file are packed at w * 4 bytes, so for w 1000 row 2 starts at
                    // byte 8000; size_t keeps the product from overflowing an int.
                    uint8_t *dst = px + (size_t)y * w * 4;
                    for (int x = 0; x < w; x++) {
                        dst[4 * x] = src[4 * x];
                        dst[4 * x + 1] = src[4 * x + 1];
                        dst[4 * x + 2] = src[4 * x + 2];
                        dst[4 * x + 3] = 255;
                    }
                }
                counter = tarvel_fb_next(counter);
                __atomic_store_n(&fb->counter, counter, __ATOMIC_RELEASE);
                // Asked after the copy because the cut can come in the middle of it; such a frame
                // is not counted as shown.
                if (map.cut()) {
                    dlog("frame buffer file %s was cut short while mapped: frames go nowhere until it is "
                         "whole again\n",
                         QFile::encodeName(path).constData());
                    map.unmap();
                    fb = nullptr;
                } else {
                    shown++;
                }
            }
        }
        double t = media_time() - started_at;
        if (seconds > 0 && t > seconds) exit(0);
        // Logs when the ten-second period changes: 9.9 s is period 0, 10.1 s is period 1.
        if ((long)(t / 10) != periods) {
            periods = (long)(t / 10);
            dlog("%.0f s: %llu frames shown, %u layers, %lu surfaces held, %llu layers without a surface\n",
                 t, (unsigned long long)shown, scene.count(), (unsigned long)scene.surfacesHeld(),
                 (unsigned long long)scene.missing());
        }
        // Sleeping 4 ms between looks limits the loop to about 250 rounds a second.
        usleep(4000);
    }
}
