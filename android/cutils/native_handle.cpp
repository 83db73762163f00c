// Native handles.
#include <cutils/native_handle.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" {

// One block holds the header and then the data array, with descriptors first and integers after
// them. Both start as zero.
native_handle_t *native_handle_create(int numFds, int numInts) {
    if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS || numInts > NATIVE_HANDLE_MAX_INTS)
        return nullptr;
    size_t n = sizeof(native_handle_t) + sizeof(int) * (size_t)(numFds + numInts);
    auto *h = (native_handle_t *)calloc(1, n);
    if (!h) return nullptr;
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    return h;
}

// Carries on after a failed close and returns the first error as a negative errno. The handle's
// memory stays allocated.
int native_handle_close(const native_handle_t *h) {
    if (!h) return 0;
    int err = 0;
    for (int i = 0; i < h->numFds; i++)
        if (close(h->data[i]) != 0 && !err) err = -errno;
    return err;
}

// Frees the memory alone; descriptors the handle owns must be closed beforehand.
int native_handle_delete(native_handle_t *h) {
    free(h);
    return 0;
}

native_handle_t *native_handle_clone(const native_handle_t *h) {
    if (!h) return nullptr;
    native_handle_t *c = native_handle_create(h->numFds, h->numInts);
    if (!c) return nullptr;
    for (int i = 0; i < h->numFds; i++) {
        // Duplicates the descriptor, so each handle must be closed separately.
        c->data[i] = fcntl(h->data[i], F_DUPFD_CLOEXEC, 0);
        if (c->data[i] < 0) {
            // Limits the cleanup to finished duplicates: a failure at index 2 closes 0 and 1.
            c->numFds = i;
            native_handle_close(c);
            native_handle_delete(c);
            return nullptr;
        }
    }
    memcpy(c->data + h->numFds, h->data + h->numFds, sizeof(int) * (size_t)h->numInts);
    return c;
}

} // extern "C"
