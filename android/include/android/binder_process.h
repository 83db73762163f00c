// The process's Binder thread pool.
#pragma once
#include <android/binder_ibinder.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Threads the driver may ask this process to start (the main thread that
// joins is not counted).
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Starts the first pool thread; later ones start when the driver asks.
void ABinderProcess_startThreadPool(void);
// The calling thread serves incoming calls until the process ends.
void ABinderProcess_joinThreadPool(void);
// The Binder device of the process, before its first use ("/dev/binder"
// unless set).
void ABinderProcess_setDevice(const char *path);
// Makes binder the context manager of the device (the service manager's
// own call); STATUS_OK, or the driver's refusal.
binder_status_t ABinderProcess_becomeContextManager(AIBinder *binder);

#ifdef __cplusplus
}
#endif
