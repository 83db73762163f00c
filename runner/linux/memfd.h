// Memory files (memfd) and their seals.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct tarvel_jit_memfd {
    std::atomic<int32_t> fd;  // 0 = free
    uint64_t region = 0, size = 0; // the shared host region behind its shared mappings
};
// The JIT memfd entry of a descriptor, or null.
tarvel_jit_memfd *tarvel_memfd_for(int fd);
// The name of a memory file ("tarvel.memfd"): its length, or -1 when fd is none.
ssize_t tarvel_memfd_name(int fd, char *out, size_t n);
// Adds seals (add >= 0) or reads them (add < 0): 0, the seals, or minus a Linux errno.
int64_t tarvel_memfd_seals(int fd, int64_t add);
// The seals of a descriptor marked as a memory file, or 0.
uint32_t tarvel_memfd_sealed(int fd);
// Whether a write of len bytes at offset (-1: the file position) or a
// truncation to size (len < 0) is allowed by the seals: 0 or -EPERM.
int tarvel_seals_permit(int fd, int64_t offset, int64_t len);
// A descriptor that arrived from elsewhere (another process, an exec) is
// looked at once for the memory-file attributes.
void tarvel_fd_received(int fd);
// Copies the memory-file mark with the descriptor.
void tarvel_memfd_copied(int from, int to);
// Frees what the memory-file table keeps for a descriptor.
void tarvel_memfd_forget(int fd);
// Ashmem requests on memory files: the answer, or -ENOTTY.
int64_t tarvel_ashmem_ioctl(int fd, uint64_t request, uint64_t arg);
