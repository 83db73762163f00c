// The service manager client: calls of android.os.IServiceManager on the
// context manager, handle 0.
#include "android/binder/internal.h"

#include <android/binder_manager.h>
#include <android/binder_parcel_utils.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarvel_binder;

namespace {

constexpr char DESCRIPTOR[] = "android.os.IServiceManager";
enum : uint32_t { GET_SERVICE = 1, CHECK_SERVICE = 2, ADD_SERVICE = 3, LIST_SERVICES = 4 };
constexpr int32_t DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3;
// All four low bits, the default priority's 8 among them.
constexpr int32_t DUMP_FLAG_PRIORITY_ALL = 0xf;

// One call of the manager: the reply past its status header, and the status.
binder_status_t call(uint32_t code, AParcel *in, AParcel **reply, AStatus **status) {
    AIBinder *sm = proxy_for(0);
    binder_status_t s = transact(sm, code, in, reply, 0);
    dec_strong(sm);
    // *reply and *status may be untouched here, so callers set both to null beforehand.
    if (s != STATUS_OK) return s;
    return AParcel_readStatusHeader(*reply, status);
}

AParcel *start() {
    AParcel *p = AParcel_create();
    write_token(p, DESCRIPTOR);
    return p;
}

// Returns a strong reference that the caller must drop, or null if there is no such service or the
// call failed. instance must not be null.
AIBinder *lookup(uint32_t code, const char *instance) {
    AParcel *in = start(), *reply = nullptr;
    AParcel_writeString(in, instance, (int32_t)strlen(instance));
    AStatus *st = nullptr;
    AIBinder *b = nullptr;
    // Read before the reply is deleted, so that the proxy takes its own reference in the driver
    // while the buffer still holds the handle.
    if (call(code, in, &reply, &st) == STATUS_OK && AStatus_isOk(st)) AParcel_readStrongBinder(reply, &b);
    if (st) AStatus_delete(st);
    AParcel_delete(in);
    AParcel_delete(reply);
    return b;
}

} // namespace

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder *binder, const char *instance) {
    if (!binder || !instance) return EX_ILLEGAL_ARGUMENT;
    AParcel *in = start(), *reply = nullptr;
    // The manager reads the arguments by position, so the order of these writes is part of the
    // interface.
    AParcel_writeString(in, instance, (int32_t)strlen(instance));
    AParcel_writeStrongBinder(in, binder);
    AParcel_writeBool(in, false); // not for isolated processes
    AParcel_writeInt32(in, DUMP_FLAG_PRIORITY_DEFAULT);
    AStatus *st = nullptr;
    binder_status_t s = call(ADD_SERVICE, in, &reply, &st);
    // The caller sees only the exception; why the call itself failed is said here.
    if (s != STATUS_OK) log_error("adding %s: the call to the service manager failed (status %d)", instance, s);
    // st is set only if the call succeeded, so s has to be tested first.
    binder_exception_t ex = s != STATUS_OK ? EX_TRANSACTION_FAILED : AStatus_getExceptionCode(st);
    if (st) AStatus_delete(st);
    AParcel_delete(in);
    AParcel_delete(reply);
    return ex;
}

AIBinder *AServiceManager_getService(const char *instance) {
    return lookup(GET_SERVICE, instance);
}
AIBinder *AServiceManager_checkService(const char *instance) {
    return lookup(CHECK_SERVICE, instance);
}

// Returns only once the service is there, so not with null. The nap doubles while it is below 200
// ms: 10, 20, 40, 80, 160, then 320 ms from there on.
AIBinder *AServiceManager_waitForService(const char *instance) {
    for (useconds_t nap = 10000;; nap = nap < 200000 ? nap * 2 : nap) {
        if (AIBinder *b = lookup(CHECK_SERVICE, instance)) return b;
        usleep(nap);
    }
}

binder_status_t AServiceManager_forEachService(void (*callback)(const char *, void *), void *context) {
    AParcel *in = start(), *reply = nullptr;
    AParcel_writeInt32(in, DUMP_FLAG_PRIORITY_ALL);
    AStatus *st = nullptr;
    binder_status_t s = call(LIST_SERVICES, in, &reply, &st);
    std::vector<std::string> names;
    // An answer with an exception carries no list to read.
    if (s == STATUS_OK && !AStatus_isOk(st)) s = STATUS_FAILED_TRANSACTION;
    if (s == STATUS_OK) s = ndk::AParcel_readData(reply, &names);
    if (st) AStatus_delete(st);
    AParcel_delete(in);
    AParcel_delete(reply);
    // The names are copies and the parcels are gone, so callback may call the manager again; its
    // string is valid only during that call.
    if (s == STATUS_OK)
        for (auto &n : names) callback(n.c_str(), context);
    return s;
}

} // extern "C"
