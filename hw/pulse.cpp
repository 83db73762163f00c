#include "hw/pulse.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

struct pq {
    pa_threaded_mainloop *ml = nullptr;
    pa_context *ctx = nullptr;
    pa_stream *st = nullptr;
    bool output = true;
    size_t buf_bytes = 0;
    unsigned bits = 16;
    std::function<size_t(void *, size_t, bool, size_t *)> fill;
    std::function<size_t()> ready;
    std::function<void(const void *, size_t)> take;
    std::vector<uint8_t> buf, out; // a buffer; what one request is given
    size_t filled = 0, written = 0; // of the current playback buffer; equal: none is pending
    unsigned requests = 0;          // the server's requests for sound so far
    bool last_given = false, drained = false, sounding = false;
    pa_time_event *retry = nullptr; // while a request waits for sound
    pa_usec_t wait_from = 0, buf_usec = 0; // since when, before the server plays; a buffer's time
    int found = -1; // the device lookup: -1 waiting, 0 not there, 1 there
};

namespace {

// A server that does not answer within this time counts as not there.
constexpr int WAIT_MS = 3000;

pa_sample_format_t format_of(unsigned bits) {
    switch (bits) {
    case 8:
        return PA_SAMPLE_U8;
    case 24:
        return PA_SAMPLE_S24LE;
    case 32:
        return PA_SAMPLE_S32LE;
    default:
        return PA_SAMPLE_S16LE;
    }
}

// The speaker takes 20 ms buffers: each is filled whole, and written as far
// as the server asks; the rest of it goes first at its next request. What a
// request asks for goes in one write. The server starts playing once it has
// all it asked for at first, so only its later requests mean it has played
// something. Once it plays, the silence it holds before the stream's first
// sound is cut to one buffer, or to as much as that sound falls short of
// what the server keeps queued (so that no buffer after it runs short for
// it): the first sound is heard that much sooner, and all that follows. The
// silence of this request before that sound goes too.
void give(pq *q, pa_stream *s, bool playing) {
    size_t room = pa_stream_writable_size(s);
    if (room == (size_t)-1) return;
    const pa_buffer_attr *attr = pa_stream_get_buffer_attr(s);
    size_t kept = attr ? attr->tlength : 3 * q->buf_bytes, queued = kept > room ? kept - room : 0;
    q->out.clear();
    size_t ahead = 0; // the sound there was for the first buffer that carries any
    while (!q->last_given && room > 0) {
        if (q->written == q->filled) {
            // Once sound has come, a buffer waits for all of its sound while
            // the server has more than half a buffer left to play (before
            // it plays, for a buffer's time): a client paced to the real
            // time is a little late now and then.
            size_t there = q->ready ? q->ready() : SIZE_MAX;
            pa_usec_t now = pa_rtclock_now();
            if ((q->sounding || there > 0) && there < q->buf_bytes &&
                (playing ? queued + q->out.size() > q->buf_bytes / 2
                         : !q->wait_from || now < q->wait_from + q->buf_usec)) {
                if (!q->wait_from) q->wait_from = now;
                pa_context_rttime_restart(q->ctx, q->retry, now + 2 * PA_USEC_PER_MSEC);
                break;
            }
            q->wait_from = 0;
            size_t sound = 0;
            q->filled = q->fill(q->buf.data(), q->buf_bytes, playing, &sound);
            if (sound) {
                ahead = sound;
                q->out.clear();
                q->sounding = q->ready != nullptr;
            }
            // The server's 8-bit samples are unsigned, the stream's signed.
            if (q->bits == 8)
                for (size_t i = 0; i < q->filled; i++) q->buf[i] ^= 0x80;
            q->written = 0;
        }
        size_t n = std::min(room, q->filled - q->written);
        q->out.insert(q->out.end(), q->buf.begin() + (ptrdiff_t)q->written,
                      q->buf.begin() + (ptrdiff_t)(q->written + n));
        q->written += n;
        room -= n;
        if (q->written == q->filled && q->filled < q->buf_bytes) q->last_given = true;
    }
    if (q->out.empty()) return;
    if (ahead && playing) {
        size_t silence = std::min(queued, std::max(q->buf_bytes, kept > ahead ? kept - ahead : 0));
        pa_stream_write(s, q->out.data(), q->out.size(), nullptr, (int64_t)silence, PA_SEEK_RELATIVE_ON_READ);
    } else {
        pa_stream_write(s, q->out.data(), q->out.size(), nullptr, 0, PA_SEEK_RELATIVE);
    }
}

void on_write(pa_stream *s, size_t, void *arg) {
    pq *q = (pq *)arg;
    give(q, s, q->requests++ > 0);
}

void on_retry(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *arg) {
    pq *q = (pq *)arg;
    if (q->st && pa_stream_get_state(q->st) == PA_STREAM_READY) give(q, q->st, true);
}

void on_drained(pa_stream *, int, void *arg) { ((pq *)arg)->drained = true; }

void on_read(pa_stream *s, size_t, void *arg) {
    pq *q = (pq *)arg;
    const void *data;
    size_t n;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
        if (data && n) {
            if (q->bits == 8) {
                q->buf.assign((const uint8_t *)data, (const uint8_t *)data + n);
                for (auto &b : q->buf) b ^= 0x80;
                q->take(q->buf.data(), n);
            } else {
                q->take(data, n);
            }
        }
        if (n == 0) break;
        pa_stream_drop(s);
    }
}

