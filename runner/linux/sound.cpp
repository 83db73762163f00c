// The ALSA card 0: a control device, one playback PCM and one capture PCM.
// Each direction has one state for the whole process; the hardware position
// comes from the uptime clock at the nominal rate, so no host audio call is
// needed. Sound is streamed to and from the hardware service, whose
// connection never blocks the guest: playback is paced by sleeping against
// the clock, and what the service does not take is dropped and counted.
#include "common/hwproto.h"
#include "platform/clock.h"
#include "runner/linux/devabi.h"
#include "runner/linux/devices.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/peers.h"
#include "runner/linux/syscall.h"
#include "runner/linux/time.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct pcm_state {
    uint32_t rate, channels, bits, buffer;
    int32_t state;  // 0 open, 1 set up, 2 prepared, 3 running
    uint64_t appl, base;
    int64_t start_ns;
    uint32_t period, reports;
    uint32_t frame() const { return channels * bits / 8; }
};

pcm_state g_pcm = {48000, 2, 16, 1088, 0, 0, 0, 0, 272, 0};
pcm_state g_cap = {48000, 1, 16, 1024, 0, 0, 0, 0, 256, 0};
int g_pcm_sock = -1, g_cap_sock = -1;

constexpr uint64_t RING = 0x100000;
uint8_t g_cap_ring[RING];
uint64_t g_cap_in, g_cap_out, g_cap_quiet;
int64_t g_cap_read_ns;  // when the guest last took captured sound

// The current run of playback and the TARVEL_PCM profile.
std::atomic<uint64_t> g_run_frames, g_run_dropped, g_run_underruns, g_runs;
std::atomic<uint64_t> g_prof_writes, g_prof_frames, g_prof_sleep_ns, g_prof_sync, g_prof_status, g_prof_delay,
    g_prof_other;
int64_t g_prof_since;

constexpr uint64_t MAX_FRAMES = 1048576;
constexpr int32_t OPEN = 0, SETUP = 1, PREPARED = 2, RUNNING = 3;

int64_t now_ns() { return tarvel_clock_ns(TARVEL_CLOCK_UPTIME); }

// base + the frames the nominal rate gives since the start (128-bit, so an
// unbroken stream of days does not overflow).
uint64_t clock_pos(const pcm_state &s) {
    int64_t elapsed = now_ns() - s.start_ns;
    if (elapsed < 0) elapsed = 0;
    return s.base + (uint64_t)((unsigned __int128)elapsed * s.rate / 1000000000u);
}

