// Processes and their thread connections, the context manager, the routing of
// transactions and replies, delivery to waiting threads, death notices and the
// teardown of connections and processes.
#include "binderd/binderd.h"

#include "common/sockdir.h"
#include "platform/proc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns frames from connected processes into work items and hands these to threads that have asked
// for work. handle_frame dispatches a frame; calls, replies and notices become items that
// post_proc puts on a process's shared queue or post_thread on one connection's own queue.
// pump_thread sends an item when its connection is waiting, a state that read_request sets and a
// delivery ends. A synchronous call is tracked at both ends: the caller's targets and depth, and
// the receiver's incoming stack, which reply pops to find the caller. When connections or
// processes end, teardown and proc_died use the same records to answer callers still waiting.
bool g_verbose;
uint32_t g_next_hold_id;

namespace {

// Ended processes stay here until sweep_procs frees them, so an id kept in an older record still
// resolves and can be tested for dead.
std::unordered_map<uint64_t, proc *> g_procs; // every record, by id
std::unordered_map<uint32_t, proc *> g_live;  // live processes, by pid
// A record leaves this list once its last node is gone; see sweep_procs.
std::vector<proc *> g_dead;                   // ended, not yet freed
std::vector<proc *> g_wake_due;               // a wake byte when work is still queued
// Counting starts at 1, so process id 0 finds no record. reply() relies on this when a thread
// replies with no incoming call.
uint64_t g_next_proc_id = 1;

// Undelivered transaction data a process may have queued for it, as the
// kernel bounds a process's buffer space, and the part of it one-way calls
// may take.
constexpr uint64_t QUEUE_SPACE = 1u << 20, ONEWAY_SPACE = QUEUE_SPACE / 2;
// What a thread may leave unread in its own queue: a thread that reads after
// each call has a few items there (the completion, a reply, a spawn request,
// nested calls up to the nesting limit), one that never reads has one more
// for every message it sends.
constexpr uint32_t OWN_ITEMS = 1024;
constexpr uint64_t OWN_BYTES = 8u << 20;
// Death notices and reference events a process may leave unread, and the
// death requests one process may keep on one node.
constexpr uint32_t PROC_EVENTS = 4096, DEATHS_PER_NODE = 64;

} // namespace

// The link is inside the item, so an item can be in one queue at a time; pushing it to a second
// would cut the first.
void wqueue::push(work *w) {
    w->next = nullptr;
    if (tail)
        tail->next = w;
    else
        head = w;
    tail = w;
}

work *wqueue::pop() {
    work *w = head;
    if (w) {
        head = w->next;
        // Taking the last item must reset tail too, or the next push would link onto an item that
        // has left the queue.
        if (!head) tail = nullptr;
        w->next = nullptr;
    }
    return w;
}

static proc *proc_by_id(uint64_t id) {
    auto it = g_procs.find(id);
    return it == g_procs.end() ? nullptr : it->second;
}

// For ids stored earlier, whose process may have ended since: an unknown id and a dead process
// both give null.
static proc *live_proc(uint64_t id) {
    proc *p = proc_by_id(id);
    return p && !p->dead ? p : nullptr;
}

// Gives the item's charge back to the process it was queued for. Zeroing the cost makes a second
// call harmless: pump_thread calls this on delivery and free_work calls it again for the same
// item.
static void unqueue(work *w) {
    if (!w->queued_cost) return;
    w->target->queued_bytes -= w->queued_cost;
    if (w->d.flags & BINDERD_TF_ONE_WAY) w->target->queued_oneway -= w->queued_cost;
    w->queued_cost = 0;
}

// Releases what the item still owns. Code that passes descriptors or holds on must empty those
// lists first, as pump_thread does, or they would be closed or dropped here while in use
// elsewhere.
void free_work(work *w) {
    unqueue(w);
    close_fds(w->fds);
    holds_drop(w->holds);
    delete w;
}

// The byte goes out once the frames at hand are handled: work that a read
// among them takes has not stayed queued, and wants no wake-up.
void wake(proc *p) {
    // A process that gave no wake descriptor is skipped, and wake_due keeps a process from being
    // listed twice before the next flush.
    if (p->wake < 0 || p->wake_due) return;
    p->wake_due = true;
    g_wake_due.push_back(p);
}

// Looks at the shared queue and at the own queue of each connection, since work for one particular
// thread also justifies a wake byte.
static bool has_queued(const proc *p) {
    if (!p->work.empty()) return true;
    for (const conn *c : p->conns)
        if (!c->own.empty()) return true;
    return false;
}

