// bpf(2) for maps: a map is an unlinked scratch file with a fixed header and
// fixed-size entries, mapped shared into every process that holds it, so
// that processes which pass it around see one set of entries. Programs are
// never loaded.
#pragma once
#include <cstdint>

int64_t tarvel_bpf(int64_t cmd, uint64_t attr, uint32_t size);
// A ring-buffer map, and a pinned file under /sys/fs/bpf/: epoll sets take
// both and never report them ready.
bool tarvel_bpf_ringbuf(int fd);
bool tarvel_bpf_file(int fd);
// A fork child's reset: a thread of the parent may have held the table's lock.
void tarvel_bpf_forked();
