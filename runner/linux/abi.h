// Linux structures as the aarch64 guest sees them, written out here rather
// than taken from the build host's headers, with their sizes and offsets.
#pragma once
#include <cstddef>
#include <cstdint>

// Sets out the byte layouts and numbers of the arm64 Linux system call interface, so that
// structures can be exchanged with a guest whatever the build host's headers say. Addresses are
// held as 64-bit integers, not pointers, and padding is mostly spelled out as fields. The static
// asserts beside the structures pin sizes and offsets, so a field that moves stops the build. In
// the Binder part, linux_ioc builds each command word from a direction, a type, a number and a
// payload size, which ties the words to the structures declared before them.
struct linux_utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
// Six arrays of 65 bytes, each 64 characters and a NUL; char needs no alignment, so 6 * 65 = 390
// has no padding.
static_assert(sizeof(linux_utsname) == 390);

// procs lands at 8 + 24 + 48 = 80. It and pad end at 84, and the compiler leaves 4 more bytes so
// that totalhigh is aligned at 88. The memory amounts count units of mem_unit bytes, and loads are
// fixed point with 16 fraction bits.
struct linux_sysinfo {
    int64_t uptime;
    uint64_t loads[3];
    uint64_t totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    uint16_t procs;
    uint16_t pad;
    uint64_t totalhigh, freehigh;
    uint32_t mem_unit;
    char reserved[4];
};
static_assert(sizeof(linux_sysinfo) == 112);
static_assert(offsetof(linux_sysinfo, procs) == 80);
static_assert(offsetof(linux_sysinfo, totalhigh) == 88);
static_assert(offsetof(linux_sysinfo, mem_unit) == 104);

// cur is the soft limit and max the hard one; all bits set means no limit.
struct linux_rlimit {
    uint64_t cur, max;
};
static_assert(sizeof(linux_rlimit) == 16);

struct linux_cap_header {
    uint32_t version;
    int32_t pid;
};
// Holds 32 capabilities per set. Header versions 2 and 3 are followed by two of these, the second
// for capabilities 32 and up: capability 33 is bit 1 of the second element. Version 1 has just
// one.
struct linux_cap_data {
    uint32_t effective, permitted, inheritable;
};
static_assert(sizeof(linux_cap_data) == 12);

// Sockets.
struct linux_iovec {
    uint64_t base, len;
};
static_assert(sizeof(linux_iovec) == 16);
// The most iovec entries one call takes (UIO_MAXIOV).
constexpr uint64_t LX_UIO_MAXIOV = 1024;

// pad0 brings iov to offset 16, and pad1 rounds the 52 bytes of fields up to 56. iovlen counts
// linux_iovec entries, while namelen and controllen count bytes.
struct linux_msghdr {
    uint64_t name;
    uint32_t namelen;
    uint32_t pad0;
    uint64_t iov;
    uint64_t iovlen;
    uint64_t control;
    uint64_t controllen;
    int32_t flags;
    uint32_t pad1;
};
static_assert(sizeof(linux_msghdr) == 56);
static_assert(offsetof(linux_msghdr, iov) == 16);
static_assert(offsetof(linux_msghdr, control) == 32);
static_assert(offsetof(linux_msghdr, flags) == 48);

// Element of the sendmmsg and recvmmsg arrays, so entry i starts at 64 * i. len receives the bytes
// moved for that one message.
struct linux_mmsghdr {
    linux_msghdr hdr;
    uint32_t len;
    uint32_t pad;
};
static_assert(sizeof(linux_mmsghdr) == 64);
static_assert(offsetof(linux_mmsghdr, len) == 56);

// Control records: each next record starts at the length rounded up to 8.
struct linux_cmsghdr {
    // Counts this 16-byte header as well as the data. A record with one 4-byte descriptor has len
    // 20, and the next record starts at 24.
    uint64_t len;
    int32_t level, type;
};
static_assert(sizeof(linux_cmsghdr) == 16);

