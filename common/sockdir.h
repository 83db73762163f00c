// The socket directory: one host directory per guest root where every guest
// Unix socket, the host programs' sockets and the runners' id and signal post
// files meet. Every program that derives it from the same guest root by this
// rule finds the same directory without being told a path.
#pragma once
#include <cstddef>
#include <cstdint>

// Longest directory the rule yields; an entry (directory, '/', 17 characters)
// then fits a 104-byte sun_path.
constexpr size_t TARVEL_SOCKDIR_MAX = 95;

// Computes the socket directory of a guest root given as its real path, makes
// the directory (mode 0700) and writes its path into out (at least 96 bytes).
// The directory never lies inside the root. Returns 0, or -1 when the result
// would not fit or when the directory exists but is not this user's with mode
// 0700 (errno EACCES).
int tarvel_sockdir_make(const char *root_real, char *out, size_t outlen);
// The same directory as another program of that root finds it, without
// making anything; an existing directory that is not ours is refused alike.
int tarvel_sockdir_find(const char *root_real, char *out, size_t outlen);

// The directory part of the rule alone, with the choices it depends on given
// explicitly, for tests: sockdir_env is TARVEL_SOCKDIR, tmp_env TARVEL_TMP
// (either may be null), mount the mount point holding the root (null when
// unknown), mount_writable whether it is writable. Nothing is created. A
// TARVEL_SOCKDIR inside the root is passed over, and a base inside the root
// gives the /tmp form.
int tarvel_sockdir_rule(const char *root_real, const char *sockdir_env, const char *tmp_env, const char *mount,
                        bool mount_writable, unsigned host_uid, char *out, size_t outlen);

// Entry of a guest abstract name ('a') or path ('p') in the directory:
// "%s/%c%016llx" with the FNV-1a-64 hash of the name's bytes.
int tarvel_sockdir_entry(const char *dir, char kind, const void *name, size_t len, char *out, size_t outlen);

// Whether entry (a path made by tarvel_sockdir_entry in dir) is one that a
// host program owns, whether or not that program runs now: the hardware
// service's and the display app's abstract names, the init daemon's sockets
// under /dev/socket. No guest binds them.
bool tarvel_sockdir_host_entry(const char *dir, const char *entry);

// The mounts list "%s/mounts": one line per Mac folder the init daemon shares
// (its guest path, a TAB, its host path). It lies here, outside the root,
// where no guest process can write or name it.
int tarvel_sockdir_mounts_file(const char *dir, char *out, size_t outlen);

// Id file "%s/id.%d" and signal post file "%s/sig.%d" of a process.
int tarvel_sockdir_id_file(const char *dir, int pid, char *out, size_t outlen);

// The guest uid and gid in the id file of pid, whose start time is start_us
// (microseconds of the wall clock; -1 when unknown). The file counts only
// when it was written after the process started, less a small slack for the
// coarse clocks of start and file times: a file left by an earlier process
// of the same pid does not count.
bool tarvel_sockdir_read_ids(const char *dir, int pid, int64_t start_us, long *uid, long *gid);
constexpr int64_t TARVEL_ID_SLACK_US = 20000;
// The whole line of such a file: "uid gid ruid suid\n", the effective ids
// first (what every reader above takes), then the real and saved uid that
// the signal rule compares. ids gets uid, gid, ruid, suid; a file of two
// numbers gives its uid as the real and saved one too.
bool tarvel_sockdir_read_id_line(const char *dir, int pid, int64_t start_us, long ids[4]);
int tarvel_sockdir_sig_file(const char *dir, int pid, char *out, size_t outlen);
