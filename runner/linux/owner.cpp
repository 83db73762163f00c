/*
 * Keeps a guest-side owner, group and optional mode for files in an extended attribute, and
 * decides from it what the calling guest may open, write, create, remove, chown or chmod. The
 * checks share one pattern: places outside the root first, then the privileged uids, then the
 * read-only areas for app uids, and last the attribute, through allowed or permits. A file without
 * the attribute passes the permission checks, while changing its owner needs privilege. New files
 * are stamped with their maker's ids and label, and the lx_ system calls resolve a path or
 * descriptor before using the same helpers. A separate table gives app uids the file-system
 * numbers that belong to a guest path.
 */
#include "runner/linux/owner.h"

#include "platform/xattr.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/process.h"
#include "runner/linux/proc.h"
#include "runner/run/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The value is two or three 32-bit words in host byte order; owner_from reads this form, and
// tarvel_owner_set and tarvel_stamp_new write it.
const char OWNER[] = "tarvel.owner";
const char LABEL[] = "tarvel.x.security.selinux";

// Reads errno, so it must come right after the failing host call, before anything else can change
// errno.
int lx_errno() { return -tarvel_lx_errno(errno); }

// Matches whole path parts: "/dev" matches "/dev" and "/dev/pts" but not "/device". s[n] is read
// only once n characters matched, so the read stays inside the string.
bool starts_part(const char *s, const char *prefix) {
    size_t n = strlen(prefix);
    return strncmp(s, prefix, n) == 0 && (s[n] == 0 || s[n] == '/');
}

// uid 0 and the system uid pass every file check.
bool privileged() {
    int64_t u = tarvel_cur_uid();
    return u == 0 || u == 1000;
}

// Uids from 10000 up. The uids from 1 to 9999 other than 1000 are neither privileged nor apps: the
// owner attribute binds them, the read-only areas do not.
bool is_app() { return tarvel_cur_uid() > 9999; }

bool owner_from(const uint8_t *b, ssize_t n, tarvel_owner *o) {
    // A failed attribute read has a negative length and ends here too, so callers need no separate
    // error test.
    if (n != 8 && n != 12) return false;
    // The third word starts as all ones. An 8-byte value leaves it so and yields mode -1; a
    // 12-byte value replaces it with real mode bits.
    uint32_t w[3] = {0, 0, 0xffffffffu};
    memcpy(w, b, (size_t)n);
    o->uid = w[0];
    o->gid = w[1];
    o->mode = w[2] == 0xffffffffu ? -1 : (int64_t)(w[2] & 07777);
    return true;
}

// Whether the guest may use a file of this owner and host mode for want
// (4 read, 2 write): its own files always, others by the group or other bits.
bool permits(const tarvel_owner &o, mode_t host_mode, int want) {
    if (o.uid == tarvel_cur_uid()) return true;
    int64_t bits = o.mode >= 0 ? o.mode : (int64_t)(host_mode & 07777);
    // The group bits sit three places above the other bits. Mode 0640 with the guest's group gives
    // 064, which allows read (4) but not write (2); for another group 0640 allows neither. One
    // matching bit is enough, so the callers here ask for 4 and 2 separately.
    int shift = o.gid == tarvel_cur_gid() ? 3 : 0;
    return (bits >> shift) & want;
}

// want on the file at (dir, name) or descriptor dir (name null).
bool allowed(int dir, const char *name, int want) {
    tarvel_owner o;
    // A file without the attribute is open to every guest uid as far as this check goes.
    if (privileged() || !tarvel_owner_get(dir, name, true, &o)) return true;
    struct stat st = {};
    // The host mode is looked up only when the attribute has no mode word, because permits ignores
    // it otherwise. A failing stat does not count as a refusal.
    if (o.mode < 0) {
        int r = name ? fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) : fstat(dir, &st);
        if (r != 0) return true;
    }
    return permits(o, st.st_mode, want);
}