// Port 80 is stored as the bytes 00 50, which a little-endian load reads as 0x5000, so swap it
// before use as a number.
struct linux_sockaddr_in {
    uint16_t family;
    uint16_t port;  // network order, as are the addresses
    uint8_t addr[4];
    uint8_t zero[8];
};
static_assert(sizeof(linux_sockaddr_in) == 16);

struct linux_sockaddr_in6 {
    uint16_t family;
    uint16_t port;
    uint32_t flowinfo;
    // Kept as bytes so that the structure stays 4-aligned; 64-bit words here would round its size
    // from 28 up to 32.
    uint8_t addr[16];
    uint32_t scope_id;
};
static_assert(sizeof(linux_sockaddr_in6) == 28);
static_assert(offsetof(linux_sockaddr_in6, addr) == 8);

constexpr unsigned LINUX_SUN_MAX = 110;  // family word and 108 bytes of path

// clone flags.
constexpr uint64_t LX_CLONE_VM = 0x100, LX_CLONE_VFORK = 0x4000, LX_CLONE_THREAD = 0x10000,
                   LX_CLONE_SETTLS = 0x80000, LX_CLONE_PARENT_SETTID = 0x100000,
                   LX_CLONE_CHILD_CLEARTID = 0x200000, LX_CLONE_CHILD_SETTID = 0x1000000;

// Signals. A signal bit for signal s is bit s - 1.
constexpr int LX_NSIG = 64;
constexpr int LX_SIGKILL = 9, LX_SIGSTOP = 19, LX_SIGCHLD = 17, LX_SIGCONT = 18, LX_SIGSEGV = 11, LX_SIGABRT = 6;
// s must be 1 to 64, as any other value shifts by an invalid amount. Signal 9 gives 0x100 and
// signal 64 the top bit.
constexpr uint64_t lx_sigbit(int s) { return 1ull << (s - 1); }
// Works out to 0x100 | 0x40000 = 0x40100. Linux lets neither signal be blocked, so these bits have
// no place in an effective mask.
constexpr uint64_t LX_UNBLOCKABLE = lx_sigbit(LX_SIGKILL) | lx_sigbit(LX_SIGSTOP);

// This is the kernel's layout, not the C library's struct sigaction: the restorer sits before the
// mask, and the mask is one 64-bit word, a bit for each of the LX_NSIG signals.
struct linux_sigaction {
    uint64_t handler;  // 0 SIG_DFL, 1 SIG_IGN, else a guest code address
    uint64_t flags;
    uint64_t restorer;
    uint64_t mask;
};
static_assert(sizeof(linux_sigaction) == 32);
constexpr uint64_t LX_SA_SIGINFO = 4, LX_SA_ONSTACK = 0x08000000, LX_SA_RESTART = 0x10000000,
                   LX_SA_NODEFER = 0x40000000, LX_SA_RESETHAND = 0x80000000;

// sp is the lowest address of the alternate stack, so its top, where a downward-growing frame
// begins, is sp + size.
struct linux_stack {
    uint64_t sp;
    int32_t flags;
    int32_t pad;
    uint64_t size;
};
static_assert(sizeof(linux_stack) == 24);
constexpr int32_t LX_SS_ONSTACK = 1, LX_SS_DISABLE = 2;

// The 8-byte member aligns the union at 16, and proc's 12 bytes are rounded up to 16 with it: 16 +
// 16 + 96 = 128. Which member is valid depends on signo and code.
struct linux_siginfo {
    int32_t signo, errno_, code, pad;
    union {
        uint64_t addr;  // faults
        struct {
            int32_t pid, uid, status;  // sent signals; status for SIGCHLD
        } proc;
    };
    uint8_t rest[96];
};
static_assert(sizeof(linux_siginfo) == 128);
static_assert(offsetof(linux_siginfo, addr) == 16);

// size counts the whole record, header included: 16 + 32 * 16 = 528 = 0x210. A reader of the frame
// adds it to reach the next record.
struct linux_fpsimd {
    uint32_t magic, size;  // 0x46508001, 0x210
    uint32_t fpsr, fpcr;
    __uint128_t v[32];
};
static_assert(sizeof(linux_fpsimd) == 528);
constexpr uint32_t LX_FPSIMD_MAGIC = 0x46508001;

