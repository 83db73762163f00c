// Status objects.
#include "android/binder/internal.h"

#include <android/binder_auto_utils.h>

#include <cstdio>

namespace {
// Each constructor below ends here, so the fields a caller leaves out get neutral values. The
// result is allocated with new and belongs to the caller until AStatus_delete. A null msg leaves
// message empty.
AStatus *make(binder_exception_t e, int32_t ss, binder_status_t st, const char *msg) {
    AStatus *s = new AStatus;
    s->exception = e;
    s->service_specific = ss;
    s->status = st;
    if (msg) s->message = msg;
    return s;
}
} // namespace

extern "C" {

AStatus *AStatus_newOk(void) {
    return make(EX_NONE, 0, STATUS_OK, nullptr);
}
AStatus *AStatus_fromExceptionCode(binder_exception_t e) {
    return make(e, 0, STATUS_OK, nullptr);
}
AStatus *AStatus_fromExceptionCodeWithMessage(binder_exception_t e, const char *m) {
    return make(e, 0, STATUS_OK, m);
}
// Not OK even when ss is 0, because the exception is EX_SERVICE_SPECIFIC.
AStatus *AStatus_fromServiceSpecificError(int32_t ss) {
    return make(EX_SERVICE_SPECIFIC, ss, STATUS_OK, nullptr);
}
AStatus *AStatus_fromServiceSpecificErrorWithMessage(int32_t ss, const char *m) {
    return make(EX_SERVICE_SPECIFIC, ss, STATUS_OK, m);
}
// STATUS_OK becomes a plain OK object; -32, for example, becomes EX_TRANSACTION_FAILED with status
// -32.
AStatus *AStatus_fromStatus(binder_status_t st) {
    return st == STATUS_OK ? AStatus_newOk() : make(EX_TRANSACTION_FAILED, 0, st, nullptr);
}
bool AStatus_isOk(const AStatus *s) {
    return s->exception == EX_NONE;
}
binder_exception_t AStatus_getExceptionCode(const AStatus *s) {
    return s->exception;
}
// The exception decides whether the stored number counts; under another exception the answer is 0.
int32_t AStatus_getServiceSpecificError(const AStatus *s) {
    return s->exception == EX_SERVICE_SPECIFIC ? s->service_specific : 0;
}
binder_status_t AStatus_getStatus(const AStatus *s) {
    return s->exception == EX_TRANSACTION_FAILED ? s->status : STATUS_OK;
}
// Points into the status object, so it must not be used after AStatus_delete.
const char *AStatus_getMessage(const AStatus *s) {
    return s->message.c_str();
}
void AStatus_delete(AStatus *s) {
    delete s;
}

} // extern "C"

std::string ndk::ScopedAStatus::getDescription() const {
    // Holds just the fixed text and a number; the message, of unknown length, is appended to the
    // string later.
    char b[160];
    if (isOk()) return "OK";
    if (getExceptionCode() == EX_SERVICE_SPECIFIC)
        snprintf(b, sizeof b, "service-specific error %d", getServiceSpecificError());
    else if (getExceptionCode() == EX_TRANSACTION_FAILED)
        snprintf(b, sizeof b, "transaction failed: status %d", getStatus());
    else
        snprintf(b, sizeof b, "exception %d", getExceptionCode());
    std::string d = b;
    if (*getMessage()) d += std::string(": ") + getMessage();
    return d;
}
