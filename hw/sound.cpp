// PCM streams and the sound check. Each stream has a thread of its own; a
// playback stream's thread reads the client into a two-second ring and the
// output queue's thread takes 20 ms buffers from it at the speaker's pace.
#include "hw/hw.h"

#include "common/hwproto.h"
#include "common/notify.h"
#include "hw/pulse.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Process-wide counters, summed over every playback stream.
std::atomic<uint64_t> g_bytes, g_not_silent, g_gaps, g_part_after, g_silent_after;
std::atomic<unsigned> g_generation; // raised by every sound choice notification
std::atomic<unsigned> g_play_reports;
// PCM streams and sound checks: a thread each, up to these many at once.
hw_cap g_stream_cap{"sound streams", 64};
hw_cap g_check_cap{"sound checks", 16};

double keep_seconds() {
    static double keep = [] {
        const char *v = getenv("TARVEL_SOUND_KEEP");
        return v ? atof(v) : 0.25;
    }();
    return keep;
}
bool ring_log_on() {
    static bool on = getenv("TARVEL_SOUND_LOG") != nullptr;
    return on;
}

std::string out_choice() { return hw_choice("TARVEL_SOUND_OUT", "TarvelSoundOut"); }
std::string mic_choice() { return hw_choice("TARVEL_MIC", "TarvelMic"); }

struct stream {
    int fd;
    hw_audio_header h;
    std::string rest; // bytes that came with the header
};

struct play {
    stream s;
    size_t frame, ring_size;
    std::vector<uint8_t> ring;
    std::atomic<uint64_t> w{0}, r{0};
    uint64_t received = 0;
    // Speaker-side counters, touched by the output queue's thread.
    uint64_t given = 0, silent = 0, part_after = 0, silent_after = 0, skipped = 0, skips = 0;
    std::atomic<uint64_t> lost{0};
    std::atomic<bool> ending{false}; // the client has closed: what the ring holds is the last of it
    bool began = false, playing = false;
    double opened = 0; // when the output queue was (last) opened
    size_t held = 0;   // sound that waited for the speaker to start, let wait beyond the keep time
    size_t lvl_min = 0, lvl_max = 0;
    uint64_t takes = 0, part_at_log = 0, silent_at_log = 0;
    double last_log = 0;
    FILE *dump = nullptr;
    pq *q = nullptr;
};

double ms_of(const play &p, uint64_t bytes) { return bytes * 1000.0 / (p.s.h.rate * p.frame); }

// One buffer for the speaker, from the ring: every byte of it is given,
// silence where the ring runs short, but for the stream's last buffer, which
// gives only what is left. Sound that waited because the speaker had not
// started playing yet (as much as came in that time) is not late: it is
// played, and only what comes on top of it counts against the keep time, the
// less as the ring drains.
size_t play_fill(play *p, uint8_t *buf, size_t cap, bool playing, size_t *ahead) {
    uint64_t r = p->r.load(std::memory_order_relaxed), w = p->w.load(std::memory_order_acquire);
    size_t avail = (size_t)((w - r) / p->frame * p->frame);
    double keep = keep_seconds();
    size_t keep_bytes = (size_t)(keep * p->s.h.rate) * p->frame;
    if (playing && !p->playing) {
        size_t waited = (size_t)((hw_now() - p->opened) * p->s.h.rate) * p->frame;
        p->held = std::min(avail, waited);
    }
    p->playing = p->playing || playing;
    p->held = std::min(p->held, avail);
    if (keep > 0 && p->playing && avail > keep_bytes + p->held) {
        size_t target = (size_t)(0.06 * p->s.h.rate) * p->frame;
        size_t skip = avail - target;
        r += skip;
        p->skipped += skip;
        if (++p->skips <= 20)
            hw_log("sound: %.0f ms of sound waiting: %.0f ms of it skipped, to stay with the picture\n", ms_of(*p, avail),
                   ms_of(*p, skip));
        avail = target;
        p->held = 0;
    }
    size_t n = std::min(avail, cap);
    for (size_t done = 0; done < n;) {
        size_t at = (size_t)((r + done) % p->ring_size);
        size_t piece = std::min(n - done, p->ring_size - at);
        memcpy(buf + done, &p->ring[at], piece);
        done += piece;
    }
    p->r.store(r + n, std::memory_order_release);
    bool last = n < cap && p->ending.load(std::memory_order_acquire);
    size_t given = last ? n : cap;
    memset(buf + n, 0, given - n);
    p->given++;
    if (n == 0) p->silent++;
    if (!p->began) {
        p->began = n > 0;
        if (p->began) *ahead = avail;
    } else if (!last) {
        if (n == 0) {
            p->silent_after++;
            g_silent_after++;
        } else if (n < cap) {
            p->part_after++;
            g_part_after++;
        }
        if (p->takes == 0 || avail < p->lvl_min) p->lvl_min = avail;
        p->lvl_max = std::max(p->lvl_max, avail);
        p->takes++;
    }
    if (p->dump) fwrite(buf, 1, given, p->dump);
    if (ring_log_on() && p->takes > 0 && hw_now() - p->last_log >= 5) {
        hw_log("sound: ring %.1f..%.1f ms at %llu takes, %llu short, %llu empty\n", ms_of(*p, p->lvl_min),
               ms_of(*p, p->lvl_max), (unsigned long long)p->takes, (unsigned long long)(p->part_after - p->part_at_log),
               (unsigned long long)(p->silent_after - p->silent_at_log));
        p->last_log = hw_now();
        p->takes = 0;
        p->part_at_log = p->part_after;
        p->silent_at_log = p->silent_after;
    }
    return given;
}