void on_sink(pa_context *, const pa_sink_info *, int eol, void *arg) {
    pq *q = (pq *)arg;
    if (q->found < 0) q->found = eol < 0 ? 0 : 1;
}
void on_source(pa_context *, const pa_source_info *, int eol, void *arg) {
    pq *q = (pq *)arg;
    if (q->found < 0) q->found = eol < 0 ? 0 : 1;
}

// Waits, with the main loop locked, until done() or ms have passed.
template <typename F> bool wait_for(pq *q, F done, int ms = WAIT_MS) {
    for (int waited = 0; !done(); waited += 5) {
        if (waited >= ms) return false;
        pa_threaded_mainloop_unlock(q->ml);
        usleep(5000);
        pa_threaded_mainloop_lock(q->ml);
    }
    return true;
}

std::string reason(pq *q, const char *what) {
    int e = q->ctx ? pa_context_errno(q->ctx) : PA_ERR_INTERNAL;
    return std::string(what) + ": " + (e ? pa_strerror(e) : "no answer from the sound server");
}

pq *open_queue(pq *q, const pq_format &f, size_t buf_bytes, const std::string &device, bool muted, bool *fell_back,
               std::string *why) {
    bool output = q->output;
    q->buf_bytes = buf_bytes;
    q->buf_usec = (pa_usec_t)buf_bytes * PA_USEC_PER_SEC / ((pa_usec_t)f.rate * f.channels * (f.bits / 8));
    q->bits = f.bits;
    q->buf.resize(buf_bytes);
    q->out.reserve(8 * buf_bytes);
    q->filled = q->written = buf_bytes;
    *fell_back = false;
    q->ml = pa_threaded_mainloop_new();
    q->ctx = q->ml ? pa_context_new(pa_threaded_mainloop_get_api(q->ml), "tarvel_hw") : nullptr;
    if (!q->ctx || pa_context_connect(q->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(q->ml) < 0) {
        *why = reason(q, "connect");
        pq_close(q);
        return nullptr;
    }
    pa_threaded_mainloop_lock(q->ml);
    auto ctx_done = [q] {
        pa_context_state_t s = pa_context_get_state(q->ctx);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    };
    if (!wait_for(q, ctx_done) || pa_context_get_state(q->ctx) != PA_CONTEXT_READY) {
        *why = reason(q, "connect");
        pa_threaded_mainloop_unlock(q->ml);
        pq_close(q);
        return nullptr;
    }
    const char *dev = nullptr;
    if (!device.empty()) {
        pa_operation *op = output ? pa_context_get_sink_info_by_name(q->ctx, device.c_str(), on_sink, q)
                                  : pa_context_get_source_info_by_name(q->ctx, device.c_str(), on_source, q);
        if (op) {
            wait_for(q, [q] { return q->found >= 0; });
            pa_operation_unref(op);
        }
        if (q->found == 1) dev = device.c_str();
        else *fell_back = true;
    }
    pa_sample_spec ss = {format_of(f.bits), f.rate, (uint8_t)f.channels};
    q->st = pa_stream_new(q->ctx, output ? "playback" : "capture", &ss, nullptr);
    if (!q->st) {
        *why = reason(q, "stream");
        pa_threaded_mainloop_unlock(q->ml);
        pq_close(q);
        return nullptr;
    }
    // Three buffers in flight for playback, each asked for as one has been
    // played; capture in pieces of one buffer.
    pa_buffer_attr a;
    a.maxlength = (uint32_t)-1;
    a.tlength = output ? (uint32_t)(3 * buf_bytes) : (uint32_t)-1;
    a.prebuf = (uint32_t)-1;
    a.minreq = output ? (uint32_t)buf_bytes : (uint32_t)-1;
    a.fragsize = output ? (uint32_t)-1 : (uint32_t)buf_bytes;
    int r;
    if (output) {
        q->retry = pa_context_rttime_new(q->ctx, PA_USEC_INVALID, on_retry, q);
        pa_stream_set_write_callback(q->st, on_write, q);
        pa_cvolume vol;
        pa_cvolume_mute(&vol, ss.channels);
        r = pa_stream_connect_playback(q->st, dev, &a, PA_STREAM_ADJUST_LATENCY, muted ? &vol : nullptr, nullptr);
    } else {
        pa_stream_set_read_callback(q->st, on_read, q);
        r = pa_stream_connect_record(q->st, dev, &a, PA_STREAM_ADJUST_LATENCY);
    }
    auto st_done = [q] {
        pa_stream_state_t s = pa_stream_get_state(q->st);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    };
    if (r < 0 || !wait_for(q, st_done) || pa_stream_get_state(q->st) != PA_STREAM_READY) {
        *why = reason(q, "start");
        pa_threaded_mainloop_unlock(q->ml);
        pq_close(q);
        return nullptr;
    }
    pa_threaded_mainloop_unlock(q->ml);
    return q;
}

} // namespace

