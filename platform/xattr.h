// Extended attributes under the system's own names ("tarvel.owner",
// "tarvel.x.NAME", "tarvel.seals", ...). Linux gives unprivileged programs
// only the "user." namespace, so each name is kept as "user." plus the name.
// Linux refuses user attributes on symbolic links, FIFOs, sockets and device
// nodes; their attributes live in a side store instead: a directory of
// symbolic links whose targets hold the values, keyed by the file's device,
// inode and birth time, so that a reused inode does not inherit them.
#pragma once
#include <sys/types.h>

#include <cstddef>

// The side store's directory (made on the first write, mode 0700). Without
// one, files that cannot hold attributes refuse them (EPERM).
void tarvel_xattr_store_at(const char *dir);

// A file is named by a directory descriptor and a name in it, or by a
// descriptor alone (name null). nofollow: a last symbolic link is the file.
// The calls answer like their host counterparts: -1 with errno on failure.
// type: the file's type bits (S_IFMT) when the caller knows them, else 0.
ssize_t tarvel_xattr_get(int dirfd, const char *name, bool nofollow, const char *attr, void *buf, size_t size,
                         mode_t type = 0);
int tarvel_xattr_set(int dirfd, const char *name, bool nofollow, const char *attr, const void *value, size_t size,
                     int flags);
int tarvel_xattr_remove(int dirfd, const char *name, bool nofollow, const char *attr);

// fgetxattr of an attribute by its system name ("tarvel.codesig"): its
// length, or -1 with errno set.
ssize_t tarvel_fgetxattr(int fd, const char *name, void *buf, size_t size);

// The host name of an attribute name, or false when it does not fit.
bool tarvel_xattr_host_name(const char *attr, char *out, size_t n);
