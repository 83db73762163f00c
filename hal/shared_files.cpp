// The layer list and the frame buffer file, written and read with positioned
// calls only (see shared_files.h).
#include "hal/shared_files.h"

#include "hal/hal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<int> g_cuts_logged{0};
constexpr int CUTS_LOGGED = 10;

} // namespace

bool shared_file_open(shared_file &f, const char *path, uint64_t size) {
    // Never truncated: a reader that has the file mapped would fault on it.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ((uint64_t)st.st_size < size && ftruncate(fd, (off_t)size) != 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    f.fd = fd;
    f.size = size;
    f.what = path;
    return true;
}

void shared_file_whole(shared_file &f) {
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || (uint64_t)st.st_size >= f.size) return;
    if (ftruncate(f.fd, (off_t)f.size) == 0 && g_cuts_logged.fetch_add(1) < CUTS_LOGGED)
        COMPOSER_LOG("%s was cut to %lld bytes: made whole again\n", f.what, (long long)st.st_size);
}

void shared_file_write(const shared_file &f, uint64_t off, const void *p, size_t n) {
    const char *b = (const char *)p;
    while (n) {
        ssize_t w = pwrite(f.fd, b, n, (off_t)off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // a full disk: the reader sees the scene as torn or old
        b += w, n -= (size_t)w, off += (uint64_t)w;
    }
}

void shared_file_read(const shared_file &f, uint64_t off, void *p, size_t n) {
    char *b = (char *)p;
    while (n) {
        ssize_t r = pread(f.fd, b, n, (off_t)off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        b += r, n -= (size_t)r, off += (uint64_t)r;
    }
    memset(b, 0, n);
}

void shared_file_settle(const shared_file &f, uint64_t off, uint32_t from, uint32_t to, uint32_t busy) {
    uint32_t byte = 0xffu << (__builtin_ctz(busy) & ~7u);
    // Every byte but the busy bit's first, with the busy bit still set; then
    // that byte.
    if ((from & ~byte) != (to & ~byte)) {
        uint32_t step = to | busy;
        shared_file_write(f, off, &step, 4);
    }
    shared_file_write(f, off, &to, 4);
}

bool layers_open(layer_file &l, const char *path, uint32_t width, uint32_t height) {
    if (!shared_file_open(l.file, path, TARVEL_LAYERS_SIZE)) return false;
    const shared_file &f = l.file;
    tarvel_layer_list &m = l.mine;
    memset(&m, 0, sizeof m);
    uint32_t seq = 0;
    shared_file_read(f, offsetof(tarvel_layer_list, seq), &seq, 4);
    // A list that was there is emptied under its sequence word, as a scene
    // of no layers, so that a reader never takes it half reset.
    if (seq) {
        m.seq = seq | 1;
        shared_file_write(f, offsetof(tarvel_layer_list, seq), &m.seq, 4);
    }
    shared_file_write(f, offsetof(tarvel_layer_list, count), &m.count, 12);
    shared_file_write(f, offsetof(tarvel_layer_list, layers), m.layers, sizeof m.layers);
    m.version = TARVEL_LAYERS_VERSION;
    m.width = width;
    m.height = height;
    shared_file_write(f, offsetof(tarvel_layer_list, version), &m.version, 12);
    m.magic = TARVEL_LAYERS_MAGIC;
    shared_file_write(f, 0, &m.magic, 4);
    if (seq) {
        shared_file_settle(f, offsetof(tarvel_layer_list, seq), m.seq, m.seq + 1, 1);
        m.seq++;
    }
    return true;
}

uint32_t layers_begin(layer_file &l) {
    shared_file_whole(l.file);
    uint32_t s = tarvel_layers_begin(&l.mine);
    // The header with the odd word: it puts back a header that was cut.
    shared_file_write(l.file, 0, &l.mine, offsetof(tarvel_layer_list, count));
    return s;
}

uint32_t layers_end(layer_file &l, uint32_t s, uint32_t count) {
    tarvel_layer_list &m = l.mine;
    uint32_t even = tarvel_layers_end(&m, s, count);
    shared_file_write(l.file, offsetof(tarvel_layer_list, layers), m.layers, sizeof m.layers[0] * count);
    shared_file_write(l.file, offsetof(tarvel_layer_list, count), &m.count, 12);
    shared_file_settle(l.file, offsetof(tarvel_layer_list, seq), s, even, 1);
    return even;
}

uint64_t layers_heartbeat(const layer_file &l) {
    uint64_t v;
    shared_file_read(l.file, offsetof(tarvel_layer_list, heartbeat), &v, 8);
    return v;
}

void layers_reader_words(const layer_file &l, uint32_t *taken, uint32_t *done) {
    uint32_t w[2];
    shared_file_read(l.file, offsetof(tarvel_layer_list, reader_taken), w, 8);
    *taken = w[0], *done = w[1];
}