// The list holds plain pointers, so it has to be flushed before sweep_procs deletes a process that
// is on it. A process that died in the meantime has wake set to -1 and is passed over.
void wakes_flush() {
    for (proc *p : g_wake_due) {
        p->wake_due = false;
        if (p->wake < 0 || !has_queued(p)) continue;
        // The send must not block the daemon on a full socket buffer, nor raise SIGPIPE when the
        // other end is closed; its result is ignored.
        char one = 1;
        (void)!send(p->wake, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    g_wake_due.clear();
}

static work *event_item(uint32_t event, uint64_t cookie = 0) {
    work *w = new work;
    w->event = event;
    w->cookie = cookie;
    return w;
}

// Builds one frame with one event: 8 bytes of frame head, 12 of event head, then the payload. The
// frame's length leaves out its own head: a death notice with its 8-byte cookie is 28 bytes in
// all, with a frame length of 20.
static std::vector<uint8_t> events_message(const work *w) {
    uint32_t payload = 0;
    // The range test needs the reference events to have consecutive values from INCREFS to
    // DECREFS. Events that match no branch keep a payload of 0 and are sent as a bare head.
    if (w->event >= BINDERD_EV_INCREFS && w->event <= BINDERD_EV_DECREFS)
        payload = sizeof(binderd_ref_event);
    else if (w->event == BINDERD_EV_DEAD_BINDER || w->event == BINDERD_EV_CLEAR_DONE)
        payload = 8;
    else if (w->event == BINDERD_EV_TRANSACTION || w->event == BINDERD_EV_REPLY)
        payload =
            (uint32_t)(sizeof(binderd_delivered) + w->data.size() + w->objs.size() * sizeof(binderd_obj));
    std::vector<uint8_t> m(sizeof(binderd_frame) + sizeof(binderd_event_head) + payload);
    binderd_frame f{BINDERD_EVENTS, (uint32_t)(sizeof(binderd_event_head) + payload)};
    binderd_event_head h{1, w->event, payload};
    memcpy(m.data(), &f, sizeof f);
    memcpy(m.data() + 8, &h, sizeof h);
    uint8_t *p = m.data() + 20;
    if (w->event >= BINDERD_EV_INCREFS && w->event <= BINDERD_EV_DECREFS) {
        binderd_ref_event e{w->ptr, w->cookie, 0};
        memcpy(p, &e, sizeof e);
    } else if (payload == 8) {
        memcpy(p, &w->cookie, 8);
    } else if (payload) {
        memcpy(p, &w->d, sizeof w->d);
        p += sizeof w->d;
        if (!w->data.empty()) memcpy(p, w->data.data(), w->data.size());
        p += w->data.size();
        if (!w->objs.empty()) memcpy(p, w->objs.data(), w->objs.size() * sizeof(binderd_obj));
    }
    return m;
}

// An events frame that holds just a count of 0, so 8 bytes of head and 4 of body. It answers a
// non-blocking read that finds nothing, and also tells a process that it became the context
// manager.
static void send_no_work(conn *c) {
    uint8_t m[12];
    uint32_t zero = 0;
    binderd_put(m, BINDERD_EVENTS, &zero, 4);
    conn_send(c, std::vector<uint8_t>(m, m + 12), {});
}

// Skips 0 when the counter wraps: after 0xffffffff comes 1.
uint32_t next_hold_id() {
    if (++g_next_hold_id == 0) g_next_hold_id = 1;
    return g_next_hold_id;
}

static bool is_sync_txn(const work *w) {
    return w->event == BINDERD_EV_TRANSACTION && !(w->d.flags & BINDERD_TF_ONE_WAY);
}

// Answers a waiting caller whose call went to process `to` (by id) and will
// not be replied to: its depth is unwound and it gets the event.
static void answer_caller(uint64_t caller_conn, uint64_t caller_proc, uint64_t to, uint32_t event) {
    // The caller is looked up by id because its connection may have closed since the call; the
    // process id must match as well.
    conn *c = conn_by_id(caller_conn);
    if (!c || !c->p || c->p->dead || c->p->id != caller_proc) return;
    // Just the first MAX_NEST levels are recorded in targets, so a deeper call is accepted
    // unchecked. Otherwise the innermost call must have gone to `to`, which also stops a second
    // answer to a call already unwound. With targets {5, 9} and depth 2, an answer for 9 lowers
    // depth to 1, while one for 5 does nothing.
    if (c->depth > MAX_NEST || (c->depth > 0 && c->targets[c->depth - 1] == to)) {
        c->depth--;
        post_thread(c, event_item(event));
    }
}

// own_push adds this and own_pop subtracts it, so data and objs must keep their sizes while the
// item is queued, or own_bytes drifts.
static uint64_t item_bytes(const work *w) {
    return sizeof *w + w->data.size() + w->objs.size() * sizeof(binderd_obj);
}

// The item is queued even when it passes a limit, as the 1025th unread one does; teardown frees
// what is left. Testing drop first keeps the message from being logged again for a connection
// already being dropped.
void own_push(conn *c, work *w) {
    c->own.push(w);
    c->own_items++;
    c->own_bytes += item_bytes(w);
    if ((c->own_items > OWN_ITEMS || c->own_bytes > OWN_BYTES) && !c->drop) {
        LOG("dropping the connection of %u/%u: it does not read its work (%u items, %llu bytes unread)\n",
            c->p ? c->p->pid : 0, c->tid, c->own_items, (unsigned long long)c->own_bytes);
        conn_drop(c);
    }
}

static work *own_pop(conn *c) {
    work *w = c->own.pop();
    if (w) {
        c->own_items--;
        c->own_bytes -= item_bytes(w);
    }
    return w;
}

// queued_events leaves out transactions, which are bounded by their bytes instead. Popping p->work
// directly would leave the count too high, and death_notice would then drop connections that do
// read.
static work *proc_pop(proc *p) {
    work *w = p->work.pop();
    if (w && w->event != BINDERD_EV_TRANSACTION) p->queued_events--;
    return w;
}

// Sends at most one item per read. The loop goes round again just when an item is refused, because
// the thread then still waits for work.
static void pump_thread(conn *c) {
    proc *p = c->p;
    while (c->waiting) {
        work *w;
        bool from_proc = false;
        // The thread's own items come first. Shared work is taken only at depth 0: a thread in the
        // middle of a call gets what is addressed to it, such as the reply or a nested call.
        if (!c->own.empty()) {
            w = own_pop(c);
        } else if (c->depth == 0 && !p->work.empty()) {
            w = proc_pop(p);
            from_proc = true;
        } else {
            return;
        }
        unqueue(w);
        // The incoming stack has MAX_NEST places, so a call beyond that is failed back to its
        // caller here, before the write to incoming further down.
        if (is_sync_txn(w) && c->nincoming >= MAX_NEST) {
            VLOG("%u/%u: more than %d nested incoming transactions; this one fails\n", p->pid, c->tid,
                 MAX_NEST);
            answer_caller(w->reply_conn, w->reply_proc, p->id, BINDERD_EV_FAILED);
            free_work(w);
            continue;
        }
        // Asks the process for another thread when this looper takes shared work and no other
        // thread is idle. spawn_pending allows one request at a time, until a thread registers,
        // and max_threads bounds the registered ones.
        if (from_proc && c->looper && !p->spawn_pending && p->registered < p->max_threads) {
            int idle = 0;
            for (conn *o : p->conns)
                if (o != c && o->waiting && o->depth == 0) idle++;
            if (!idle) {
                p->spawn_pending = true;
                // Queued with own_push and not post_thread: c is still marked waiting, so a nested
                // pump would send the request ahead of w. It goes out at a later read.
                own_push(c, event_item(BINDERD_EV_SPAWN));
            }
        }
        // The holds must outlive the item, so they move to the process under a new id that travels
        // in the message. This has to come before events_message copies w->d. Holds not given back
        // are dropped by proc_died.
        if ((w->event == BINDERD_EV_TRANSACTION || w->event == BINDERD_EV_REPLY) && !w->holds.empty()) {
            w->d.hold_id = next_hold_id();
            p->held.push_back({w->d.hold_id, std::move(w->holds)});
            w->holds.clear();
        }
        if (w->event == BINDERD_EV_TRANSACTION || w->event == BINDERD_EV_REPLY)
            VLOG("   %s delivered to %u/%u (code %u, size %u, objs %u, fds %u)\n",
                 w->event == BINDERD_EV_REPLY ? "reply" : "transaction", p->pid, c->tid, w->d.code,
                 w->d.data_size, w->d.object_count, w->d.fd_count);
        else if (w->event == BINDERD_EV_DEAD_BINDER)
            VLOG("%u/%u: death notification delivered, cookie %#llx\n", p->pid, c->tid,
                 (unsigned long long)w->cookie);
        // Descriptors that never arrived (-1) are the last of the list; the
        // receiver finds fewer than fd_count.
        std::vector<int> fds;
        for (int fd : w->fds)
            if (fd >= 0) fds.push_back(fd);
        // The descriptors now belong to the outgoing message; without the clear, free_work would
        // close them.
        w->fds.clear();
        conn_send(c, events_message(w), std::move(fds));
        // Remembers whom to answer. reply() takes the newest entry, so nested calls are answered
        // innermost first, and teardown answers the entries left over.
        if (is_sync_txn(w)) c->incoming[c->nincoming++] = {w->reply_conn, w->reply_proc};
        c->waiting = false;
        free_work(w);
        if (!p->work.empty() || !c->own.empty()) wake(p);
    }
}

// Queues first and then offers the queue to idle waiting threads, so older items go before this
// one. If nobody takes everything, the process is marked for a wake byte.
void post_proc(proc *p, work *w) {
    p->work.push(w);
    if (w->event != BINDERD_EV_TRANSACTION) p->queued_events++;
    for (conn *c : p->conns) {
        if (p->work.empty()) break;
        if (c->waiting && c->depth == 0) pump_thread(c);
    }
    if (!p->work.empty()) wake(p);
}

// For items that one particular thread must get: completions, replies, errors and nested calls. If
// the thread is waiting, the item goes out at once.
void post_thread(conn *c, work *w) {
    own_push(c, w);
    pump_thread(c);
    if (!c->own.empty()) wake(c->p);
}

// ---- hello and the id check ----

// The guest uid in the id file of a live runner process, or -1 when pid has
// none (it is then not a guest process). The socket directory is the one of
// the guest root, the runner's working directory; a file written before the
// process started was left by an earlier process of that pid.
static long id_file_uid(uint32_t pid) {
    char link[64], root[4096], dir[128];
    snprintf(link, sizeof link, "/proc/%u/cwd", pid);
    ssize_t n = readlink(link, root, sizeof root - 1);
    if (n <= 0) return -1;
    // readlink adds no terminating zero, which is why one byte of root was kept back.
    root[n] = 0;
    if (tarvel_sockdir_find(root, dir, sizeof dir) != 0) return -1;
    long uid, gid;
    return tarvel_sockdir_read_ids(dir, (int)pid, tarvel_proc_start_us((int)pid), &uid, &gid) ? uid : -1;
}

static void hello(conn *c, const uint8_t *body, std::vector<int> &fds) {
    binderd_hello h;
    memcpy(&h, body, sizeof h);
    const char *refused = nullptr;
    long file_uid = h.pid == c->peer_pid ? id_file_uid(h.pid) : -1;
    if (h.pid != c->peer_pid)
        refused = "it is not the connected process";
    else if (file_uid >= 0 && (uint32_t)file_uid != h.uid)
        refused = "its uid is not the one its id file names";
    if (refused) {
        LOG("refusing the hello of %u/%u (uid %u): %s\n", h.pid, h.tid, h.uid, refused);
        conn_drop(c);
        return;
    }
    proc *p;
    auto it = g_live.find(h.pid);
    // Further threads join the record that the first hello of their process made. A pid used again
    // after its process died gets a new record and a new id, as g_live no longer has the old one.
    if (it != g_live.end()) {
        p = it->second;
    } else {
        p = new proc{};
        p->id = g_next_proc_id++;
        p->pid = h.pid;
        p->uid = h.uid;
        g_procs[p->id] = p;
        g_live[h.pid] = p;
        VLOG("process %u (uid %u) connected\n", p->pid, p->uid);
    }
    // With has_wake set to 1, the first descriptor is the wake socket. The process keeps one, and
    // a later thread's is closed; either way it leaves fds, since its ownership is settled here.
    if (h.has_wake == 1 && !fds.empty()) {
        if (p->wake < 0)
            p->wake = fds[0];
        else
            close(fds[0]);
        fds.erase(fds.begin());
    }
    c->p = p;
    c->tid = h.tid;
    // New connections go in front, so post_proc tries the newest waiting thread first.
    p->conns.insert(p->conns.begin(), c);
}

static void context_mgr(conn *c, const uint8_t *body) {
    binderd_ctxmgr m;
    memcpy(&m, body, sizeof m);
    proc *p = c->p;
    // This item lives on the stack: events_message copies it into bytes, and it must not be put on
    // a queue, whose items are deleted after delivery.
    work answer;
    answer.event = BINDERD_EV_BUSY;
    if (g_ctxmgr && !g_ctxmgr->owner->dead) {
        LOG("%u/%u: the context manager is taken by process %u\n", p->pid, c->tid, g_ctxmgr->owner->pid);
        conn_send(c, events_message(&answer), {});
        return;
    }
    // The role stays with the uid that took it first (the service manager's),
    // as the kernel driver keeps it: while it restarts, no app takes it.
    if (g_ctxmgr_uid >= 0 && (int64_t)p->uid != g_ctxmgr_uid) {
        static int told;
        if (told++ < 50 || g_verbose)
            LOG("%u/%u: the context manager is uid %lld's; process %u (uid %u) refused\n", p->pid, c->tid,
                (long long)g_ctxmgr_uid, p->pid, p->uid);
        conn_send(c, events_message(&answer), {});
        return;
    }
    node *n = node_get(p, m.ptr, m.cookie);
    n->has_weak = n->has_strong = true;
    g_ctxmgr = n;
    g_ctxmgr_uid = p->uid;
    p->wants_secctx = m.flags & BINDERD_FLAG_TXN_SECCTX;
    LOG("process %u is the context manager\n", p->pid);
    send_no_work(c);
}

// ---- transactions ----

static void fail_sender(conn *c, work *w, uint32_t event, uint32_t handle, const char *why) {
    VLOG("%u/%u: transaction to handle %u code %u fails (%s)\n", c->p->pid, c->tid, handle, w->d.code, why);
    free_work(w);
    post_thread(c, event_item(event));
}

// A reply names no destination: it goes to the caller of the innermost call this thread is
// handling.
static void reply(conn *c, work *w) {
    proc *p = c->p;
    uint64_t caller_id = 0, caller_proc = 0;
    // The entry is popped before anything can fail, so the stack stays in step with the thread's
    // calls even when the reply goes nowhere.
    if (c->nincoming > 0) {
        c->nincoming--;
        caller_id = c->incoming[c->nincoming].conn;
        caller_proc = c->incoming[c->nincoming].proc;
    }
    conn *caller = conn_by_id(caller_id);
    proc *cp = live_proc(caller_proc);
    bool failed = w->d.flags & BINDERD_TF_FAILED;
    // The caller has gone, or there was no call and both ids are 0. The replier still gets its
    // completion, unless it flagged the reply as failed, and can go on.
    if (!caller || !cp || caller->p != cp) {
        free_work(w);
        if (!failed) post_thread(c, event_item(BINDERD_EV_COMPLETE));
        return;
    }
    if (failed) {
        // The replier has its answer already; the caller is told.
        VLOG("%u/%u: could not make its reply to %u/%u\n", p->pid, c->tid, cp->pid, caller->tid);
        if (caller->depth > 0) caller->depth--;
        free_work(w);
        post_thread(caller, event_item(BINDERD_EV_FAILED));
        return;
    }
    // The objects are checked before translate() works on them.
    bool ok = binderd_check_objects(w->d.data_size, w->d.main_size, w->objs.data(), w->d.object_count,
                                    w->d.fd_count) &&
              translate(c, cp, w) == 0;
    // The call is over whether or not the reply can be delivered, so the depth falls in both
    // cases. Otherwise the caller would never take shared work again.
    if (caller->depth > 0) caller->depth--;
    post_thread(c, event_item(BINDERD_EV_COMPLETE));
    if (!ok) {
        // The caller is told rather than left waiting for a reply that never comes.
        VLOG("%u/%u: the reply to %u/%u cannot be delivered\n", p->pid, c->tid, cp->pid, caller->tid);
        free_work(w);
        post_thread(caller, event_item(BINDERD_EV_FAILED));
        return;
    }
    // A reply is not charged to the target's queue space; in the caller's own queue it counts
    // toward the limits in own_push.
    w->target = cp;
    post_thread(caller, w);
}

static void transaction(conn *c, const uint8_t *body, uint32_t len, std::vector<int> &fds) {
    binderd_txn t;
    memcpy(&t, body, sizeof t);
    // The body is a 32-byte head, the data, then 32 bytes per object: 100 bytes of data and 2
    // objects need 32 + 100 + 64 = 196. The sum is done in 64 bits so that large 32-bit sizes
    // cannot wrap past the length test.
    uint64_t need = 32 + (uint64_t)t.data_size + 32 * (uint64_t)t.object_count;
    if (need > len || t.fd_count > BINDERD_MAX_FDS) return;
    proc *p = c->p;
    work *w = new work;
    w->event = t.is_reply ? BINDERD_EV_REPLY : BINDERD_EV_TRANSACTION;
    w->d.code = t.code;
    w->d.flags = t.flags;
    w->d.sender_pid = p->pid;
    w->d.sender_uid = p->uid;
    w->d.data_size = t.data_size;
    w->d.object_count = t.object_count;
    w->d.fd_count = t.fd_count;
    w->d.main_size = binderd_main_size(t.data_size, t.main_size);
    w->data.assign(body + 32, body + 32 + t.data_size);
    w->objs.resize(t.object_count);
    if (t.object_count) memcpy(w->objs.data(), body + 32 + t.data_size, t.object_count * sizeof(binderd_obj));
    // Places start at -1, and the descriptors that arrived fill them from the front. The item owns
    // those from here on, so they are erased from fds below.
    w->fds.assign(t.fd_count, -1);
    for (uint32_t i = 0; i < t.fd_count && i < fds.size(); i++) w->fds[i] = fds[i];
    if (fds.size() < t.fd_count)
        VLOG("%u/%u: a transaction with %u descriptors, only %d arrived\n", p->pid, c->tid, t.fd_count,
             (int)fds.size());
    fds.erase(fds.begin(), fds.begin() + std::min<size_t>(fds.size(), t.fd_count));
    if (t.is_reply) {
        reply(c, w);
        return;
    }

    node *n = node_of_handle(p, t.handle);
    if (!n) return fail_sender(c, w, BINDERD_EV_FAILED, t.handle, "no such handle");
    proc *tp = n->owner;
    if (!binderd_check_objects(t.data_size, t.main_size, w->objs.data(), t.object_count, t.fd_count))
        return fail_sender(c, w, BINDERD_EV_FAILED, t.handle, "malformed objects");
    if (tp->dead || translate(c, tp, w) != 0)
        return fail_sender(c, w, BINDERD_EV_DEAD_REPLY, t.handle, "dead");
    bool oneway = t.flags & BINDERD_TF_ONE_WAY;
    // The flat 64 makes even an empty transaction count. With 100 bytes of data and two 32-byte
    // objects the cost is 64 + 100 + 64 = 228.
    uint32_t cost = (uint32_t)(64 + w->data.size() + w->objs.size() * sizeof(binderd_obj));
    // One-way calls may fill half of the space at most, which leaves the rest for synchronous
    // calls. The charge is made at once and also covers one-way calls parked on a busy node.
    if (tp->queued_bytes + cost > QUEUE_SPACE || (oneway && tp->queued_oneway + cost > ONEWAY_SPACE))
        return fail_sender(c, w, BINDERD_EV_FAILED, t.handle, "out of queue space");
    w->d.target = n->ptr;
    w->d.cookie = n->cookie;
    w->target = tp;
    w->queued_cost = cost;
    tp->queued_bytes += cost;
    if (oneway) tp->queued_oneway += cost;
    hold_node(w, tp, n, true, c);
    w->d.secctx = (tp->wants_secctx && n == g_ctxmgr) || n->secctx;
    conn *to = nullptr;
    if (!oneway) {
        w->reply_conn = c->id;
        w->reply_proc = p->id;
        // If a thread of the target process is itself waiting on this one, the call goes to that
        // thread, searching from the innermost. When thread 1 of A calls thread 2 of B and that
        // calls A back, thread 1 gets it; being at depth 1, it would take nothing from A's shared
        // queue.
        for (int i = c->nincoming - 1; i >= 0 && !to; i--) {
            conn *caller = conn_by_id(c->incoming[i].conn);
            if (caller && caller->p == tp && c->incoming[i].proc == tp->id) to = caller;
        }
    }
    VLOG("%u/%u -> %u node %#llx code %u%s size %u objs %u fds %u\n", p->pid, c->tid, tp->pid,
         (unsigned long long)n->ptr, t.code, oneway ? " (one-way)" : "", t.data_size, t.object_count,
         t.fd_count);
    // Posted before the item is delivered, so the sender reads its completion ahead of any reply
    // or failure of this call.
    post_thread(c, event_item(BINDERD_EV_COMPLETE));
    if (oneway) {
        // One-way calls to a node run one at a time. While one is being handled, later ones wait
        // on the node and oneway_done releases them in order.
        if (n->oneway_busy) {
            VLOG("   one-way, queued: node %#llx of %u is busy (code %u)\n", (unsigned long long)n->ptr,
                 tp->pid, t.code);
            n->oneway.push(w);
            return;
        }
        n->oneway_busy = true;
    } else {
        // The depth has to be in place before the item is posted: pump_thread may refuse it at
        // once, and answer_caller then checks these fields. Levels past MAX_NEST are counted but
        // not recorded.
        if (c->depth < MAX_NEST) c->targets[c->depth] = tp->id;
        c->depth++;
    }
    if (to)
        post_thread(to, w);
    else
        post_proc(tp, w);
}

static void oneway_done(conn *c, uint64_t ptr) {
    proc *p = c->p;
    auto it = p->nodes.find(ptr);
    VLOG("%u/%u: one-way buffer freed, node %#llx (%d node%s with that address)\n", p->pid, c->tid,
         (unsigned long long)ptr, it != p->nodes.end() ? 1 : 0, it != p->nodes.end() ? "" : "s");
    if (it == p->nodes.end()) return;
    node *n = it->second;
    // The node stays busy while a parked call takes the place of the finished one, and becomes
    // free when none is left.
    if (work *w = n->oneway.pop())
        post_proc(p, w);
    else
        n->oneway_busy = false;
}

static void death_notice(conn *c, const uint8_t *body) {
    binderd_death d;
    memcpy(&d, body, sizeof d);
    proc *p = c->p;
    node *n = node_of_handle(p, d.handle);
    VLOG("%u/%u: %s death notification for handle %u (%s)\n", p->pid, c->tid, d.clear ? "clear" : "request",
         d.handle,
         !n               ? "no such handle"
         : n->owner->dead ? "owner already dead"
                          : "owner alive");
    if (!n) return;
    if (!d.clear) {
        // A dead node's list is read no more: the notice goes out at once,
        // within what the process may leave unread.
        if (n->owner->dead) {
            if (p->queued_events >= PROC_EVENTS) {
                LOG("dropping the connection of %u/%u: its process does not read its death notices (%u "
                    "unread)\n",
                    p->pid, c->tid, p->queued_events);
                conn_drop(c);
                return;
            }
            post_proc(p, event_item(BINDERD_EV_DEAD_BINDER, d.cookie));
            return;
        }
        uint32_t mine = 0;
        // Counts this process's entries on the node; the 65th request is refused.
        for (const death &e : n->deaths) mine += e.proc == p->id;
        if (mine >= DEATHS_PER_NODE) {
            static int told;
            if (told++ < 50 || g_verbose)
                LOG("%u/%u: death notification for handle %u refused: the process has %u on its node\n",
                    p->pid, c->tid, d.handle, mine);
            return;
        }
        // Keeps the process id and not a pointer, so an entry whose process ended before the
        // node's owner is skipped by live_proc.
        n->deaths.push_back({p->id, d.cookie});
        return;
    }
    // Removes one matching entry, so a cookie registered twice needs two clears. The last entry
    // fills the gap, which changes the order of the list.
    for (size_t i = 0; i < n->deaths.size(); i++) {
        if (n->deaths[i].proc == p->id && n->deaths[i].cookie == d.cookie) {
            n->deaths[i] = n->deaths.back();
            n->deaths.pop_back();
            break;
        }
    }
    // Sent even when no entry matched, for example after the owner died and the notice had already
    // gone out.
    post_thread(c, event_item(BINDERD_EV_CLEAR_DONE, d.cookie));
}

// A body too short to hold the flag counts as a blocking read. Such a read gets no answer while
// nothing is queued: waiting stays set, and a later post_thread or post_proc completes it.
static void read_request(conn *c, const uint8_t *body, uint32_t len) {
    uint32_t block = 1;
    if (len >= 4) memcpy(&block, body, 4);
    c->waiting = true;
    pump_thread(c);
    if (c->waiting && block == 0) {
        c->waiting = false;
        send_no_work(c);
    }
}

static uint32_t u32_or(const uint8_t *body, uint32_t len, uint32_t dflt) {
    uint32_t v = dflt;
    if (len >= 4) memcpy(&v, body, 4);
    return v;
}

void handle_frame(conn *c, uint32_t kind, const uint8_t *body, uint32_t len, std::vector<int> &fds) {
    if (len < binderd_min_body(kind)) return;
    // Until hello has attached a process, other frames are ignored; the handlers below can
    // therefore use c->p without a test.
    if (!c->p) {
        if (kind == BINDERD_HELLO) hello(c, body, fds);
        return;
    }
    switch (kind) {
    case BINDERD_CONTEXT_MGR:
        return context_mgr(c, body);
    case BINDERD_TRANSACTION:
        return transaction(c, body, len, fds);
    case BINDERD_REF_OP:
        return ref_op(c, body, len);
    case BINDERD_DEATH_NOTICE:
        return death_notice(c, body);
    case BINDERD_LOOPER: {
        uint32_t op = u32_or(body, len, 0);
        if (op == 0)
            c->looper = true;
        else if (op == 2)
            c->looper = false;
        else if (op == 1) {
            // A thread that registers this way settles the pending spawn request, so pump_thread
            // may ask for another one if registered is still below max_threads.
            c->looper = true;
            c->p->spawn_pending = false;
            c->p->registered++;
        }
        return;
    }
    case BINDERD_MAX_THREADS:
        if (len >= 4) c->p->max_threads = u32_or(body, len, 0);
        return;
    case BINDERD_READ:
        return read_request(c, body, len);
    case BINDERD_ONEWAY_DONE: {
        uint64_t ptr = 0;
        if (len >= 8) memcpy(&ptr, body, 8);
        return oneway_done(c, ptr);
    }
    case BINDERD_FREE_HOLDS:
        return free_holds(c, u32_or(body, len, 0));
    case BINDERD_REF_DONE:
        return ref_done(c, body, len);
    default:
        return; // hello again, dead binder done, unknown kinds
    }
}

// ---- teardown ----

static void proc_died(proc *p) {
    // Only the holds go now; the items stay queued until their callers are answered near the end.
    for (work *w = p->work.head; w; w = w->next) holds_drop(w->holds);
    for (held_buffer &b : p->held) holds_drop(b.holds);
    p->held.clear();
    // Dropping holds may free nodes of the process: walk a copy.
    std::vector<uint64_t> ptrs;
    for (auto &kv : p->nodes) ptrs.push_back(kv.first);
    for (uint64_t ptr : ptrs) {
        auto it = p->nodes.find(ptr);
        if (it == p->nodes.end()) continue;
        node *n = it->second;
        while (work *w = n->oneway.pop()) {
            free_work(w);
            // Freeing the item may have freed the node itself, so its address is looked up again
            // before n is used for the next pop.
            if (!p->nodes.count(ptr)) break;
        }
    }

    // Set before the notices go out, so that live_proc and answer_caller pass over this process.
    p->dead = true;
    g_live.erase(p->pid);
    g_dead.push_back(p);
    VLOG("process %u is gone\n", p->pid);
    if (g_ctxmgr && g_ctxmgr->owner == p) g_ctxmgr = nullptr;
    if (p->wake >= 0) close(p->wake);
    p->wake = -1;

    for (auto &kv : p->nodes) {
        for (const death &d : kv.second->deaths) {
            proc *q = live_proc(d.proc);
            if (!q) continue;
            VLOG("node %#llx of dead process %u: telling %u\n", (unsigned long long)kv.second->ptr, p->pid,
                 q->pid);
            post_proc(q, event_item(BINDERD_EV_DEAD_BINDER, d.cookie));
        }
    }
    for (auto &lv : g_live) {
        for (conn *c : lv.second->conns) {
            // Unwinds the innermost calls that went to this process and stops at the first that
            // went elsewhere. With targets {7, 3, 3} and process 3 dead, the thread gets two dead
            // replies and is left at depth 1.
            while (c->depth >= 1 && c->depth <= MAX_NEST && c->targets[c->depth - 1] == p->id) {
                c->depth--;
                post_thread(c, event_item(BINDERD_EV_DEAD_REPLY));
            }
        }
    }
    // Callers handled above have had their depth lowered, so answer_caller's own test keeps them
    // from a second answer; those nested deeper than MAX_NEST are answered here. One-way calls set
    // no reply_conn.
    while (work *w = proc_pop(p)) {
        if (w->reply_conn) answer_caller(w->reply_conn, w->reply_proc, p->id, BINDERD_EV_DEAD_REPLY);
        free_work(w);
    }
    refs_proc_died(p);
}

// Takes the connection out of service: waiting callers are answered, descriptors closed and the
// process ended if this was its last thread. The conn object itself is not deleted here.
void teardown(conn *c) {
    if (c->closed) return;
    conn_close(c);
    proc *p = c->p;
    // Callers whose transactions wait in this thread's own queue are answered.
    while (work *w = own_pop(c)) {
        if (p && is_sync_txn(w)) answer_caller(w->reply_conn, w->reply_proc, p->id, BINDERD_EV_DEAD_REPLY);
        free_work(w);
    }
    // Messages not yet sent and batches not yet claimed still own their descriptors.
    for (out_msg &m : c->out) close_fds(m.fds);
    c->out.clear();
    for (fd_batch &b : c->batches) close_fds(b.fds);
    c->batches.clear();
    if (p) {
        p->conns.erase(std::find(p->conns.begin(), p->conns.end(), c));
        // These calls were delivered to this thread but never answered. Their callers get a dead
        // reply even if the process lives on in other threads.
        for (int i = 0; i < c->nincoming; i++)
            answer_caller(c->incoming[i].conn, c->incoming[i].proc, p->id, BINDERD_EV_DEAD_REPLY);
        c->nincoming = 0;
        if (p->conns.empty()) proc_died(p);
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(c->rbuf);
}

// Frees ended processes that have no nodes left. While a node exists, handles elsewhere may still
// lead to it and its owner is read through it, as transaction() does to find that the target is
// dead.
void sweep_procs() {
    for (size_t i = 0; i < g_dead.size();) {
        proc *p = g_dead[i];
        if (!p->nodes.empty()) {
            i++;
            continue;
        }
        g_procs.erase(p->id);
        // The last entry fills the gap, so i is not advanced and the moved entry is looked at
        // next.
        g_dead[i] = g_dead.back();
        g_dead.pop_back();
        delete p;
    }
}