// The parts of the image an app may not change.
bool read_only_area(const char *guest) {
    // The closing slash limits the match to what lies below each directory: "/system/bin/sh"
    // matches, "/system" itself does not.
    static const char *const ro[] = {"/system/", "/system_ext/", "/product/", "/vendor/", "/apex/"};
    for (const char *p : ro)
        if (strncmp(guest, p, strlen(p)) == 0) return true;
    return false;
}

// A null L passes, and so does a place for which no guest path can be had.
int read_only_for_app(tarvel_loc *L) {
    char guest[TARVEL_PATH_MAX];
    if (is_app() && L && tarvel_loc_guest(L, guest, sizeof guest) && read_only_area(guest)) return -LX_EROFS;
    return 0;
}

// The same for a file known by its descriptor only.
int read_only_fd_for_app(int fd) {
    char guest[TARVEL_PATH_MAX];
    int mount;
    if (is_app() && tarvel_fd_guest_path(fd, guest, sizeof guest, &mount) == 1 && read_only_area(guest))
        return -LX_EROFS;
    return 0;
}

// Counts refusals, so that app_create_denied prints only the first eight.
std::atomic<int> g_create_denials;

// Whether the owner attribute of the directory dir lets the guest make files
// in it: 1 yes, 0 no, -1 it has no attribute.
int dir_lets_create(int dir) {
    tarvel_owner o;
    if (!tarvel_owner_get(dir, nullptr, true, &o)) return -1;
    int64_t bits = o.mode;
    if (bits < 0) {
        struct stat st;
        bits = fstat(dir, &st) == 0 ? (int64_t)(st.st_mode & 07777) : 0;
    }
    // Either write bit is enough, whatever group the guest has: 0775 & 022 is 020 and says yes,
    // while 0755 leaves only the owner.
    return (bits & 022) || o.uid == tarvel_cur_uid();
}

// An app makes files only in directories that are its own or open to it, up
// to the root; where no directory says, only below /data/local/tmp.
bool app_create_denied(tarvel_loc *L) {
    if (g_settings.app_create_anywhere || L->host_dev) return false;
    char parent[TARVEL_PATH_MAX];
    if (L->mount >= 0) return false;
    if (!tarvel_loc_guest(L, parent, sizeof parent)) return false;
    // The name "." means that L is the directory itself, so its path is already the one to judge.
    // Otherwise the last part is cut off, and "/a" becomes "/" rather than an empty string.
    if (strcmp(L->name, ".") != 0) {
        char *slash = strrchr(parent, '/');
        if (slash == parent) parent[1] = 0;
        else if (slash) *slash = 0;
    }
    for (const char *p : {"/storage", "/data/media", "/dev", "/mnt"})
        if (starts_part(parent, p)) return false;
    // The climb works on a duplicate, because each step closes its descriptor and L->dir must stay
    // open for the caller.
    int cur = fcntl(L->dir, F_DUPFD_CLOEXEC, 0);
    int verdict = -1;
    for (int depth = 0; cur >= 0 && depth < 256; depth++) {
        // The nearest directory that has the attribute decides. If "files" has none and its parent
        // belongs to the guest, the parent's yes ends the climb.
        verdict = dir_lets_create(cur);
        if (verdict >= 0) break;
        struct stat st, rs;
        if (fstat(cur, &st) != 0 || fstatat(AT_FDCWD, tarvel_root(), &rs, 0) != 0) break;
        // The root is recognised by device and inode, after it was asked itself, so the climb
        // never leaves the guest's tree.
        if (st.st_dev == rs.st_dev && st.st_ino == rs.st_ino) break;
        // If the parent cannot be opened, cur becomes -1 and the loop ends with no verdict.
        int up = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(cur);
        cur = up;
    }
    if (cur >= 0) close(cur);
    bool denied = verdict < 0 ? !starts_part(parent, "/data/local/tmp") : verdict == 0;
    if (denied && g_create_denials.fetch_add(1) < 8) {
        char host[TARVEL_PATH_MAX];
        if (!tarvel_loc_host(L, host, sizeof host)) strcpy(host, L->name);
        fprintf(stderr, "tarvel: uid %ld may not create %s (not its directory): EACCES\n", (long)tarvel_cur_uid(),
                host);
    }
    return denied;
}

