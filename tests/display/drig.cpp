/*
 * Runs programs under test and lets the tests watch and feed them. An XSession brings up a virtual
 * X server and a window manager and sets DISPLAY, so it has to exist before a Proc that should
 * draw on it. Both start their programs through spawn(), and a Proc sends its program's output to
 * a log file that wait_log() and count() read again on each call. Pixels reach the display through
 * a Surface, whose id buffer_layer() puts into a layer, and LayerList publishes the layers in a
 * shared file mapping. wait_until() is the common polling loop behind the waits with a timeout.
 */
#include "drig.h"

#include "common/gfx_buffer.h"
#include "platform/fd.h"
#include "tests/rig/need.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace drig {

namespace fs = std::filesystem;

namespace {

// The monotonic clock does not jump when the system time is set, so the timeouts in wait_until()
// keep their length.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Maps a small window of its own and waits until the window manager has put
// it into a frame (its parent is no longer the root); removes it again.
bool frames_a_window(const std::string &display) {
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        // xcb_connect() returns an object even when it fails, and that one has to be released as
        // well.
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    xcb_map_window(c, w);
    xcb_flush(c);
    bool framed = wait_until(
        [&] {
            // Each round asks the server anew. A missing reply counts as not framed yet, and
            // free() accepts the null pointer.
            xcb_query_tree_reply_t *r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            bool f = r && r->parent != s->root;
            free(r);
            return f;
        },
        30);
    xcb_destroy_window(c, w);
    xcb_flush(c);
    xcb_disconnect(c);
    return framed;
}

// Returns the child's pid in the parent, or -1 if fork() failed; the child never returns. out_fd,
// if not negative, takes both stdout and stderr, and keep_fd names one descriptor that must stay
// open in the new program.
int spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd,
          int out_fd, int keep_fd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A group of its own, so that what it starts ends with it.
    setpgid(0, 0);
    // Qt wants a private runtime folder; the test's own, unless it names one.
    std::string runtime = std::string(DRIG_TEST_TMP) + "/runtime";
    mkdir(DRIG_TEST_TMP, 0700);
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
    for (const auto &e : env) {
        // Splits at the first equals sign only, so a value may contain more:
        // DBUS_SESSION_BUS_ADDRESS=unix:path=/x/bus sets the variable to unix:path=/x/bus. An
        // entry with no equals sign unsets the name.
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (out_fd >= 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
    }
    // Clears the close-on-exec flag, without which exec would close the descriptor whose number is
    // passed on the command line.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    // The signal mask survives fork and exec. If the test had SIGTERM blocked, the child would
    // inherit that and not react to the SIGTERM in end().
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char *> av;
    for (const auto &a : argv) av.push_back((char *)a.c_str());
    av.push_back(nullptr);
    tarvel_fd_grow_table();
    execvp(av[0], av.data());
    // Descriptor 2 already points to out_fd here, so for a Proc the reason ends up in its log. The
    // exit status is then 127, while 126 means the working folder could not be entered.
    dprintf(2, "drig: cannot run %s: %s\n", av[0], strerror(errno));
    _exit(127);
}

// Writes one pixel with its colours multiplied by alpha, which is what TARVEL_BLEND_PREMULTIPLIED
// layers carry: red 200 at alpha 128 is stored as 200 * 128 / 255 = 100. Any format other than
// TARVEL_SURF_RGBA gets blue first.
void put(uint8_t *p, uint32_t fourcc, QColor c) {
    int a = c.alpha();
    int r = c.red() * a / 255, g = c.green() * a / 255, b = c.blue() * a / 255;
    if (fourcc == TARVEL_SURF_RGBA) {
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    } else {
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
}

} // namespace

XSession::XSession(const std::string &screen) {
    rig::need_tools({"Xvfb", "openbox", "xdotool", "xprop", "import"});
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // With -displayfd the server picks a free display number itself and writes it, with a newline,
    // to the pipe once it is ready. Test programs running side by side therefore need not agree on
    // numbers.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                   "-noreset"},
                  {}, "", -1, fds[1]);
    // The parent's copy of the write end must go: with it open, a server that dies early would not
    // end the read below, and the loop would sit out its 20 s.
    close(fds[1]);
    std::string num;
    char c;
    pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) {
        // A constructor that throws gets no destructor call, so the processes started so far are
        // ended here by hand.
        end();
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + num;
    // Set in the test's own environment, so that the window manager and each Proc started later
    // inherit it.
    setenv("DISPLAY", display_.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    wm_ = spawn({"openbox", "--sm-disable"}, {}, "", null);
    close(null);
    // openbox names itself on the root before it takes the mapping of
    // windows in hand: a window mapped in between shows unmanaged, and is
    // then taken into a frame (unmapped, moved and mapped again) while the
    // test looks at it, which on a loaded machine can be seconds later. The
    // session is up once a window of its own has been framed.
    if (!frames_a_window(display_)) {
        end();
        throw std::runtime_error("openbox does not manage the windows on " + display_);
    }
}

XSession::~XSession() {
    end();
}

void XSession::end() {
    // The window manager goes first, while its display still exists; the server follows.
    for (int p : {wm_, xvfb_})
        if (p > 0) {
            kill(p, SIGTERM);
            kill(p, SIGCONT); // a held window manager takes its signal too
            // Xvfb's handler only marks the end for its loop: a SIGTERM that
            // comes just before it waits, with no client left to wake it,
            // leaves it waiting for good. It gets 5 s, then SIGKILL.
            bool gone = false;
            for (int i = 0; i < 500 && !(gone = waitpid(p, nullptr, WNOHANG) == p); i++) usleep(10000);
            if (!gone) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
    // With both ids at -1 another call of end() has no process left to signal.
    wm_ = xvfb_ = -1;
    unsetenv("DISPLAY");
}

// A stopped window manager answers nothing, so window requests stay pending until it is continued.
// This lets a test look at the time in between.
void XSession::hold_wm(bool held) const {
    if (wm_ > 0) kill(wm_, held ? SIGSTOP : SIGCONT);
}

// The file name depends only on the process id, so two screenshots taken at once in one process
// would share it. If import fails, the result is a null image. The fixed RGB32 format gives
// callers the same pixel layout whatever the PNG held.
QImage XSession::screenshot() const {
    std::string f = "/tmp/drig-shot-" + std::to_string(getpid()) + ".png";
    int rc = system(("import -display " + display_ + " -window root " + f + " 2>/dev/null").c_str());
    QImage img;
    if (rc == 0) img.load(QString::fromStdString(f));
    unlink(f.c_str());
    return img.convertToFormat(QImage::Format_RGB32);
}

// Runs the command through the shell, so quotes and spaces in it have their shell meaning. Only
// stdout comes back; a failure or the time limit shows just as empty or short text.
std::string XSession::x(const std::string &command) const {
    std::string out;
    // xdotool's --sync waits for as long as the window manager takes, and
    // forever for a request it ignores: every command is bounded.
    FILE *f = popen(("DISPLAY=" + display_ + " timeout 20 " + command + " 2>/dev/null").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

void XSession::full_screen(unsigned long id, bool on) const {
    wm_state(id, on, "_NET_WM_STATE_FULLSCREEN");
}

// Both directions travel in one message, so the window manager can change them in a single step.
void XSession::maximize(unsigned long id, bool on) const {
    wm_state(id, on, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
}

// Widens the client area by the frame's borders, which _NET_FRAME_EXTENTS lists as left, right,
// top, bottom. A client at 101,121 of 480 by 800 with extents 1, 1, 21, 1 gives a frame at 100,100
// of 482 by 822. Without that property the result is an empty QRect.
QRect XSession::frame_rect(unsigned long id) const {
    std::string info = x("xwininfo -id " + std::to_string(id));
    auto field = [&](const char *name) {
        size_t at = info.find(name);
        // atoi() skips the blanks after the label and stops behind the number; a label that is not
        // found gives -1.
        return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(name));
    };
    int l = 0, r = 0, t = 0, b = 0;
    std::string e = x("xprop -id " + std::to_string(id) + " _NET_FRAME_EXTENTS");
    size_t eq = e.find(" = ");
    if (eq == std::string::npos || sscanf(e.c_str() + eq + 3, "%d, %d, %d, %d", &l, &r, &t, &b) != 4) return QRect();
    return QRect(field("Absolute upper-left X:") - l, field("Absolute upper-left Y:") - t,
                 field("Width:") + l + r, field("Height:") + t + b);
}

// Asks the window manager for the change, as the EWMH convention has it for mapped windows,
// instead of writing the property directly. The first data word is 1 to add and 0 to remove the
// state, the next two name up to two states, and the fourth marks the sender as a normal
// application.
void XSession::wm_state(unsigned long id, bool on, const char *state, const char *second) const {
    xcb_connection_t *c = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return;
    auto atom = [&](const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    };
    xcb_client_message_event_t ev = {};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = (xcb_window_t)id;
    ev.type = atom("_NET_WM_STATE");
    ev.data.data32[0] = on ? 1 : 0;
    ev.data.data32[1] = atom(state);
    ev.data.data32[2] = second ? atom(second) : 0;
    ev.data.data32[3] = 1;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The event goes to the root window with the substructure masks, because that is where a
    // window manager listens; sent to the window itself, it would not reach it.
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   (const char *)&ev);
    xcb_flush(c);
    xcb_disconnect(c);
}

QRect XSession::window_rect(const std::string &title, unsigned long *id) const {
    // The title is used as a regular expression anchored at both ends, so a longer title that
    // merely contains it does not match. Of several matches, strtoul() takes the id on the first
    // line.
    std::string ids = x("xdotool search --name '^" + title + "$'");
    unsigned long wid = strtoul(ids.c_str(), nullptr, 10);
    // No match leaves 0, and the caller's id is then not touched.
    if (!wid) return QRect();
    if (id) *id = wid;
    std::string info = x("xwininfo -id " + std::to_string(wid));
    auto field = [&](const char *name) {
        size_t at = info.find(name);
        return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(name));
    };
    // The window's strip (its menu bar and Back button) lies above the content.
    return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:") + kStrip, field("Width:"),
                 field("Height:") - kStrip);
}

Proc::Proc(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           const std::string &cwd) {
    // The counter gives every Proc of this process its own log file, also when several run at
    // once.
    static int n = 0;
    // A runner starts inside the guest's host sandbox, as the launch script
    // and the init daemon start it.
    std::vector<std::string> av = argv;
    // Applies only to a runner with exactly two arguments: runner, a, b becomes tarvel_confine,
    // --, runner, a, b. A test that starts the runner in another form gets it without the wrapper.
    if (av.size() == 3 && av[0] == runner())
        av.insert(av.begin(), {std::string(DRIG_NATIVE_DIR) + "/tools/tarvel_confine", "--"});
    log_path_ = "/tmp/drig-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".log";
    int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn(av, env, cwd, fd);
    // The child has its own copy of the descriptor; the test reads the log by path.
    close(fd);
}

Proc::~Proc() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A negative pid addresses the process group that spawn() set up, so helpers the program left
    // behind end too, even when the program itself has already exited.
    kill(-pid_, SIGKILL);
    unlink(log_path_.c_str());
}

