// The sound outputs and inputs of the user's PulseAudio server: sinks and
// sources (monitors of sinks left out) with at least one channel, named by
// the sink or source name, which the hardware service takes as the same
// device, and titled by the server's description. One connection on a
// thread of its own follows the server's changes, so a list is at hand
// when a menu opens; the first call waits for the first answer. One is made
// by start-up (HostDevices) and handed to the menus, the pages and the
// permissions.
#pragma once
#include "display/settings/Choice.h"

#include <QMutex>

#include <pulse/subscribe.h>

struct pa_threaded_mainloop;
struct pa_context;

class AudioDevices {
  public:
    AudioDevices() = default;
    ~AudioDevices() { disconnect(); }
    AudioDevices(const AudioDevices &) = delete;
    AudioDevices &operator=(const AudioDevices &) = delete;
    // The devices of one direction, in the server's order; empty without a
    // server.
    ChoiceList list(bool input);
    // Whether the server has an input other than a monitor.
    bool hasInput() { return !list(true).isEmpty(); }

  private:
    bool connect();
    void disconnect();
    void reload();
    static void onState(pa_context *c, void *self);
    static void onEvent(pa_context *c, pa_subscription_event_type_t type, uint32_t idx, void *self);

    QMutex mu_;
    pa_threaded_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    bool ready_ = false, failed_ = false;
    ChoiceList sinks_, sources_;
    // Lists being read: taken over whole once both are complete.
    ChoiceList next_sinks_, next_sources_;
    int pending_ = 0;
    unsigned generation_ = 0;
    double tried_ = 0; // when the last connection was tried
};
