#include "display/fb/fb_mode.h"

#include "common/screen_fb.h"
#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/scene/Compositor.h"
#include "display/scene/Scene.h"

#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

tarvel_fb_header *map_wait(const QString &path, uint64_t size) {
    for (;;) {
        int fd = guest_open(path, O_RDWR | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size >= size) {
            void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (m != MAP_FAILED) return (tarvel_fb_header *)m;
        } else if (fd >= 0) {
            close(fd);
        }
        usleep(200000);
    }
}

} // namespace

void fb_mode(Scene &scene, const QString &path, double seconds) {
    const int w = scene.width(), h = scene.height();
    tarvel_fb_header *fb = map_wait(path, tarvel_fb_size(w, h));
    uint32_t counter = (tarvel_fb_counter(fb) + 1) & ~TARVEL_FB_BUSY;
    // Composed straight into the file's byte order: R, G, B, A.
    QImage frame(w, h, QImage::Format_RGBA8888);
    uint64_t shown = 0;
    long periods = 0;
    for (;;) {
        scene.beat();
        if (scene.take()) {
            scene.tellTaken();
            scene.buildWhole();
            frame.fill(Qt::black);
            {
                QPainter p(&frame);
                compose(p, *scene.root());
            }
            scene.tellDone();
            __atomic_store_n(&fb->counter, counter | TARVEL_FB_BUSY, __ATOMIC_RELEASE);
            __atomic_thread_fence(__ATOMIC_RELEASE);
            uint8_t *px = tarvel_fb_pixels(fb);
            for (int y = 0; y < h; y++) {
                const uint8_t *src = frame.constScanLine(y);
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
            shown++;
        }
        double t = media_time() - app_started_at();
        if (seconds > 0 && t > seconds) exit(0);
        if ((long)(t / 10) != periods) {
            periods = (long)(t / 10);
            dlog("%.0f s: %llu frames shown, %u layers, %lu surfaces held, %llu layers without a surface\n",
                 t, (unsigned long long)shown, scene.count(), (unsigned long)scene.surfacesHeld(),
                 (unsigned long long)scene.missing());
        }
        usleep(4000);
    }
}