// The arm64 rt_sigframe through which handlers are entered and left.
struct linux_sigframe {
    linux_siginfo info;
    uint64_t uc_flags, uc_link;
    linux_stack uc_stack;
    uint64_t uc_sigmask;
    // Linux reserves 128 bytes for the signal mask, of which uc_sigmask is the first 8. The other
    // 120 end at 296, and 8 more align the machine context, which starts with fault_address, to 16
    // at 304.
    uint8_t unused[128];
    uint64_t fault_address;
    // x0 to x30; the stack pointer is separate.
    uint64_t regs[31];
    uint64_t sp, pc, pstate;
    // Moves fpsimd from 584 to 592, the next multiple of 16, as its 128-bit registers need.
    uint64_t pad;
    linux_fpsimd fpsimd;
    // A record with zero magic and zero size, which ends the list of records that fpsimd begins.
    uint64_t end[2];
    // Fills out the 4096 bytes reserved for records: 528 + 16 + 3552, from 592 to 4688.
    uint8_t rest[3552];
};
static_assert(sizeof(linux_sigframe) == 4688);
static_assert(offsetof(linux_sigframe, uc_flags) == 128);
static_assert(offsetof(linux_sigframe, uc_stack) == 144);
static_assert(offsetof(linux_sigframe, uc_sigmask) == 168);
static_assert(offsetof(linux_sigframe, fault_address) == 304);
static_assert(offsetof(linux_sigframe, regs) == 312);
static_assert(offsetof(linux_sigframe, sp) == 560);
static_assert(offsetof(linux_sigframe, pc) == 568);
static_assert(offsetof(linux_sigframe, pstate) == 576);
static_assert(offsetof(linux_sigframe, fpsimd) == 592);
static_assert(offsetof(linux_sigframe, end) == 1120);
// The offset of rest: end starts at 1120 and takes 16 bytes. A change to the fields before rest
// has to be carried over here.
constexpr size_t LX_SIGFRAME_WRITTEN = 1136;  // the part zeroed and written

struct linux_timespec {
    int64_t sec, nsec;
};
static_assert(sizeof(linux_timespec) == 16);

// Has the same layout as linux_timespec but counts microseconds, so a mix-up of the two passes
// every size check and is wrong by a factor of 1000.
struct linux_timeval {
    int64_t sec, usec;
};
static_assert(sizeof(linux_timeval) == 16);

struct linux_ucred {
    int32_t pid;
    uint32_t uid, gid;
};
static_assert(sizeof(linux_ucred) == 12);

// interval comes first, though value is what arms the timer: a zero value disarms it, and a zero
// interval makes it fire once.
struct linux_itimerspec {
    linux_timespec interval, value;
};
static_assert(sizeof(linux_itimerspec) == 32);
static_assert(offsetof(linux_itimerspec, value) == 16);

struct linux_itimerval {
    linux_timeval interval, value;
};
static_assert(sizeof(linux_itimerval) == 32);
static_assert(offsetof(linux_itimerval, value) == 16);

// The pad is real on arm64. x86-64 packs this structure to 12 bytes, so its layout cannot be
// reused here.
struct linux_epoll_event {
    uint32_t events;
    uint32_t pad;
    uint64_t data;
};
static_assert(sizeof(linux_epoll_event) == 16);
static_assert(offsetof(linux_epoll_event, data) == 8);

// poll skips an entry whose fd is negative and sets its revents to 0.
struct linux_pollfd {
    int32_t fd;
    int16_t events, revents;
};
static_assert(sizeof(linux_pollfd) == 8);
static_assert(offsetof(linux_pollfd, revents) == 6);

