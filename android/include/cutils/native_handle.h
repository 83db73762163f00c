// Native handles: descriptors and ints that describe one object (a graphics
// buffer), passed between processes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

typedef struct native_handle {
    int version; // sizeof(native_handle_t)
    int numFds;
    int numInts;
    int data[0]; // numFds descriptors, then numInts ints
} native_handle_t;

typedef const native_handle_t *buffer_handle_t;

native_handle_t *native_handle_create(int numFds, int numInts);
// Closes the descriptors; 0, or -errno of the first close that failed.
int native_handle_close(const native_handle_t *h);
int native_handle_delete(native_handle_t *h);
// A copy with duplicated descriptors.
native_handle_t *native_handle_clone(const native_handle_t *h);

#ifdef __cplusplus
}
#endif
