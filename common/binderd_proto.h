// The Binder daemon protocol: framed messages between a runner's Binder client
// and tarvel_binderd over Unix stream sockets, descriptors beside the frames
// as SCM_RIGHTS. Both ends are little-endian and share this one header: the
// layouts with their assertions, the checks a receiver makes, and the golden
// frames that the tests of both ends hold their encoders to.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frames are little-endian");

// Message kinds, client to daemon.
enum : uint32_t {
    BINDERD_HELLO = 1,
    BINDERD_CONTEXT_MGR = 2,
    BINDERD_TRANSACTION = 3,
    BINDERD_REF_OP = 4,
    BINDERD_DEATH_NOTICE = 5,
    BINDERD_LOOPER = 6,
    BINDERD_MAX_THREADS = 7,
    BINDERD_READ = 8,
    BINDERD_DEAD_BINDER_DONE = 9,
    BINDERD_ONEWAY_DONE = 10,
    BINDERD_FREE_HOLDS = 11,
    BINDERD_REF_DONE = 12,
    // Daemon to client: the answer to a read, and to a context-manager request.
    BINDERD_EVENTS = 100,
};

// Daemon events inside BINDERD_EVENTS.
enum : uint32_t {
    BINDERD_EV_COMPLETE = 1,   // BR_TRANSACTION_COMPLETE
    BINDERD_EV_DEAD_REPLY = 2, // BR_DEAD_REPLY
    BINDERD_EV_FAILED = 3,     // BR_FAILED_REPLY
    BINDERD_EV_SPAWN = 4,      // BR_SPAWN_LOOPER
    BINDERD_EV_INCREFS = 5,
    BINDERD_EV_ACQUIRE = 6,
    BINDERD_EV_RELEASE = 7,
    BINDERD_EV_DECREFS = 8,
    BINDERD_EV_DEAD_BINDER = 9,
    BINDERD_EV_CLEAR_DONE = 10, // BR_CLEAR_DEATH_NOTIFICATION_DONE
    BINDERD_EV_TRANSACTION = 11,
    BINDERD_EV_REPLY = 12,
    // The context manager is taken by a live process: the request was refused.
    BINDERD_EV_BUSY = 13,
};

// Object kinds in a transaction's object records.
enum : uint32_t {
    BINDERD_OBJ_BINDER = 1,
    BINDERD_OBJ_HANDLE = 2,
    BINDERD_OBJ_FD = 3,
    BINDERD_OBJ_PTR = 4,
    BINDERD_OBJ_FDA = 5,
    BINDERD_OBJ_WEAK = 0x100, // added to BINDER and HANDLE
};

constexpr uint32_t BINDERD_MAX_FDS = 64;
// A control buffer that holds 64 descriptors on this host.
constexpr size_t BINDERD_CTRL_SPACE = CMSG_SPACE(BINDERD_MAX_FDS * sizeof(int));
// Transaction data (with appended buffer copies) is capped as the kernel's
// buffer space caps it; a frame body beyond BINDERD_MAX_BODY ends the connection.
constexpr uint32_t BINDERD_MAX_DATA = 1u << 20;
constexpr uint32_t BINDERD_MAX_BODY = 4u << 20;
constexpr uint32_t BINDERD_FLAG_TXN_SECCTX = 0x1000; // in a binder object's flags
constexpr uint32_t BINDERD_BUF_HAS_PARENT = 1;       // in a buffer object's flags
constexpr uint32_t BINDERD_TF_ONE_WAY = 1;
// In a reply's flags, with nothing else in it: the replier could not make
// its reply (and has its BR_FAILED_REPLY); the caller gets BR_FAILED_REPLY.
constexpr uint32_t BINDERD_TF_FAILED = 0x80000000u;
constexpr char BINDERD_SECCTX[] = "u:r:tarvel:s0";

struct binderd_frame {
    uint32_t kind, len;
};
static_assert(sizeof(binderd_frame) == 8);

struct binderd_hello {
    uint32_t pid, tid, uid, has_wake;
};
static_assert(sizeof(binderd_hello) == 16);

struct binderd_ctxmgr {
    uint64_t ptr, cookie;
    uint32_t flags, zero;
};
static_assert(sizeof(binderd_ctxmgr) == 24 && offsetof(binderd_ctxmgr, flags) == 16);

struct binderd_txn {
    uint32_t is_reply, handle, code, flags, data_size, object_count, fd_count, main_size;
};
static_assert(sizeof(binderd_txn) == 32 && offsetof(binderd_txn, main_size) == 28);

struct binderd_obj {
    uint32_t offset, kind, flags, zero;
    uint64_t value, extra;
};
static_assert(sizeof(binderd_obj) == 32 && offsetof(binderd_obj, value) == 16);

struct binderd_ref_op {
    uint32_t op, handle;
};
static_assert(sizeof(binderd_ref_op) == 8);

struct binderd_death {
    uint32_t clear, handle;
    uint64_t cookie;
};
static_assert(sizeof(binderd_death) == 16 && offsetof(binderd_death, cookie) == 8);