void set_label(int dir, const char *name) {
    const char *label = tarvel_self()->fscreate;
    // The stored length includes the closing zero byte. The label is not cleared, so it also goes
    // on the thread's later files.
    if (label[0]) tarvel_xattr_set(dir, name, true, LABEL, label, strlen(label) + 1, 0);
}

}  // namespace

int64_t tarvel_cur_uid() {
    tarvel_ids_fill();
    return g_ids[1];
}

int64_t tarvel_cur_gid() {
    tarvel_ids_fill();
    return g_ids[4];
}

bool tarvel_owner_get(int dir, const char *name, bool nofollow, tarvel_owner *o, mode_t type) {
    uint8_t b[16];
    // The buffer is longer than the 12 bytes owner_from accepts, so an overlong value is not cut
    // down to a valid length.
    ssize_t n = tarvel_xattr_get(dir, name, nofollow, OWNER, b, sizeof b, type);
    return owner_from(b, n, o);
}

int tarvel_owner_set(int dir, const char *name, bool nofollow, bool in_mount, int64_t uid, int64_t gid,
                     int64_t mode) {
    struct stat st;
    // This stat reports a missing file first, so even a file in a mount, where nothing is changed,
    // can fail with ENOENT.
    int r = name ? fstatat(dir, name, &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) : fstat(dir, &st);
    if (r != 0) return lx_errno();
    if (in_mount) return 0;
    tarvel_owner o{0, 0, -1};
    bool had = tarvel_owner_get(dir, name, nofollow, &o);
    if (!had) o = {0, 0, -1};
    if (uid >= 0) o.uid = uid;
    if (gid >= 0) o.gid = gid;
    if (mode >= 0) {
        // Without a mode word nothing is written, not even ids given in the same call. chown_at
        // and chmod_at never pass both.
        if (o.mode < 0) return 0;
        o.mode = mode & 07777;
    }
    uint32_t w[3] = {(uint32_t)o.uid, (uint32_t)o.gid, (uint32_t)o.mode};
    // An attribute without a mode stays at two words, so a chown does not freeze the host's
    // current mode into it.
    size_t len = o.mode < 0 ? 8 : 12;
    if (tarvel_xattr_set(dir, name, nofollow, OWNER, w, len, 0) == 0) return 0;
    return errno == EACCES || errno == EPERM ? 0 : lx_errno();
}

void tarvel_owner_apply(linux_stat *st, const tarvel_owner &o) {
    st->st_uid = (uint32_t)o.uid;
    st->st_gid = (uint32_t)o.gid;
    // Only the low 12 bits change and the file type stays: 0100600 with mode 0755 becomes 0100755.
    if (o.mode >= 0) st->st_mode = (st->st_mode & ~07777u) | (uint32_t)o.mode;
}

bool tarvel_stamps_new() { return tarvel_cur_uid() > 0 || tarvel_self()->fscreate[0]; }

void tarvel_stamp_new(int dir, const char *name, bool in_mount) {
    if (in_mount) return;
    if (tarvel_cur_uid() > 0) {
        // Two words and no mode: permits then goes by the host mode, and a later chmod changes the
        // host file. A failed write is not reported.
        uint32_t w[2] = {(uint32_t)tarvel_cur_uid(), (uint32_t)tarvel_cur_gid()};
        tarvel_xattr_set(dir, name, true, OWNER, w, sizeof w, 0);
    }
    set_label(dir, name);
}

