// Pictures of the X screen for the capture threads: one X connection of its
// own per thread, with a shared-memory image the server writes into. With
// the Composite extension the top-level windows keep their pixels while
// covered, so a window can be captured behind others, and the screen can be
// captured with one window left out (what lies behind it shows instead).
// Not thread-safe: one thread uses one grabber.
#pragma once
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

struct xcb_connection_t;

class XGrabber {
  public:
    // Connects to $DISPLAY.
    XGrabber();
    ~XGrabber();
    XGrabber(const XGrabber &) = delete;
    XGrabber &operator=(const XGrabber &) = delete;

    bool ok() const { return c_ != nullptr; }
    bool composite() const { return composite_; }
    // The root window's size in pixels.
    QSize screen() const { return screen_; }

    // Keeps every top-level window's pixels while it is covered (or stops).
    void keepCovered(bool on);
    // The top-level window (a child of the root: the window manager's frame)
    // that holds win; 0 when none.
    uint32_t topLevelOf(uint32_t win);

    // The screen rectangle r (root pixels, inside the screen), with the
    // top-level window hide (0 for none) left out when the server can; in
    // *hidden whether it was. Rows of r.width() * 4 bytes, B, G, R, X; null
    // on failure.
    uint8_t *grabScreen(const QRect &r, uint32_t hide = 0, bool *hidden = nullptr);
    // The pixels of a window, covered or not (its own size, into *size);
    // null when it cannot be read, with gone() true when it no longer exists.
    uint8_t *grabWindow(uint32_t win, QSize *size);
    bool gone() const { return gone_; }

  private:
    bool ensureImage(size_t bytes);
    uint32_t ensurePixmap(QSize size);
    bool fetch(uint32_t drawable, const QRect &r);

    xcb_connection_t *c_ = nullptr;
    uint32_t root_ = 0, gc_ = 0, background_gc_ = 0;
    uint8_t depth_ = 24;
    QSize screen_;
    bool shm_ = false, composite_ = false, covered_ = false, gone_ = false;
    uint32_t seg_ = 0;
    int shmid_ = -1;
    uint8_t *image_ = nullptr;
    size_t image_bytes_ = 0;
    std::vector<uint8_t> plain_; // without shared memory
    uint32_t pixmap_ = 0;
    QSize pixmap_size_;
    uint32_t redirected_ = 0; // a window redirected by grabWindow
};