void close_sock(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

int connect_hw(hw_audio_kind kind, const pcm_state &s) {
    char line[64];
    if (hw_audio_header_line(line, sizeof line, kind, s.rate, s.channels, s.bits) < 0) return -1;
    return tarvel_hw_connect(line);
}

// Playback position, with the underrun rule: a clock past what was written
// restarts the stream from now.
uint64_t pcm_played() {
    if (g_pcm.state != RUNNING) return g_pcm.appl;
    uint64_t hw = clock_pos(g_pcm);
    if (hw > g_pcm.appl) {
        if (hw - g_pcm.appl > g_pcm.period) g_run_underruns++;
        g_pcm.base = g_pcm.appl;
        g_pcm.start_ns = now_ns();
        hw = g_pcm.appl;
    }
    return hw;
}

uint64_t cap_hw() { return g_cap.state == RUNNING ? clock_pos(g_cap) : g_cap.appl; }

void pcm_run_report(const char *why) {
    if (g_pcm.state != RUNNING || !g_run_frames) return;
    if (g_runs.fetch_add(1) < 60)
        fprintf(stderr,
                "tarvel: sound: a stretch of %.1f s ended (%s): %.1f s of sound written, %llu bytes of it not taken "
                "by the host, %llu times run dry\n",
                (double)(now_ns() - g_pcm.start_ns) / 1e9, why, (double)g_run_frames / g_pcm.rate,
                (unsigned long long)g_run_dropped.load(), (unsigned long long)g_run_underruns.load());
    g_run_frames = 0;
    g_run_dropped = 0;
    g_run_underruns = 0;
}

void pcm_start() {
    if (g_pcm_sock < 0) g_pcm_sock = connect_hw(HW_AUDIO_PLAYBACK, g_pcm);
    g_pcm.start_ns = now_ns();
    g_pcm.base = g_pcm.appl;
    g_pcm.state = RUNNING;
}

void cap_start() {
    g_cap_in = g_cap_out = 0;
    g_cap.start_ns = now_ns();
    g_cap.base = g_cap.appl;
    g_cap.state = RUNNING;
    g_cap_quiet = (uint64_t)g_cap.rate * 3 / 100;
    g_cap_read_ns = g_cap.start_ns;
    if (g_cap_sock < 0) g_cap_sock = connect_hw(HW_AUDIO_CAPTURE, g_cap);
    if (g_cap.reports++ < 30)
        fprintf(stderr, "tarvel: sound: capture started%s\n", g_cap_sock < 0 ? " (no tarvel_hw: silence)" : "");
}

bool prof_on() { return g_settings.pcm; }

void pcm_prof_tick() {
    int64_t now = tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    if (!g_prof_since) g_prof_since = now;
    if (now - g_prof_since < 5000000000ll) return;
    fprintf(stderr,
            "tarvel: sound: in %.1f s: %llu writes, %.2f s of sound, %.2f s asleep for the card's pace; %llu SYNC_PTR, "
            "%llu STATUS, %llu DELAY, %llu other calls\n",
            (double)(now - g_prof_since) / 1e9, (unsigned long long)g_prof_writes.load(),
            (double)g_prof_frames / g_pcm.rate, (double)g_prof_sleep_ns / 1e9, (unsigned long long)g_prof_sync.load(),
            (unsigned long long)g_prof_status.load(), (unsigned long long)g_prof_delay.load(),
            (unsigned long long)g_prof_other.load());
    g_prof_since = now;
    g_prof_writes = g_prof_frames = g_prof_sleep_ns = g_prof_other = 0;
}

// Zero bytes up to the next frame boundary, so that the service's stream
// stays aligned; a service that takes nothing within the period loses the
// connection instead of holding the guest.
void pad_frame(uint64_t written) {
    uint32_t f = g_pcm.frame();
    uint64_t left = (f - written % f) % f;
    static const uint8_t zero[64] = {};
    int64_t end = now_ns() + (int64_t)g_pcm.period * 1000000000ll / g_pcm.rate;
    while (left && g_pcm_sock >= 0) {
        ssize_t w = send(g_pcm_sock, zero, left < sizeof zero ? left : sizeof zero, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            left -= (uint64_t)w;
            continue;
        }
        int64_t wait_ms = (end - now_ns()) / 1000000;
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || wait_ms <= 0) {
            close_sock(g_pcm_sock);
            return;
        }
        pollfd p = {g_pcm_sock, POLLOUT, 0};
        poll(&p, 1, (int)(wait_ms < 1 ? 1 : wait_ms));
    }
}

int64_t pcm_write(uint64_t arg) {
    auto *x = tarvel_gptr<linux_snd_xferi>(arg);
    uint64_t frames = x->frames;
    if (frames > MAX_FRAMES) return -LX_EINVAL;
    if (g_pcm.state < PREPARED) return -77;  // EBADFD
    if (g_pcm.state == PREPARED) pcm_start();
    uint64_t bytes = frames * g_pcm.frame();
    const uint8_t *src = tarvel_gptr<const uint8_t>(x->buf);
    uint64_t done = 0;
    while (done < bytes && g_pcm_sock >= 0) {
        ssize_t w = send(g_pcm_sock, src + done, bytes - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            done += (uint64_t)w;
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            close_sock(g_pcm_sock);
            break;
        }
        pad_frame(done);
        break;
    }
    g_run_dropped += bytes - done;
    g_pcm.appl += frames;
    g_run_frames += frames;
    uint64_t queued = g_pcm.appl - pcm_played();
    int64_t slept = 0;
    if (queued > g_pcm.buffer) {
        slept = (int64_t)((unsigned __int128)(queued - g_pcm.buffer) * 1000000000u / g_pcm.rate);
        precise_sleep(slept, nullptr);
    }
    if (prof_on()) {
        g_prof_writes++;
        g_prof_frames += frames;
        g_prof_sleep_ns += (uint64_t)slept;
        pcm_prof_tick();
    }
    x->result = (int64_t)frames;
    return 0;
}

void cap_pull() {
    uint8_t buf[8192];
    while (g_cap_sock >= 0) {
        ssize_t n = recv(g_cap_sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            close_sock(g_cap_sock);
            return;
        }
        for (ssize_t i = 0; i < n;) {
            uint64_t at = g_cap_in % RING;
            uint64_t k = RING - at < (uint64_t)(n - i) ? RING - at : (uint64_t)(n - i);
            memcpy(g_cap_ring + at, buf + i, k);
            g_cap_in += k;
            i += (ssize_t)k;
        }
        if (g_cap_in - g_cap_out > RING) g_cap_out = g_cap_in - RING;
    }
}

