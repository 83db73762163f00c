// File ownership kept in extended attributes of the guest files themselves,
// the guest's own attributes, SELinux labels, the checks that keep one guest
// uid out of another's files, the file-system identity an app sees, and
// memory files (memfd) with their seals.
#pragma once
#include "runner/linux/abi.h"
#include "runner/linux/fsview.h"

#include <atomic>
#include <cstdint>

// The owner attribute "tarvel.owner": {uid, gid} or {uid, gid, mode bits}.
struct tarvel_owner {
    int64_t uid, gid;
    int64_t mode;  // the low 12 mode bits, or -1 when the attribute carries none
};

// The owner of the file at (dir, name), or of the descriptor dir when name is
// null. False when it has no owner attribute.
// type: the file's type bits when known (saves a look at the side store).
bool tarvel_owner_get(int dir, const char *name, bool nofollow, tarvel_owner *o, mode_t type = 0);
// Changes the owner attribute; -1 keeps a field. A mode is only written where
// a mode word exists already. Files inside a Mac folder mount are left alone.
// 0 or minus a Linux errno (the host refusing the write counts as done).
int tarvel_owner_set(int dir, const char *name, bool nofollow, bool in_mount, int64_t uid, int64_t gid,
                     int64_t mode);
// Puts the owner attribute (and mode bits) on a Linux stat record.
void tarvel_owner_apply(linux_stat *st, const tarvel_owner &o);

// The guest's effective ids.
int64_t tarvel_cur_uid();
int64_t tarvel_cur_gid();

// Whether a file the guest creates gets stamped (a guest uid above 0 or an
// fscreate label on the calling thread).
bool tarvel_stamps_new();
// Stamps a file, directory or link the guest just made (its descriptor, or
// (dir, name), a last link not followed): the maker's owner attribute outside
// the mounts, and the thread's fscreate label.
void tarvel_stamp_new(int dir, const char *name, bool in_mount);

// The checks of the calls that change files, each 0 or minus a Linux errno.
// Making the file at L (the directory must be writable to the guest; an
// app may only make files in its own places).
int tarvel_may_create(tarvel_loc *L);
// Removing or renaming the file at L.
int tarvel_may_remove(tarvel_loc *L);
// Changing the contents or times of the existing file at L (or descriptor fd
// when L is null).
int tarvel_may_write(tarvel_loc *L, int fd);
// Using a freshly opened descriptor with the guest's open flags (L null: a
// file opened again by its descriptor's name).
int tarvel_may_open(tarvel_loc *L, int fd, uint32_t lx_flags);

// The row of the app file-system table for a guest path (app uids only), or -1.
int tarvel_app_fs_of(const char *guest);
int tarvel_app_fs_of_fd(int fd);
// The row's Linux device number, file-system magic, and fsid words.
uint64_t tarvel_app_fs_dev(int row);
uint32_t tarvel_app_fs_magic(int row);
uint32_t tarvel_app_fs_fsid0(int row);

// The calling thread's fscreate label from text written to its file: 0 or -EINVAL.
int tarvel_fscreate_set(const char *text, size_t len);

// Memory files.
struct tarvel_jit_memfd {
    std::atomic<int32_t> fd;  // 0 = free
    uint64_t region = 0, size = 0; // the shared host region behind its shared mappings
};
// The JIT memfd entry of a descriptor, or null.
tarvel_jit_memfd *tarvel_memfd_for(int fd);
// The name of a memory file ("tarvel.memfd"): its length, or -1 when fd is none.
ssize_t tarvel_memfd_name(int fd, char *out, size_t n);
// Adds seals (add >= 0) or reads them (add < 0): 0, the seals, or minus a Linux errno.
int64_t tarvel_memfd_seals(int fd, int64_t add);
// The seals of a descriptor marked as a memory file, or 0.
uint32_t tarvel_memfd_sealed(int fd);
// Whether a write of len bytes at offset (-1: the file position) or a
// truncation to size (len < 0) is allowed by the seals: 0 or -EPERM.
int tarvel_seals_permit(int fd, int64_t offset, int64_t len);
// A descriptor that arrived from elsewhere (another process, an exec) is
// looked at once for the memory-file attributes.
void tarvel_fd_received(int fd);
// Copies the memory-file mark with the descriptor.
void tarvel_memfd_copied(int from, int to);
// Frees what the memory-file table keeps for a descriptor.
void tarvel_memfd_forget(int fd);
// Ashmem requests on memory files: the answer, or -ENOTTY.
int64_t tarvel_ashmem_ioctl(int fd, uint64_t request, uint64_t arg);