struct binderd_ref_done {
    uint64_t ptr;
    uint32_t acquire, zero;
};
static_assert(sizeof(binderd_ref_done) == 16);

// Start of BINDERD_EVENTS: count 0 ends it (body 4 bytes); count 1 is
// followed by the event number, the payload length and the payload.
struct binderd_event_head {
    uint32_t count, event, len;
};
static_assert(sizeof(binderd_event_head) == 12);

struct binderd_ref_event {
    uint64_t ptr, cookie, zero;
};
static_assert(sizeof(binderd_ref_event) == 24);

// Head of a delivered transaction or reply, followed by data_size bytes of
// data and object_count object records.
struct binderd_delivered {
    uint64_t target, cookie;
    uint32_t code, flags, sender_pid, sender_uid, data_size, object_count, fd_count, secctx, main_size,
        hold_id;
};
static_assert(sizeof(binderd_delivered) == 56);
static_assert(offsetof(binderd_delivered, code) == 16 && offsetof(binderd_delivered, sender_uid) == 28 &&
              offsetof(binderd_delivered, secctx) == 44 && offsetof(binderd_delivered, hold_id) == 52);

// Smallest bodies the daemon accepts, by kind (0: any length).
constexpr uint32_t binderd_min_body(uint32_t kind) {
    switch (kind) {
    case BINDERD_HELLO:
        return 16;
    case BINDERD_CONTEXT_MGR:
        return 24;
    case BINDERD_TRANSACTION:
        return 32;
    case BINDERD_REF_OP:
        return 8;
    case BINDERD_DEATH_NOTICE:
        return 16;
    case BINDERD_REF_DONE:
        return 16;
    default:
        return 0;
    }
}

constexpr uint64_t binderd_pad8(uint64_t n) {
    return (n + 7) & ~7ull;
}

// The guest's own data size inside a transaction's data area.
constexpr uint32_t binderd_main_size(uint32_t data_size, uint32_t main_size) {
    return main_size >= 1 && main_size <= data_size ? main_size : data_size;
}

// The bytes a guest object occupies in the data, by record kind (0: unknown).
constexpr uint32_t binderd_obj_size(uint32_t kind) {
    switch (kind) {
    case BINDERD_OBJ_BINDER:
    case BINDERD_OBJ_BINDER | BINDERD_OBJ_WEAK:
    case BINDERD_OBJ_HANDLE:
    case BINDERD_OBJ_HANDLE | BINDERD_OBJ_WEAK:
    case BINDERD_OBJ_FD:
        return 24;
    case BINDERD_OBJ_PTR:
        return 40;
    case BINDERD_OBJ_FDA:
        return 32;
    default:
        return 0;
    }
}

// Whether a transaction's object records are consistent with its data and
// descriptors, so that a receiver writing objects, buffer addresses and
// descriptors by them stays inside its block: objects lie in ascending order
// inside the guest data, buffers inside the appended area, parents are earlier
// buffers that hold what their children patch, descriptor indexes exist.
inline bool binderd_check_objects(uint32_t data_size, uint32_t main_size, const binderd_obj *objs,
                                  uint32_t count, uint32_t fd_count) {
    if (data_size > BINDERD_MAX_DATA || fd_count > BINDERD_MAX_FDS) return false;
    uint64_t main = binderd_main_size(data_size, main_size), area = binderd_pad8(main), next = 0;
    for (uint32_t i = 0; i < count; i++) {
        binderd_obj o;
        memcpy(&o, &objs[i], sizeof o);
        uint32_t size = binderd_obj_size(o.kind);
        if (!size || o.offset < next || (uint64_t)o.offset + size > main) return false;
        next = (uint64_t)o.offset + size;
        uint64_t lo = o.value & 0xffffffffu, hi = o.value >> 32;
        uint64_t parent = o.extra & 0xffffffffu, poff = o.extra >> 32, patch = 0;
        bool has_parent = false;
        if (o.kind == BINDERD_OBJ_FD) {
            if (o.value >= fd_count) return false;
        } else if (o.kind == BINDERD_OBJ_PTR) {
            if (lo < area || lo % 8 || lo + hi > data_size) return false;
            has_parent = o.flags & BINDERD_BUF_HAS_PARENT;
            patch = 8;
        } else if (o.kind == BINDERD_OBJ_FDA) {
            if (lo + hi > fd_count) return false;
            has_parent = true;
            patch = 4 * hi;
        }
        if (has_parent) {
            if (parent >= i) return false;
            binderd_obj p;
            memcpy(&p, &objs[parent], sizeof p);
            if (p.kind != BINDERD_OBJ_PTR || poff + patch > (p.value >> 32)) return false;
        }
    }
    return true;
}

// Writes a frame header and its body into out (8 + len bytes); returns the length.
inline size_t binderd_put(uint8_t *out, uint32_t kind, const void *body, uint32_t len) {
    binderd_frame f{kind, len};
    memcpy(out, &f, sizeof f);
    if (len) memcpy(out + sizeof f, body, len);
    return sizeof f + len;
}

