#include "display/bridges/HostCapture.h"

#include "display/app/log.h"
#include "display/bridges/FrameClock.h"
#include "display/bridges/FrameFile.h"
#include "display/bridges/PointerSocket.h"
#include "display/bridges/Text64.h"
#include "display/bridges/XGrabber.h"
#include "display/guest/GuestFiles.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// BGRA (or BGRX) to RGBA, opaque.
void to_rgba(const uint32_t *from, uint32_t *to, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i green = _mm_set1_epi32(0x0000ff00), low = _mm_set1_epi32(0x000000ff),
                  alpha = _mm_set1_epi32((int)0xff000000u);
    for (; i + 4 <= n; i += 4) {
        __m128i p = _mm_loadu_si128((const __m128i *)(from + i));
        __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
        __m128i b = _mm_slli_epi32(_mm_and_si128(p, low), 16);
        __m128i q = _mm_or_si128(_mm_or_si128(_mm_and_si128(p, green), alpha), _mm_or_si128(r, b));
        _mm_storeu_si128((__m128i *)(to + i), q);
    }
#endif
    for (; i < n; i++) {
        uint32_t p = from[i];
        to[i] = 0xff000000u | (p & 0x0000ff00u) | ((p & 0xffu) << 16) | ((p >> 16) & 0xffu);
    }
}

// Rows of BGRX put into the file as RGBA, a band of rows at a time through
// a small buffer that stays in the cache.
bool put_rgba(FrameFile &file, const uint8_t *bgra, int stride, int w, int h, std::vector<uint32_t> &band) {
    constexpr size_t kBand = 128 * 1024;
    int per = std::max(1, (int)(kBand / ((size_t)w * 4)));
    band.resize((size_t)per * w);
    for (int i = 0; i < h; i += per) {
        int n = std::min(per, h - i);
        for (int k = 0; k < n; k++)
            to_rgba((const uint32_t *)(bgra + (size_t)(i + k) * stride), band.data() + (size_t)k * w, w);
        if (!file.rows((const uint8_t *)band.data(), i, n, w, w * 4)) return false;
    }
    return true;
}

// The pointer's premultiplied ARGB picture over the opaque 4-byte pixels
// of a w x h picture (red at byte red: 2 for B, G, R, A, 0 for R, G, B, A),
// its top left at `at`; row(y, x, n) gives the n pixels from x of row y
// (null stops).
template <class Row> void draw_cursor(const XGrabber::Cursor &c, QPoint at, int w, int h, int red, Row row) {
    QRect part = QRect(at, c.size) & QRect(0, 0, w, h);
    for (int y = part.top(); y <= part.bottom(); y++) {
        uint8_t *d = row(y, part.left(), part.width());
        if (!d) return;
        const uint32_t *s = c.argb.data() + (size_t)(y - at.y()) * c.size.width() + (part.left() - at.x());
        for (int i = 0; i < part.width(); i++, d += 4) {
            uint32_t p = s[i];
            unsigned k = 255 - (p >> 24);
            auto mix = [k](unsigned src, uint8_t dst) {
                return (uint8_t)std::min(255u, src + (dst * k + 127) / 255);
            };
            d[red] = mix((p >> 16) & 255, d[red]);
            d[1] = mix((p >> 8) & 255, d[1]);
            d[2 - red] = mix(p & 255, d[2 - red]);
        }
    }
}

} // namespace

HostCapture::HostCapture(const GuestFiles *files, bool offscreen, QObject *parent)
    : QObject(parent), files_(files), offscreen_(offscreen) {}

HostCapture::~HostCapture() {
    endAll();
}

QSize HostCapture::frameSize(QSize px) {
    double k = std::min(1.0, 1920.0 / std::max(std::max(px.width(), px.height()), 1));
    auto side = [k](int v) { return std::max(2, (int)(v * k) & ~1); };
    return QSize(side(px.width()), side(px.height()));
}

void HostCapture::pattern(uint8_t *rgba, int w, int h, long long n) {
    int band = (int)((8 * n) % w);
    for (int i = 0; i < h; i++) {
        uint8_t *row = rgba + (size_t)i * w * 4;
        for (int j = 0; j < w; j++) {
            uint8_t *p = row + (size_t)j * 4;
            bool white = j >= band && j < band + 40;
            p[0] = white ? 255 : 40;
            p[1] = white ? 255 : (uint8_t)(i * 255 / h);
            p[2] = white ? 255 : (uint8_t)(j * 255 / w);
            p[3] = 255;
        }
    }
}

void HostCapture::reply(const char *text) {
    std::lock_guard<std::mutex> l(conn_mu_);
    PointerSocket::reply(conn_, text);
}

