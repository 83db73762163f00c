/*
 * Reads, sets and removes extended attributes on host files, storing each under a "user." name.
 * The three main calls build that name, try the host first through host_call, and turn to a side
 * store only when the host's errno says the file may be of a kind that holds no such attributes.
 * The side store is a directory of symbolic links, one per file and attribute, whose target text
 * is the value. All calls share its path in g_store, a plain buffer without a lock, so it needs
 * setting before other threads use these calls.
 */
#include "platform/xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Empty until tarvel_xattr_store_at fills it; while empty, side_key refuses every file and only
// host attributes work.
char g_store[1024];

// The host names a descriptor's file by when no name-relative call exists
// (built by hand: this is on the path of every stat).
void fd_path(int fd, const char *name, char *out, size_t n) {
    // The name is already usable as it stands, since the directory plays no part. One too long for
    // out becomes an empty path, which path calls refuse with ENOENT.
    if (name && (fd == AT_FDCWD || name[0] == '/')) {
        size_t len = strlen(name);
        if (len >= n) len = 0;
        memcpy(out, name, len);
        out[len] = 0;
        return;
    }
    char digits[12];
    int nd = 0;
    for (unsigned v = (unsigned)fd; nd == 0 || v; v /= 10) digits[nd++] = (char)('0' + v % 10);
    size_t nl = name && name[0] ? strlen(name) : 0;
    // Room for the 14-byte prefix, the digits, a slash, the name and the final null: descriptor 37
    // with "a.txt" needs 14 + 2 + 1 + 5 + 1 = 23 bytes.
    if (14 + (size_t)nd + 1 + nl + 1 > n) {
        out[0] = 0;
        return;
    }
    memcpy(out, "/proc/self/fd/", 14);
    size_t o = 14;
    while (nd) out[o++] = digits[--nd];
    if (nl) {
        out[o++] = '/';
        memcpy(out + o, name, nl);
        o += nl;
    }
    out[o] = 0;
}

// Linux allows "user." attributes on regular files and directories only.
bool holds_own_attrs(mode_t m) { return S_ISREG(m) || S_ISDIR(m); }