// File records (asm-generic layouts, as arm64 uses them).
struct linux_stat {
    uint64_t st_dev, st_ino;
    // st_mode comes before st_nlink and both are 32 bits, unlike x86-64, where a 64-bit link count
    // comes first.
    uint32_t st_mode, st_nlink, st_uid, st_gid;
    uint64_t st_rdev, pad1;
    int64_t st_size;
    int32_t st_blksize, pad2;
    // Counted in 512-byte units, whatever st_blksize says.
    int64_t st_blocks;
    int64_t st_atime_sec;
    uint64_t st_atime_nsec;
    int64_t st_mtime_sec;
    uint64_t st_mtime_nsec;
    int64_t st_ctime_sec;
    uint64_t st_ctime_nsec;
    uint32_t unused[2];
};
static_assert(sizeof(linux_stat) == 128);
static_assert(offsetof(linux_stat, st_mode) == 16);
static_assert(offsetof(linux_stat, st_rdev) == 32);
static_assert(offsetof(linux_stat, st_size) == 48);
static_assert(offsetof(linux_stat, st_blksize) == 56);
static_assert(offsetof(linux_stat, st_blocks) == 64);
static_assert(offsetof(linux_stat, st_atime_sec) == 72);
static_assert(offsetof(linux_stat, st_mtime_sec) == 88);
static_assert(offsetof(linux_stat, st_ctime_sec) == 104);

struct linux_statx_time {
    int64_t tv_sec;
    uint32_t tv_nsec;
    int32_t reserved;
};
// stx_mask tells which fields hold valid values.
struct linux_statx {
    uint32_t stx_mask, stx_blksize;
    uint64_t stx_attributes;
    uint32_t stx_nlink, stx_uid, stx_gid;
    uint16_t stx_mode, pad1;
    uint64_t stx_ino, stx_size, stx_blocks, stx_attributes_mask;
    // The birth time is second and the modification time last: 64, 80, 96 and 112, at 16 bytes
    // each.
    linux_statx_time stx_atime, stx_btime, stx_ctime, stx_mtime;
    uint32_t stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
    uint64_t spare[14];
};
static_assert(sizeof(linux_statx) == 256);
static_assert(offsetof(linux_statx, stx_nlink) == 16);
static_assert(offsetof(linux_statx, stx_mode) == 28);
static_assert(offsetof(linux_statx, stx_ino) == 32);
static_assert(offsetof(linux_statx, stx_attributes_mask) == 56);
static_assert(offsetof(linux_statx, stx_atime) == 64);
static_assert(offsetof(linux_statx, stx_btime) == 80);
static_assert(offsetof(linux_statx, stx_mtime) == 112);
static_assert(offsetof(linux_statx, stx_rdev_major) == 128);
static_assert(offsetof(linux_statx, stx_dev_minor) == 140);

struct linux_statfs {
    int64_t f_type, f_bsize;
    uint64_t f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int32_t f_fsid[2];
    int64_t f_namelen, f_frsize, f_flags, f_spare[4];
};
static_assert(sizeof(linux_statfs) == 120);
static_assert(offsetof(linux_statfs, f_fsid) == 56);
static_assert(offsetof(linux_statfs, f_namelen) == 64);
static_assert(offsetof(linux_statfs, f_frsize) == 72);

// dirent64: the name follows the type byte, records padded to 8 bytes.
struct linux_dirent64 {
    uint64_t d_ino;
    // A position to resume reading after this entry, not a byte count to add up; d_reclen leads to
    // the next record.
    int64_t d_off;
    uint16_t d_reclen;
    uint8_t d_type;
    char d_name[];
};
static_assert(offsetof(linux_dirent64, d_reclen) == 16);
static_assert(offsetof(linux_dirent64, d_type) == 18);
// Size records from this offset, not from sizeof, which alignment rounds up to 24. The name "abc"
// needs 19 + 3 + 1 = 23 bytes, padded to 24; "lib64" needs 25, padded to 32.
static_assert(offsetof(linux_dirent64, d_name) == 19);

// Four bytes of compiler padding follow l_whence to align l_start at 8. An l_len of 0 means up to
// the end of the file, however far it grows.
struct linux_flock {
    int16_t l_type, l_whence;
    int64_t l_start, l_len;
    int32_t l_pid, pad;
};
static_assert(sizeof(linux_flock) == 32);
static_assert(offsetof(linux_flock, l_start) == 8);
static_assert(offsetof(linux_flock, l_len) == 16);
static_assert(offsetof(linux_flock, l_pid) == 24);

