// The guest's view of the file system: guest paths resolved inside the guest
// root and the Mac folder mounts, the scratch directory, and the runner's
// private descriptors.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t TARVEL_PATH_MAX = 4096;  // guest and host path texts, with the NUL
constexpr int TARVEL_MAX_MOUNTS = 8;

// One line of the init daemon's mounts list: a Mac folder at a guest path.
struct tarvel_mount {
    char guest[512];
    size_t glen;
    char host[1024];
    size_t hlen;
    int fd;  // the folder, runner-private
    uint64_t dev, ino;
};

// The guest's file system as this process sees it: where its root is on the
// host, the program it runs, and the Mac folders mounted into it. Set at
// start-up, read without a lock after.
struct tarvel_root_view {
    char root[TARVEL_PATH_MAX];  // the guest root's real path
    size_t root_len;             // 0 when the root is "/"
    const char *guest_exe;       // the guest path of the program
    tarvel_mount mnt[TARVEL_MAX_MOUNTS];
    int nmnt;
};
extern tarvel_root_view g_view;

// Resolves the root (exits with 2 when it cannot be resolved), records the
// process and its ids, and reads the mounts list.
void tarvel_fs_init(const char *root, int argc, char **argv);
// The guest root becomes the working directory and the umask is set; returns
// the previous umask.
mode_t tarvel_fs_enter_root();
// The guest's umask: set (returning the old one) and read without a change.
mode_t tarvel_umask_set(mode_t mask);
mode_t tarvel_umask_now();
const char *tarvel_root();

// A guest path resolved to the host directory holding its last component and
// that component's name. Host calls on guest paths are made relative to dir
// on name without following a last link: links are followed by the
// resolution itself, inside the root, so that nothing the guest renames
// meanwhile leads a host call outside the root.
struct tarvel_loc {
    int dir;          // AT_FDCWD for one of the host's own devices
    bool own;         // dir is the resolution's own descriptor
    bool slash;       // the path ended in '/'
    bool host_dev;    // name is the host path of a host device
    bool guest_known; // dir_guest is absolute
    int8_t mount;     // the mount it lies in, -1 in the root
    int8_t outside;   // 1 below a directory outside the root and mounts, 0 not, -1 not yet known
    int8_t cached;    // dir is the directory cache's entry of this number, or -1
    uint64_t gen;     // the directory generation that entry was trusted by, 0 when walked now
    int links;        // links followed so far
    int start;        // the guest descriptor a relative path started at, or -1
    uint64_t start_dev, start_ino;
    char name[256];   // the last component; "." when the path names dir itself
    char dir_guest[TARVEL_PATH_MAX];  // dir's guest path ("" is the root); relative to start while unknown
};

enum : unsigned {
    TARVEL_RES_HOSTDEV = 1,  // the host's own devices (/dev/null, ...) pass through
};

// Resolves path (a guest path, relative to dirfd: LX_AT_FDCWD or a guest
// descriptor). A last symbolic link is not followed: see tarvel_loc_follow
// and tarvel_loc_final. Returns 0 or minus a Linux errno (ENAMETOOLONG,
// ELOOP, ENOENT, ENOTDIR, EBADF, ...). tarvel_loc_done ends it.
int tarvel_resolve(int dirfd, const char *path, unsigned flags, tarvel_loc *L);
void tarvel_loc_done(tarvel_loc *L);
// The host path of L's file relative to the working directory (the guest
// root) when L's directory is a cache entry trusted by the directory
// generation: the one-call form of calls with no descriptor-relative one.
// The host walks that path again, so the answer counts only while
// tarvel_loc_current holds after the call.
bool tarvel_loc_root_path(const tarvel_loc *L, char *out, size_t n);
bool tarvel_loc_current(const tarvel_loc *L);
// The last component is a symbolic link: goes on with its target. -EINVAL
// when it is none.
int tarvel_loc_follow(tarvel_loc *L);
// Follows a last symbolic link until the location names no link; st gets the
// location's lstat. -ENOENT (and the location kept) when nothing is there.
int tarvel_loc_final(tarvel_loc *L, struct stat *st);
// Moves the resolution's own descriptor out of the guest's range, so that a
// descriptor the guest opens next gets the lowest free number, as on Linux.
void tarvel_loc_lift(tarvel_loc *L);
// Whether the location (or descriptor dir when name is null) is the guest root.
bool tarvel_is_root(int dir, const char *name);
// The location's absolute guest path; false outside the root and mounts.
bool tarvel_loc_guest(tarvel_loc *L, char *out, size_t n);
// Whether the location lies below a directory outside the root and the
// mounts (a stand-in of a /proc directory, the host's descriptor directory):
// such a place is only read, and nothing in it is made, removed or changed.
bool tarvel_loc_outside(tarvel_loc *L);
// The location's host path.
bool tarvel_loc_host(tarvel_loc *L, char *out, size_t n);

