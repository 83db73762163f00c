// The guest's view of the file system: guest paths under the guest root, and
// the runner's private descriptors.
#pragma once
#include <cstddef>
#include <cstdint>

extern char g_root[4096];  // the guest root's real path
extern size_t g_root_len;

// Resolves the root, records the process and its ids; exits with 2 when the
// root cannot be resolved.
void tarvel_fs_init(const char *root, int argc, char **argv);
// The guest root becomes the working directory and the umask is set.
void tarvel_fs_enter_root();

// The host path of an absolute guest path, inside the root ("..", "." and
// repeated slashes are taken lexically and never climb above the root).
// Returns 0, or -1 when the result does not fit.
int tarvel_host_path(const char *guest, char *out, size_t outlen);

// Moves a descriptor to the runner-private range (close-on-exec).
int tarvel_priv_fd(int fd);
// Whether fd may name a guest descriptor: not negative and below the private range.
bool tarvel_guest_fd(int fd);

// Where the argument and environment strings lie on the initial stack.
void tarvel_fs_argblock(uint64_t lo, uint64_t hi);
void tarvel_fs_envblock(uint64_t lo, uint64_t hi);
extern uint64_t g_argblock_lo, g_argblock_hi, g_envblock_lo, g_envblock_hi;
