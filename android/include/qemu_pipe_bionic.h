// The QEMU pipe client calls of an emulated Android device. There is no QEMU
// pipe device here: a pipe is a stream Unix socket bound to the abstract
// name "qemu_pipe:<name>" (or "qemu_pipe:<ns>:<name>" with a namespace),
// which the runner places in the guest's socket directory, so that a host
// program standing in for the emulator's service listens on that entry.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A descriptor of the pipe, or a negative error number (-ENOENT when no
// service listens). ns may be null; flags are O_ flags (only O_CLOEXEC and
// O_NONBLOCK are kept).
int qemu_pipe_open_ns(const char *ns, const char *pipeName, int flags);
// 0 when all len bytes went or came, else -1 with errno set (end of stream
// while reading is EPIPE).
int qemu_pipe_write_fully(int pipe, const void *buffer, size_t len);
int qemu_pipe_read_fully(int pipe, void *buffer, size_t len);

#ifdef __cplusplus
}
#endif
