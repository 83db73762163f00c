// Global surfaces made for the guest (private calls 0xfff2 to 0xfff5), and
// the guest's mappings of them.
//
// A surface the guest asks for is handed out as a descriptor of an unlinked
// scratch file carrying the surface's id in its attribute tarvel.iosurface.
// Every open file description of it holds a shared lock; the runner keeps its
// own read-only open of the file, and its keeper thread takes the surface's
// hold away once an exclusive lock on that open succeeds, that is once every
// copy of the guest's descriptor in every process is closed.
#pragma once
#include <cstdint>

// 0xfff2: request is the host address of a tarvel_iosurface_request. A
// descriptor, or -ENOSYS (switched off with TARVEL_IOSURFACE=0), -EINVAL,
// -ENOMEM (no surface of that size or pitch), -EFAULT, or the scratch file's
// error.
int64_t tarvel_iosurface_create(void *request);
// 0xfff3: a host reference to the descriptor's surface, or 0.
uint64_t tarvel_iosurface_ref(int fd);
// 0xfff4: the descriptor's surface id, or 0 when it names none.
uint64_t tarvel_iosurface_id(int fd);
// 0xfff5: gives back a reference that 0xfff3 handed out; anything else is
// ignored.
void tarvel_iosurface_unref(uint64_t ref);

// A shared mapping of the surface id: the host address of its pixels at off,
// or 0 with errno ENODEV (no such surface) or EINVAL (beyond its size).
uint64_t tarvel_iosurface_map(uint32_t id, uint64_t len, uint64_t off);
// A guest unmap of the host range: 1 when it touches surface memory (a
// mapping that starts at addr is then given up; any other overlap leaves the
// memory to its other users), 0 for an ordinary unmap.
int tarvel_iosurface_unmap(uint64_t addr, uint64_t len);
// Whether [lo, hi) overlaps surface memory of this process.
bool tarvel_iosurface_overlaps(uint64_t lo, uint64_t hi);
// Surfaces made so far; mapped gets the mappings made so far.
uint64_t tarvel_iosurface_counts(uint64_t *mapped);
