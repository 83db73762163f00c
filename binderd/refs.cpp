// Nodes, handles, reference counts and holds, and the translation of a
// transaction's objects from the sender's view to the receiver's.
#include "binderd/binderd.h"

#include <algorithm>
#include <cstdio>

// While set, ref_op does nothing, ref_settle keeps refs whose counts are zero, and node_update
// sends no RELEASE or DECREFS and frees no node of a living owner. What belongs to dead processes
// is still cleaned up.
bool g_refs_frozen;
uint64_t g_nnodes, g_nrefs, g_nheld, g_releases, g_nodes_freed, g_refs_freed, g_ref_errors;
node *g_ctxmgr;
int64_t g_ctxmgr_uid = -1;

// The cookie is stored only when the node is made; a later call with the same ptr returns the old
// node with its first cookie.
node *node_get(proc *p, uint64_t ptr, uint64_t cookie) {
    auto it = p->nodes.find(ptr);
    if (it != p->nodes.end()) return it->second;
    node *n = new node{};
    n->owner = p;
    n->ptr = ptr;
    n->cookie = cookie;
    p->nodes[ptr] = n;
    g_nnodes++;
    return n;
}

// Handle numbers start at 1 and use slot number - 1. The result is also null for a slot whose ref
// was freed.
static ref *ref_of(proc *p, uint32_t handle) {
    if (handle == 0 || handle > p->refs.size()) return nullptr;
    return p->refs[handle - 1];
}

node *node_of_handle(proc *p, uint32_t handle) {
    if (handle == 0) return g_ctxmgr;
    ref *h = ref_of(p, handle);
    return h ? h->n : nullptr;
}

// The event carries copies of ptr and cookie, since node_update deletes the node right after
// queueing DECREFS.
static void queue_ref_event(node *n, uint32_t event, conn *c) {
    work *w = new work;
    w->event = event;
    w->ptr = n->ptr;
    w->cookie = n->cookie;
    // The owner's own thread sending the object reads the event with its next read.
    if (c && c->p == n->owner)
        own_push(c, w);
    else
        post_proc(n->owner, w);
}

void node_free(node *n) {
    if (n == g_ctxmgr) return;
    n->owner->nodes.erase(n->ptr);
    while (work *w = n->oneway.pop()) free_work(w);
    g_nnodes--;
    g_nodes_freed++;
    delete n;
}

// Compares what the counts and refs ask for with what the owner was last told (has_weak,
// has_strong) and queues the difference: INCREFS before ACQUIRE, RELEASE before DECREFS. It has to
// follow a change of the counts, and n may be deleted on return. Example: a first strong hold by
// another process queues INCREFS and ACQUIRE; once both are answered and the last ref is gone,
// RELEASE and DECREFS follow and the node is freed.
void node_update(node *n, conn *c) {
    if (n == g_ctxmgr) return;
    if (n->owner->dead) {
        // A dead owner answers nothing, so a count that only stands for an awaited answer must not
        // keep the node. With increfs_pending set, local_weak 1 lets it go, while local_weak 2
        // means a hold still needs it.
        if (n->refs.empty() && n->acquire_pending >= n->local_strong && n->increfs_pending >= n->local_weak)
            node_free(n);
        return;
    }
    bool want_strong = n->strong_holders > 0 || n->local_strong > 0;
    bool want_any = want_strong || !n->refs.empty() || n->local_weak > 0;
    if (want_any && !n->has_weak) {
        // The extra local_weak stands for the owner's answer until ref_done takes it back. It
        // keeps DECREFS from being queued before INCREFS is answered; local_strong below does the
        // same for ACQUIRE.
        n->has_weak = n->increfs_pending = true;
        n->local_weak++;
        queue_ref_event(n, BINDERD_EV_INCREFS, c);
    }
    if (want_strong && !n->has_strong) {
        n->has_strong = n->acquire_pending = true;
        n->local_strong++;
        queue_ref_event(n, BINDERD_EV_ACQUIRE, c);
    }
    if (g_refs_frozen) return;
    if (!want_strong && n->has_strong) {
        n->has_strong = false;
        g_releases++;
        queue_ref_event(n, BINDERD_EV_RELEASE, c);
    }
    if (!want_any) {
        if (n->has_weak) {
            n->has_weak = false;
            queue_ref_event(n, BINDERD_EV_DECREFS, c);
        }
        node_free(n);
    }
}