pq *pq_open_output(const pq_format &f, size_t buf_bytes, const std::string &device, bool muted,
                   std::function<size_t(void *, size_t, bool, size_t *)> fill, std::function<size_t()> ready,
                   bool *fell_back, std::string *why) {
    pq *q = new pq;
    q->fill = std::move(fill);
    q->ready = std::move(ready);
    return open_queue(q, f, buf_bytes, device, muted, fell_back, why);
}

pq *pq_open_input(const pq_format &f, size_t buf_bytes, const std::string &device,
                  std::function<void(const void *, size_t)> take, bool *fell_back, std::string *why) {
    pq *q = new pq;
    q->output = false;
    q->take = std::move(take);
    return open_queue(q, f, buf_bytes, device, false, fell_back, why);
}

bool pq_finish(pq *q, double timeout_s) {
    if (!q || !q->st) return false;
    auto start = std::chrono::steady_clock::now();
    auto left_ms = [&] {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return std::max(0, (int)(timeout_s * 1000) - (int)spent.count());
    };
    pa_threaded_mainloop_lock(q->ml);
    auto gone = [q] { return pa_stream_get_state(q->st) != PA_STREAM_READY; };
    bool ok = wait_for(q, [&] { return q->last_given || gone(); }, left_ms()) && !gone();
    if (ok) {
        pa_operation *op = pa_stream_drain(q->st, on_drained, q);
        ok = op && wait_for(q, [&] { return q->drained || gone(); }, left_ms()) && q->drained;
        if (op) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
    }
    pa_threaded_mainloop_unlock(q->ml);
    return ok;
}

void pq_close(pq *q) {
    if (!q) return;
    if (q->ml) {
        pa_threaded_mainloop_lock(q->ml);
        if (q->retry) pa_threaded_mainloop_get_api(q->ml)->time_free(q->retry);
        if (q->st) {
            pa_stream_set_write_callback(q->st, nullptr, nullptr);
            pa_stream_set_read_callback(q->st, nullptr, nullptr);
            pa_stream_disconnect(q->st);
            pa_stream_unref(q->st);
        }
        if (q->ctx) {
            pa_context_disconnect(q->ctx);
            pa_context_unref(q->ctx);
        }
        pa_threaded_mainloop_unlock(q->ml);
        pa_threaded_mainloop_stop(q->ml);
        pa_threaded_mainloop_free(q->ml);
    }
    delete q;
}
