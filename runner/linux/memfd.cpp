// Memory files (memfd): an unlinked scratch file carrying its name and seals
// in host attributes, the mark that says which descriptors are memory files,
// the JIT slots whose shared mappings keep a host region, and ashmem's
// requests on them.
#include "runner/linux/memfd.h"

#include "platform/xattr.h"
#include "runner/linux/calls.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/fsview.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Keeps a memory file's name and seals in attributes of the file itself, so they stay with it
// whichever descriptor reaches it, while a table of marks by descriptor number spares other files
// the attribute lookup. lx_memfd_create writes both attributes and sets the mark last. Receiving,
// copying and forgetting a descriptor must each update the mark, since numbers are reused. Files
// whose names begin with "jit" also hold one of 16 slots until their descriptor is forgotten.
const char SEALS[] = "tarvel.seals";
const char MEMFD[] = "tarvel.memfd";

constexpr uint32_t SEAL_SEAL = 0x1, SEAL_SHRINK = 0x2, SEAL_GROW = 0x4, SEAL_WRITE = 0x8, SEAL_FUTURE_WRITE = 0x10,
                   SEAL_EXEC = 0x20;

// A slot with fd 0 is free, which is why tarvel_memfd_for turns descriptor 0 away.
tarvel_jit_memfd g_memfd[16];
std::atomic<uint8_t> g_is_memfd[TARVEL_FD_TABLE];

bool marked(int fd) { return fd >= 0 && fd < TARVEL_FD_TABLE && g_is_memfd[fd].load(std::memory_order_acquire); }

void mark(int fd, bool on) {
    if (fd >= 0 && fd < TARVEL_FD_TABLE) g_is_memfd[fd].store(on, std::memory_order_release);
}

bool read_seals(int fd, uint32_t *seals) {
    return tarvel_xattr_get(fd, nullptr, true, SEALS, seals, sizeof *seals) == (ssize_t)sizeof *seals;
}

}  // namespace

int64_t lx_memfd_create(const lx_call &c) {
    uint64_t flags = c.a[1];
    if ((flags & 0x3ffffe0ull) || ((flags & 0x8) && (flags & 0x10))) return -LX_EINVAL;
    const char *gname = tarvel_gptr<const char>(c.a[0]);
    // The longest name is 249 bytes, which with its terminator fills the buffer; 250 or more is
    // refused before a file exists.
    size_t nl = strnlen(gname, 250);
    if (nl > 249) return -LX_EINVAL;
    char name[250];
    memcpy(name, gname, nl);
    name[nl] = 0;
    int fd = tarvel_tmp_file("memfd");
    if (fd < 0) return lx_err();
    if (!(flags & 0x1)) fcntl(fd, F_SETFD, 0);
    // Without bit 0x2 the file starts with SEAL_SEAL, so tarvel_memfd_seals refuses later
    // additions. Bit 0x8 takes precedence: it sets SEAL_EXEC and leaves sealing open.
    uint32_t seals = (flags & 0x8) ? SEAL_EXEC : !(flags & 0x2) ? SEAL_SEAL : 0;
    if (tarvel_xattr_set(fd, nullptr, true, SEALS, &seals, sizeof seals, 0) != 0 ||
        tarvel_xattr_set(fd, nullptr, true, MEMFD, name, nl, 0) != 0) {
        // The error is taken before close, which may overwrite errno.
        int64_t e = lx_err();
        close(fd);
        return e;
    }
    if (!tarvel_guest_fd(fd)) {
        close(fd);
        return -LX_EMFILE;
    }
    if (strncmp(name, "jit", 3) == 0) {
        tarvel_jit_memfd *slot = nullptr;
        for (auto &e : g_memfd) {
            int32_t free_fd = 0;
            // The exchange claims a free slot in one step, so two threads creating files cannot
            // both get it.
            if (e.fd.compare_exchange_strong(free_fd, fd)) {
                slot = &e;
                break;
            }
        }
        if (!slot) {
            close(fd);
            return -LX_EMFILE;
        }
        slot->region = slot->size = 0;
    }
    mark(fd, true);
    return fd;
}

tarvel_jit_memfd *tarvel_memfd_for(int fd) {
    if (fd <= 0) return nullptr;
    for (auto &e : g_memfd)
        if (e.fd.load(std::memory_order_acquire) == fd) return &e;
    return nullptr;
}