// Linux's open flags, fcntl commands and path-call flags as the guest passes them.
constexpr uint32_t LX_O_ACCMODE = 03, LX_O_CREAT = 0100, LX_O_EXCL = 0200, LX_O_NOCTTY = 0400,
                   LX_O_TRUNC = 01000, LX_O_APPEND = 02000, LX_O_NONBLOCK = 04000, LX_O_DIRECTORY = 040000,
                   LX_O_NOFOLLOW = 0100000, LX_O_LARGEFILE = 0400000, LX_O_CLOEXEC = 02000000,
                   LX_O_PATH = 010000000;
// Negative, so it cannot clash with a real descriptor in a directory argument.
constexpr int LX_AT_FDCWD = -100;
// The meaning of a bit depends on the call: faccessat takes 0x200 as AT_EACCESS. Two opposite
// symlink flags exist because calls such as fstatat follow a final link by default, while linkat
// does not.
constexpr uint32_t LX_AT_SYMLINK_NOFOLLOW = 0x100, LX_AT_REMOVEDIR = 0x200, LX_AT_SYMLINK_FOLLOW = 0x400,
                   LX_AT_EMPTY_PATH = 0x1000;

// The Binder driver interface (64-bit protocol, version 8).
constexpr uint32_t linux_ioc(uint32_t dir, uint32_t type, uint32_t nr, uint32_t size) {
    // Number in bits 0-7, type in 8-15, size in 16-29, direction in 30-31. Nothing is masked, so
    // an argument too wide for its field would spill into the next one.
    return dir << 30 | size << 16 | type << 8 | nr;
}
// Directions are seen from the calling process: W passes data to the driver, R brings data back,
// both together give 3, and 0 means no payload.
constexpr uint32_t LX_IOC_W = 1, LX_IOC_R = 2;
// The mask drops the two direction bits: 0xc0306201 >> 16 is 0xc030, and & 0x3fff leaves 0x30, or
// 48 bytes.
constexpr uint32_t linux_ioc_size(uint32_t cmd) { return cmd >> 16 & 0x3fff; }
constexpr uint32_t linux_binder_type(char a, char b, char c) {
    // The letters fill the upper three bytes in reading order: 's', 'b', '*' give 0x73, 0x62, 0x2a
    // and so 0x73622a85.
    return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | 0x85;
}

// The driver handles the write buffer before it fills the read buffer. It starts each at its
// consumed offset and advances that, so a call that stopped early can be continued with the same
// structure.
struct linux_binder_write_read {
    uint64_t write_size, write_consumed, write_buffer;
    uint64_t read_size, read_consumed, read_buffer;
};
static_assert(sizeof(linux_binder_write_read) == 48);

struct linux_binder_transaction_data {
    uint64_t target;  // a handle in the low 32 bits when sending, the node's pointer when received
    uint64_t cookie;
    uint32_t code, flags;
    int32_t sender_pid;
    uint32_t sender_euid;
    // Both are in bytes. The offsets are 64-bit words that locate the objects inside buffer, so
    // there are offsets_size / 8 of them.
    uint64_t data_size, offsets_size;
    uint64_t buffer, offsets;
};
static_assert(sizeof(linux_binder_transaction_data) == 64);
static_assert(offsetof(linux_binder_transaction_data, code) == 16);
static_assert(offsetof(linux_binder_transaction_data, data_size) == 32);
static_assert(offsetof(linux_binder_transaction_data, buffer) == 48);

// binder_transaction_data_sg (buffers_size) and _secctx (secctx) alike.
struct linux_binder_transaction_data_ext {
    // Kept first, so that the 64 bytes shared with the plain transaction are read the same way and
    // only extra, at 64, differs.
    linux_binder_transaction_data tr;
    uint64_t extra;
};
static_assert(sizeof(linux_binder_transaction_data_ext) == 72);