void HostCapture::line(int fd, const QByteArray &line) {
    static char a[2048], b[512];
    if (sscanf(line.constData(), "capture pick %2047s %511s", a, b) != 2) {
        dlog("capture: unknown line: %.80s\n", line.constData());
        return;
    }
    QString path = share_from64(a), pkg = share_from64(b);
    if (path.isEmpty() || !path.startsWith('/') || path.contains("/../") || !files_ || !files_->hasRoot()) {
        PointerSocket::reply(fd, "capture cancel\n");
        return;
    }
    // One capture at a time: a new request ends the one before.
    endAll();
    serial_++;
    {
        std::lock_guard<std::mutex> l(conn_mu_);
        conn_ = fd;
    }
    path_ = path.toUtf8();
    pkg_ = pkg.isEmpty() ? QByteArray("?") : pkg.toUtf8();
    QByteArray test = qgetenv("TARVEL_CAPTURE_TEST");
    if (test.startsWith("pattern"))
        startPattern(test);
    else
        pick();
}

void HostCapture::closed(int fd) {
    {
        std::lock_guard<std::mutex> l(conn_mu_);
        if (fd != conn_) return;
        conn_ = -1;
    }
    endAll();
}

void HostCapture::pick() {
    picking_ = true;
    if (offscreen_) {
        dlog("capture: nothing picked (offscreen)\n");
        picking_ = false;
        reply("capture cancel\n");
        return;
    }
    auto *p = new CapturePicker;
    p->setAttribute(Qt::WA_DeleteOnClose);
    connect(p, &CapturePicker::picked, this, &HostCapture::picked);
    connect(p, &CapturePicker::cancelled, this, &HostCapture::cancelled);
    picker_ = p;
    p->show();
    p->raise();
    p->activateWindow();
    dlog("capture: picker shown for %s\n", pkg_.constData());
}

void HostCapture::cancelled() {
    if (!picking_ || clock_) return;
    dlog("capture: nothing picked\n");
    picking_ = false;
    reply("capture cancel\n");
}

QSize HostCapture::pickedPixels(const CaptureChoice &c) {
    // The picked content's size: a window's own pixels, or a screen's.
    double scale = 1;
    QSizeF points;
    if (c.kind == CaptureChoice::Window) {
        QScreen *s = QGuiApplication::screenAt(c.window.frame.center());
        scale = s ? s->devicePixelRatio() : 1;
        points = QSizeF(c.window.frame.size()) / scale;
    } else if (c.screen) {
        scale = c.screen->devicePixelRatio();
        points = c.screen->geometry().size();
    }
    bool win = c.kind == CaptureChoice::Window;
    dlog("capture: picked style %ld, contentRect %.0f,%.0f %.0fx%.0f, scale %.2f, %lu windows, %lu apps, %lu "
         "displays\n",
         (long)c.kind, 0.0, 0.0, points.width(), points.height(), scale, win ? 1ul : 0ul, 0ul,
         win ? 0ul : 1ul);
    if (win)
        dlog("capture:   window %u \"%s\" %.0fx%.0f on screen %d\n", c.window.id,
             x_window_name(c.window).toUtf8().constData(), points.width(), points.height(),
             (int)c.window.viewable);
    QSize px((int)std::lround(points.width() * scale), (int)std::lround(points.height() * scale));
    if (px.width() < 2 || px.height() < 2) px = QSize(1920, 1080);
    return px;
}

void HostCapture::picked(const CaptureChoice &c) {
    // A pick while the capture runs changes what it takes.
    if (clock_) {
        retarget(c);
        return;
    }
    if (!picking_) return;
    QSize px = pickedPixels(c);
    QSize size = frameSize(px);
    if (!openFile(size.width(), size.height())) {
        picking_ = false;
        reply("capture cancel\n");
        return;
    }
    picking_ = false;
    // The capture runs once its first frame is in the file: content that
    // cannot be taken (a window unmapped since it was picked) is no capture.
    const char *why = nullptr;
    grabber_ = std::make_unique<XGrabber>();
    Frame first = Frame::Failed;
    if (grabber_->ok()) {
        aim(c, px);
        first = frame(&why);
    } else {
        why = "no X server answers";
    }
    if (first != Frame::Written) {
        dlog("capture: did not start: %s\n", why);
        endAll();
        reply("capture cancel\n");
        return;
    }
    dlog("capture: %s gets %dx%d (style %ld)\n", pkg_.constData(), size.width(), size.height(), (long)c.kind);
    reply(QByteArray("capture ok " + QByteArray::number(size.width()) + " " +
                     QByteArray::number(size.height()) + "\n")
              .constData());
    reply("f\n");
    // The picker stays, for another pick to change what is shared.
    if (picker_) picker_->sharing();
    startClock();
}