int64_t tarvel_memfd_seals(int fd, int64_t add) {
    uint32_t seals;
    if (!read_seals(fd, &seals)) return -LX_EINVAL;
    // A negative add only reads the mask. Otherwise bits are only ever added, and even an add of 0
    // fails once SEAL_SEAL is set.
    if (add < 0) return seals;
    if (seals & SEAL_SEAL) return -LX_EPERM;
    seals |= (uint32_t)add;
    if (tarvel_xattr_set(fd, nullptr, true, SEALS, &seals, sizeof seals, 0) != 0) return lx_err();
    return 0;
}

ssize_t tarvel_memfd_name(int fd, char *out, size_t n) {
    return tarvel_xattr_get(fd, nullptr, true, MEMFD, out, n);
}

uint32_t tarvel_memfd_sealed(int fd) {
    uint32_t seals = 0;
    // Returns 0 both for an unmarked descriptor and for a file without seals.
    if (!marked(fd) || !read_seals(fd, &seals)) return 0;
    return seals;
}

int tarvel_seals_permit(int fd, int64_t offset, int64_t len) {
    uint32_t seals = tarvel_memfd_sealed(fd);
    if (!(seals & (SEAL_WRITE | SEAL_FUTURE_WRITE | SEAL_GROW | SEAL_SHRINK))) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    if (len < 0) {  // a truncation to offset
        // Only the size seals matter to a truncation; keeping the same size passes both tests.
        if ((seals & SEAL_SHRINK) && offset < st.st_size) return -LX_EPERM;
        if ((seals & SEAL_GROW) && offset > st.st_size) return -LX_EPERM;
        return 0;
    }
    if (seals & (SEAL_WRITE | SEAL_FUTURE_WRITE)) return -LX_EPERM;
    if (seals & SEAL_GROW) {
        // A negative offset means the current file position, but append mode writes at the end
        // whatever the offset.
        int64_t at = offset >= 0 ? offset : (int64_t)lseek(fd, 0, SEEK_CUR);
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_APPEND)) at = st.st_size;
        // Writing up to the present end is allowed: in a 4096-byte file, 96 bytes at 4000 pass and
        // 97 fail.
        if (at + len > st.st_size) return -LX_EPERM;
    }
    return 0;
}

void tarvel_fd_received(int fd) {
    uint32_t seals;
    // Having the seals attribute is the test; a file without it clears a mark left under this
    // number. No JIT slot is taken.
    mark(fd, read_seals(fd, &seals));
}

void tarvel_memfd_copied(int from, int to) { mark(to, marked(from)); }

void tarvel_memfd_forget(int fd) {
    mark(fd, false);
    if (tarvel_jit_memfd *e = tarvel_memfd_for(fd)) {
        // The backing region holds the file open: it goes with the descriptor.
        if (e->region) munmap((void *)(uintptr_t)e->region, e->size);
        // Cleared before fd becomes 0, because from then on another thread may claim the slot and
        // its new region would be wiped.
        e->region = e->size = 0;
        e->fd.store(0, std::memory_order_release);
    }
}

int64_t tarvel_ashmem_ioctl(int fd, uint64_t request, uint64_t arg) {
    uint32_t seals;
    switch (request) {
    case 0x7704: {  // ASHMEM_GET_SIZE
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -LX_ENOTTY;
        return st.st_size;
    }
    case 0x7706:  // ASHMEM_GET_PROT_MASK
        if (!read_seals(fd, &seals)) return -LX_ENOTTY;
        // The mask uses the PROT bits: 1 is read only, 7 is read, write and execute.
        return (seals & (SEAL_WRITE | SEAL_FUTURE_WRITE)) ? 1 : 7;
    case 0x40087705:  // ASHMEM_SET_PROT_MASK
        if (!read_seals(fd, &seals)) return -LX_ENOTTY;
        // Asking to keep write access changes nothing, but fails once it has been given up.
        // Dropping it adds SEAL_FUTURE_WRITE, and dropping it again succeeds without touching the
        // seals.
        if (arg & 2) return (seals & SEAL_FUTURE_WRITE) ? -LX_EINVAL : 0;
        if (seals & SEAL_FUTURE_WRITE) return 0;
        return tarvel_memfd_seals(fd, SEAL_FUTURE_WRITE);
    default:
        return -LX_ENOTTY;
    }
}

