// The Android log socket as long as no log device prints its records: each
// record is taken whole, as logd takes it, and goes nowhere.
#include "runner/linux/fdtable.h"

#include <sys/uio.h>

int64_t tarvel_logd_writev(int, const struct iovec *iov, int n) {
    int64_t total = 0;
    for (int i = 0; i < n; i++) total += (int64_t)iov[i].iov_len;
    return total;
}