std::string Proc::log() const {
    return read_file(log_path_);
}

bool Proc::wait_log(const std::string &text, double timeout_s) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_s);
}

// Counts matches that do not overlap, so aa occurs twice in aaaa. The text must not be empty,
// since its length is the step to the next search.
int Proc::count(const std::string &text) const {
    std::string l = log();
    int n = 0;
    for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
}

void Proc::signal(int sig) const {
    kill(pid_, sig);
}

// waitpid() hands out an exit status only once, so the first call that sees the end keeps it in
// status_ and later calls answer from there. An exit with 3 is kept as 3, a death by SIGKILL as
// 128 + 9 = 137.
bool Proc::running() {
    if (status_ >= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
        return false;
    }
    return true;
}

// A negative result means that the program was still running when the time was up; it is not
// stopped by this.
int Proc::wait(double timeout_s) {
    wait_until([&] { return !running(); }, timeout_s);
    return status_;
}

// The trailer starts at the first multiple of TARVEL_TRAILER_SIZE at or after the end of the
// pixels. The sum has to match the one for alloc_size in make_surface(). The atomic load reads the
// whole word even if another process changes it meanwhile.
uint64_t Surface::hold() const {
    uint64_t off = tarvel_round_up((uint64_t)bpr * h, TARVEL_TRAILER_SIZE);
    return __atomic_load_n((uint64_t *)(px + off + TARVEL_TRAILER_HOLD), __ATOMIC_ACQUIRE);
}

