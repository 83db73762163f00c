// The Android log socket: every record written to it (writev, or sendmsg's
// iovec) becomes one "[logd] tag: text" line on the runner's standard error.
// A record is liblog's entries: a header, the priority, the tag and the
// message, or fewer; the write always succeeds, as logd's socket takes all.
#include "runner/linux/fdtable.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A message is printed only when it is text: tabs and newlines are the only
// control bytes it may hold.
bool printable(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] < 0x20 && s[i] != '\t' && s[i] != '\n') return false;
    return n > 0;
}

}  // namespace

int64_t tarvel_logd_writev(int, const struct iovec *iov, int n) {
    int64_t total = 0;
    for (int i = 0; i < n; i++) total += (int64_t)iov[i].iov_len;
    if (g_settings.nologd || n < 2) return total;
    const char *tag = "log";
    size_t tag_len = 3;
    if (n >= 4) {
        // The tag is a string within its own entry: a tag without its NUL ends
        // at the entry's end, never past it.
        tag = (const char *)iov[n - 2].iov_base;
        tag_len = strnlen(tag, iov[n - 2].iov_len);
    }
    const char *msg = (const char *)iov[n - 1].iov_base;
    size_t len = iov[n - 1].iov_len;
    while (len && (msg[len - 1] == '\0' || msg[len - 1] == '\n')) len--;
    if (!printable(msg, len)) return total;
    fprintf(stderr, "[logd] %.*s: %.*s\n", (int)tag_len, tag, (int)len, msg);
    return total;
}

namespace {

int64_t logd_writev(int fd, int32_t, const struct iovec *iov, int n) { return tarvel_logd_writev(fd, iov, n); }

}  // namespace

const tarvel_fd_ops tarvel_logd_fd_ops = {
    .kind = TARVEL_FD_LOGD,
    .writev = logd_writev,
};