// The caller must already have taken this ref out of strong_holders. The slot is nulled and not
// removed, so the other handles keep their numbers, and hold_node does not hand this number out
// again.
static void ref_free(ref *h) {
    node *n = h->n;
    n->refs.erase(std::find(n->refs.begin(), n->refs.end(), h));
    h->owner->refs[h->num - 1] = nullptr;
    uint64_t pid = h->owner->id;
    std::erase_if(n->deaths, [pid](const death &d) { return d.proc == pid; });
    g_nrefs--;
    g_refs_freed++;
    delete h;
}

// The node is read first because ref_free deletes h. After this call both h and its node may be
// gone.
void ref_settle(ref *h) {
    node *n = h->n;
    if (!g_refs_frozen && h->strong <= 0 && h->weak <= 0) ref_free(h);
    node_update(n, nullptr);
}

// Adds one count on behalf of w's buffer and records it for holds_drop. In the owner's process the
// count sits on the node, elsewhere on the receiver's ref, which is made here if missing.
// strong_holders counts the refs that have a strong count, not the counts themselves.
ref *hold_node(work *w, proc *recv, node *n, bool strong, conn *c) {
    if (n == g_ctxmgr) return nullptr;
    ref *h = nullptr;
    if (recv == n->owner) {
        (strong ? n->local_strong : n->local_weak)++;
    } else {
        for (ref *r : n->refs)
            if (r->owner == recv) h = r;
        if (!h) {
            h = new ref{recv, n, (uint32_t)recv->refs.size() + 1};
            recv->refs.push_back(h);
            n->refs.insert(n->refs.begin(), h);
            g_nrefs++;
        }
        if (strong) {
            if (h->strong == 0) n->strong_holders++;
            h->strong++;
            h->held_strong++;
        } else {
            h->weak++;
            h->held_weak++;
        }
    }
    w->holds.push_back({h, h ? nullptr : n, strong});
    g_nheld++;
    node_update(n, c);
    return h;
}

void holds_drop(std::vector<hold> &holds) {
    std::vector<hold> hs;
    hs.swap(holds);
    for (hold &x : hs) {
        g_nheld--;
        if (x.h) {
            ref *h = x.h;
            if (x.strong) {
                h->held_strong--;
                if (--h->strong == 0) h->n->strong_holders--;
            } else {
                h->held_weak--;
                h->weak--;
            }
            ref_settle(h);
        } else {
            (x.strong ? x.n->local_strong : x.n->local_weak)--;
            node_update(x.n, nullptr);
        }
    }
}

// Rewrites the objects in place. Example: A sends its own ptr to B, whose table is empty, and B
// gets handle 1; when B sends handle 1 to A, A gets ptr and cookie back. On -1 the objects before
// the bad one are already rewritten, and their holds stay in w->holds.
int translate(conn *sender, proc *recv, work *w) {
    proc *sp = sender->p;
    for (binderd_obj &o : w->objs) {
        uint32_t kind = o.kind;
        bool weak = kind & BINDERD_OBJ_WEAK;
        node *n;
        if (kind == BINDERD_OBJ_FD || kind == BINDERD_OBJ_PTR || kind == BINDERD_OBJ_FDA) continue;
        if ((kind & ~BINDERD_OBJ_WEAK) == BINDERD_OBJ_HANDLE) {
            uint32_t num = (uint32_t)o.value;
            n = node_of_handle(sp, num);
            if (!n) return -1;
            // A weak reference alone must not bring back an object that nobody holds strongly.
            if (!weak && !g_refs_frozen && n != g_ctxmgr && !n->owner->dead && n->strong_holders == 0 &&
                n->local_strong == 0) {
                g_ref_errors++;
                LOG("%u/%u sends handle %u (node %#llx of %u) as a strong reference, and nobody has one\n",
                    sp->pid, sender->tid, num, (unsigned long long)n->ptr, n->owner->pid);
                return -1;
            }
        } else if ((kind & ~BINDERD_OBJ_WEAK) == BINDERD_OBJ_BINDER) {
            if (o.value == 0) continue;
            n = node_get(sp, o.value, o.extra);
            if (o.flags & BINDERD_FLAG_TXN_SECCTX) n->secctx = true;
        } else {
            return -1;
        }
        ref *h = hold_node(w, recv, n, !weak, sender);
        if (recv == n->owner) {
            o.kind = weak ? BINDERD_OBJ_BINDER | BINDERD_OBJ_WEAK : BINDERD_OBJ_BINDER;
            o.value = n->ptr;
            o.extra = n->cookie;
        } else {
            o.kind = weak ? BINDERD_OBJ_HANDLE | BINDERD_OBJ_WEAK : BINDERD_OBJ_HANDLE;
            // hold_node gives no ref for the context manager, which is handle 0 in every process.
            o.value = h ? h->num : 0;
            o.extra = 0;
        }
    }
    return 0;
}