// Frames for the guest: owed leading silence first, then received sound
// (the oldest skipped when more than 100 ms waits), then zeros.
void cap_fill(uint8_t *dst, uint64_t frames) {
    uint64_t f = g_cap.frame();
    cap_pull();
    uint64_t silence = g_cap_quiet < frames ? g_cap_quiet : frames;
    g_cap_quiet -= silence;
    memset(dst, 0, silence * f);
    uint64_t waiting = (g_cap_in - g_cap_out) / f;
    if (waiting + silence > frames + g_cap.rate / 10) {
        uint64_t keep = frames + (uint64_t)g_cap.rate * 3 / 100 - silence;
        if (waiting > keep) {
            g_cap_out += (waiting - keep) * f;
            waiting = keep;
        }
    }
    uint64_t take = waiting < frames - silence ? waiting : frames - silence;
    for (uint64_t i = 0; i < take * f;) {
        uint64_t at = g_cap_out % RING;
        uint64_t k = RING - at < take * f - i ? RING - at : take * f - i;
        memcpy(dst + silence * f + i, g_cap_ring + at, k);
        g_cap_out += k;
        i += k;
    }
    memset(dst + (silence + take) * f, 0, (frames - silence - take) * f);
}

int64_t cap_read(uint64_t arg) {
    auto *x = tarvel_gptr<linux_snd_xferi>(arg);
    uint64_t frames = x->frames;
    if (frames > MAX_FRAMES) return -LX_EINVAL;
    if (g_cap.state < PREPARED) return -77;
    if (g_cap.state == PREPARED) cap_start();
    // After a pause of the guest the connection holds old sound: a service
    // that drops what does not fit stopped adding to it once it was full.
    // That is dropped, and what the service sends now waited for briefly.
    if (g_cap_sock >= 0 && now_ns() - g_cap_read_ns > 250000000) {
        cap_pull();
        g_cap_out = g_cap_in;
        for (int i = 0; i < 10 && g_cap_sock >= 0 && (g_cap_in - g_cap_out) / g_cap.frame() < frames; i++) {
            precise_sleep(5000000, nullptr);
            cap_pull();
        }
    }
    uint64_t avail = cap_hw() - g_cap.appl;
    if (avail > g_cap.buffer) {
        g_cap.appl = cap_hw() - g_cap.buffer;
        avail = g_cap.buffer;
    }
    while (avail < frames) {
        cap_pull();
        int64_t ns = (int64_t)((frames - avail) * 1000000000ull / g_cap.rate);
        precise_sleep(ns < 20000000 ? ns : 20000000, nullptr);
        avail = cap_hw() - g_cap.appl;
    }
    cap_fill(tarvel_gptr<uint8_t>(x->buf), frames);
    g_cap_read_ns = now_ns();
    g_cap.appl += frames;
    x->result = (int64_t)frames;
    return 0;
}

// The single value of interval i (minimum = maximum, an integer).
void set_interval(linux_snd_hw_params &p, int i, uint32_t v) { p.intervals[i] = {v, v, LX_SND_INTERVAL_INTEGER}; }

int64_t pcm_hw_params(pcm_state &s, uint64_t arg, bool capture) {
    linux_snd_hw_params p;
    memcpy(&p, tarvel_gptr(arg), sizeof p);
    uint32_t channels = p.intervals[LX_SND_CHANNELS].min, rate = p.intervals[LX_SND_RATE].min;
    if (channels < 1 || channels > 8 || rate < 4000 || rate > 192000) return -LX_EINVAL;
    uint32_t period = p.intervals[LX_SND_PERIOD_SIZE].min;
    if (period < 1 || period > 65536) period = rate / 50;
    uint32_t bits = p.intervals[LX_SND_SAMPLE_BITS].min;
    if (bits < 1 || bits > 32) {
        const uint32_t *fmt = p.masks[LX_SND_MASK_FORMAT];
        auto has = [&](int f) { return fmt[f / 32] >> (f % 32) & 1; };
        bits = has(LX_SND_FORMAT_S16_LE)                               ? 16
               : has(LX_SND_FORMAT_S24_LE) || has(LX_SND_FORMAT_S32_LE) ? 32
               : has(LX_SND_FORMAT_S8)                                 ? 8
                                                                       : 16;
    }
    // A frame is whole bytes, as every format a driver offers makes it.
    if (channels * bits % 8) return -LX_EINVAL;
    uint32_t periods = p.intervals[LX_SND_PERIODS].min;
    if (periods < 1 || periods > 64) periods = 4;
    uint32_t buffer = period * periods;
    set_interval(p, LX_SND_SAMPLE_BITS, bits);
    set_interval(p, LX_SND_FRAME_BITS, channels * bits);
    set_interval(p, LX_SND_PERIOD_SIZE, period);
    set_interval(p, LX_SND_PERIODS, periods);
    set_interval(p, LX_SND_BUFFER_SIZE, buffer);
    // As a driver fills them in: the rate as a fraction, the sample bits used.
    p.msbits = bits;
    p.rate_num = rate;
    p.rate_den = 1;
    memcpy(tarvel_gptr(arg), &p, sizeof p);
    s.rate = rate;
    s.channels = channels;
    s.bits = bits;
    s.period = period;
    s.buffer = buffer;
    s.state = SETUP;
    if (s.reports++ == 0)
        fprintf(stderr, "tarvel: sound %sdevice set up: %u channels, %u Hz, %u bits, buffer %u frames\n",
                capture ? "capture " : "", channels, rate, bits, buffer);
    return 0;
}