pq_format format_of(const hw_audio_header &h) { return {(unsigned)lround(h.rate), h.channels, h.bits}; }

// Points a queue's device: says so when a chosen one is not there.
void device_said(const char *what, const std::string &choice, bool fell_back) {
    if (choice.empty() || choice == "mute" || choice == "off") return;
    hw_log("sound: %s on the device %s%s\n", what, choice.c_str(), fell_back ? " failed (not there?): the default" : "");
}

std::string device_of(const std::string &choice) { return choice == "mute" || choice == "off" ? "" : choice; }

// Whether a queue was made and failed only as it started (the server
// refused the stream): the reason pq_open_* gave begins with "start".
bool started(const std::string &why) { return why.rfind("start:", 0) == 0; }

// The sound the ring holds for the speaker; all of it once the client has ended.
size_t play_ready(play *p) {
    if (p->ending.load(std::memory_order_acquire)) return SIZE_MAX;
    return (size_t)(p->w.load(std::memory_order_acquire) - p->r.load(std::memory_order_relaxed));
}

void play_open(play *p) {
    if (g_sound_off) return;
    std::string choice = out_choice();
    size_t buf = (size_t)(p->s.h.rate / 50) * p->frame;
    bool fell_back = false;
    std::string why;
    p->playing = false;
    p->opened = hw_now();
    p->q = pq_open_output(format_of(p->s.h), buf, device_of(choice), g_sound_mute || choice == "mute",
                          [p](void *b, size_t cap, bool playing, size_t *ahead) {
                              return play_fill(p, (uint8_t *)b, cap, playing, ahead);
                          },
                          [p] { return play_ready(p); },
                          &fell_back, &why);
    if (!p->q) {
        hw_log("sound: PulseAudio: %s\n", why.c_str());
        hw_log(started(why) ? "sound: AudioQueueStart failed\n" : "sound: AudioQueueNewOutput failed\n");
        return;
    }
    device_said("playback", choice, fell_back);
}

// Waits up to ms for fd to become readable; false on a timeout.
bool readable(int fd, int ms) {
    pollfd pf = {fd, POLLIN, 0};
    int n = poll(&pf, 1, ms);
    return n != 0;
}

