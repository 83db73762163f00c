// tarvel_binderd: a user-space Binder driver for one Binder device, serving
// every guest process over Unix stream connections on one thread. Processes,
// their thread connections and the routing of work live in core.cpp; nodes,
// handles, reference counts and object translation in refs.cpp; sockets,
// frames and sending in conn.cpp.
#pragma once
#include "common/binderd_proto.h"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

struct proc;
struct conn;
struct node;
struct ref;

// One reference held for one transaction: on the receiver's handle, or on
// the node's local count when the receiver owns the node.
struct hold {
    ref *h;
    node *n;
    bool strong;
};

// One queued event.
struct work {
    uint32_t event = 0;
    binderd_delivered d{};        // transactions and replies
    uint64_t ptr = 0, cookie = 0; // reference events (5..8); cookie of events 9 and 10
    std::vector<uint8_t> data;
    std::vector<binderd_obj> objs;
    std::vector<int> fds;
    uint64_t reply_conn = 0, reply_proc = 0; // synchronous transactions: the caller, by id
    proc *target = nullptr;
    std::vector<hold> holds;
    uint32_t queued_cost = 0; // bytes counted against the target's queue space while undelivered
    work *next = nullptr;
};

struct wqueue {
    work *head = nullptr, *tail = nullptr;
    bool empty() const { return !head; }
    void push(work *w);
    work *pop();
};

struct death {
    uint64_t proc; // the process that asked, by id
    uint64_t cookie;
};

struct node {
    proc *owner;
    uint64_t ptr, cookie;
    bool has_weak = false, has_strong = false, increfs_pending = false, acquire_pending = false;
    int32_t local_weak = 0, local_strong = 0, strong_holders = 0;
    std::vector<ref *> refs; // other processes' handles on this node
    bool secctx = false;
    bool oneway_busy = false;
    wqueue oneway;
    std::vector<death> deaths;
};

struct ref {
    proc *owner;
    node *n;
    uint32_t num;
    int32_t strong = 0, weak = 0, held_strong = 0, held_weak = 0;
};

struct held_buffer {
    uint32_t id;
    std::vector<hold> holds;
};

struct proc {
    uint64_t id;
    uint32_t pid, uid;
    bool dead = false;
    std::vector<conn *> conns; // newest first
    std::unordered_map<uint64_t, node *> nodes;
    std::vector<ref *> refs; // by handle number - 1; null = released
    std::vector<held_buffer> held;
    wqueue work;
    uint32_t max_threads = 15;
    bool spawn_pending = false;
    uint32_t registered = 0;
    bool wants_secctx = false;
    int wake = -1;
    bool wake_due = false;                        // in the list of wakes_flush
    uint64_t queued_bytes = 0, queued_oneway = 0; // undelivered transactions to this process
    uint32_t queued_events = 0;                   // other items in its work queue
};

struct fd_batch {
    uint64_t frame; // stream offset of the frame they came with
    std::vector<int> fds;
};

struct out_msg {
    std::vector<uint8_t> bytes;
    size_t off = 0;
    std::vector<int> fds; // sent with the first byte
};

constexpr int MAX_NEST = 32;

struct conn {
    uint64_t id;
    proc *p = nullptr;
    uint32_t tid = 0, peer_pid = 0;
    int fd;
    bool waiting = false, looper = false, closed = false, drop = false, watch_out = false;
    int32_t depth = 0;
    uint64_t targets[MAX_NEST]; // target process ids of outgoing calls, newest at depth - 1
    struct {
        uint64_t conn, proc;
    } incoming[MAX_NEST];
    int32_t nincoming = 0;
    wqueue own;
    uint32_t own_items = 0; // in own, and their bytes: bounded (own_push)
    uint64_t own_bytes = 0;
    std::vector<uint8_t> rbuf;
    size_t rlen = 0;
    uint64_t rbase = 0; // stream offset of rbuf[0], the start of the next frame
    std::deque<fd_batch> batches;
    uint32_t nqueued_fds = 0;
    std::deque<out_msg> out;
    size_t out_bytes = 0;
};

// Settings and counters.
extern bool g_verbose;
extern bool g_refs_frozen; // TARVEL_BINDER_REFS=0: references are never released
extern uint64_t g_nnodes, g_nrefs, g_nheld, g_releases, g_nodes_freed, g_refs_freed, g_ref_errors;
extern uint32_t g_next_hold_id;
extern node *g_ctxmgr;
extern int64_t g_ctxmgr_uid; // the uid that holds the role for good; -1 before the first

// One log line, "[binderd] " first, written in one piece with its control
// characters escaped (common/logline.h).
void binderd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define LOG(...) binderd_log(__VA_ARGS__)
#define VLOG(...) (g_verbose ? (void)LOG(__VA_ARGS__) : (void)0)

// core.cpp
conn *conn_by_id(uint64_t id);
void free_work(work *w);
void post_proc(proc *p, work *w);
void post_thread(conn *c, work *w);
// Appends to the thread's own queue without offering it. A thread that
// leaves more than a bounded number of items (or bytes) there unread is
// dropped, as it never reads what its own calls answer.
void own_push(conn *c, work *w);
void wake(proc *p);
// Sends the wake bytes of the processes whose work stayed queued.
void wakes_flush();
void handle_frame(conn *c, uint32_t kind, const uint8_t *body, uint32_t len, std::vector<int> &fds);
void teardown(conn *c);
// Called once per poll pass: frees the records of ended processes that
// nothing refers to any more.
void sweep_procs();
uint32_t next_hold_id();

// refs.cpp
int translate(conn *sender, proc *recv, work *w);
ref *hold_node(work *w, proc *recv, node *n, bool strong, conn *c);
void holds_drop(std::vector<hold> &holds);
void ref_settle(ref *h);
void node_update(node *n, conn *c);
void node_free(node *n);
node *node_get(proc *p, uint64_t ptr, uint64_t cookie);
node *node_of_handle(proc *p, uint32_t handle);
void ref_op(conn *c, const uint8_t *body, uint32_t len);
void ref_done(conn *c, const uint8_t *body, uint32_t len);
void free_holds(conn *c, uint32_t id);
void refs_proc_died(proc *p);

// conn.cpp
extern int g_epoll; // every open connection is registered, for input
conn *conn_new(int fd);
// Closes the socket; the record is freed at the end of the pass.
void conn_close(conn *c);
// Receives what the connection has and handles its complete frames.
void conn_receive(conn *c);
// Queues one message; it is sent as the socket takes it. The daemon's copies
// of the descriptors are disposed of once they are out.
void conn_send(conn *c, std::vector<uint8_t> &&bytes, std::vector<int> &&fds);
void conn_flush(conn *c);
// Ends the connection once the current frame is handled.
void conn_drop(conn *c);
void conn_drops();
// Frees the records of connections closed in this pass.
void conns_free_closed();
void dispose_fds(std::vector<int> &fds);
void close_fds(std::vector<int> &fds);
// Socket descriptors passed on stay open a while (g_later).
void later_close_due();
bool later_pending();
