#include "common/sockdir.h"

#include "common/fnv1a.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool fits(int n, size_t outlen) { return n >= 0 && (size_t)n < outlen; }

// The mount point holding path: the highest ancestor on the same device.
static bool mount_point_of(const char *path, char *out, size_t outlen) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    char cur[4096];
    if (strlen(path) >= sizeof cur) return false;
    strcpy(cur, path);
    for (;;) {
        char *slash = strrchr(cur, '/');
        if (!slash) return false;
        char parent[4096];
        size_t n = slash == cur ? 1 : (size_t)(slash - cur);
        memcpy(parent, cur, n);
        parent[n] = 0;
        struct stat pst;
        if (stat(parent, &pst) != 0 || pst.st_dev != st.st_dev || strcmp(parent, cur) == 0) break;
        strcpy(cur, parent);
    }
    if (strlen(cur) >= outlen) return false;
    strcpy(out, cur);
    return true;
}

// Whether path lies in the guest root or is the root itself. A root of "/"
// holds everything and guards nothing, so nothing counts as inside it.
static bool inside_root(const char *root, const char *path) {
    size_t n = strlen(root);
    if (n <= 1) return false;
    return strncmp(path, root, n) == 0 && (path[n] == 0 || path[n] == '/');
}

static int tmp_form(const char *root, unsigned host_uid, char *out, size_t outlen) {
    uint32_t h = (uint32_t)tarvel_fnv1a64(root, strlen(root));
    return fits(snprintf(out, outlen, "/tmp/tarvel-%u-%08x", host_uid, h), outlen) ? 0 : -1;
}

int tarvel_sockdir_rule(const char *root, const char *sockdir_env, const char *tmp_env, const char *mount,
                        bool mount_writable, unsigned host_uid, char *out, size_t outlen) {
    // Guest code could forge id and signal files in a directory inside its
    // root: such a choice is passed over.
    if (sockdir_env && *sockdir_env && strlen(sockdir_env) <= 79 && !inside_root(root, sockdir_env)) {
        if (!fits(snprintf(out, outlen, "%s", sockdir_env), outlen)) return -1;
        return 0;
    }
    char base[256];
    const char *last = strrchr(root, '/');
    long idx = last ? last - root : -1;
    if (tmp_env && tmp_env[0] == '/' && strlen(tmp_env) <= 69) snprintf(base, sizeof base, "%s", tmp_env);
    else if (idx >= 1 && idx <= 65) snprintf(base, sizeof base, "%.*s/tmp", (int)idx, root);
    else if (mount && strcmp(mount, "/") != 0 && strncmp(mount, "/System/", 8) != 0 && strlen(mount) <= 39 &&
             mount_writable)
        snprintf(base, sizeof base, "%s/.tarvel-%u", mount, host_uid);
    else snprintf(base, sizeof base, "/tmp");
    if (strcmp(base, "/tmp") == 0 || inside_root(root, base)) return tmp_form(root, host_uid, out, outlen);
    uint32_t h = (uint32_t)tarvel_fnv1a64(root, strlen(root));
    int n = snprintf(out, outlen, "%s/s-%08x", base, h);
    return fits(n, outlen) && (size_t)n <= TARVEL_SOCKDIR_MAX ? 0 : -1;
}

