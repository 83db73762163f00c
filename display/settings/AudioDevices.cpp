/*
 * Keeps a current list of PulseAudio sinks and sources for callers on other threads. list()
 * connects on first use and waits briefly for the first answer; after that, server events drive
 * reload() on the connection's thread. A reload fills the next_ lists there and publishes both
 * together under mu_, which guards the published lists. Callbacks run with the mainloop lock held
 * and then take mu_, so no code may wait for the mainloop lock or its thread while holding mu_.
 */
#include "display/settings/AudioDevices.h"

#include <pulse/pulseaudio.h>

#include <QMutexLocker>

#include <ctime>

namespace {

// A server that has not answered within this time counts as absent.
constexpr double kWaitS = 2.0;

// Monotonic, so a change of the wall clock neither stretches nor cuts the waits.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

QString text_of(const char *s) {
    return s ? QString::fromUtf8(s) : QString();
}

} // namespace

void AudioDevices::onState(pa_context *c, void *self) {
    auto *d = (AudioDevices *)self;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        // Subscribing comes before the first reading, so a device that appears in between still
        // raises an event.
        pa_context_set_subscribe_callback(c, onEvent, d);
        pa_operation_unref(pa_context_subscribe(
            c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr));
        d->reload();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        QMutexLocker l(&d->mu_);
        // Ends a wait in list() early and allows a later reconnect; the lists are emptied so that
        // vanished devices are not offered.
        d->failed_ = true;
        d->sinks_.clear();
        d->sources_.clear();
        pa_threaded_mainloop_signal(d->ml_, 0);
        break;
    }
    default:
        break;
    }
}

void AudioDevices::onEvent(pa_context *, pa_subscription_event_type_t type, uint32_t, void *self) {
    int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE)
        ((AudioDevices *)self)->reload();
}

// On the connection's thread: reads both lists afresh; the last of the two
// answers publishes them.
void AudioDevices::reload() {
    // Several changes during one reading cost a single extra one: if generation_ goes from 4 to 6,
    // the finished reading still holds 4, sees the difference and reloads once.
    if (pending_ > 0) {
        // A change while a reading runs: read again once it ends.
        generation_++;
        return;
    }
    // One for each of the two requests below; whichever ends last publishes.
    pending_ = 2;
    next_sinks_.clear();
    next_sources_.clear();
    unsigned gen = generation_;
    auto done = [](AudioDevices *d, unsigned g) {
        if (--d->pending_ > 0) return;
        {
            QMutexLocker l(&d->mu_);
            d->sinks_ = d->next_sinks_;
            d->sources_ = d->next_sources_;
            d->ready_ = true;
        }
        pa_threaded_mainloop_signal(d->ml_, 0);
        if (d->generation_ != g) d->reload();
    };
    // Each request gets its own heap copy, since the answers arrive after reload() has returned.
    // The callback deletes it at the end of its list.
    struct Ctx {
        AudioDevices *d;
        unsigned gen;
        void (*done)(AudioDevices *, unsigned);
    };
    pa_operation *o = pa_context_get_sink_info_list(
        ctx_,
        [](pa_context *, const pa_sink_info *i, int eol, void *arg) {
            auto *c = (Ctx *)arg;
            // eol is nonzero at the end and also on an error, and i is not valid then. A failed
            // request therefore still counts as answered.
            if (eol) {
                c->done(c->d, c->gen);
                delete c;
                return;
            }
            if (i->channel_map.channels > 0)
                c->d->next_sinks_.append({text_of(i->name), i->description && *i->description
                                                                ? text_of(i->description)
                                                                : text_of(i->name)});
        },
        new Ctx{this, gen, done});
    if (o) pa_operation_unref(o);
    o = pa_context_get_source_info_list(
        ctx_,
        [](pa_context *, const pa_source_info *i, int eol, void *arg) {
            auto *c = (Ctx *)arg;
            if (eol) {
                c->done(c->d, c->gen);
                delete c;
                return;
            }
            if (i->monitor_of_sink == PA_INVALID_INDEX && i->channel_map.channels > 0)
                c->d->next_sources_.append({text_of(i->name), i->description && *i->description
                                                                  ? text_of(i->description)
                                                                  : text_of(i->name)});
        },
        new Ctx{this, gen, done});
    if (o) pa_operation_unref(o);
}

void AudioDevices::disconnect() {
    if (!ml_) return;
    // The thread is stopped first, so no callback runs beside the teardown. Disconnecting may
    // still call onState on this thread, which takes mu_ and signals ml_: the caller must not hold
    // mu_, and the mainloop is freed last.
    pa_threaded_mainloop_stop(ml_);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_free(ml_);
    ml_ = nullptr;
    ctx_ = nullptr;
}

bool AudioDevices::connect() {
    // The retry delay counts from the attempt, not from the failure: a server lost after an hour
    // is tried again on the next list().
    tried_ = now_s();
    ready_ = failed_ = false;
    // A connection dropped during a reading leaves this above 0, and reload() would then never
    // start a new one.
    pending_ = 0;
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return false;
    pa_proplist *p = pa_proplist_new();
    pa_proplist_sets(p, PA_PROP_APPLICATION_NAME, "Tarvel");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), "Tarvel", p);
    pa_proplist_free(p);
    pa_context_set_state_callback(ctx_, onState, this);
    // An immediate failure still leaves a mainloop to tear down, so connect() returns true and
    // list() sees failed_.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) failed_ = true;
    pa_threaded_mainloop_start(ml_);
    return true;
}

ChoiceList AudioDevices::list(bool input) {
    QMutexLocker l(&mu_);
    // No server, or it went away: try again, at most every few seconds.
    if (!ml_ || (failed_ && now_s() - tried_ > 5)) {
        l.unlock();
        disconnect();
        if (!connect()) return {};
        l.relock();
    }
    if (!ready_ && !failed_) {
        // The first answer: wait for it, a little.
        l.unlock();
        double end = now_s() + kWaitS;
        pa_threaded_mainloop_lock(ml_);
        for (;;) {
            {
                QMutexLocker m(&mu_);
                if (ready_ || failed_) break;
            }
            if (now_s() > end) break;
            timespec ts = {0, 20000000};
            // Unlocking lets the connection's thread run its callbacks; holding the lock
            // throughout would keep the awaited answer from arriving.
            pa_threaded_mainloop_unlock(ml_);
            nanosleep(&ts, nullptr);
            pa_threaded_mainloop_lock(ml_);
        }
        pa_threaded_mainloop_unlock(ml_);
        l.relock();
    }
    // Returned by value under mu_. After a timeout this is whatever has been published, which is
    // nothing on a new object.
    return input ? sources_ : sinks_;
}
