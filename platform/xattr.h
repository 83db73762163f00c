// Extended attributes. The system's own attributes are named "tarvel.*"; this
// host keeps them in the user namespace as "user.tarvel.*".
#pragma once
#include <sys/types.h>

#include <cstddef>

// fgetxattr of an attribute by its system name ("tarvel.codesig"): its length,
// or -1 with errno set.
ssize_t tarvel_fgetxattr(int fd, const char *name, void *buf, size_t size);