void HostCapture::retarget(const CaptureChoice &c) {
    // The same content again (Return reaches both the field and the dialog).
    bool same = c.kind == choice_.kind && (c.kind == CaptureChoice::Window ? c.window.id == choice_.window.id
                                                                           : c.screen == choice_.screen);
    if (same) return;
    clock_->stop();
    CaptureChoice was = choice_;
    QSize was_source = source_;
    const char *why = nullptr;
    // The frames keep their size: the new content is scaled to it.
    aim(c, pickedPixels(c));
    if (frame(&why) == Frame::Written) {
        reply("f\n");
    } else {
        dlog("capture: new content refused: %s\n", why);
        aim(was, was_source);
    }
    startClock();
}

void HostCapture::startClock() {
    int serial = serial_;
    clock_ = std::make_unique<FrameClock>();
    // A frame at once was the first: the clock's next tick is one period on.
    clock_->start("tarvel.capture", 1000000000LL / 30, [this, serial, fails = 0](long long n) mutable {
        if (n == 0) return;
        const char *why = nullptr;
        Frame f = frame(&why);
        if (f == Frame::Written) {
            fails = 0;
            reply("f\n");
            return;
        }
        // Two seconds without a frame: its frames cannot be taken any more.
        if (f == Frame::Failed && ++fails != kGiveUp) return;
        QMetaObject::invokeMethod(
            this, [this, serial, why] { stoppedHere(serial, why); }, Qt::QueuedConnection);
    });
}

bool HostCapture::openFile(int w, int h) {
    auto f = std::make_unique<FrameFile>(FrameFile::Capture);
    QString error;
    if (!f->openCapture(*files_, path_, w, h, &error)) {
        if (error == "cannot map")
            dlog("capture: cannot map %s\n", path_.constData());
        else
            dlog("capture: %s: %s\n", path_.constData(), error.toUtf8().constData());
        return false;
    }
    std::lock_guard<std::mutex> l(mu_);
    file_ = std::move(f);
    width_ = w, height_ = h;
    return true;
}

void HostCapture::aim(const CaptureChoice &c, QSize source) {
    choice_ = c;
    source_ = source;
    if (c.kind == CaptureChoice::Display && c.screen) {
        double dpr = c.screen->devicePixelRatio();
        QRect g = c.screen->geometry();
        screen_px_ = QRect((int)std::lround(g.x() * dpr), (int)std::lround(g.y() * dpr), source.width(),
                           source.height());
    }
    {
        std::lock_guard<std::mutex> l(mu_);
        if (file_ && source != QSize(width_, height_) && !grabber_->attached() &&
            grabber_->attach(file_->fd()) && log_verbose())
            dlog("capture: the X server writes the frames into the file\n");
    }
}

HostCapture::Frame HostCapture::frame(const char **why) {
    QSize size;
    uint8_t *px;
    *why = "no frame of it can be taken";
    // Content of the frame's size comes as the screen's own pixels, one
    // plain copy by the server, and is put in order here; larger content is
    // scaled to the frame by the server, into the file.
    if (grabber_->attached() && source_ != QSize(width_, height_)) {
        // The server writes the frame into the file itself, in RGBA.
        bool ok;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (!file_ || !file_->begin(width_, height_)) return Frame::Failed;
            QSize out(width_, height_);
            if (choice_.kind == CaptureChoice::Window)
                ok = grabber_->windowInto(choice_.window.id, source_, out, XGrabber::Order::RGBA,
                                          FrameFile::kPixels, &size);
            else
                ok = grabber_->screenInto(screen_px_, 0, out, XGrabber::Order::RGBA, FrameFile::kPixels);
            if (ok) cursorIntoFile(choice_.kind == CaptureChoice::Window ? size : screen_px_.size());
            ok = file_->end(ok);
            if (ok) frames_++;
        }
        if (ok) return Frame::Written;
        // The server lets go of a file cut short under it.
        if (grabber_->gone()) *why = "the window is gone";
        if (!file_->intact()) *why = "the file was cut short";
        return grabber_->gone() || !file_->intact() ? Frame::Lost : Frame::Failed;
    }
    if (choice_.kind == CaptureChoice::Window) {
        px = grabber_->grabWindow(choice_.window.id, &size);
        if (!px && grabber_->gone()) {
            *why = "the window is gone";
            return Frame::Lost;
        }
    } else {
        px = grabber_->grabScreen(screen_px_);
        size = screen_px_.size();
    }
    if (!px) return Frame::Failed;
    return put(px, size.width() * 4, size.width(), size.height(), why);
}

