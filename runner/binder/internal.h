// What the Binder client's files share: the device table, the calling
// thread's connections and pending return commands, and the protocol layer.
#pragma once
#include "common/binderd_proto.h"
#include "runner/linux/abi.h"

#include <atomic>
#include <cstdint>

constexpr int BND_CONNS = 4096, BND_PENDING = 4096, BND_BATCH = 4096, BND_IN = 4096;

struct binder_dev {
    char path[108] = {};
    bool path_read = false;
    std::atomic<int> closed;
    std::atomic<int> wake1;            // the runner's end of the wake socket + 1, waiting for the first hello
    std::atomic<int> polled;           // the guest polls a descriptor of the device: reads never block
    std::atomic<int> conns[BND_CONNS]; // connection + 1 of each thread that connected
};
extern binder_dev g_dev[2];

struct binder_thread_dev {
    int conn1; // connection + 1; 0 = not connected
    uint32_t plen;
    uint8_t pending[BND_PENDING]; // return commands not yet read by the guest
    // Frames without descriptors made during one BINDER_WRITE_READ go out
    // together with its read: one send, and one wake-up of the daemon.
    bool batching;
    uint32_t blen;
    uint8_t batch[BND_BATCH];
    uint8_t in[BND_IN]; // an answer of the daemon, when it fits
};
// The calling thread's record of the device, made on first use (the runner's
// thread-local block must stay small).
binder_thread_dev &bnd_thread(int dev);

// Appends to the pending return commands when it fits; false when not.
bool bnd_pend(int dev, const void *p, uint32_t n);
inline bool bnd_pend_cmd(int dev, uint32_t cmd) {
    return bnd_pend(dev, &cmd, 4);
}

// One frame on the thread's connection, with descriptors; 0 or -1 (reported).
// While the thread batches, a frame without descriptors waits for bnd_flush.
int bnd_send(int dev, uint32_t kind, const void *body, uint32_t len, const int *fds = nullptr, int nfds = 0);
// Sends the batched frames; 0 or -1 (reported).
int bnd_flush(int dev);
// Fetches one event into the pending commands; 0 (also when none), -1 when
// the connection failed.
int bnd_read_event(int dev);

// The write half's transaction commands and BC_FREE_BUFFER.
void bnd_transaction(int dev, bool reply, const linux_binder_transaction_data &t);
void bnd_free_buffer(int dev, uint64_t addr);
// Turns a received transaction or reply into a guest buffer and its return
// command; frees the descriptors it does not hand over.
void bnd_received(int dev, uint32_t event, const uint8_t *payload, uint32_t len, int *fds, int nfds);

bool bnd_log_on();
