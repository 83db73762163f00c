// Entry points of the descriptor and file calls for the other areas.
#pragma once
#include <sys/types.h>

#include <cstdint>

// Linux open flags to the host's; every flag not passed on is dropped.
int tarvel_open_flags(uint32_t lx_flags);
// openat as the guest asks it (its special paths included): a guest
// descriptor or minus a Linux errno.
int64_t tarvel_open_guest(int dirfd, const char *path, uint32_t flags, mode_t mode);
// close of a guest descriptor: 0 or minus a Linux errno.
int64_t tarvel_close_guest(int fd);

// fcntl's record locks (F_GETLK ... F_OFD_SETLKW) with the guest's flock record.
int64_t tarvel_record_lock(int fd, int cmd, uint64_t guest_flock);

// Ends the directory listing state of a descriptor; seeking it to 0 starts
// the listing again.
void tarvel_dir_forget(int fd);
void tarvel_dir_rewind(int fd);