HostCapture::Frame HostCapture::put(uint8_t *bgra, int stride, int w, int h, const char **why) {
    std::lock_guard<std::mutex> l(mu_);
    if (!file_) return Frame::Failed;
    // Picked content larger than a frame is scaled to it; a window that
    // changed size since gives its top left.
    QSize content(w, h);
    if (content == source_ && source_ != QSize(width_, height_)) {
        scaled_.resize((size_t)width_ * height_ * 4);
        XGrabber::scaleNearest(bgra, w, h, stride, (uint32_t *)scaled_.data(), width_, height_);
        bgra = scaled_.data();
        w = width_, h = height_, stride = w * 4;
    }
    QPoint at;
    if (cursorAt(content, &at)) {
        bool scaled = bgra == scaled_.data();
        draw_cursor(cursor_, at, scaled ? width_ : w, scaled ? height_ : h, 2,
                    [&](int y, int x, int) { return bgra + (size_t)y * stride + (size_t)x * 4; });
    }
    // Writes would make a file cut short long again, without its head.
    if (!file_->intact()) {
        *why = "the file was cut short";
        return Frame::Lost;
    }
    w = std::min(w, width_), h = std::min(h, height_);
    if (!file_->begin(width_, height_)) return Frame::Failed;
    // A frame that did not all go stays marked as being written.
    if (!put_rgba(*file_, bgra, stride, w, h, band_) || !file_->end()) return Frame::Failed;
    frames_++;
    return Frame::Written;
}

bool HostCapture::cursorAt(QSize content, QPoint *at) {
    if (content.isEmpty() || !grabber_->cursor(&cursor_)) return false;
    QPoint origin =
        choice_.kind == CaptureChoice::Window ? grabber_->originOf(choice_.window.id) : screen_px_.topLeft();
    QPointF p = cursor_.at - origin;
    // Only a pointer over the content shows. Content scaled to the frame
    // moves the pointer's place with it; its picture keeps its size.
    if (p.x() < 0 || p.y() < 0 || p.x() >= content.width() || p.y() >= content.height()) return false;
    if (content == source_ && source_ != QSize(width_, height_))
        p = QPointF(p.x() * width_ / content.width(), p.y() * height_ / content.height());
    *at = p.toPoint() - cursor_.hot;
    return true;
}

void HostCapture::cursorIntoFile(QSize content) {
    QPoint at;
    if (!cursorAt(content, &at)) return;
    // The server has written the frame into the file: the rows under the
    // pointer are read, drawn on and written back.
    std::vector<uint8_t> row;
    int fd = file_->fd();
    off_t where = 0;
    size_t bytes = 0;
    auto flush = [&] { return bytes == 0 || pwrite(fd, row.data(), bytes, where) == (ssize_t)bytes; };
    draw_cursor(cursor_, at, width_, height_, 0, [&](int y, int x, int n) -> uint8_t * {
        if (!flush()) return nullptr;
        bytes = (size_t)n * 4;
        where = FrameFile::kPixels + ((off_t)y * width_ + x) * 4;
        row.resize(bytes);
        return pread(fd, row.data(), bytes, where) == (ssize_t)bytes ? row.data() : nullptr;
    });
    flush();
}

void HostCapture::startPattern(const QByteArray &value) {
    int w = 1280, h = 720;
    qsizetype colon = value.indexOf(':');
    if (colon >= 0) sscanf(value.constData() + colon + 1, "%dx%d", &w, &h);
    w &= ~1, h &= ~1;
    if (w < 2 || h < 2 || w > 8192 || h > 8192) w = 1280, h = 720;
    if (!openFile(w, h)) {
        reply("capture cancel\n");
        return;
    }
    reply(QByteArray("capture ok " + QByteArray::number(w) + " " + QByteArray::number(h) + "\n").constData());
    dlog("capture: test pattern %dx%d for %s\n", w, h, pkg_.constData());
    auto buffer = std::make_shared<std::vector<uint8_t>>((size_t)w * h * 4);
    clock_ = std::make_unique<FrameClock>();
    clock_->start("tarvel.capture", 33333333, [this, buffer, w, h](long long n) {
        pattern(buffer->data(), w, h, n);
        {
            std::lock_guard<std::mutex> l(mu_);
            if (!file_ || !file_->write(buffer->data(), w, h, w * 4)) return;
            frames_++;
        }
        reply("f\n");
    });
}

void HostCapture::stoppedHere(int serial, const char *why) {
    // Queued by a capture thread: only for the capture it was queued for.
    if (serial != serial_ || !clock_) return;
    dlog("capture: stopped on the Mac (%s)\n", why);
    endAll();
    reply("capture stop\n");
}

void HostCapture::endAll() {
    if (picker_) {
        picker_->disconnect(this);
        picker_->close();
    }
    picking_ = false;
    if (clock_) clock_->stop();
    clock_.reset();
    grabber_.reset();
    std::lock_guard<std::mutex> l(mu_);
    file_.reset();
    if (frames_ > 0) dlog("capture: ended for %s after %lu frames\n", pkg_.constData(), frames_);
    frames_ = 0;
}