// Puts descriptors into a message as one SCM_RIGHTS record; ctrl has room
// for BINDERD_MAX_FDS of them.
inline void binderd_attach_fds(msghdr *mh, void *ctrl, const int *fds, size_t n) {
    mh->msg_control = n ? ctrl : nullptr;
    mh->msg_controllen = n ? CMSG_SPACE(n * sizeof(int)) : 0;
    if (!n) return;
    cmsghdr *cm = CMSG_FIRSTHDR(mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(n * sizeof(int));
    memcpy(CMSG_DATA(cm), fds, n * sizeof(int));
}

// Calls take(fd) for every descriptor of a received message, in order.
template <typename F> void binderd_each_fd(msghdr *mh, F take) {
    for (cmsghdr *cm = CMSG_FIRSTHDR(mh); cm; cm = CMSG_NXTHDR(mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            take(fd);
        }
    }
}

// Golden frames: byte-exact messages of both directions as hex text, with
// the values they were built from, held against the encoders of both ends.
struct binderd_golden {
    const char *name;
    const char *hex;
};
// clang-format off
inline constexpr binderd_golden binderd_goldens[] = {
    // hello of pid 1234, tid 1235, uid 10001, with a wake socket
    {"hello", "01000000" "10000000" "d2040000" "d3040000" "11270000" "01000000"},
    // BINDER_SET_CONTEXT_MGR_EXT: pointer 0x7000, cookie 0x7008, flags 0x1000
    {"context manager",
     "02000000" "18000000" "0070000000000000" "0870000000000000" "00100000" "00000000"},
    {"read, blocking", "08000000" "04000000" "01000000"},
    {"read, at once", "08000000" "04000000" "00000000"},
    // to handle 0, code 1, flags 0, 4 bytes of data, no objects
    {"transaction", "03000000" "24000000"
                    "00000000" "00000000" "01000000" "00000000" "04000000" "00000000" "00000000" "00000000"
                    "41424344"},
    // a reply whose 45 bytes of data hold one buffer object (guest address
    // 0x1000, 5 bytes) and "hello": data padded to 48, then the buffer's
    // copy padded to 8; data_size 56, main_size 45
    {"reply with a buffer",
     "03000000" "78000000"
     "01000000" "00000000" "00000000" "00000000" "38000000" "01000000" "00000000" "2d000000"
     "852a7470" "00000000" "0010000000000000" "0500000000000000" "0000000000000000" "0000000000000000"
     "68656c6c6f" "000000" "77696e6473" "000000"
     "00000000" "04000000" "00000000" "00000000" "3000000005000000" "0000000000000000"},
    {"BC_ACQUIRE handle 3", "04000000" "08000000" "01000000" "03000000"},
    {"BC_REQUEST_DEATH_NOTIFICATION handle 1 cookie 0xc0", "05000000" "10000000" "00000000" "01000000"
                                                            "c000000000000000"},
    {"BC_REGISTER_LOOPER", "06000000" "04000000" "01000000"},
    {"BINDER_SET_MAX_THREADS 4", "07000000" "04000000" "04000000"},
    {"one-way done for node 0x5000", "0a000000" "08000000" "0050000000000000"},
    {"free holds 7", "0b000000" "04000000" "07000000"},
    {"BC_ACQUIRE_DONE node 0x5000", "0c000000" "10000000" "0050000000000000" "01000000" "00000000"},
    {"no work", "64000000" "04000000" "00000000"},
    {"transaction complete", "64000000" "0c000000" "01000000" "01000000" "00000000"},
    {"context manager busy", "64000000" "0c000000" "01000000" "0d000000" "00000000"},
    {"BR_INCREFS node 0x5000 cookie 0x5008",
     "64000000" "24000000" "01000000" "05000000" "18000000" "0050000000000000" "0850000000000000"
     "0000000000000000"},
    // a transaction delivered to node 0x5000 (cookie 0x5008), code 2, from
    // pid 1234 uid 10001, 4 data bytes, no objects, security context, hold 0
    {"delivered transaction",
     "64000000" "48000000" "01000000" "0b000000" "3c000000"
     "0050000000000000" "0850000000000000" "02000000" "00000000" "d2040000" "11270000"
     "04000000" "00000000" "00000000" "01000000" "04000000" "00000000"
     "41424344"},
};
// clang-format on

// The golden frame of this name, decoded into out; returns its length, or 0.
inline size_t binderd_golden_bytes(const char *name, uint8_t *out, size_t cap) {
    for (const auto &g : binderd_goldens) {
        if (strcmp(g.name, name) != 0) continue;
        size_t n = strlen(g.hex) / 2;
        if (n > cap) return 0;
        for (size_t i = 0; i < n; i++) {
            auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
            out[i] = (uint8_t)(nib(g.hex[2 * i]) << 4 | nib(g.hex[2 * i + 1]));
        }
        return n;
    }
    return 0;
}