void Surface::fill(QColor c) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) set(x, y, c);
}

// Rows are bpr bytes apart, which can be more than w * 4. There is no range check, so x and y must
// lie inside the surface.
void Surface::set(int x, int y, QColor c) {
    put(px + y * bpr + x * 4, tarvel_surface_pixel_format(s), c);
}

void Surface::release() {
    tarvel_surface_release(s);
    s = nullptr;
}

Surface make_surface(int w, int h, uint32_t fourcc) {
    tarvel_surface_props p = {(uint32_t)w, (uint32_t)h, 4, fourcc, 0, 0};
    // Rows are padded to a multiple of 64 bytes: a width of 100 needs 400 bytes and gets 448,
    // while 480 needs 1920 and stays as it is.
    int64_t bpr = (int64_t)tarvel_round_up((uint64_t)w * 4, 64);
    p.bytes_per_row = bpr;
    // One more block behind the rounded pixel area holds the trailer that hold() reads.
    p.alloc_size = tarvel_round_up((uint64_t)bpr * h, TARVEL_TRAILER_SIZE) + TARVEL_TRAILER_SIZE;
    Surface s;
    s.s = tarvel_surface_create(p);
    if (!s.s) throw std::runtime_error("no surface");
    s.id = tarvel_surface_id(s.s);
    s.w = w, s.h = h;
    s.bpr = tarvel_surface_bytes_per_row(s.s);
    s.px = (uint8_t *)tarvel_surface_base(s.s);
    return s;
}

