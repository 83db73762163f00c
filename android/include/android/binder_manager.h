// The service manager as seen through the binder NDK: the context manager of
// /dev/binder, spoken to in the parcels of android.os.IServiceManager.
#pragma once
#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers binder under instance; the exception of the service manager's
// answer (EX_NONE on success, EX_TRANSACTION_FAILED when it cannot be reached).
binder_exception_t AServiceManager_addService(AIBinder *binder, const char *instance);
// The service, or null when it is not registered; checkService never waits.
AIBinder *AServiceManager_getService(const char *instance);
AIBinder *AServiceManager_checkService(const char *instance);
// Asks until the service is registered.
AIBinder *AServiceManager_waitForService(const char *instance);
// Calls callback for every registered instance name.
binder_status_t AServiceManager_forEachService(void (*callback)(const char *instance, void *context),
                                               void *context);

#ifdef __cplusplus
}
#endif