// The side-store key of a file that cannot hold attributes; false for files
// that can (or that cannot be examined).
bool side_key(int dirfd, const char *name, bool nofollow, const char *attr, char *out, size_t n) {
    if (!g_store[0]) return false;
    struct statx sx;
    int flags = AT_STATX_SYNC_AS_STAT | (nofollow ? AT_SYMLINK_NOFOLLOW : 0);
    if (!name) flags |= AT_EMPTY_PATH;
    if (statx(dirfd, name ? name : "", flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return false;
    if (holds_own_attrs(sx.stx_mode)) return false;
    // The birth time is part of the key because an inode number can be used again after a file is
    // deleted: a new file should not inherit the old one's values.
    int r = snprintf(out, n, "%s/%x.%x-%llx-%llx.%x-%s", g_store, sx.stx_dev_major, sx.stx_dev_minor,
                     (unsigned long long)sx.stx_ino, (unsigned long long)sx.stx_btime.tv_sec,
                     sx.stx_btime.tv_nsec, attr);
    return r > 0 && (size_t)r < n;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

ssize_t side_get(const char *key, void *buf, size_t size) {
    char hex[2100];
    ssize_t n = readlink(key, hex, sizeof hex);
    // A valid target is two hex digits per byte and then "v", so its length is odd: the byte 0x41
    // is stored as "41v", and 3 / 2 gives length 1. A failed readlink gives -1, and a target that
    // fills the buffer gives 2100, an even number; both end as ENODATA.
    if (n < 1 || n % 2 != 1 || hex[n - 1] != 'v') {
        errno = ENODATA;
        return -1;
    }
    size_t len = (size_t)n / 2;
    // Size 0 asks only for the length, as with getxattr.
    if (size == 0) return (ssize_t)len;
    if (len > size) {
        errno = ERANGE;
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            errno = ENODATA;
            return -1;
        }
        ((unsigned char *)buf)[i] = (unsigned char)(hi << 4 | lo);
    }
    return (ssize_t)len;
}

int side_set(const char *key, const void *value, size_t size, int flags) {
    char hex[2100];
    // The largest value is 1049 bytes: 1049 * 2 + 2 fills the 2100 bytes exactly.
    if (size * 2 + 2 > sizeof hex) {
        errno = ENOSPC;
        return -1;
    }
    // A link's target cannot be empty: a leading "v" marks even an empty value.
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i++) {
        unsigned char b = ((const unsigned char *)value)[i];
        hex[2 * i] = digits[b >> 4];
        hex[2 * i + 1] = digits[b & 15];
    }
    hex[2 * size] = 'v';
    hex[2 * size + 1] = 0;
    struct stat st;
    // lstat, because the link's target is a value and not a path that could be followed.
    bool exists = lstat(key, &st) == 0;
    if ((flags & XATTR_CREATE) && exists) {
        errno = EEXIST;
        return -1;
    }
    if ((flags & XATTR_REPLACE) && !exists) {
        errno = ENODATA;
        return -1;
    }
    if (mkdir(g_store, 0700) != 0 && errno != EEXIST) return -1;
    char tmp[1200];
    // The new link is made under a name of this thread's own and renamed over the key, so a reader
    // finds the old value or the new one, never a gap. The unlink clears a leftover of the same
    // name, which would make symlink fail.
    snprintf(tmp, sizeof tmp, "%s.%d.new", key, (int)gettid());
    unlink(tmp);
    if (symlink(hex, tmp) != 0) return -1;
    if (rename(tmp, key) != 0) {
        int e = errno;
        unlink(tmp);
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace

void tarvel_xattr_store_at(const char *dir) { snprintf(g_store, sizeof g_store, "%s", dir); }

bool tarvel_xattr_host_name(const char *attr, char *out, size_t n) {
    size_t len = strlen(attr);
    // Linux limits a whole attribute name to 255 bytes, so attr may have at most 250; the first
    // test keeps room for the null.
    if (5 + len >= n || 5 + len > 255) return false;
    memcpy(out, "user.", 5);
    memcpy(out + 5, attr, len + 1);
    return true;
}

namespace {

enum host_op { GET, SET, REMOVE };

// One host attribute call on the file named by (dirfd, name) or by dirfd.
ssize_t host_call(host_op op, int dirfd, const char *name, bool nofollow, const char *hn, void *buf, size_t size,
                  int flags) {
    if (!name) {
        ssize_t r = op == GET   ? fgetxattr(dirfd, hn, buf, size)
                    : op == SET ? fsetxattr(dirfd, hn, buf, size, flags)
                                : fremovexattr(dirfd, hn);
        // Attribute calls on an O_PATH descriptor fail with EBADF, but the same file can be
        // reached through its /proc/self/fd path.
        if (r >= 0 || errno != EBADF) return r;  // else a descriptor opened only as a place
    }
    char path[1200];
    fd_path(dirfd, name, path, sizeof path);
    // Without a name the path is the /proc/self/fd link itself, which has to be followed to reach
    // the file, so nofollow counts only with a name.
    bool l = name && nofollow;
    switch (op) {
    case GET:
        return l ? lgetxattr(path, hn, buf, size) : getxattr(path, hn, buf, size);
    case SET:
        return l ? lsetxattr(path, hn, buf, size, flags) : setxattr(path, hn, buf, size, flags);
    default:
        return l ? lremovexattr(path, hn) : removexattr(path, hn);
    }
}

}  // namespace

ssize_t tarvel_xattr_get(int dirfd, const char *name, bool nofollow, const char *attr, void *buf, size_t size,
                         mode_t type) {
    char hn[300], key[1100];
    if (!tarvel_xattr_host_name(attr, hn, sizeof hn)) {
        errno = ERANGE;
        return -1;
    }
    ssize_t r = host_call(GET, dirfd, name, nofollow, hn, buf, size, 0);
    // Linux answers ENODATA both for an attribute that is not set and for a file kind that cannot
    // have any; only the second goes on to the side store. A nonzero type that already shows a
    // regular file or directory saves side_key's statx.
    if (r >= 0 || errno != ENODATA) return r;
    if ((type && holds_own_attrs(type)) || !side_key(dirfd, name, nofollow, attr, key, sizeof key)) {
        errno = ENODATA;
        return -1;
    }
    return side_get(key, buf, size);
}

int tarvel_xattr_set(int dirfd, const char *name, bool nofollow, const char *attr, const void *value, size_t size,
                     int flags) {
    char hn[300], key[1100];
    if (!tarvel_xattr_host_name(attr, hn, sizeof hn)) {
        errno = ERANGE;
        return -1;
    }
    if (host_call(SET, dirfd, name, nofollow, hn, (void *)value, size, flags) == 0) return 0;
    // Writing is refused with EPERM on kinds that cannot hold attributes, but also for other
    // reasons; side_key tells them apart, and a regular file or directory keeps the EPERM.
    if (errno != EPERM) return -1;
    if (!side_key(dirfd, name, nofollow, attr, key, sizeof key)) {
        errno = EPERM;
        return -1;
    }
    return side_set(key, value, size, flags);
}

int tarvel_xattr_remove(int dirfd, const char *name, bool nofollow, const char *attr) {
    char hn[300], key[1100];
    if (!tarvel_xattr_host_name(attr, hn, sizeof hn)) {
        errno = ERANGE;
        return -1;
    }
    if (host_call(REMOVE, dirfd, name, nofollow, hn, nullptr, 0, 0) == 0) return 0;
    if (errno != ENODATA && errno != EPERM) return -1;
    if (!side_key(dirfd, name, nofollow, attr, key, sizeof key) || unlink(key) != 0) {
        errno = ENODATA;
        return -1;
    }
    return 0;
}

ssize_t tarvel_fgetxattr(int fd, const char *name, void *buf, size_t size) {
    return tarvel_xattr_get(fd, nullptr, true, name, buf, size);
}
