/* Preloaded into tarvel_hw: one V4L2 capture device, "/dev/video-tarvel"
   named "Fake cam", listed beside the real nodes of /dev. It takes the
   format, buffers and stream start the service asks for and then, by
   TARVEL_TEST_V4L2: "silent" never has a frame (the device waits, as a camera
   in use by another program can); "fails" has its stream end with an I/O
   error at the first wait, as a camera pulled out does. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#define NODE "video-tarvel"
#define WIDTH 1280
#define HEIGHT 720

static DIR *g_dev;
static int g_listed;
static int g_fd = -1;

#define REAL(name)                                                                                             \
    static __typeof__(name) *real_##name;                                                                      \
    if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

DIR *opendir(const char *name) {
    REAL(opendir);
    DIR *d = real_opendir(name);
    if (d && strcmp(name, "/dev") == 0) {
        g_dev = d;
        g_listed = 0;
    }
    return d;
}

struct dirent *readdir(DIR *d) {
    REAL(readdir);
    static struct dirent fake;
    struct dirent *e = real_readdir(d);
    if (e || d != g_dev || g_listed) return e;
    g_listed = 1;
    memset(&fake, 0, sizeof fake);
    strcpy(fake.d_name, NODE);
    fake.d_type = DT_CHR;
    return &fake;
}

int closedir(DIR *d) {
    REAL(closedir);
    if (d == g_dev) g_dev = NULL;
    return real_closedir(d);
}

static int open_fake(const char *path, int *fd) {
    if (strcmp(path, "/dev/" NODE) != 0) return 0;
    /* A descriptor that polls as the device does: readable once a frame, or
       the stream's end, is there. */
    *fd = g_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return 1;
}

int open(const char *path, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int fd;
    if (open_fake(path, &fd)) return fd;
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int fd;
    if (open_fake(path, &fd)) return fd;
    return real_open64(path, flags, mode);
}

int close(int fd) {
    REAL(close);
    if (fd == g_fd) g_fd = -1;
    return real_close(fd);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    REAL(mmap);
    if (fd >= 0 && fd == g_fd) return real_mmap(NULL, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return real_mmap(addr, len, prot, flags, fd, off);
}

int ioctl(int fd, unsigned long req, ...) {
    REAL(ioctl);
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd < 0 || fd != g_fd) return real_ioctl(fd, req, arg);
    const char *mode = getenv("TARVEL_TEST_V4L2");
    switch (req) {
    case VIDIOC_QUERYCAP: {
        struct v4l2_capability *c = arg;
        memset(c, 0, sizeof *c);
        strcpy((char *)c->card, "Fake cam");
        c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
    }
    case VIDIOC_S_FMT: {
        struct v4l2_format *f = arg;
        f->fmt.pix.width = WIDTH;
        f->fmt.pix.height = HEIGHT;
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        f->fmt.pix.bytesperline = WIDTH * 2;
        f->fmt.pix.sizeimage = WIDTH * 2 * HEIGHT;
        return 0;
    }
    case VIDIOC_REQBUFS:
        ((struct v4l2_requestbuffers *)arg)->count = 2;
        return 0;
    case VIDIOC_QUERYBUF: {
        struct v4l2_buffer *b = arg;
        b->length = WIDTH * 2 * HEIGHT;
        b->m.offset = b->index * b->length;
        return 0;
    }
    case VIDIOC_QBUF:
    case VIDIOC_STREAMOFF:
        return 0;
    case VIDIOC_STREAMON:
        if (mode && strcmp(mode, "fails") == 0) {
            uint64_t one = 1;
            (void)!write(fd, &one, sizeof one);
        }
        return 0;
    case VIDIOC_DQBUF:
        errno = mode && strcmp(mode, "fails") == 0 ? EIO : EAGAIN;
        return -1;
    }
    errno = ENOTTY;
    return -1;
}
