// What the display app's tests share: an X server with a window manager on
// a free display, the display app and other programs as child processes, a
// layer list and guest surfaces written as a composer would, and screenshots.
#pragma once
#include "common/gfx_buffer.h"
#include "common/screen_layers.h"
#include "platform/surface.h"

#include <QColor>
#include <QImage>
#include <QRect>

#include <functional>
#include <string>
#include <vector>

namespace drig {

// Height of the strip (menu bar and Back button) above a guest window's content.
constexpr int kStrip = 28;

// Xvfb on a free display, with openbox as its window manager.
class XSession {
  public:
    explicit XSession(const std::string &screen = "1280x1024x24");
    ~XSession();
    const std::string &display() const { return display_; }
    // The whole screen, as the user sees it.
    QImage screenshot() const;
    // The content of the window with this exact title (where its picture
    // is: the client area below the strip), in screen pixels (empty when
    // there is none); its X window id in id.
    QRect window_rect(const std::string &title, unsigned long *id = nullptr) const;
    // Asks the window manager to put a window into full screen, or out; to
    // maximize it, or not.
    void full_screen(unsigned long id, bool on) const;
    void maximize(unsigned long id, bool on) const;
    // The whole window as the window manager frames it: the client window
    // with its _NET_FRAME_EXTENTS around it (empty when it tells none).
    QRect frame_rect(unsigned long id) const;
    // Runs an X tool (xdotool, xprop ...) on this display; its output.
    std::string x(const std::string &command) const;
    // Stops the window manager (or lets it go on), as a busy machine can
    // keep it from mapping a new window for seconds.
    void hold_wm(bool held) const;

  private:
    // A _NET_WM_STATE request for one state (or two at once).
    void wm_state(unsigned long id, bool on, const char *state, const char *second = nullptr) const;
    // Ends the window manager and the server (also when set-up fails: a
    // throwing constructor runs no destructor).
    void end();
    int xvfb_ = -1, wm_ = -1;
    std::string display_;
};

// A child process with its standard error (and output) in a file.
class Proc {
  public:
    Proc(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
         const std::string &cwd = "");
    ~Proc();
    int pid() const { return pid_; }
    std::string log() const;
    // Waits until the log holds text; false after timeout_s.
    bool wait_log(const std::string &text, double timeout_s = 30) const;
    // How often text occurs in the log.
    int count(const std::string &text) const;
    void signal(int sig) const;
    // The exit status (128 + signal for a death by a signal); -1 on timeout.
    int wait(double timeout_s = 30);
    bool running();

  private:
    int pid_ = -1, status_ = -1;
    std::string log_path_;
};

// A guest surface made as the allocator makes them: pixels, then the 16 KiB
// trailer.
struct Surface {
    tarvel_surface *s = nullptr;
    uint32_t id = 0;
    int w = 0, h = 0;
    int64_t bpr = 0;
    uint8_t *px = nullptr;
    uint64_t hold() const; // the hold deadline in the trailer
    void fill(QColor c);   // BGRA or RGBA by the surface's format, premultiplied
    void set(int x, int y, QColor c);
    void release();
};
Surface make_surface(int w, int h, uint32_t fourcc = TARVEL_SURF_BGRA);
// A biplanar 4:2:0 surface ('420v') holding one colour.
Surface make_nv12(int w, int h, int Y, int U, int V);

// The layer list file, written under its sequence word.
class LayerList {
  public:
    LayerList(const std::string &path, int w, int h);
    ~LayerList();
    void publish(const std::vector<tarvel_scene_layer> &layers);
    // Leaves the word odd, as a composer that died while writing would.
    void stall();
    tarvel_layer_list *raw() { return l_; }
    uint64_t heartbeat() const;

  private:
    tarvel_layer_list *l_ = nullptr;
};

tarvel_scene_layer buffer_layer(int64_t id, const Surface &s, int l, int t, int r, int b);
tarvel_scene_layer color_layer(int64_t id, QColor c, int l, int t, int r, int b);

// Programs and folders of the build.
std::string display_program();
std::string touch_program();
std::string drop_source_program();
std::string guest_program(const std::string &name);
std::string runner();
std::string scratch(const std::string &name);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
// Polls cond every 20 ms until it holds; false after timeout_s.
bool wait_until(const std::function<bool()> &cond, double timeout_s = 30);
// The pixel at (x, y) matches c within tolerance in every channel.
bool near(QRgb px, QColor c, int tolerance = 2);

} // namespace drig
