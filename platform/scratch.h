// The runner's scratch folder, by one rule for the runner that uses it and
// the host sandbox that must let it in.
#pragma once

#include <cstddef>

// An existing directory is taken only when it is this user's and no one
// else's way in (mode 0700); a new one is made so.
bool tarvel_own_dir(const char *path);

// The scratch folder for the guest root at root (its real path): tmp when it
// is an absolute folder of this user's own (TARVEL_TMP), else "tmp" beside
// the root, else ".tarvel-<uid>" at the top of the root's file system, else
// /tmp. The lengths allowed keep every answer within 96 bytes; out has n.
void tarvel_scratch_dir(const char *root, const char *tmp, char *out, size_t n);