Surface make_nv12(int w, int h, int Y, int U, int V) {
    tarvel_surface_props p = {(uint32_t)w, (uint32_t)h, 1, 0x34323076, 0, 0};
    p.bytes_per_row = (int64_t)tarvel_round_up((uint64_t)w, 64);
    // A full plane of Y rows is followed by half as many rows of U and V pairs, hence the 3/2. For
    // 100 by 60 the row is 128 bytes, so Y takes 7680, the pairs 3840, and with the 64 added the
    // size is 11584.
    p.alloc_size = (uint64_t)p.bytes_per_row * h * 3 / 2 + 64;
    Surface s;
    s.s = tarvel_surface_create(p);
    if (!s.s) throw std::runtime_error("no surface");
    s.id = tarvel_surface_id(s.s);
    s.w = w, s.h = h;
    s.bpr = tarvel_surface_bytes_per_row(s.s);
    s.px = (uint8_t *)tarvel_surface_base(s.s);
    memset(s.px, Y, (size_t)s.bpr * h);
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            // Each pair serves a block of 2 by 2 pixels, so the pair for pixel 10,6 lies in row 3
            // of the second plane, at bytes 10 and 11.
            s.px[s.bpr * h + y * s.bpr + 2 * x] = (uint8_t)U;
            s.px[s.bpr * h + y * s.bpr + 2 * x + 1] = (uint8_t)V;
        }
    return s;
}

