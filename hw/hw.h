// tarvel_hw: the host hardware service. One main thread runs the event loop
// (the accept and first-line reads, GPS, the network state, the choice
// notifications); every camera channel, sound stream and sound check runs on
// a thread of its own. The pieces meet through this header.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Options read by the services (set once at start, before any thread).
extern bool g_camera_test;   // --camera-test: every camera frame is the test picture
extern double g_mic_tone;    // --mic-tone: capture streams get a sine of this frequency (0: none)
extern bool g_sound_off;     // --sound off: playback is counted, never played
extern bool g_sound_mute;    // --sound mute: playback plays at volume 0
extern char g_root[4096];    // the guest root's real path

// One log line on standard error, "tarvel_hw: " first, written in one piece;
// control characters in it (from a guest's first line or query) are escaped.
void hw_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Monotonic clock in seconds.
double hw_now();

// --- The event loop (loop.cpp) -----------------------------------------------
// The main queue: handlers run one at a time on the main thread, so the
// state they touch needs no lock.
using hw_task = std::function<void()>;
void loop_init();
// Calls on_read on the main thread while fd is readable (or at its end).
void loop_watch(int fd, hw_task on_read);
// Forgets the watch of fd; the descriptor itself stays open.
void loop_unwatch(int fd);
// fn every period seconds, the first after the first period (set up at start).
void loop_every(double period_s, hw_task fn);
// fn once, s seconds from now; takes no descriptor, so it works at the
// descriptor limit too.
void loop_after(double s, hw_task fn);
// From any thread: fn on the main thread, soon (async) or before returning (sync;
// run at once when already on the main thread).
void loop_async(hw_task fn);
void loop_sync(hw_task fn);
bool loop_on_main();
[[noreturn]] void loop_run();

// --- Location (gps.cpp) --------------------------------------------------------
void gps_fixed(double lat, double lon, double alt); // --fix
bool gps_is_fixed();
void gps_add_client(int fd);
// Whether fd was a GPS client (it is no longer).
bool gps_remove_client(int fd);
void send_fix();

// --- Network state (net.cpp) -----------------------------------------------------
void net_start(const char *type_override, long metered_override);
std::string net_state();
void net_changed();
void net_add_client(int fd);
void net_remove_client(int fd);
void net_set(const std::string &words);

// --- Clients (main.cpp) ----------------------------------------------------------
void drop_client(int fd);
// One write to a GPS or network client: never waiting, never retried, and
// the client stays whatever it takes (a stopped guest reads again later).
// True when it took every byte. A sentence or a block is far smaller than a
// socket buffer, and a stream socket takes such a write whole or not at all.
bool hw_put(int fd, const char *data, size_t len);

// Handed clients (camera channels, PCM streams, sound checks) each have a
// thread; the threads of one kind have a cap, and a client past it is
// refused (closed), with one log line until the count falls below the cap.
struct hw_cap {
    const char *what; // "camera channels", for the log line
    unsigned max;
    std::atomic<unsigned> n{0};
    std::atomic<bool> told{false};
};
bool hw_cap_take(hw_cap &c);
// From the thread itself, as it ends.
void hw_cap_give(hw_cap &c);

// --- Camera (camera.cpp) ------------------------------------------------------------
void camera_serve(int fd, const std::string &line, const std::string &rest);
void camera_watch_choice(const char *root_real);

// --- Sound (sound.cpp) ------------------------------------------------------------
void audio_serve(int fd, const std::string &line, const std::string &rest);
void audio_check(int fd, const std::string &line);
void audio_watch_choice();

// --- Choices and notifications (choice.cpp) --------------------------------------
// A device choice: the environment variable when it is set (even empty), else
// the key from the shared preferences, else "".
std::string hw_choice(const char *env, const char *key);
// Distributed notifications (the session bus): observe a name on the main
// queue, post one with an object.
void note_observe(const char *suffix, hw_task fn);
void note_post(const char *suffix, const std::string &object);