// flat_binder_object, binder_fd_object: type, flags, binder/handle/fd, cookie.
struct linux_flat_binder_object {
    uint32_t type, flags;
    uint64_t binder;
    uint64_t cookie;
};
static_assert(sizeof(linux_flat_binder_object) == 24);

struct linux_binder_buffer_object {
    uint32_t type, flags;
    // parent is an index into the transaction's offsets array, not an address; parent_offset is
    // the byte position inside that parent buffer where the pointer to this one belongs.
    uint64_t buffer, length, parent, parent_offset;
};
static_assert(sizeof(linux_binder_buffer_object) == 40);

struct linux_binder_fd_array_object {
    uint32_t type, pad;
    // The num_fds descriptors are 32-bit values lying in the buffer object that parent indexes,
    // from parent_offset on.
    uint64_t num_fds, parent, parent_offset;
};
static_assert(sizeof(linux_binder_fd_array_object) == 32);

struct linux_binder_ptr_cookie {
    uint64_t ptr, cookie;
};
static_assert(sizeof(linux_binder_ptr_cookie) == 16);

// Packed because the command words carry a size of 12. With normal alignment cookie would move
// from 4 to 8 and the size grow to 16, which would put a reader out of step with the stream.
struct __attribute__((packed)) linux_binder_handle_cookie {
    uint32_t handle;
    uint64_t cookie;
};
static_assert(sizeof(linux_binder_handle_cookie) == 12);

// The first letter tells strong (s) from weak (w) references, the second a local object (b) from a
// handle (h).
constexpr uint32_t LX_BINDER_TYPE_BINDER = linux_binder_type('s', 'b', '*'),
                   LX_BINDER_TYPE_WEAK_BINDER = linux_binder_type('w', 'b', '*'),
                   LX_BINDER_TYPE_HANDLE = linux_binder_type('s', 'h', '*'),
                   LX_BINDER_TYPE_WEAK_HANDLE = linux_binder_type('w', 'h', '*'),
                   LX_BINDER_TYPE_FD = linux_binder_type('f', 'd', '*'),
                   LX_BINDER_TYPE_FDA = linux_binder_type('f', 'd', 'a'),
                   LX_BINDER_TYPE_PTR = linux_binder_type('p', 't', '*');
static_assert(LX_BINDER_TYPE_BINDER == 0x73622a85 && LX_BINDER_TYPE_PTR == 0x70742a85);

// The last argument is the size of the ioctl's structure and part of its number: 48 is
// linux_binder_write_read, 24 linux_flat_binder_object. A wrong size gives a different command.
constexpr uint32_t LX_BINDER_WRITE_READ = linux_ioc(LX_IOC_W | LX_IOC_R, 'b', 1, 48),
                   LX_BINDER_SET_MAX_THREADS = linux_ioc(LX_IOC_W, 'b', 5, 4),
                   LX_BINDER_SET_CONTEXT_MGR = linux_ioc(LX_IOC_W, 'b', 7, 4),
                   LX_BINDER_THREAD_EXIT = linux_ioc(LX_IOC_W, 'b', 8, 4),
                   LX_BINDER_VERSION = linux_ioc(LX_IOC_W | LX_IOC_R, 'b', 9, 4),
                   LX_BINDER_SET_CONTEXT_MGR_EXT = linux_ioc(LX_IOC_W, 'b', 13, 24),
                   LX_BINDER_ENABLE_ONEWAY_SPAM_DETECTION = linux_ioc(LX_IOC_W, 'b', 16, 4),
                   LX_BINDER_GET_EXTENDED_ERROR = linux_ioc(LX_IOC_W | LX_IOC_R, 'b', 17, 12);
// WRITE_READ is 3 << 30, 0x30 << 16, 'b' (0x62) << 8 and 1 put together.
static_assert(LX_BINDER_WRITE_READ == 0xc0306201 && LX_BINDER_VERSION == 0xc0046209);