LayerList::LayerList(const std::string &path, int w, int h) {
    fs::create_directories(fs::path(path).parent_path());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The file must have its full size before it is mapped: touching a mapped page beyond the end
    // of a file raises SIGBUS.
    if (fd < 0 || ftruncate(fd, TARVEL_LAYERS_SIZE) != 0) throw std::runtime_error("layer list");
    // MAP_SHARED makes the writes visible to the program that opens the same path. The mapping
    // stays valid after the descriptor is closed.
    l_ = (tarvel_layer_list *)mmap(nullptr, TARVEL_LAYERS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    tarvel_layers_init(l_, w, h);
}

LayerList::~LayerList() {
    munmap(l_, TARVEL_LAYERS_SIZE);
}

void LayerList::publish(const std::vector<tarvel_scene_layer> &layers) {
    // The value from begin goes back to end, and the layers change only between the two calls,
    // which together bracket one update.
    uint32_t s = tarvel_layers_begin(l_);
    size_t n = std::min<size_t>(layers.size(), TARVEL_LAYERS_MAX);
    memcpy(l_->layers, layers.data(), n * sizeof(tarvel_scene_layer));
    tarvel_layers_end(l_, s, (uint32_t)layers.size());
}

// Begins an update and never ends it, leaving the list as a writer that stopped midway would.
void LayerList::stall() {
    tarvel_layers_begin(l_);
}

uint64_t LayerList::heartbeat() const {
    return __atomic_load_n(&l_->heartbeat, __ATOMIC_ACQUIRE);
}

// l, t, r and b are the edges of the target area, not a position and a size. The crop covers the
// whole surface. The layer carries only the surface's number and holds no reference, so the caller
// has to keep the Surface for as long as the layer is in use.
tarvel_scene_layer buffer_layer(int64_t id, const Surface &s, int l, int t, int r, int b) {
    tarvel_scene_layer x = {};
    x.id = id;
    x.surface = s.id;
    x.width = s.w, x.height = s.h;
    x.format = TARVEL_FMT_RGBA_8888;
    x.crop[0] = 0, x.crop[1] = 0, x.crop[2] = (float)s.w, x.crop[3] = (float)s.h;
    x.frame[0] = l, x.frame[1] = t, x.frame[2] = r, x.frame[3] = b;
    x.blend = TARVEL_BLEND_PREMULTIPLIED;
    x.alpha = 1;
    x.bgra = 1;
    return x;
}

// Has no surface, so that field stays 0. The colour parts go in as fractions from 0 to 1 and are
// not multiplied by alpha here, unlike in put().
tarvel_scene_layer color_layer(int64_t id, QColor c, int l, int t, int r, int b) {
    tarvel_scene_layer x = {};
    x.id = id;
    x.frame[0] = l, x.frame[1] = t, x.frame[2] = r, x.frame[3] = b;
    x.blend = TARVEL_BLEND_PREMULTIPLIED;
    x.alpha = 1;
    x.color[0] = (float)c.redF(), x.color[1] = (float)c.greenF(), x.color[2] = (float)c.blueF();
    x.color[3] = (float)c.alphaF();
    return x;
}

std::string display_program() {
    return std::string(DRIG_NATIVE_DIR) + "/display/tarvel_display";
}
std::string touch_program() {
    return std::string(DRIG_NATIVE_DIR) + "/tools/tarvel_touch";
}

std::string drop_source_program() {
    return std::string(DRIG_NATIVE_DIR) + "/tests/display/display_drop_source";
}
std::string guest_program(const std::string &name) {
    return std::string(DRIG_AARCH64_DIR) + "/tests/guest/" + name;
}
std::string runner() {
    return std::string(DRIG_AARCH64_DIR) + "/runner/tarvel_run";
}

std::string scratch(const std::string &name) {
    // Some test programs run once a language, side by side: each run's
    // folders are its own.
    const char *lang = getenv("LANGUAGE");
    // With LANGUAGE set to de, the name bus becomes bus.de; unset or empty, it stays bus.
    fs::path p = fs::path(DRIG_TEST_TMP) / (lang && *lang ? name + "." + lang : name);
    // Whatever an earlier run left is deleted, so each call starts with an empty folder. A second
    // call with the same name also wipes what the first one's user still has there.
    fs::remove_all(p);
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
    return fs::canonical(p).string();
}

void write_file(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file that is missing or cannot be opened reads as an empty string, so callers can poll for
// content before it exists.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Tests the condition before the clock, so it runs at least once even with a timeout of 0, and
// then about every 20 ms. The time spent inside the condition is not cut short, so it should not
// block.
bool wait_until(const std::function<bool()> &cond, double timeout_s) {
    double end = now_s() + timeout_s;
    while (!cond()) {
        if (now_s() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Compares each colour channel by itself and ignores alpha: with a tolerance of 2, 100 matches 102
// but not 103.
bool near(QRgb px, QColor c, int tolerance) {
    return std::abs(qRed(px) - c.red()) <= tolerance && std::abs(qGreen(px) - c.green()) <= tolerance &&
           std::abs(qBlue(px) - c.blue()) <= tolerance;
}

} // namespace drig
