// File ownership kept in extended attributes of the guest files themselves,
// SELinux labels, the checks that keep one guest uid out of another's files,
// and the file-system identity an app sees.
#pragma once
#include "runner/linux/abi.h"
#include "runner/linux/fsview.h"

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
// Whether the guest may use the file at (dir, name), or descriptor dir when
// name is null, for want (4 read, 2 write) by its owner attribute.
bool tarvel_owner_permits(int dir, const char *name, int want);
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