// Commands (BC_) and return commands (BR_).
constexpr uint32_t LX_BC_TRANSACTION = linux_ioc(LX_IOC_W, 'c', 0, 64), LX_BC_REPLY = linux_ioc(LX_IOC_W, 'c', 1, 64),
                   LX_BC_FREE_BUFFER = linux_ioc(LX_IOC_W, 'c', 3, 8), LX_BC_INCREFS = linux_ioc(LX_IOC_W, 'c', 4, 4),
                   LX_BC_ACQUIRE = linux_ioc(LX_IOC_W, 'c', 5, 4), LX_BC_RELEASE = linux_ioc(LX_IOC_W, 'c', 6, 4),
                   LX_BC_DECREFS = linux_ioc(LX_IOC_W, 'c', 7, 4),
                   LX_BC_INCREFS_DONE = linux_ioc(LX_IOC_W, 'c', 8, 16),
                   LX_BC_ACQUIRE_DONE = linux_ioc(LX_IOC_W, 'c', 9, 16), LX_BC_REGISTER_LOOPER = linux_ioc(0, 'c', 11, 0),
                   LX_BC_ENTER_LOOPER = linux_ioc(0, 'c', 12, 0), LX_BC_EXIT_LOOPER = linux_ioc(0, 'c', 13, 0),
                   LX_BC_REQUEST_DEATH_NOTIFICATION = linux_ioc(LX_IOC_W, 'c', 14, 12),
                   LX_BC_CLEAR_DEATH_NOTIFICATION = linux_ioc(LX_IOC_W, 'c', 15, 12),
                   LX_BC_DEAD_BINDER_DONE = linux_ioc(LX_IOC_W, 'c', 16, 8),
                   LX_BC_TRANSACTION_SG = linux_ioc(LX_IOC_W, 'c', 17, 72),
                   LX_BC_REPLY_SG = linux_ioc(LX_IOC_W, 'c', 18, 72);
// A payload directly follows its 4-byte command word, so the next command lies 4 + linux_ioc_size
// bytes on: 68 for BC_TRANSACTION, 4 for BC_ENTER_LOOPER. Payloads can therefore start off an
// 8-byte boundary.
static_assert(LX_BC_TRANSACTION == 0x40406300 && LX_BC_ENTER_LOOPER == 0x630c);

// Shares number 2 with BR_TRANSACTION and differs just in its size, 0x80487202 against 0x80407202,
// so compare whole words and not the low byte.
constexpr uint32_t LX_BR_TRANSACTION_SEC_CTX = linux_ioc(LX_IOC_R, 'r', 2, 72),
                   LX_BR_TRANSACTION = linux_ioc(LX_IOC_R, 'r', 2, 64), LX_BR_REPLY = linux_ioc(LX_IOC_R, 'r', 3, 64),
                   LX_BR_DEAD_REPLY = linux_ioc(0, 'r', 5, 0), LX_BR_TRANSACTION_COMPLETE = linux_ioc(0, 'r', 6, 0),
                   LX_BR_INCREFS = linux_ioc(LX_IOC_R, 'r', 7, 16), LX_BR_ACQUIRE = linux_ioc(LX_IOC_R, 'r', 8, 16),
                   LX_BR_RELEASE = linux_ioc(LX_IOC_R, 'r', 9, 16), LX_BR_DECREFS = linux_ioc(LX_IOC_R, 'r', 10, 16),
                   LX_BR_NOOP = linux_ioc(0, 'r', 12, 0), LX_BR_SPAWN_LOOPER = linux_ioc(0, 'r', 13, 0),
                   LX_BR_DEAD_BINDER = linux_ioc(LX_IOC_R, 'r', 15, 8),
                   LX_BR_CLEAR_DEATH_NOTIFICATION_DONE = linux_ioc(LX_IOC_R, 'r', 16, 8),
                   LX_BR_FAILED_REPLY = linux_ioc(0, 'r', 17, 0);
static_assert(LX_BR_TRANSACTION == 0x80407202 && LX_BR_NOOP == 0x720c && LX_BR_FAILED_REPLY == 0x7211);
