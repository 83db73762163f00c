// The guest's extended attributes, kept as host attributes under the prefix
// "tarvel.x." on the file itself, beside the runner's own.
#include "platform/xattr.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"
#include "runner/linux/owner.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstring>

namespace {

// Answers the guest calls that read, set and remove extended attributes, with one shared routine
// taking an operation letter and a way of naming the file. The routine copies and prefixes the
// name, finds the file as a directory and name or as a bare descriptor, checks permission, then
// calls the host. Results are a count or zero, or a negative Linux errno. A resolved location has
// to be released on each way out.
const char UNLABELED[] = "u:object_r:unlabeled:s0";

int lx_errno() { return -tarvel_lx_errno(errno); }

bool allowed(int dir, const char *name, int want) { return tarvel_owner_permits(dir, name, want); }

enum xattr_form { BY_PATH, BY_LINK, BY_FD };

int64_t lx_xattr(char op, xattr_form form, const lx_call &c) {
    char gname[256];
    const char *src = tarvel_gptr<const char>(c.a[1]);
    // A name of 255 bytes passes; at 256 no terminator was found within the buffer, so copying nl
    // + 1 bytes would overrun it.
    size_t nl = strnlen(src, sizeof gname);
    if (nl == 0) return -LX_ERANGE;
    if (nl >= sizeof gname) return -LX_ERANGE;
    memcpy(gname, src, nl + 1);
    char name[300];
    if (snprintf(name, sizeof name, "tarvel.x.%s", gname) >= (int)sizeof name) return -LX_ERANGE;
    void *buf = c.a[2] ? tarvel_gptr(c.a[2]) : nullptr;
    size_t size = c.a[3];
    int flags = (int)(c.a[4] & (XATTR_CREATE | XATTR_REPLACE));

    tarvel_loc L;
    bool have_loc = false;
    int fd = -1;
    if (form == BY_FD) {
        fd = (int)c.a[0];
        // The guest may name only descriptors that count as its own, so the runner's private ones
        // give EBADF.
        if (!tarvel_guest_fd(fd)) return -LX_EBADF;
    } else {
        char path[TARVEL_PATH_MAX];
        int r = tarvel_guest_path(c.a[0], path);
        if (r < 0) return r;
        r = tarvel_resolve(LX_AT_FDCWD, path, 0, &L);
        if (r < 0) return r;
        have_loc = true;
        // BY_LINK skips this step and keeps the location as first resolved.
        if (form == BY_PATH) {
            struct stat st;
            r = tarvel_loc_final(&L, &st);
            if (r < 0) {
                tarvel_loc_done(&L);
                return r;
            }
        }
    }
    // For a descriptor, dir carries the descriptor itself and a null file marks that case for the
    // helpers.
    int dir = have_loc ? L.dir : fd;
    const char *file = have_loc ? L.name : nullptr;
    int64_t result;
    // With a descriptor the mount has to be found from its guest path, a lookup skipped when the
    // view has no mounts.
    bool in_mount = have_loc ? L.mount >= 0 : (g_view.nmnt && [&] {
        char g[TARVEL_PATH_MAX];
        int m = -1;
        return tarvel_fd_guest_path(fd, g, sizeof g, &m) == 1 && m >= 0;
    }());
    if (op == 'g' && strncmp(gname, "user.", 5) == 0 && !allowed(dir, file, 4)) {
        // A user attribute is part of the file's contents: read access decides.
        result = -LX_EACCES;
    } else if (op == 'g') {
        ssize_t n = tarvel_xattr_get(dir, file, true, name, buf, size);
        // The default label stands in only when nothing is stored. It counts 24 bytes with its
        // terminator: size 0 returns 24 without touching buf, size 10 gives ERANGE.
        if (n >= 0) result = n;
        else if (errno == ENODATA && strcmp(gname, "security.selinux") == 0)
            result = size == 0 ? (int64_t)sizeof UNLABELED
                     : size < sizeof UNLABELED ? -LX_ERANGE
                                               : (memcpy(buf, UNLABELED, sizeof UNLABELED), (int64_t)sizeof UNLABELED);
        else result = errno == ENODATA ? -LX_ENODATA : lx_errno();
    } else if (in_mount || strncmp(gname, "system.posix_acl_", 17) == 0) {
        // No access lists here: programs then set the mode bits themselves,
        // which the stored list would not change.
        result = -LX_EOPNOTSUPP;
    } else if (int d = tarvel_may_write(have_loc ? &L : nullptr, fd)) {
        // Any nonzero answer from the write check is handed to the guest unchanged.
        result = d;
    } else if (op == 's') {
        result = tarvel_xattr_set(dir, file, true, name, buf, size, flags) == 0 ? 0 : lx_errno();
    } else {
        result = tarvel_xattr_remove(dir, file, true, name) == 0 ? 0 : (errno == ENODATA ? -LX_ENODATA : lx_errno());
    }
    // Every branch above only sets result, so that the location is released here once.
    if (have_loc) tarvel_loc_done(&L);
    return result;
}

}  // namespace

int64_t lx_setxattr(const lx_call &c) { return lx_xattr('s', BY_PATH, c); }
int64_t lx_lsetxattr(const lx_call &c) { return lx_xattr('s', BY_LINK, c); }
int64_t lx_fsetxattr(const lx_call &c) { return lx_xattr('s', BY_FD, c); }
int64_t lx_getxattr(const lx_call &c) { return lx_xattr('g', BY_PATH, c); }
int64_t lx_lgetxattr(const lx_call &c) { return lx_xattr('g', BY_LINK, c); }
int64_t lx_fgetxattr(const lx_call &c) { return lx_xattr('g', BY_FD, c); }
int64_t lx_removexattr(const lx_call &c) { return lx_xattr('r', BY_PATH, c); }
int64_t lx_lremovexattr(const lx_call &c) { return lx_xattr('r', BY_LINK, c); }
int64_t lx_fremovexattr(const lx_call &c) { return lx_xattr('r', BY_FD, c); }

