// The binder library's own records: statuses, parcels, binder objects and
// the process and thread state behind them.
#pragma once
#include "android/binder/uapi.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct AStatus {
    binder_exception_t exception = EX_NONE;
    int32_t service_specific = 0;
    binder_status_t status = STATUS_OK; // for EX_TRANSACTION_FAILED
    std::string message;
};

struct AIBinder_Class {
    std::string descriptor;
    AIBinder_Class_onCreate on_create;
    AIBinder_Class_onDestroy on_destroy;
    AIBinder_Class_onTransact on_transact;
};

struct AIBinder_DeathRecipient {
    AIBinder_DeathRecipient_onBinderDied died;
};

// A local object or a proxy. A strong reference also counts as a weak one;
// the object (local: its user data) ends with the last strong reference,
// the memory with the last weak one.
struct AIBinder {
    std::atomic<int32_t> strong{1}, weak{1};
    std::atomic<const AIBinder_Class *> clazz{nullptr};
    void *user = nullptr;
    bool remote = false;
    uint32_t handle = 0;
    // Proxies: death recipients and whether the driver was asked to tell.
    std::mutex death_lock;
    std::vector<std::pair<AIBinder_DeathRecipient *, void *>> deaths;
    bool death_asked = false, dead = false;
};

struct AIBinder_Weak {
    AIBinder *binder;
};

struct AParcel {
    std::vector<uint8_t> buf;    // the data of a parcel being written
    const uint8_t *in = nullptr; // the data of a received one
    size_t size = 0;
    mutable size_t pos = 0;
    std::vector<uint64_t> objects; // offsets of written objects, ascending
    const uint64_t *in_objects = nullptr;
    size_t in_count = 0;
    std::vector<int> fds;         // descriptors the parcel owns
    std::vector<AIBinder *> held; // binders written, kept alive with the parcel
    uint64_t free_buffer = 0;     // the received buffer, given back at the end
    AIBinder *target = nullptr;   // the binder a transaction parcel is for (held)

    const uint8_t *data() const { return in ? in : buf.data(); }
};

namespace tarvel_binder {

// Strong and weak references; the first strong reference of a proxy and the
// last of each kind reach the driver.
void inc_strong(AIBinder *b);
bool attempt_inc_strong(AIBinder *b);
void dec_strong(AIBinder *b);
void inc_weak(AIBinder *b);
void dec_weak(AIBinder *b);

// The proxy of a handle (one strong reference for the caller).
AIBinder *proxy_for(uint32_t handle);
// A local object by the pointer the driver gave back, with a strong
// reference; null when it is not (or no longer) one of ours.
AIBinder *local_for(uint64_t ptr);
// Marks a local object as known to the driver by its address.
void publish_local(AIBinder *b);

// Commands for the driver, written with the thread's next exchange.
void queue_cmd(uint32_t cmd, const void *payload, size_t n);
// Writes what is queued now, unless a loop of this thread will.
void flush_cmds();

// A received parcel of transaction data.
AParcel *parcel_received(const txn_data &tr);
// A written parcel turned into one to read (a call to a local object).
void parcel_rewind_for_reading(AParcel *p);

// One transaction to a proxy; the reply (unless one-way) in *reply.
binder_status_t transact(AIBinder *b, uint32_t code, AParcel *in, AParcel **reply, uint32_t flags);
// A local object's answer to one call.
binder_status_t dispatch(AIBinder *b, uint32_t code, const AParcel *in, AParcel *out);

std::u16string to_utf16(const char *s, size_t n);
std::string to_utf8(const char16_t *s, size_t n);
binder_status_t write_string16(AParcel *p, const std::u16string &s);
binder_status_t read_string16(const AParcel *p, std::u16string *s, bool *null);
// The interface token every call starts with.
binder_status_t write_token(AParcel *p, const std::string &descriptor);
binder_status_t check_token(const AParcel *p, const std::string &descriptor);

int device_fd();
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace tarvel_binder