void ref_op(conn *c, const uint8_t *body, uint32_t) {
    if (g_refs_frozen) return;
    binderd_ref_op op;
    memcpy(&op, body, sizeof op);
    if (op.handle == 0 || op.op > 3) return;
    static const char *const names[] = {"BC_INCREFS", "BC_ACQUIRE", "BC_RELEASE", "BC_DECREFS"};
    ref *h = ref_of(c->p, op.handle);
    const char *refused = nullptr;
    if (!h) {
        refused = "no such handle";
    } else if (op.op == 0) {
        h->weak++;
    } else if (op.op == 1) {
        // A strong ref of any process will do, not just one of the caller.
        if (h->n->strong_holders > 0 || h->n->owner->dead) {
            if (h->strong++ == 0) h->n->strong_holders++;
        } else {
            refused = "nobody has a strong reference to its node";
        }
    } else if (op.op == 2) {
        // held_strong is the part of the count that belongs to buffers, and the process cannot
        // give that up. With strong 3 and held_strong 2, one BC_RELEASE passes and the next is
        // refused.
        if (h->held_strong < h->strong) {
            if (--h->strong == 0) h->n->strong_holders--;
        } else {
            refused = "it has no strong reference of its own";
        }
    } else {
        if (h->held_weak < h->weak)
            h->weak--;
        else
            refused = "it has no weak reference of its own";
    }
    if (!refused) {
        ref_settle(h);
        return;
    }
    if (++g_ref_errors <= 50 || g_verbose)
        LOG("%u/%u: %s on handle %u refused: %s\n", c->p->pid, c->tid, names[op.op], op.handle, refused);
}

void ref_done(conn *c, const uint8_t *body, uint32_t) {
    binderd_ref_done d;
    memcpy(&d, body, sizeof d);
    auto it = c->p->nodes.find(d.ptr);
    if (it == c->p->nodes.end()) return;
    node *n = it->second;
    // The pending flag lets an answer count once for each event sent; a repeated answer changes
    // nothing.
    if (d.acquire && n->acquire_pending) {
        n->acquire_pending = false;
        n->local_strong--;
        node_update(n, nullptr);
    } else if (!d.acquire && n->increfs_pending) {
        n->increfs_pending = false;
        n->local_weak--;
        node_update(n, nullptr);
    }
}

void free_holds(conn *c, uint32_t id) {
    auto &held = c->p->held;
    for (size_t i = 0; i < held.size(); i++) {
        if (held[i].id != id) continue;
        std::vector<hold> hs = std::move(held[i].holds);
        held[i] = std::move(held.back());
        held.pop_back();
        holds_drop(hs);
        return;
    }
}

// p->dead must be set before, or node_update would queue events for p instead of dropping its
// nodes. Holds on p's refs must be gone too, since holds_drop would reach deleted refs through
// them.
void refs_proc_died(proc *p) {
    for (size_t i = 0; i < p->refs.size(); i++) {
        ref *h = p->refs[i];
        if (!h) continue;
        node *n = h->n;
        if (h->strong > 0) n->strong_holders--;
        ref_free(h);
        node_update(n, nullptr);
    }
    p->refs.clear();
    // A copy of the list, because node_free erases from p->nodes during the walk.
    std::vector<node *> nodes;
    for (auto &kv : p->nodes) nodes.push_back(kv.second);
    for (node *n : nodes)
        if (p->nodes.count(n->ptr) && p->nodes[n->ptr] == n) node_update(n, nullptr);
}
