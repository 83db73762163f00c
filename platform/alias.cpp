/*
 * Creates, removes and, after a fork, replaces a pair of shared mappings of the same memory.
 * new_memory supplies the backing descriptor, which is closed once mapping is done because the
 * mappings themselves keep the memory alive. Failures come back as errno values, saved before
 * cleanup calls can overwrite them.
 */
#include "platform/alias.h"

#include "platform/fd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

static int new_memory(uint64_t len) {
    int fd = tarvel_fd_to_private(memfd_create("tarvel-alias", MFD_CLOEXEC));
    if (fd < 0) return -1;
    if (ftruncate(fd, (off_t)len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int tarvel_alias_make(uint64_t at, uint64_t len, tarvel_alias_place place, uint64_t *view, uint64_t *alias) {
    int fd = new_memory(len);
    if (fd < 0) return errno;
    void *want = place == TARVEL_ALIAS_ANYWHERE ? nullptr : (void *)at;
    // MAP_FIXED replaces whatever is mapped at the address, so it is used only over the caller's
    // own reservation; a hint may be ignored by the kernel.
    int flags = MAP_SHARED | (place == TARVEL_ALIAS_OVER_OWN ? MAP_FIXED : 0);
    void *v = mmap(want, len, PROT_READ | PROT_EXEC, flags, fd, 0);
    int err = v == MAP_FAILED ? errno : 0;
    void *a = MAP_FAILED;
    if (!err) {
        a = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (a == MAP_FAILED) {
            err = errno;
            // The view has already replaced the reservation, so an inaccessible mapping is put
            // back; unmapping would leave a gap that another mmap could take.
            if (place == TARVEL_ALIAS_OVER_OWN)
                mmap(v, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
            else
                munmap(v, len);
        }
    }
    close(fd);
    if (err) return err;
    *view = (uint64_t)(uintptr_t)v;
    *alias = (uint64_t)(uintptr_t)a;
    return 0;
}

void tarvel_alias_drop(uint64_t view, uint64_t alias, uint64_t len) {
    munmap((void *)(uintptr_t)view, len);
    munmap((void *)(uintptr_t)alias, len);
}

int tarvel_alias_forked(uint64_t view, uint64_t len, uint64_t used, uint64_t old_alias, uint64_t *alias,
                        int *fork_step) {
    *fork_step = 0;
    int fd = new_memory(len);
    if (fd < 0) return errno;
    const char *src = (const char *)(uintptr_t)view;
    // Keeps pwrite from growing the file past len.
    if (used > len) used = len;
    for (uint64_t done = 0; done < used;) {
        ssize_t n = pwrite(fd, src + done, used - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        // A short write continues at done; a write of 0 becomes EIO so the loop cannot spin.
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            return e;
        }
        done += (uint64_t)n;
    }
    void *a = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = a == MAP_FAILED ? errno : 0;
    // Swapped only after the copy, which reads through the old view.
    if (!err && mmap((void *)(uintptr_t)view, len, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, fd, 0) ==
                    MAP_FAILED) {
        err = errno;
        *fork_step = 1;
        munmap(a, len);
    }
    close(fd);
    if (err) return err;
    // Dropped last, so every failure leaves the old alias mapped.
    munmap((void *)(uintptr_t)old_alias, len);
    *alias = (uint64_t)(uintptr_t)a;
    return 0;
}