namespace {

// A place outside the root and the mounts takes no new entry and gives up
// none, as Linux's /proc directories answer.
int outside_answer(tarvel_loc *L, int existing) {
    struct stat st;
    return fstatat(L->dir, L->name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? existing : -LX_ENOENT;
}

// A directory outside the root and the mounts, by descriptor.
bool outside_dir(int fd) {
    char guest[8];
    int mount;
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && tarvel_fd_guest_path(fd, guest, sizeof guest, &mount) == 0;
}

}  // namespace

bool tarvel_owner_permits(int dir, const char *name, int want) { return allowed(dir, name, want); }

int tarvel_may_create(tarvel_loc *L) {
    // This test stands before the privilege test, so uid 0 gets the same refusal outside the root.
    if (tarvel_loc_outside(L)) return outside_answer(L, -LX_EACCES);
    if (privileged() || L->host_dev) return 0;
    if (int r = read_only_for_app(L)) return r;
    if (!allowed(L->dir, nullptr, 2)) return -LX_EACCES;
    struct stat st;
    // The climb through the parent directories is made only for a name that does not exist yet;
    // opening an existing file with a create flag skips it.
    if (is_app() && fstatat(L->dir, L->name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
        app_create_denied(L))
        return -LX_EACCES;
    return 0;
}

int tarvel_may_remove(tarvel_loc *L) {
    if (tarvel_loc_outside(L)) return outside_answer(L, -LX_EPERM);
    // A host device cannot be removed by any guest uid, the privileged ones included.
    if (privileged() || L->host_dev) return L->host_dev ? -LX_EACCES : 0;
    if (int r = read_only_for_app(L)) return r;
    return allowed(L->dir, nullptr, 2) ? 0 : -LX_EACCES;
}

int tarvel_may_write(tarvel_loc *L, int fd) {
    if (L ? tarvel_loc_outside(L) : outside_dir(fd)) return -LX_EACCES;
    if (privileged()) return 0;
    if (L && L->host_dev) return 0;
    if (int r = read_only_for_app(L)) return r;
    bool ok = L ? allowed(L->dir, L->name, 2) : allowed(fd, nullptr, 2);
    return ok ? 0 : -LX_EACCES;
}

int tarvel_may_open(tarvel_loc *L, int fd, uint32_t lx_flags) {
    uint32_t acc = lx_flags & LX_O_ACCMODE;
    // Truncating counts as writing even with read-only access. An access value of 3 is neither
    // read nor write unless the truncate flag is there too.
    bool write = acc == 1 || acc == 2 || (lx_flags & LX_O_TRUNC);
    bool read = acc == 0 || acc == 2;
    if (write && L && tarvel_loc_outside(L)) return -LX_EACCES;
    if (privileged()) return 0;
    if (write)
        if (int r = L ? read_only_for_app(L) : read_only_fd_for_app(fd)) return r;
    tarvel_owner o;
    // The attribute is read through the descriptor, so the check is about the file that was really
    // opened, whatever the name points to by now.
    if (!tarvel_owner_get(fd, nullptr, true, &o)) return 0;
    struct stat st = {};
    if (o.mode < 0 && fstat(fd, &st) != 0) return 0;
    if ((write && !permits(o, st.st_mode, 2)) || (read && !permits(o, st.st_mode, 4))) return -LX_EACCES;
    return 0;
}

int tarvel_fscreate_set(const char *text, size_t len) {
    size_t n = 0;
    while (n < len && text[n] && text[n] != '\n') n++;
    // A text that is too long is refused before the old label is touched. An empty text is
    // accepted and clears the label, after which set_label does nothing.
    if (n > 255) return -LX_EINVAL;
    char *label = tarvel_self()->fscreate;
    memcpy(label, text, n);
    label[n] = 0;
    return 0;
}

// The file systems an app sees, by guest path prefix.
namespace {
struct app_fs {
    const char *prefix;
    uint32_t magic, major, minor;
};
// The first match wins, so a longer prefix must stand before a shorter one that contains it, as
// "/dev/pts" before "/dev". "/" must stay last, and the code below names rows 2 ("/dev/binderfs")
// and 13 ("/dev") by number.
const app_fs k_app_fs[] = {
    {"/storage/emulated", 0x65735546, 0, 104}, {"/sys/fs/selinux", 0xf97cff8c, 0, 24},
    {"/dev/binderfs", 0x6c6f6f70, 0, 19},      {"/system_ext", 0xe0f5e1e2, 253, 7},
    {"/dev/pts", 0x1cd1, 0, 21},               {"/product", 0xe0f5e1e2, 253, 8},
    {"/storage", 0x01021994, 0, 27},           {"/vendor", 0xe0f5e1e2, 253, 9},
    {"/sdcard", 0x65735546, 0, 104},           {"/data", 0xf2f52010, 253, 52},
    {"/apex", 0x01021994, 0, 25},              {"/proc", 0x9fa0, 0, 22},
    {"/odm", 0xe0f5e1e2, 253, 10},             {"/dev", 0x01021994, 0, 20},
    {"/sys", 0x62656572, 0, 23},               {"/mnt", 0x01021994, 0, 26},
    {"/", 0xe0f5e1e2, 253, 6},
};
constexpr int APP_FS_ROWS = sizeof k_app_fs / sizeof k_app_fs[0];
}  // namespace

int tarvel_app_fs_of(const char *guest) {
    if (!is_app() || guest[0] != '/') return -1;
    if (strcmp(guest, "/dev/binder") == 0 || strcmp(guest, "/dev/hwbinder") == 0 ||
        strcmp(guest, "/dev/vndbinder") == 0)
        return 2;
    // The last row is left out because starts_part matches "/" only against "/" itself; it serves
    // as the answer for all remaining paths.
    for (int i = 0; i < APP_FS_ROWS - 1; i++)
        if (starts_part(guest, k_app_fs[i].prefix)) return i;
    return APP_FS_ROWS - 1;
}

int tarvel_app_fs_of_fd(int fd) {
    if (!is_app()) return -1;
    char host[TARVEL_PATH_MAX];
    if (!tarvel_fd_host_path(fd, host, sizeof host)) return -1;
    // A descriptor on a host device gets the "/dev" row before its guest path is asked for.
    if (strncmp(host, "/dev/", 5) == 0) return 13;
    char guest[TARVEL_PATH_MAX];
    int mount;
    if (tarvel_fd_guest_path(fd, guest, sizeof guest, &mount) != 1) return -1;
    return tarvel_app_fs_of(guest);
}

// The minor's low 8 bits stay at the bottom and the rest moves to bit 20 and up. For "/data", 253
// and 52 give 253 * 256 + 52 = 64820. The row must not be -1.
uint64_t tarvel_app_fs_dev(int row) {
    uint64_t maj = k_app_fs[row].major, min = k_app_fs[row].minor;
    return (min & 0xff) | (maj << 8) | ((min >> 8) << 20);
}

uint32_t tarvel_app_fs_magic(int row) { return k_app_fs[row].magic; }
uint32_t tarvel_app_fs_fsid0(int row) { return k_app_fs[row].major << 8 | k_app_fs[row].minor; }

// Ownership calls: the owner attribute changes, the host owner never does.
namespace {

// Only the file's owner (or a privileged guest) changes its owner or mode.
bool owns(int dir, const char *name, bool nofollow) {
    // Unlike in allowed, a missing attribute is a no here: only a privileged guest may change a
    // file that has no recorded owner.
    if (privileged()) return true;
    tarvel_owner o;
    return tarvel_owner_get(dir, name, nofollow, &o) && o.uid == tarvel_cur_uid();
}

// Without privilege the owner stays, and the group becomes only the
// process's own (it has no other groups).
int64_t chown_at(int dir, const char *name, bool nofollow, bool in_mount, int64_t uid, int64_t gid) {
    if (!name && outside_dir(dir)) return -LX_EPERM;
    if (!in_mount && !owns(dir, name, nofollow)) return -LX_EPERM;
    // An id of -1 means no change and passes, and so does naming the id the process already has.
    if (!privileged() && uid >= 0 && uid != tarvel_cur_uid()) return -LX_EPERM;
    if (!privileged() && gid >= 0 && gid != tarvel_cur_gid()) return -LX_EPERM;
    return tarvel_owner_set(dir, name, nofollow, in_mount, uid, gid, -1);
}

int64_t chmod_at(int dir, const char *name, bool in_mount, mode_t mode) {
    if (!name && outside_dir(dir)) return -LX_EPERM;
    if (!in_mount && !owns(dir, name, false)) return -LX_EPERM;
    tarvel_owner o;
    // The mode goes into the attribute only if it already has a mode word; otherwise the host
    // file's own mode changes.
    if (!in_mount && tarvel_owner_get(dir, name, false, &o) && o.mode >= 0)
        return tarvel_owner_set(dir, name, false, false, -1, -1, mode);
    int r = name ? fchmodat(dir, name, mode, 0) : fchmod(dir, mode);
    return r == 0 ? 0 : lx_errno();
}

// The guest's ids are 32 bits wide, so an all-ones word, which asks to keep the id, becomes the -1
// that tarvel_owner_set expects.
int64_t id_arg(uint64_t v) { return (uint32_t)v == 0xffffffffu ? -1 : (int64_t)(uint32_t)v; }

}  // namespace

int64_t lx_fchownat(const lx_call &c) {
    char path[TARVEL_PATH_MAX];
    uint64_t flags = c.a[4];
    if (flags & ~(uint64_t)(LX_AT_SYMLINK_NOFOLLOW | LX_AT_EMPTY_PATH)) return -LX_EINVAL;
    int r = tarvel_guest_path(c.a[1], path);
    if (r < 0) return r;
    int dirfd = (int)c.a[0];
    if (!path[0] && (flags & LX_AT_EMPTY_PATH)) {
        if (!tarvel_guest_fd(dirfd) || fcntl(dirfd, F_GETFD) < 0) return -LX_EBADF;
        return chown_at(dirfd, nullptr, false, false, id_arg(c.a[2]), id_arg(c.a[3]));
    }
    tarvel_loc L;
    r = tarvel_resolve(dirfd, path, 0, &L);
    if (r < 0) return r;
    bool nofollow = flags & LX_AT_SYMLINK_NOFOLLOW;
    struct stat st;
    if (!nofollow) r = tarvel_loc_final(&L, &st);
    if (r == 0 && tarvel_loc_outside(&L)) r = outside_answer(&L, -LX_EPERM);
    // The last link, if it was to be followed, is already resolved in L, so chown_at works on the
    // name as it stands. The result is kept because L must be released before returning.
    int64_t result = r < 0 ? r : chown_at(L.dir, L.name, true, L.mount >= 0, id_arg(c.a[2]), id_arg(c.a[3]));
    tarvel_loc_done(&L);
    return result;
}

int64_t lx_fchown(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd) || fcntl(fd, F_GETFD) < 0) return -LX_EBADF;
    return chown_at(fd, nullptr, false, false, id_arg(c.a[1]), id_arg(c.a[2]));
}

