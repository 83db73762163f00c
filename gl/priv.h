// The runner's private calls, as the guest GL libraries make them. The C
// library's system-call function answers an error as -1 with errno: here it
// comes back as the negative errno. Outside a runner the kernel answers every
// private call with ENOSYS, which the callers take for "no answer".
#pragma once
#include <cerrno>
#include <cstdint>
#include <unistd.h>
#include <sys/syscall.h>

enum : long {
    TARVEL_PRIV_HOST_SYM = 0xfff1,   // name -> host address, 0 when none
    TARVEL_PRIV_SURFACE_NEW = 0xfff2,  // create request -> surface descriptor
    TARVEL_PRIV_SURFACE_REF = 0xfff3,  // descriptor -> host surface reference, 0 when none
    TARVEL_PRIV_SURFACE_ID = 0xfff4,   // descriptor -> global surface id, 0 when none
    TARVEL_PRIV_SURFACE_UNREF = 0xfff5,
};

inline int64_t tarvel_priv(long nr, uint64_t arg) {
    long r = syscall(nr, arg);
    return r == -1 ? -errno : r;
}

// The private calls whose answers are values: any error is "none".
inline uint64_t tarvel_priv_value(long nr, uint64_t arg) {
    int64_t r = tarvel_priv(nr, arg);
    return r < 0 ? 0 : static_cast<uint64_t>(r);
}
