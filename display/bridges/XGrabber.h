// Pictures of the X screen for the capture threads: one X connection of its
// own per thread. With the Composite extension the top-level windows keep
// their pixels while covered, so a window can be captured behind others, and
// the screen can be captured with one window left out (what lies behind it
// shows instead). With Render and file-backed shared memory the server
// itself orders the channels and writes the pixels straight into a frame
// file, so that a frame costs this process no pass over its pixels;
// otherwise the pixels come into a shared image of this process. Not
// thread-safe: one thread uses one grabber.
#pragma once
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

struct xcb_connection_t;

class XGrabber {
  public:
    // Byte order of the pixels written.
    enum class Order { BGRA, RGBA };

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

    // Lets the server write frames into this file (a frame file); false
    // when it cannot, and the pointer functions below must be used.
    bool attach(int fd);
    bool attached() const { return file_seg_ != 0; }

    // Server-side frames into the attached file at offset, opaque, as
    // 4-byte pixels in the order asked, rows packed at out's width:
    // the screen rectangle r scaled to out, with the top-level window hide
    // left out when the server can (*hidden says whether it was);
    bool screenInto(const QRect &r, uint32_t hide, QSize out, Order order, uint32_t offset,
                    bool *hidden = nullptr);
    // a window's pixels (its size into *size): scaled to out when its size
    // is scaleFrom, else its top left part, the rest of out kept from the
    // frame before.
    bool windowInto(uint32_t win, QSize scaleFrom, QSize out, Order order, uint32_t offset, QSize *size);

    // The same into this process's memory, B, G, R, X rows of the width: the
    // screen rectangle r (null on failure) ...
    uint8_t *grabScreen(const QRect &r, uint32_t hide = 0, bool *hidden = nullptr);
    // ... and a window's pixels, covered or not, its size into *size.
    uint8_t *grabWindow(uint32_t win, QSize *size);
    // The last window asked for no longer exists.
    bool gone() const { return gone_; }

    // The pointer (XFixes): where it is in root pixels, its picture's hot
    // spot and size, and the picture's premultiplied ARGB pixels.
    struct Cursor {
        QPoint at, hot;
        QSize size;
        std::vector<uint32_t> argb;
    };
    bool cursor(Cursor *out);
    // A window's top left corner in root pixels.
    QPoint originOf(uint32_t win);
    // The nearest pixels of a w x h picture (rows stride apart) in a fw x fh
    // one, for the frames this process scales itself.
    static void scaleNearest(const uint8_t *src, int w, int h, int stride, uint32_t *dst, int fw, int fh);

  private:
    bool ensureImage(size_t bytes);
    uint32_t ensurePixmap(QSize size);
    bool fetch(uint32_t drawable, const QRect &r);
    // The hidden window's place repainted in pixmap_ (which holds r).
    bool paintBehind(const QRect &r, uint32_t hide, uint32_t p);
    // The top-level windows in stacking order with their pixels, and the
    // hidden window's place, read again at most every 100 ms.
    void readStack(uint32_t hide);
    void dropStack();
    uint32_t formatOfVisual(uint32_t visual) const;
    // A depth-32 picture of out's size, kept between frames.
    uint32_t target(QSize out);
    bool renderAndFetch(uint32_t src_picture, QPoint from, QSize part, QSize scale_from, QSize out,
                        uint32_t offset);
    uint32_t redirect(uint32_t win);

    xcb_connection_t *c_ = nullptr;
    uint32_t root_ = 0, root_visual_ = 0, gc_ = 0, background_gc_ = 0;
    uint8_t depth_ = 24;
    QSize screen_;
    bool shm_ = false, shm_fd_ = false, render_ = false, composite_ = false, covered_ = false, gone_ = false,
         xfixes_ = false;
    uint32_t seg_ = 0;
    uint8_t *image_ = nullptr;
    size_t image_bytes_ = 0;
    std::vector<uint8_t> plain_; // without shared memory
    uint32_t pixmap_ = 0;        // the screen put together, root depth
    QSize pixmap_size_;
    uint32_t redirected_ = 0; // a window redirected by grabWindow
    struct TopLevel {
        QRect frame;
        uint32_t pixmap;
    };
    std::vector<TopLevel> stack_;
    QRect hole_;
    uint32_t stack_hide_ = 0;
    double stack_at_ = -1;
    uint32_t file_seg_ = 0;
    // Render: the frame's format, the formats that swap red and blue, and
    // the visuals' formats.
    uint32_t argb_ = 0, swapped24_ = 0, swapped32_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> visual_formats_;
    uint32_t target_pixmap_ = 0, target_picture_ = 0;
    QSize target_size_;
};
