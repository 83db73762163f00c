// Sound queues on the user's PulseAudio server, standing in for the Mac's
// audio queues: each queue has a thread of its own (a PulseAudio threaded
// main loop) on which its callback runs, and a queue stopped and disposed of
// runs no callback afterwards. A server that stalls or goes away stalls only
// the queues on it, never their callers.
#pragma once
#include <functional>
#include <string>

struct pq;

struct pq_format {
    unsigned rate, channels, bits;
};

// Playback: fill(buffer, capacity) is called for each buffer of buf_bytes the
// speaker wants and must fill all of it. Capture: take(data, len) is called
// with each piece recorded, in pieces of about buf_bytes. device: a sink or
// source name, or "" for the server's default; a name the server does not
// know gives the default, and *fell_back is set. Null on failure, with the
// server's reason in *why.
pq *pq_open_output(const pq_format &f, size_t buf_bytes, const std::string &device, bool muted,
                   std::function<void(void *, size_t)> fill, bool *fell_back, std::string *why);
pq *pq_open_input(const pq_format &f, size_t buf_bytes, const std::string &device,
                  std::function<void(const void *, size_t)> take, bool *fell_back, std::string *why);
// Stops at once (what is queued is dropped) and disposes of the queue.
void pq_close(pq *q);
