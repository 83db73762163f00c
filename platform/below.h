// Opening a file below a directory descriptor without being led out of it:
// the way every host program opens what lies in a guest root (a tree that the
// guest's processes fill with files and links of their own), and the way the
// warm-up tool walks the trees it is given. The directory is held as a
// descriptor, taken once from a path of the trusted side; each path below it
// is resolved by the kernel in one call, so that a folder swapped for a link
// while the program works leads nowhere else.
#pragma once
#include <sys/types.h>

enum tarvel_below_how {
    // As the guest resolves the path inside its root: "/" and ".." stop at
    // the directory, links are followed but never out of it.
    TARVEL_BELOW_IN_ROOT,
    // No link at all, on the way or at the end (ELOOP), and nothing above
    // the directory.
    TARVEL_BELOW_NO_LINKS,
};

// open(2) of rel (relative, or "/" meaning the directory) below dir_fd,
// close-on-exec; -1 with errno set. Opening a FIFO or a device is the
// caller's to keep from blocking (O_NONBLOCK) and to check (fstat).
int tarvel_open_below(int dir_fd, const char *rel, int flags, mode_t mode, tarvel_below_how how);