// Held across the host fork so that the child's copy of the directory
// cache is whole; in the child, the uses of threads that are gone end.
void tarvel_fs_fork_lock(int take);
void tarvel_fs_forked();

// The host path of an absolute guest path, following a last link: 0 or
// minus a Linux errno. Only a name: a file the runner reads for the guest
// is opened with tarvel_open_in_root, which cannot be led out of the root.
int tarvel_host_path(const char *guest, char *out, size_t n);
// Opens the regular file at an absolute guest path for reading, walked
// inside the root and opened by descriptor, links followed there: the
// descriptor (close-on-exec) or minus a Linux errno (-EACCES for anything
// but a regular file). host, when given, gets the file's host path for
// messages, also when the open fails (empty when the path leads nowhere).
int tarvel_open_in_root(const char *guest, char *host, size_t n);
// The guest path that a host path inside a mount's folder stands for.
bool tarvel_mnt_guest_of(const char *host, char *out, size_t n);
// The host path of a descriptor (its name in the host's descriptor directory).
bool tarvel_fd_host_path(int fd, char *out, size_t n);
// The guest path of a descriptor: 1 when under the root or a mount (mount
// gets its index or -1), 0 when outside them, -1 when it has no path.
int tarvel_fd_guest_path(int fd, char *out, size_t n, int *mount);
// Whether a descriptor is open on the host's descriptor directory (the
// process's own /proc/<pid>/fd, or /dev/fd).
bool tarvel_is_fd_dir(int fd);
// When path names this process under /proc (self, thread-self or the pid),
// the rest after that part ("" or from its '/').
const char *tarvel_proc_self_rest(const char *path);

// A guest path from guest memory, copied with its NUL: 0, -EFAULT or
// -ENAMETOOLONG.
int tarvel_guest_path(uint64_t g, char *out);

// The scratch directory of this process, and unlinked scratch files in it.
const char *tarvel_tmp_dir();
int tarvel_tmp_file(const char *kind);

// Moves a descriptor to the runner-private range (close-on-exec); returns the
// old number when that fails.
int tarvel_priv_fd(int fd);
// A runner-private duplicate of fd, or -1.
int tarvel_priv_dup(int fd);
// Whether fd may name a guest descriptor: not negative and below the private range.
bool tarvel_guest_fd(int fd);
// A host call's new descriptor as the guest gets it: minus the Linux errno
// when the call failed (fd < 0), -EMFILE (and closed) when it lies in the
// private range, where the guest's descriptors have run out.
int64_t tarvel_guest_result(int fd);

// Where the argument and environment strings lie on the initial stack.
void tarvel_fs_argblock(uint64_t lo, uint64_t hi);
void tarvel_fs_envblock(uint64_t lo, uint64_t hi);
extern uint64_t g_argblock_lo, g_argblock_hi, g_envblock_lo, g_envblock_hi;
