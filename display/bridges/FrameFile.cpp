/*
 * Keeps each frame at fixed places in the file: the head at 0, the desk frame's size at 8, the
 * sequence word at 16, the desk window at 24 and the pixels from 32. Opening sets the length and
 * head and zeroes the word. After that a frame goes in by one write, or by begin, then rows or
 * another process using the descriptor, then end. Nothing here locks, so calls on one object must
 * not overlap.
 */
#include "display/bridges/FrameFile.h"

#include "display/guest/GuestFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// Writes all n bytes or returns false. pwrite may take fewer than asked, so the loop goes on from
// where it stopped; after a failure the bytes already written stay.
bool put(int fd, const void *p, size_t n, off_t at) {
    const char *b = (const char *)p;
    while (n > 0) {
        ssize_t w = pwrite(fd, b, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w, n -= (size_t)w, at += w;
    }
    return true;
}

// Rows of width bytes each, stride apart, written packed from at.
bool put_rows(int fd, const uint8_t *px, size_t width, int rows, size_t stride, off_t at) {
    if (stride == width) return put(fd, px, width * rows, at);
    std::vector<iovec> v;
    for (int i = 0; i < rows;) {
        v.clear();
        // pwritev takes at most IOV_MAX pieces a call: where that is 1024, 2048 rows need two
        // calls.
        int n = std::min(rows - i, IOV_MAX);
        for (int k = 0; k < n; k++) v.push_back({(void *)(px + (size_t)(i + k) * stride), width});
        size_t want = width * n;
        ssize_t w = pwritev(fd, v.data(), n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w != (ssize_t)want)
            return w > 0 && put_rows(fd, px + (size_t)i * stride, width, rows - i, stride, at);
        at += w;
        i += n;
    }
    return true;
}

} // namespace

FrameFile::~FrameFile() {
    close();
}

void FrameFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Closes fd itself when it refuses the file, so callers only return. For a negative fd, errno must
// still be the one the open left.
bool FrameFile::own(int fd, QString *error) {
    struct stat st;
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    // Another name for the same file could be a file of the user's that
    // the guest linked here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        *error = "not a regular file of its own";
        ::close(fd);
        return false;
    }
    // Drops the O_NONBLOCK the file was opened with; F_SETFL does not touch the access mode.
    fcntl(fd, F_SETFL, 0);
    return true;
}

namespace {

const uint32_t kDeskHead[2] = {0x4b534454u /* "TDSK" */, 2};

} // namespace

bool FrameFile::openDesk(const GuestFiles &files, const QString &name, QString *error) {
    // The old file goes first, so a failed open leaves none open and begin and write then return
    // false.
    close();
    int fd = files.open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (!own(fd, error)) return false;
    static const uint64_t zero = 0;
    if (ftruncate(fd, kDeskBytes) != 0 || !put(fd, kDeskHead, sizeof kDeskHead, 0) ||
        !put(fd, &zero, 8, 16)) {
        *error = strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    seq_ = 0;
    size_ = kDeskBytes;
    return true;
}

bool FrameFile::deskReady() {
    // The guest may have cut the file or written over its head since the
    // last frame: its length and head are set again before each frame.
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    // Only a file that was too short counts as restored; one that was too long is cut back without
    // a word. The bytes ftruncate adds read as zero.
    restored_ = st.st_size < kDeskBytes;
    if (st.st_size != kDeskBytes && ftruncate(fd_, kDeskBytes) != 0) return false;
    return put(fd_, kDeskHead, sizeof kDeskHead, 0);
}

bool FrameFile::intact() const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size >= size_;
}