void status(bool capture, uint64_t arg) {
    pcm_state &s = capture ? g_cap : g_pcm;
    uint64_t hw = capture ? cap_hw() : pcm_played();
    linux_snd_status st = {};
    st.state = s.state;
    st.appl_ptr = s.appl;
    st.hw_ptr = hw;
    if (capture) {
        uint64_t a = hw - s.appl < s.buffer ? hw - s.appl : s.buffer;
        st.delay = (int64_t)a;
        st.avail = st.avail_max = a;
    } else {
        uint64_t delay = s.appl - hw;
        st.delay = (int64_t)delay;
        st.avail = st.avail_max = delay > s.buffer ? 0 : s.buffer - delay;
    }
    memcpy(tarvel_gptr(arg), &st, sizeof st);
}

void sync_ptr(bool capture, uint64_t arg) {
    pcm_state &s = capture ? g_cap : g_pcm;
    auto *g = tarvel_gptr<linux_snd_sync_ptr>(arg);
    uint32_t flags = g->flags;
    uint64_t hw = capture ? cap_hw() : pcm_played();
    int64_t now = now_ns();
    memset(&g->s, 0, sizeof g->s);
    g->s.state = s.state;
    g->s.hw_ptr = hw;
    g->s.tstamp_sec = now / 1000000000;
    g->s.tstamp_nsec = now % 1000000000;
    if (!(flags & LX_SND_SYNC_PTR_APPL)) g->c.appl_ptr = s.appl;
    if (!(flags & LX_SND_SYNC_PTR_AVAIL_MIN)) g->c.avail_min = 1;
}

void pcm_info(bool capture, uint64_t arg) {
    uint8_t *b = tarvel_gptr<uint8_t>(arg);
    memset(b, 0, 288);
    // snd_pcm_info: device, subdevice, stream, card, id[64], name[80],
    // subname[32], dev_class, dev_subclass, subdevices_count ...
    uint32_t stream = capture ? 1 : 0, count = 1;
    memcpy(b + 8, &stream, 4);
    memcpy(b + 16, "tarvel", 7);
    const char *name = capture ? "Tarvel capture" : "Tarvel playback";
    memcpy(b + 80, name, strlen(name) + 1);
    memcpy(b + 200, &count, 4);
}