int64_t lx_fchmodat(const lx_call &c) {
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(c.a[1], path);
    if (r < 0) return r;
    tarvel_loc L;
    r = tarvel_resolve((int)c.a[0], path, 0, &L);
    if (r < 0) return r;
    struct stat st;
    r = tarvel_loc_final(&L, &st);
    if (r == 0 && tarvel_loc_outside(&L)) r = outside_answer(&L, -LX_EPERM);
    int64_t result = r < 0 ? r : chmod_at(L.dir, L.name, L.mount >= 0, (mode_t)(c.a[2] & 07777));
    tarvel_loc_done(&L);
    return result;
}

int64_t lx_fchmod(const lx_call &c) {
    int fd = (int)c.a[0];
    if (!tarvel_guest_fd(fd) || fcntl(fd, F_GETFD) < 0) return -LX_EBADF;
    return chmod_at(fd, nullptr, false, (mode_t)(c.a[1] & 07777));
}

int64_t lx_umask(const lx_call &c) { return tarvel_umask_set((mode_t)(c.a[0] & 0777)); }

// Access tests.
namespace {

// Applies the guest's own rules first and asks the host last, so a yes needs both. /proc paths
// that have no file behind them are answered along the way.
int64_t access_at(const lx_call &c, uint64_t flags) {
    char path[TARVEL_PATH_MAX];
    int r = tarvel_guest_path(c.a[1], path);
    if (r < 0) return r;
    uint64_t mode = c.a[2];
    if (mode & ~7ull) return -LX_EINVAL;
    int dirfd = (int)c.a[0];
    char prepared[TARVEL_PATH_MAX];
    if (tarvel_proc_prepare(dirfd, path, false, prepared)) {
        // A rewritten path is absolute, so the guest's directory descriptor no longer plays a
        // part.
        dirfd = LX_AT_FDCWD;
        memcpy(path, prepared, strlen(prepared) + 1);
    }
    int own = tarvel_proc_fd_num(path);
    if (own >= 0) return tarvel_guest_fd(own) && fcntl(own, F_GETFD) >= 0 ? 0 : -LX_ENOENT;
    if (!path[0] && (flags & LX_AT_EMPTY_PATH)) {
        if (!tarvel_guest_fd(dirfd) || fcntl(dirfd, F_GETFD) < 0) return -LX_EBADF;
        return (mode & 2) && !allowed(dirfd, nullptr, 2) ? -LX_EACCES : 0;
    }
    tarvel_loc L;
    r = tarvel_resolve(dirfd, path, TARVEL_RES_HOSTDEV, &L);
    if (r < 0) {
        // A synthesized /proc file is not found by resolving, yet it exists for the guest: it can
        // be read but not written.
        if (r == -LX_ENOENT && tarvel_proc_is_synth(path)) return (mode & 2) ? -LX_EACCES : 0;
        return r;
    }
    struct stat st;
    if (!(flags & LX_AT_SYMLINK_NOFOLLOW)) r = tarvel_loc_final(&L, &st);
    else if (!L.host_dev && fstatat(L.dir, L.name, &st, AT_SYMLINK_NOFOLLOW) != 0) r = lx_errno();
    int64_t result = r;
    if (r == 0 && (mode & 2)) {
        char guest[TARVEL_PATH_MAX];
        // Here the read-only areas answer EROFS to every uid, not only to apps.
        if (tarvel_loc_guest(&L, guest, sizeof guest) && read_only_area(guest)) result = -LX_EROFS;
        else if (!L.host_dev && !allowed(L.dir, L.name, 2)) result = -LX_EACCES;
    }
    if (result == 0 && (mode & 4) && !L.host_dev && !allowed(L.dir, L.name, 4)) result = -LX_EACCES;
    // Mode 0 asks only whether the file exists, which the steps above have settled.
    if (result == 0 && mode) {
        int hf = L.host_dev ? 0 : AT_SYMLINK_NOFOLLOW;
        if (faccessat(L.dir, L.name, (int)mode, hf) != 0) result = lx_errno();
    }
    if (result == -LX_ENOENT && tarvel_proc_is_synth(path)) result = (mode & 2) ? -LX_EACCES : 0;
    tarvel_loc_done(&L);
    return result;
}

}  // namespace

int64_t lx_faccessat(const lx_call &c) { return access_at(c, 0); }

int64_t lx_faccessat2(const lx_call &c) {
    uint64_t flags = c.a[3];
    // The 0x200 bit is accepted and then has no effect, since access_at looks only at the other
    // two flags.
    if (flags & ~(uint64_t)(0x200 | LX_AT_SYMLINK_NOFOLLOW | LX_AT_EMPTY_PATH)) return -LX_EINVAL;
    return access_at(c, flags);
}