bool FrameFile::openCapture(const GuestFiles &files, const QByteArray &guest_path, int w, int h,
                            QString *error) {
    close();
    // Without O_CREAT a missing file is an error.
    int fd = files.openGuest(guest_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!own(fd, error)) return false;
    const uint32_t head[4] = {0x50414354u /* "TCAP" */, 1, (uint32_t)w, (uint32_t)h};
    static const uint64_t zero = 0;
    if (ftruncate(fd, 32 + (off_t)w * h * 4) != 0 || !put(fd, head, sizeof head, 0) ||
        !put(fd, &zero, 8, 16)) {
        *error = "cannot map";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    w_ = w, h_ = h;
    seq_ = 0;
    size_ = 32 + (int64_t)w * h * 4;
    return true;
}

bool FrameFile::begin(int w, int h, QRect window) {
    if (fd_ < 0) return false;
    if (kind_ == Desk && (w < 1 || h < 1 || w > kDeskMax || h > kDeskMax || !deskReady())) return false;
    cur_w_ = kind_ == Desk ? w : w_, cur_h_ = kind_ == Desk ? h : h_;
    cur_window_ = window;
    // seq_ counts frames for the desk file but is the word itself for a capture file. After three
    // frames it is 3 or 6; either way the word goes from 6 to 7 here and to 8 in end.
    uint64_t odd = kind_ == Capture ? seq_ + 1 : 2 * seq_ + 1;
    return put(fd_, &odd, 8, 16);
}

bool FrameFile::rows(const uint8_t *px, int first, int n, int w, int stride) {
    if (fd_ < 0 || first < 0 || first >= cur_h_) return false;
    n = std::min(n, cur_h_ - first);
    int cw = std::min(w, cur_w_);
    // Rows are placed by the file's own width: at 1280 wide, row 10 starts at 32 + 10 * 1280 * 4 =
    // 51232.
    off_t at = kPixels + (off_t)first * cur_w_ * 4;
    // Full-width rows lie end to end in the file. Narrower ones go one at a time, and the rest of
    // each row keeps its old pixels.
    if (cw == cur_w_) return put_rows(fd_, px, (size_t)cw * 4, n, (size_t)stride, at);
    for (int i = 0; i < n; i++)
        if (!put(fd_, px + (size_t)i * stride, (size_t)cw * 4, at + (off_t)i * cur_w_ * 4)) return false;
    return true;
}

bool FrameFile::end(bool complete) {
    if (fd_ < 0) return false;
    // The size and the window go in once the pixels are there: a frame
    // given up leaves the last complete one's.
    if (complete && kind_ == Desk) {
        const uint32_t size[2] = {(uint32_t)cur_w_, (uint32_t)cur_h_};
        const uint16_t rect[4] = {(uint16_t)cur_window_.x(), (uint16_t)cur_window_.y(),
                                  (uint16_t)cur_window_.width(), (uint16_t)cur_window_.height()};
        // A failure here leaves the word odd and seq_ unmoved, so the next begin writes the same
        // odd value.
        if (!put(fd_, size, 8, 8) || !put(fd_, rect, 8, 24)) return false;
    }
    if (complete) seq_ += kind_ == Capture ? 2 : 1;
    uint64_t word = kind_ == Capture ? seq_ : 2 * seq_;
    bool ok = put(fd_, &word, 8, 16);
    if (ok && complete) frames_++;
    // False also for a frame given up, even if the word was written: true means a new complete
    // frame.
    return ok && complete;
}

bool FrameFile::write(const uint8_t *px, int w, int h, int stride, QRect window) {
    if (fd_ < 0) return false;
    bool ok;
    if (kind_ == Desk) {
        if (w < 1 || h < 1 || w > kDeskMax || h > kDeskMax || !deskReady()) return false;
        uint64_t odd = 2 * seq_ + 1;
        const uint32_t size[2] = {(uint32_t)w, (uint32_t)h};
        const uint16_t rect[4] = {(uint16_t)window.x(), (uint16_t)window.y(), (uint16_t)window.width(),
                                  (uint16_t)window.height()};
        // Size and window can go before the pixels here, since the word is already odd; a failed
        // step leaves it odd.
        ok = put(fd_, &odd, 8, 16) && put(fd_, size, 8, 8) && put(fd_, rect, 8, 24) &&
             put_rows(fd_, px, (size_t)w * 4, h, (size_t)stride, 32);
        if (!ok) return false;
        seq_++;
        uint64_t even = 2 * seq_;
        ok = put(fd_, &even, 8, 16);
    } else {
        // Here seq_ is the word itself, raised once before the pixels and once after: 6, 7, 8 for
        // the fourth frame.
        uint64_t before = ++seq_;
        int cw = std::min(w, w_), ch = std::min(h, h_);
        ok = put(fd_, &before, 8, 16);
        if (cw == w_) {
            ok = ok && put_rows(fd_, px, (size_t)cw * 4, ch, (size_t)stride, 32);
        } else {
            for (int i = 0; ok && i < ch; i++)
                ok = put(fd_, px + (size_t)i * stride, (size_t)cw * 4, 32 + (off_t)i * w_ * 4);
        }
        uint64_t after = ++seq_;
        ok = put(fd_, &after, 8, 16) && ok;
    }
    if (ok) frames_++;
    return ok;
}