// Makes the directory when missing (create); an existing one is used only
// when it is a directory of this user with mode 0700, since whoever else
// could write there could forge id and signal files or take over sockets.
static int check_ours(const char *dir, bool create) {
    if (create && mkdir(dir, 0700) == 0) chmod(dir, 0700);
    struct stat st;
    if (lstat(dir, &st) != 0) return 0;  // the host calls in it fail later with their own error
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

// The rule as a program applies it: its own environment, the root's mount
// point; when the base directory can be neither made (create) nor written,
// the /tmp form.
static int sockdir_choose(const char *root_real, bool create, char *out, size_t outlen) {
    const char *env = getenv("TARVEL_SOCKDIR");
    const char *tmp = getenv("TARVEL_TMP");
    char mount[256];
    bool have_mount = mount_point_of(root_real, mount, sizeof mount);
    bool writable = have_mount && access(mount, W_OK) == 0;
    unsigned uid = (unsigned)getuid();
    if (tarvel_sockdir_rule(root_real, env, tmp, have_mount ? mount : nullptr, writable, uid, out, outlen) != 0)
        return -1;
    bool from_env = strcmp(out, env ? env : "") == 0;
    if (!from_env && strncmp(out, "/tmp/tarvel-", 12) != 0) {
        char base[256];
        snprintf(base, sizeof base, "%s", out);
        *strrchr(base, '/') = 0;
        if ((!create || mkdir(base, 0700) != 0) && access(base, W_OK) != 0 && tmp_form(root_real, uid, out, outlen) != 0)
            return -1;
    }
    // A name that reaches into the root through a link counts as inside it.
    char real[4096];
    char parent[256];
    snprintf(parent, sizeof parent, "%s", out);
    char *slash = strrchr(parent, '/');
    if (slash && slash != parent) *slash = 0;
    if (realpath(parent, real) && inside_root(root_real, real) && tmp_form(root_real, uid, out, outlen) != 0)
        return -1;
    return check_ours(out, create);
}

int tarvel_sockdir_make(const char *root_real, char *out, size_t outlen) {
    return sockdir_choose(root_real, true, out, outlen);
}

int tarvel_sockdir_find(const char *root_real, char *out, size_t outlen) {
    return sockdir_choose(root_real, false, out, outlen);
}

int tarvel_sockdir_entry(const char *dir, char kind, const void *name, size_t len, char *out, size_t outlen) {
    int n = snprintf(out, outlen, "%s/%c%016llx", dir, kind, (unsigned long long)tarvel_fnv1a64(name, len));
    return fits(n, outlen) ? 0 : -1;
}

bool tarvel_sockdir_host_entry(const char *dir, const char *entry) {
    static const struct {
        char kind;
        const char *name;
    } k_host[] = {
        {'a', "tarvel-hw"},
        {'a', "tarvel-display"},
        {'p', "/dev/socket/property_service"},
        {'p', "/dev/socket/property_service_for_system"},
        {'p', "/dev/socket/zygote"},
        {'p', "/dev/socket/lmkd"},
        {'p', "/dev/socket/dnsproxyd"},
    };
    for (const auto &h : k_host) {
        char own[160];
        if (tarvel_sockdir_entry(dir, h.kind, h.name, strlen(h.name), own, sizeof own) == 0 && strcmp(own, entry) == 0)
            return true;
    }
    return false;
}

int tarvel_sockdir_mounts_file(const char *dir, char *out, size_t outlen) {
    return fits(snprintf(out, outlen, "%s/mounts", dir), outlen) ? 0 : -1;
}

int tarvel_sockdir_id_file(const char *dir, int pid, char *out, size_t outlen) {
    return fits(snprintf(out, outlen, "%s/id.%d", dir, pid), outlen) ? 0 : -1;
}

int tarvel_sockdir_sig_file(const char *dir, int pid, char *out, size_t outlen) {
    return fits(snprintf(out, outlen, "%s/sig.%d", dir, pid), outlen) ? 0 : -1;
}

bool tarvel_sockdir_read_ids(const char *dir, int pid, int64_t start_us, long *uid, long *gid) {
    long ids[4];
    if (!tarvel_sockdir_read_id_line(dir, pid, start_us, ids)) return false;
    *uid = ids[0], *gid = ids[1];
    return true;
}

bool tarvel_sockdir_read_id_line(const char *dir, int pid, int64_t start_us, long ids[4]) {
    char path[160];
    if (pid <= 0 || start_us < 0 || tarvel_sockdir_id_file(dir, pid, path, sizeof path) != 0) return false;
    // Never waits on a FIFO someone put in its place.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    char text[64];
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    int64_t written = (int64_t)st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000;
    if (n <= 0 || written + TARVEL_ID_SLACK_US < start_us) return false;
    text[n] = 0;
    long v[4];
    int got = 0;
    char *p = text;
    while (got < 4) {
        char *e;
        long x = strtol(p, &e, 10);
        if (e == p) break;
        v[got++] = x;
        p = e;
    }
    while (*p == ' ' || *p == '\n') p++;
    if (*p || (got != 2 && got != 4)) return false;
    if (got == 2) v[2] = v[3] = v[0];
    memcpy(ids, v, sizeof v);
    return true;
}