void count_chunk(play *p, const uint8_t *data, size_t len) {
    g_bytes += len;
    p->received += len;
    if (p->s.h.bits == 16) {
        uint64_t loud = 0;
        for (size_t i = 0; i + 1 < len; i += 2) {
            int v = (int16_t)(data[i] | data[i + 1] << 8);
            if (v < -64 || v > 64) loud++;
        }
        g_not_silent += loud;
    }
    uint64_t w = p->w.load(std::memory_order_relaxed), r = p->r.load(std::memory_order_acquire);
    size_t room = p->ring_size - (size_t)(w - r);
    size_t n = std::min(len, room);
    for (size_t done = 0; done < n;) {
        size_t at = (size_t)((w + done) % p->ring_size);
        size_t piece = std::min(n - done, p->ring_size - at);
        memcpy(&p->ring[at], data + done, piece);
        done += piece;
    }
    p->w.store(w + n, std::memory_order_release);
    p->lost += len - n;
    if (g_sound_off) p->r.store(w + n, std::memory_order_release);
}

void run_playback(const stream &s) {
    play *p = new play;
    p->s = s;
    p->frame = s.h.frame_bytes();
    p->ring_size = (size_t)(2 * s.h.rate) * p->frame;
    p->ring.resize(p->ring_size);
    double start = hw_now();
    p->last_log = start;
    if (const char *d = getenv("TARVEL_SOUND_DUMP")) p->dump = fopen(d, "ab");
    unsigned gen = g_generation;
    play_open(p);
    std::string first = s.rest;
    bool sound_since_gap = false;
    std::vector<uint8_t> buf(16384);
    // A read waits for 40 ms of sound, or gives up after 100 ms with what has
    // come (a gap when nothing has): one call a chunk, and half as many as the
    // client's 20 ms writes.
    timeval wait = {0, 100000};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int low = (int)std::min<size_t>(buf.size(), (size_t)(s.h.rate / 25) * p->frame);
    setsockopt(s.fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
    for (;;) {
        if (g_generation != gen) {
            gen = g_generation;
            pq_close(p->q);
            p->q = nullptr;
            play_open(p);
        }
        const uint8_t *chunk;
        size_t len;
        if (!first.empty()) {
            chunk = (const uint8_t *)first.data();
            len = first.size();
        } else {
            ssize_t n = read(s.fd, buf.data(), buf.size());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (sound_since_gap) g_gaps++;
                sound_since_gap = false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            chunk = buf.data();
            len = (size_t)n;
        }
        count_chunk(p, chunk, len);
        sound_since_gap = true;
        first.clear();
    }
    // The client's end is not the sound's: what is queued is played out first,
    // for no longer than it lasts and 2.5 s more (a sink may start late).
    p->ending = true;
    if (p->q) {
        uint64_t left = p->w - p->r;
        pq_finish(p->q, ms_of(*p, left) / 1000 + 2.5);
    }
    pq_close(p->q);
    if (g_play_reports++ < 60)
        hw_log("sound: a playback stream of %.1f s ended: %.1f s of sound%s, %llu of %llu buffers silence, %llu bytes "
               "lost to a full ring; once begun, %llu buffers part silence and %llu wholly for want of sound; %.1f s "
               "skipped as too late (%llu times)\n",
               hw_now() - start, p->received / (s.h.rate * p->frame),
               g_sound_off ? " (counted, not played)" : g_sound_mute ? " (muted)" : "", (unsigned long long)p->silent,
               (unsigned long long)p->given, (unsigned long long)p->lost.load(), (unsigned long long)p->part_after,
               (unsigned long long)p->silent_after, p->skipped / (s.h.rate * p->frame), (unsigned long long)p->skips);
    if (p->dump) fclose(p->dump);
    delete p;
}

struct cap {
    stream s;
    size_t frame;
    uint64_t sent = 0, dropped = 0;
    std::string carry; // the rest of a frame a short write cut, sent before anything else
    pq *q = nullptr;
};

// Sends without waiting. What the client does not take is dropped, but only
// in whole frames: a write cut inside a frame has the rest of that frame sent
// first next time, so the client always reads whole samples.
void cap_send(cap *c, const void *data, size_t len) {
    while (!c->carry.empty()) {
        ssize_t n = send(c->s.fd, c->carry.data(), c->carry.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            c->dropped += len;
            return;
        }
        c->carry.erase(0, (size_t)n);
    }
    ssize_t n;
    while ((n = send(c->s.fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    size_t took = n > 0 ? (size_t)n : 0;
    size_t cut = took % c->frame ? c->frame - took % c->frame : 0;
    if (cut) c->carry.assign((const char *)data + took, cut);
    c->sent += took + cut;
    c->dropped += len - took - cut;
}

bool generating(const std::string &mic) { return g_mic_tone > 0 || mic == "off"; }

void cap_open(cap *c, const std::string &mic) {
    if (generating(mic)) return;
    size_t buf = (size_t)(c->s.h.rate / 100) * c->frame;
    bool fell_back = false;
    std::string why;
    c->q = pq_open_input(format_of(c->s.h), buf, device_of(mic),
                         [c](const void *d, size_t n) { cap_send(c, d, n); }, &fell_back, &why);
    if (!c->q) {
        hw_log("sound: PulseAudio: %s\n", why.c_str());
        if (started(why)) hw_log("sound: AudioQueueStart (microphone) failed (%d): no permission?\n", -1);
        else hw_log("sound: AudioQueueNewInput failed (%d)\n", -1);
        return;
    }
    device_said("capture", mic, fell_back);
}

const char *cap_source(const cap *c, const std::string &mic) {
    if (g_mic_tone > 0) return "a tone";
    if (mic == "off") return "silence (the microphone off)";
    return c->q ? "the microphone" : "nothing (the microphone did not open)";
}

void run_capture(const stream &s) {
    cap *c = new cap;
    c->s = s;
    c->frame = s.h.frame_bytes();
    fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    double start = hw_now();
    unsigned gen = g_generation;
    std::string mic = mic_choice();
    cap_open(c, mic);
    hw_log("sound: capture %.0f Hz, %u channels, %u bits: %s\n", s.h.rate, s.h.channels, s.h.bits, cap_source(c, mic));
    uint64_t generated = 0;
    double phase = 0;
    const size_t chunk_frames =
        std::max<size_t>(1, std::min<size_t>((size_t)(s.h.rate / 50), 30720 / c->frame));
    std::vector<uint8_t> chunk(chunk_frames * c->frame);
    for (;;) {
        if (g_generation != gen) {
            gen = g_generation;
            pq_close(c->q);
            c->q = nullptr;
            mic = mic_choice();
            cap_open(c, mic);
            generated = (uint64_t)(s.h.rate * (hw_now() - start));
            hw_log("sound: capture now from %s\n", mic == "off"        ? "nothing (off): silence"
                                                   : g_mic_tone > 0    ? "a tone"
                                                   : c->q              ? "the microphone"
                                                                       : "nothing");
        }
        bool gen_on = generating(mic);
        if (readable(s.fd, gen_on ? 10 : 200)) {
            char junk[256];
            ssize_t n = read(s.fd, junk, sizeof junk);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        if (!gen_on) continue;
        uint64_t due = (uint64_t)(s.h.rate * (hw_now() - start));
        double amp = mic == "off" ? 0 : 0.25, step = 2 * M_PI * g_mic_tone / s.h.rate;
        while (generated < due) {
            for (size_t i = 0; i < chunk_frames; i++) {
                double v = amp * sin(phase);
                phase += step;
                uint8_t *f = &chunk[i * c->frame];
                memset(f, 0, c->frame);
                for (unsigned ch = 0; ch < s.h.channels; ch++) {
                    if (s.h.bits == 16) {
                        int16_t x = (int16_t)(v * 32767);
                        memcpy(f + ch * 2, &x, 2);
                    } else if (s.h.bits == 32) {
                        int32_t x = (int32_t)(v * 2147483647.0);
                        memcpy(f + ch * 4, &x, 4);
                    }
                }
            }
            if (phase > 1000 * 2 * M_PI) phase = fmod(phase, 2 * M_PI);
            cap_send(c, chunk.data(), chunk.size());
            generated += chunk_frames;
        }
    }
    pq_close(c->q);
    double per_s = s.h.rate * c->frame;
    hw_log("sound: the capture stream stopped after %.1f s: %.1f s of sound sent, %.1f s dropped\n", hw_now() - start,
           c->sent / per_s, c->dropped / per_s);
    delete c;
}

void *audio_run(void *arg) {
    stream *s = (stream *)arg;
    if (s->h.kind == HW_AUDIO_PLAYBACK) run_playback(*s);
    else if (s->h.kind == HW_AUDIO_CAPTURE) run_capture(*s);
    close(s->fd);
    delete s;
    hw_cap_give(g_stream_cap);
    return nullptr;
}

// The counts as they were when the check was asked for: sound a stream
// counts while the check's thread is still starting is the check's.
struct check {
    int fd;
    double seconds;
    uint64_t b0 = g_bytes, n0 = g_not_silent, gp0 = g_gaps, p0 = g_part_after, s0 = g_silent_after;
    double start = hw_now();
};

// Waits out the check's span, or until the client goes: a client that
// leaves early wants no report, and its thread ends with it. One that only
// shuts its writing side still reads, and waits for the report.
bool client_stays(int fd, double start, double seconds) {
    short events = POLLIN | POLLRDHUP;
    for (double left; (left = seconds - (hw_now() - start)) > 0;) {
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, (int)std::ceil(left * 1000));
        if (n <= 0) continue;
        if (p.revents & (POLLHUP | POLLERR)) return false;
        if (p.revents & POLLRDHUP) {
            events = 0; // only its close, or the end of the span, wakes this now
            continue;
        }
        char junk[256]; // what the client writes means nothing here
        ssize_t r = recv(fd, junk, sizeof junk, MSG_DONTWAIT);
        if (r == 0) events = 0;
        if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

void *check_run(void *arg) {
    check *c = (check *)arg;
    uint64_t b0 = c->b0, n0 = c->n0, gp0 = c->gp0, p0 = c->p0, s0 = c->s0;
    double start = c->start;
    if (client_stays(c->fd, start, c->seconds)) {
        double span = hw_now() - start;
        uint64_t bytes = g_bytes - b0, loud = g_not_silent - n0;
        double secs = bytes / 192000.0;
        char line[512];
        int n = snprintf(line, sizeof line, HW_SOUND_CHECK_REPORT, (unsigned long long)bytes, span, secs,
                         secs / span * 100, (unsigned long long)(bytes >= 2 ? loud * 100 / (bytes / 2) : 0),
                         (unsigned long long)(g_gaps - gp0), (unsigned long long)(g_part_after - p0),
                         (unsigned long long)(g_silent_after - s0));
        for (int done = 0; n > 0 && done < n;) {
            ssize_t w = send(c->fd, line + done, (size_t)(n - done), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += (int)w;
        }
    }
    close(c->fd);
    delete c;
    hw_cap_give(g_check_cap);
    return nullptr;
}

bool start_thread(void *(*fn)(void *), void *arg) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) == 0) {
        pthread_detach(t);
        return true;
    }
    hw_log("sound: no thread for a client: %s\n", strerror(errno));
    return false;
}

} // namespace

void audio_serve(int fd, const std::string &line, const std::string &rest) {
    hw_audio_header h;
    if (!hw_audio_header_parse(line.c_str(), &h)) {
        hw_log("sound: not understood: %s\n", line.c_str());
        close(fd);
        return;
    }
    if (h.kind == HW_AUDIO_OTHER) {
        close(fd);
        return;
    }
    if (!hw_cap_take(g_stream_cap)) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    stream *s = new stream{fd, h, rest.substr(0, 16384)};
    if (!start_thread(audio_run, s)) {
        close(fd);
        delete s;
        hw_cap_give(g_stream_cap);
    }
}

void audio_check(int fd, const std::string &line) {
    if (!hw_cap_take(g_check_cap)) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    check *c = new check{fd, hw_sound_check_seconds(line.data(), line.size())};
    if (!start_thread(check_run, c)) {
        close(fd);
        delete c;
        hw_cap_give(g_check_cap);
    }
}

void audio_watch_choice() {
    note_observe(TARVEL_NOTE_SOUND, [] {
        g_generation++;
        std::string out = out_choice(), mic = mic_choice();
        hw_log("sound: a new choice: out %s, microphone %s\n", out.empty() ? "default" : out.c_str(),
               mic.empty() ? "default" : mic.c_str());
    });
}