int64_t pcm_ioctl(int, int32_t kind, uint32_t request, uint64_t arg) {
    bool capture = kind == 2;
    pcm_state &s = capture ? g_cap : g_pcm;
    if (prof_on() && !capture) {
        if (request == 0xc0884123) g_prof_sync++;
        else if (request == 0x80984120 || request == 0xc0984124) g_prof_status++;
        else if (request == 0x80084121) g_prof_delay++;
        else if (request != 0x40184150) g_prof_other++;
    }
    switch (request) {
    case 0x80044100:  // PVERSION
        *tarvel_gptr<int32_t>(arg) = 0x20012;
        return 0;
    case 0x81204101:
        pcm_info(capture, arg);
        return 0;
    case 0xc2604110:  // HW_REFINE
        return 0;
    case 0xc2604111:
        return pcm_hw_params(s, arg, capture);
    case 0x4112:  // HW_FREE
        if (!capture) pcm_run_report("freed");
        close_sock(capture ? g_cap_sock : g_pcm_sock);
        s.state = OPEN;
        return 0;
    case 0xc0884113:  // SW_PARAMS
        return 0;
    case 0x80984120: case 0xc0984124:
        status(capture, arg);
        return 0;
    case 0x80084121: {  // DELAY
        int64_t d = capture ? (int64_t)(cap_hw() - s.appl) : (int64_t)(s.appl - pcm_played());
        *tarvel_gptr<int64_t>(arg) = d;
        return 0;
    }
    case 0x4122:  // HWSYNC
        return 0;
    case 0xc0884123:
        sync_ptr(capture, arg);
        return 0;
    case 0x4140: case 0x4141:  // PREPARE, RESET
        if (!capture) pcm_run_report("prepared again");
        s.appl = s.base = 0;
        s.state = PREPARED;
        if (capture) close_sock(g_cap_sock);
        return 0;
    case 0x4142:  // START
        if (capture) cap_start();
        else pcm_start();
        return 0;
    case 0x4143: case 0x4144:  // DROP, DRAIN
        if (!capture) {
            pcm_run_report("stopped");
            s.appl = pcm_played();
        }
        close_sock(capture ? g_cap_sock : g_pcm_sock);
        s.state = SETUP;
        return 0;
    case 0x40044145:  // PAUSE
    case 0x4147: case 0x4148: case 0x40044103: case 0x40044104:
        return 0;
    case 0x40184150:
        return capture ? -LX_ENOTTY : pcm_write(arg);
    case 0x80184151:
        return capture ? cap_read(arg) : -LX_ENOTTY;
    default:
        return -LX_ENOTTY;
    }
}

int64_t pcm_ready_in(int kind) {
    if (kind == 2) {
        if (g_cap.state < PREPARED) return -1;
        if (g_cap.state == PREPARED) return 0;
        uint64_t want = g_cap.period ? g_cap.period : 1;
        uint64_t have = cap_hw() - g_cap.appl;
        return have >= want ? 0 : (int64_t)((want - have) * 1000000000ull / g_cap.rate) + 1;
    }
    if (g_pcm.state < PREPARED) return -1;
    uint64_t queued = g_pcm.appl - pcm_played();
    if (queued < g_pcm.buffer) return 0;
    return (int64_t)(((queued - g_pcm.buffer) * 1000000000ull + 1000000000ull) / g_pcm.rate);
}

// Closing a PCM descriptor ends its direction's connection; capture also
// goes back to open, playback keeps its state.
void pcm_close(int, int32_t kind) {
    if (kind == 2) {
        close_sock(g_cap_sock);
        g_cap.state = OPEN;
    } else {
        close_sock(g_pcm_sock);
    }
}

// The card's clock says when a stream is ready, not the null device behind
// its descriptor: playback for writing, capture for reading.
short pcm_poll(int, int32_t kind, int64_t *in) {
    *in = pcm_ready_in(kind);
    return kind == 1 ? POLLOUT : POLLIN;
}

}  // namespace

// Two processes writing into one connection would interleave their sound:
// the child's streams connect anew when it starts them.
void tarvel_sound_forked() {
    close_sock(g_pcm_sock);
    close_sock(g_cap_sock);
}

namespace {

int64_t sndctl_ioctl(int, int32_t, uint32_t request, uint64_t arg) {
    if ((request >> 8 & 0xff) != 'U') return -LX_ENOTTY;
    uint32_t size = request >> 16 & 0x3fff;
    bool reads = request >> 31;
    switch (request & 0xff) {
    case 0x00:  // PVERSION
        *tarvel_gptr<int32_t>(arg) = 0x20007;
        return 0;
    case 0x01:  // CARD_INFO: card, pad, then the id
        memset(tarvel_gptr(arg), 0, size);
        memcpy(tarvel_gptr<uint8_t>(arg) + 8, "tarvel", 7);
        return 0;
    case 0x10: {  // ELEM_LIST: offset, space, used, count
        auto *w = tarvel_gptr<uint32_t>(arg);
        w[2] = 0;
        w[3] = 0;
        return 0;
    }
    case 0x16:  // SUBSCRIBE_EVENTS
        return 0;
    case 0x11: case 0x12: case 0x13:
        if (reads) memset(tarvel_gptr(arg), 0, size);
        return -LX_ENOENT;
    default:
        if (reads) memset(tarvel_gptr(arg), 0, size);
        return 0;
    }
}

}  // namespace

const tarvel_fd_ops tarvel_pcm_fd_ops = {
    .kind = TARVEL_FD_PCM,
    .ioctl = pcm_ioctl,
    .poll = pcm_poll,
    .close = pcm_close,
};

const tarvel_fd_ops tarvel_sndctl_fd_ops = {
    .kind = TARVEL_FD_SNDCTL,
    .ioctl = sndctl_ioctl,
};
