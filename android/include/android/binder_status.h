// Binder status codes, exception codes and the status object of the binder
// NDK, as this system's guest code uses them.
#pragma once
#include <errno.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both names are the same plain 32-bit int, so the compiler accepts one in place of the other: -1
// is STATUS_PERMISSION_DENIED (-EPERM) as a status but EX_SECURITY as an exception.
typedef int32_t binder_status_t;
typedef int32_t binder_exception_t;

// Codes with a matching errno are its negation; the rest count up from the lowest 32-bit value,
// which keeps them clear of the errno range. STATUS_FDS_NOT_ALLOWED, for instance, is -2147483648
// + 7 = -2147483641.
enum {
    STATUS_OK = 0,
    // Spelled as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    STATUS_UNKNOWN_ERROR = (-2147483647 - 1),
    STATUS_NO_MEMORY = -ENOMEM,
    STATUS_INVALID_OPERATION = -ENOSYS,
    STATUS_BAD_VALUE = -EINVAL,
    STATUS_BAD_TYPE = (STATUS_UNKNOWN_ERROR + 1),
    STATUS_NAME_NOT_FOUND = -ENOENT,
    STATUS_PERMISSION_DENIED = -EPERM,
    STATUS_NO_INIT = -ENODEV,
    STATUS_ALREADY_EXISTS = -EEXIST,
    STATUS_DEAD_OBJECT = -EPIPE,
    STATUS_FAILED_TRANSACTION = (STATUS_UNKNOWN_ERROR + 2),
    STATUS_BAD_INDEX = -EOVERFLOW,
    STATUS_NOT_ENOUGH_DATA = -ENODATA,
    STATUS_WOULD_BLOCK = -EWOULDBLOCK,
    STATUS_TIMED_OUT = -ETIMEDOUT,
    STATUS_UNKNOWN_TRANSACTION = -EBADMSG,
    STATUS_FDS_NOT_ALLOWED = (STATUS_UNKNOWN_ERROR + 7),
    STATUS_UNEXPECTED_NULL = (STATUS_UNKNOWN_ERROR + 8),
};

enum {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_SERVICE_SPECIFIC = -8,
    EX_PARCELABLE = -9,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
};

// Left incomplete here, so callers hold only pointers and reach the contents through the functions
// below.
struct AStatus;
typedef struct AStatus AStatus;

// The caller owns the returned object and gives it back with AStatus_delete, success objects
// included.
AStatus *AStatus_newOk(void);
AStatus *AStatus_fromExceptionCode(binder_exception_t exception);
AStatus *AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char *message);
AStatus *AStatus_fromServiceSpecificError(int32_t serviceSpecific);
AStatus *AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific, const char *message);
// A transport status: STATUS_OK is success, anything else the exception
// EX_TRANSACTION_FAILED carrying it.
AStatus *AStatus_fromStatus(binder_status_t status);
bool AStatus_isOk(const AStatus *status);
binder_exception_t AStatus_getExceptionCode(const AStatus *status);
// Meaningful only when the exception code is EX_SERVICE_SPECIFIC.
int32_t AStatus_getServiceSpecificError(const AStatus *status);
binder_status_t AStatus_getStatus(const AStatus *status);
const char *AStatus_getMessage(const AStatus *status);
void AStatus_delete(AStatus *status);

#ifdef __cplusplus
}
#endif
