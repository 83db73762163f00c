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

// Playback: fill(buffer, capacity, playing) is called for each buffer of
// buf_bytes the speaker wants and gives the bytes it filled: all of it while
// the stream goes on, fewer for its last buffer, after which it is asked for
// no more. playing is false for the buffers that prime the server, before it
// has played any of them. For the buffer that carries the first of the
// stream's sound, fill sets *ahead to the bytes of sound there were for it
// and after it. ready() gives the bytes of sound waiting for the speaker
// (SIZE_MAX once the stream has ended): once sound has come, a buffer is
// filled only when all of its sound is there or the server is about to run
// out. Capture: take(data, len) is called
// with each piece recorded, in pieces of about buf_bytes. device: a sink or
// source name, or "" for the server's default; a name the server does not
// know gives the default, and *fell_back is set. Null on failure, with the
// server's reason in *why: "connect: ...", "stream: ..." or, for a stream
// made that the server would not start, "start: ...".
pq *pq_open_output(const pq_format &f, size_t buf_bytes, const std::string &device, bool muted,
                   std::function<size_t(void *, size_t, bool, size_t *)> fill, std::function<size_t()> ready,
                   bool *fell_back, std::string *why);
pq *pq_open_input(const pq_format &f, size_t buf_bytes, const std::string &device,
                  std::function<void(const void *, size_t)> take, bool *fell_back, std::string *why);
// Waits, at most timeout_s, until the last buffer has been given and the
// server has played all it was given; false when that did not happen.
bool pq_finish(pq *q, double timeout_s);
// Stops at once (what is queued is dropped) and disposes of the queue.
void pq_close(pq *q);
