// Binder objects: classes, local objects and proxies, and the calls made on
// them.
#include "android/binder/internal.h"

#include <android/binder_interface_utils.h>

using namespace tarvel_binder;

namespace tarvel_binder {

// Answers calls on local objects and starts calls on proxies. A caller prepares a parcel, which
// holds its target and begins with the interface token, adds the arguments and passes it to
// AIBinder_transact. For a proxy that goes to transact; for a local object the parcel is rewound
// and handed to dispatch on the same thread. dispatch answers ping and descriptor queries itself
// and lets other calls reach the class's on_transact only after the range and token checks.
binder_status_t dispatch(AIBinder *b, uint32_t code, const AParcel *in, AParcel *out) {
    const AIBinder_Class *c = b->clazz.load();
    if (code == PING_TRANSACTION) return STATUS_OK;
    if (code == INTERFACE_TRANSACTION) {
        std::string d = c ? c->descriptor : "";
        return write_string16(out, to_utf16(d.data(), d.size()));
    }
    // The class is tested first because the token check and the call below both read through c.
    if (!c || code < FIRST_CALL_TRANSACTION || code > LAST_CALL_TRANSACTION)
        return STATUS_UNKNOWN_TRANSACTION;
    binder_status_t s = check_token(in, c->descriptor);
    if (s != STATUS_OK) return s;
    return c->on_transact(b, code, in, out);
}

} // namespace tarvel_binder

extern "C" {

AIBinder_Class *AIBinder_Class_define(const char *descriptor, AIBinder_Class_onCreate on_create,
                                      AIBinder_Class_onDestroy on_destroy,
                                      AIBinder_Class_onTransact on_transact) {
    return new AIBinder_Class{descriptor, on_create, on_destroy, on_transact};
}

const char *AIBinder_Class_getDescriptor(const AIBinder_Class *c) {
    return c->descriptor.c_str();
}

AIBinder *AIBinder_new(const AIBinder_Class *c, void *args) {
    AIBinder *b = new AIBinder;
    b->clazz = c;
    // Without an on_create the argument itself becomes the user data. The new object starts with
    // one strong reference, which belongs to the caller.
    b->user = c->on_create ? c->on_create(args) : args;
    return b;
}

bool AIBinder_isRemote(const AIBinder *b) {
    return b->remote;
}

bool AIBinder_isAlive(const AIBinder *b) {
    if (!b->remote) return true;
    // The lock guards dead, and the cast is needed because the mutex is not mutable in a const
    // binder.
    std::lock_guard<std::mutex> l(const_cast<AIBinder *>(b)->death_lock);
    return !b->dead;
}

binder_status_t AIBinder_ping(AIBinder *b) {
    if (!b->remote) return STATUS_OK;
    // Carries no interface token: dispatch answers a ping before it looks for one, so this works
    // on a proxy that has no class yet.
    AParcel *in = AParcel_create(), *out = nullptr;
    binder_status_t s = transact(b, PING_TRANSACTION, in, &out, 0);
    AParcel_delete(in);
    AParcel_delete(out);
    return s;
}

// A proxy takes the class the first time it is asked; a local object has
// its own and takes no other.
bool AIBinder_associateClass(AIBinder *b, const AIBinder_Class *c) {
    const AIBinder_Class *cur = nullptr;
    // On failure cur receives the class already stored. The strong form never fails without cause,
    // so cur is not null on the next line; a weak exchange could leave it null.
    if (b->clazz.compare_exchange_strong(cur, c)) return true;
    // A proxy also accepts another class with an equal descriptor, but keeps the first one it was
    // given.
    return cur == c || (b->remote && cur->descriptor == c->descriptor);
}

const AIBinder_Class *AIBinder_getClass(AIBinder *b) {
    return b->clazz.load();
}
void *AIBinder_getUserData(AIBinder *b) {
    return b->remote ? nullptr : b->user;
}
void AIBinder_incStrong(AIBinder *b) {
    inc_strong(b);
}
void AIBinder_decStrong(AIBinder *b) {
    dec_strong(b);
}
int32_t AIBinder_debugGetRefCount(AIBinder *b) {
    return b->strong.load();
}

AIBinder_Weak *AIBinder_Weak_new(AIBinder *b) {
    // The weak count keeps the memory of the binder, so a later promotion can still inspect its
    // counts after the object has ended.
    inc_weak(b);
    return new AIBinder_Weak{b};
}
void AIBinder_Weak_delete(AIBinder_Weak *w) {
    if (!w) return;
    dec_weak(w->binder);
    delete w;
}
AIBinder *AIBinder_Weak_promote(AIBinder_Weak *w) {
    return attempt_inc_strong(w->binder) ? w->binder : nullptr;
}

binder_status_t AIBinder_prepareTransaction(AIBinder *b, AParcel **in) {
    const AIBinder_Class *c = b ? b->clazz.load() : nullptr;
    // A proxy must have been given a class before a call can be prepared, since the token is made
    // from its descriptor.
    if (!c) return STATUS_INVALID_OPERATION;
    AParcel *p = AParcel_create();
    // This reference passes to the parcel, which is why the failure path below deletes the parcel
    // and does not call dec_strong.
    inc_strong(b);
    p->target = b;
    binder_status_t s = write_token(p, c->descriptor);
    if (s != STATUS_OK) {
        AParcel_delete(p);
        return s;
    }
    *in = p;
    return STATUS_OK;
}

binder_status_t AIBinder_transact(AIBinder *b, transaction_code_t code, AParcel **in, AParcel **out,
                                  binder_flags_t flags) {
    // The parcel is taken over whatever the outcome: the caller's pointer is cleared before
    // anything can fail, and each path deletes the parcel.
    AParcel *p = *in;
    *in = nullptr;
    if (out) *out = nullptr;
    // A parcel prepared for one binder and sent to another ends here, as its token and held
    // reference belong to the first.
    if (!p || p->target != b) {
        AParcel_delete(p);
        return STATUS_BAD_VALUE;
    }
    binder_status_t s;
    if (b->remote) {
        // The flag test binds tighter than the conditional, so only FLAG_ONEWAY is translated and
        // other flags are not passed on.
        s = transact(b, code, p, out, flags & FLAG_ONEWAY ? TF_ONE_WAY : 0);
    } else {
        // A call of a local object is answered on this thread.
        AParcel *reply = AParcel_create();
        parcel_rewind_for_reading(p);
        s = dispatch(b, code, p, reply);
        parcel_rewind_for_reading(reply);
        // A failed or one-way call leaves *out null. One-way does not make a local call
        // asynchronous: dispatch has already run to its end.
        if (s == STATUS_OK && out && !(flags & FLAG_ONEWAY))
            *out = reply;
        else
            AParcel_delete(reply);
    }
    AParcel_delete(p);
    return s;
}

} // extern "C"

namespace {
void *take_data(void *args) {
    return args;
}
void drop_data(void *user) {
    // Must match the type stored as user data: args passed to AIBinder_new for these classes has
    // to be a heap-allocated ICInterfaceData.
    delete static_cast<ndk::ICInterfaceData *>(user);
}
} // namespace

AIBinder_Class *ndk::ICInterface::defineClass(const char *descriptor, AIBinder_Class_onTransact on_transact) {
    return AIBinder_Class_define(descriptor, take_data, drop_data, on_transact);
}
