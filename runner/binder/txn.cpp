// Transactions of the Binder client: guest transactions turned into daemon
// frames (objects, descriptors, scatter-gather buffers), delivered ones
// turned into guest buffers in the runner's heap, the buffers handed out and
// their freeing, and the transaction trace.
#include "runner/binder/internal.h"

#include "platform/fd.h"
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"
#include "runner/linux/memfd.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every buffer handed to the guest, so that BC_FREE_BUFFER frees only those.
// An address of 1 marks a slot being filled or emptied.
struct buf_slot {
    // 0 is a free slot. The other fields are written while this holds 1 and published by the
    // release store of the address, so a thread that reads the address with acquire sees them
    // filled in.
    std::atomic<uint64_t> addr;
    uint64_t target = 0;
    uint32_t hold = 0, dev = 0, oneway = 0, far = 0; // far: placed beyond the probe range
};
constexpr int NBUFS = 4096, PROBES = 64;
buf_slot g_bufs[NBUFS];
// Counts the buffers that the second pass placed; while it is above 0, buf_find has to search the
// whole table.
std::atomic<int> g_bufs_far;
std::atomic<int> g_bufs_full_said, g_bad_frees;

int home_of(uint64_t addr) {
    // Drops the low 4 bits, which are zero in blocks from a 16-byte aligned heap, and scatters
    // neighbours: 0x1000 gives slot 256 and 0x1010 gives 2737. The product may wrap, which is
    // harmless in unsigned arithmetic.
    return (int)(((uint32_t)addr >> 4) * 2481u % NBUFS);
}

bool buf_remember(uint64_t addr, uint64_t target, uint32_t hold, uint32_t dev, bool oneway) {
    int home = home_of(addr);
    // The first pass tries the 64 slots from the home slot on, wrapping at the table's end; the
    // second takes a free slot anywhere.
    for (int pass = 0; pass < 2; pass++) {
        int n = pass ? NBUFS : PROBES;
        for (int k = 0; k < n; k++) {
            int i = pass ? k : (home + k) % NBUFS;
            uint64_t free_slot = 0;
            // The swap from 0 to 1 claims the slot against other threads before its fields are
            // written.
            if (!g_bufs[i].addr.compare_exchange_strong(free_slot, 1)) continue;
            g_bufs[i].target = target;
            g_bufs[i].hold = hold;
            g_bufs[i].dev = dev;
            g_bufs[i].oneway = oneway;
            g_bufs[i].far = pass;
            g_bufs[i].addr.store(addr, std::memory_order_release);
            // Raised after the address is stored, yet early enough: the guest learns of the buffer
            // only after this function has returned, so it cannot free it before the count is up.
            if (pass) g_bufs_far.fetch_add(1);
            return true;
        }
    }
    if (!g_bufs_full_said.exchange(1))
        fprintf(stderr,
                "tarvel: binder: more than %d buffers not freed: the references of the rest are kept\n",
                NBUFS);
    return false;
}

int buf_find(uint64_t addr, uint32_t dev) {
    int home = home_of(addr), n = g_bufs_far.load() ? NBUFS : PROBES;
    // A free slot does not end the search, because buffers are freed in any order and leave gaps
    // before later entries.
    for (int k = 0; k < n; k++) {
        int i = (home + k) % NBUFS;
        // The device must match too, so a buffer received from one device cannot be freed through
        // the other.
        if (g_bufs[i].addr.load(std::memory_order_acquire) == addr && g_bufs[i].dev == dev) return i;
    }
    return -1;
}

bool log_on() {
    static int on = -1;
    if (on < 0) {
        const char *v = g_settings.binder_log;
        // A value that starts with "0" turns the trace off, as an unset or empty one does.
        on = v && *v && *v != '0';
    }
    return on;
}

// "[bnd] tid seconds.ms " then the rest of the line.
int log_head(char *out, size_t cap) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return snprintf(out, cap, "[bnd] %d %ld.%03ld ", tarvel_cur_tid(), (long)(tv.tv_sec % 100000),
                    (long)(tv.tv_usec / 1000));
}

void log_hex(char *out, size_t cap, int &n, const uint8_t *data, uint64_t size) {
    // At most 1024 bytes, or 2048 digits, are printed; the test against cap leaves room for two
    // digits and the end of the string.
    for (uint64_t i = 0; i < size && i < 1024 && n + 3 < (int)cap; i++)
        n += snprintf(out + n, cap - n, "%02x", data[i]);
}

// The Android interface token at the head of the data: a character count at
// offset 12 and UTF-16 characters from offset 16.
void interface_name(const uint8_t *data, uint64_t size, char *out) {
    uint32_t count = 0;
    if (size >= 16) memcpy(&count, data + 12, 4);
    // At most 119 characters fit the caller's 128-byte name, and they must lie within the data: a
    // count of 3 needs 16 + 6 = 22 bytes. Anything else is printed as "-".
    if (count < 1 || count > 119 || size < 16 + 2ull * count) {
        strcpy(out, "-");
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Takes the low byte of each character; spaces and unprintable bytes become "?", so that
        // the name stays one word in the trace line.
        uint8_t c = data[16 + 2 * i];
        out[i] = c >= '!' && c <= '~' ? (char)c : '?';
    }
    out[count] = 0;
}

void log_call(const linux_binder_transaction_data &t, const uint8_t *data, uint64_t size) {
    char line[2400], name[128];
    int n = log_head(line, sizeof line);
    interface_name(data, size, name);
    n += snprintf(line + n, sizeof line - n, "> h%u c%u f%x %s %zu ", (uint32_t)t.target, t.code, t.flags,
                  name, (size_t)size);
    log_hex(line, sizeof line, n, data, size);
    fprintf(stderr, "%s\n", line);
}

void log_reply(const uint8_t *data, uint64_t size) {
    char line[2400];
    int n = log_head(line, sizeof line);
    n += snprintf(line + n, sizeof line - n, "< %zu ", (size_t)size);
    log_hex(line, sizeof line, n, data, size);
    fprintf(stderr, "%s\n", line);
}

// A guest descriptor that may travel: open, and not one of the runner's own.
bool sendable_fd(int64_t fd) {
    return fd >= 0 && tarvel_guest_fd((int)fd) && fcntl((int)fd, F_GETFD) >= 0;
}

} // namespace

bool bnd_log_on() {
    return log_on();
}

namespace {

// A transaction or reply the runner cannot send: the sender gets
// BR_FAILED_REPLY, and so does the caller a reply was for, as the kernel
// driver answers both, or that caller would wait for good.
void cannot_send(int dev, bool reply) {
    bnd_pend_cmd(dev, LX_BR_FAILED_REPLY);
    if (!reply) return;
    // A reply with no data or objects, marked failed, for the daemon to pass to the waiting
    // caller.
    binderd_txn h{1, 0, 0, BINDERD_TF_FAILED, 0, 0, 0, 0};
    bnd_send(dev, BINDERD_TRANSACTION, &h, sizeof h);
}

} // namespace

void bnd_transaction(int dev, bool reply, const linux_binder_transaction_data &t) {
    // Works in two passes over the objects: the first adds up the scatter-gather buffers to size
    // the frame, the second copies them and fills one record per object. The frame's body is the
    // header, the main data, the buffers, then the records.
    uint64_t dsize = t.data_size, count = t.offsets_size / 8;
    const uint64_t *offs = tarvel_gptr<const uint64_t>(t.offsets);
    bool ok = dsize <= BINDERD_MAX_DATA && count <= BINDERD_MAX_DATA / 24;
    // The guest data is copied first and its objects read from the copy, so
    // that another guest thread changing them cannot change the sizes.
    uint8_t *data = ok ? (uint8_t *)malloc(dsize + 1) : nullptr;
    uint64_t *off = ok ? (uint64_t *)malloc(count * 8 + 8) : nullptr;
    ok = data && off;
    if (ok) {
        memcpy(data, tarvel_gptr(t.buffer), dsize);
        memcpy(off, offs, count * 8);
    }
    uint64_t total = binderd_pad8(dsize);
    bool added = false;
    for (uint64_t i = 0; ok && i < count; i++) {
        linux_binder_buffer_object b;
        // An object too short for a buffer object is passed over in this pass, since it may be a
        // smaller kind; the second pass checks it by its type.
        if (off[i] > dsize || dsize - off[i] < sizeof b) continue;
        memcpy(&b, data + off[i], sizeof b);
        if (b.type != LX_BINDER_TYPE_PTR) continue;
        added = true;
        // The single length is checked before it is added, so the padded sum cannot wrap around.
        if (b.length > BINDERD_MAX_DATA || (total += binderd_pad8(b.length)) > BINDERD_MAX_DATA) ok = false;
    }
    // Main data of 20 bytes with one 10-byte buffer gives 24 + 16 = 40. Without buffers the main
    // data goes unpadded.
    uint64_t msg_data = added ? total : dsize;
    uint8_t *body =
        ok ? (uint8_t *)calloc(1, sizeof(binderd_txn) + msg_data + count * sizeof(binderd_obj)) : nullptr;
    // A null body stands for each earlier failure as well: sizes over the limit, a failed copy or
    // too many buffer bytes.
    if (!body) {
        free(data);
        free(off);
        cannot_send(dev, reply);
        return;
    }
    uint8_t *mdata = body + sizeof(binderd_txn);
    auto *recs = (binderd_obj *)(mdata + msg_data);
    memcpy(mdata, data, dsize);
    int fds[BINDERD_MAX_FDS], nfds = 0;
    uint64_t place = binderd_pad8(dsize);
    // Remembers the buffers by object index, so that a descriptor array can find its parent.
    // Objects from index 256 on are not recorded, and an array that names one is refused.
    uint64_t ptr_addr[256], ptr_len[256];
    bool ptr_seen[256] = {};
    for (uint64_t i = 0; ok && i < count; i++) {
        uint64_t at = off[i];
        // Written as a subtraction so that a huge offset cannot wrap around and pass.
        if (at > dsize || dsize - at < 24) {
            ok = false;
            break;
        }
        binderd_obj r{(uint32_t)at, 0, 0, 0, 0, 0};
        linux_flat_binder_object o;
        memcpy(&o, data + at, sizeof o);
        r.flags = o.flags;
        if (o.type == LX_BINDER_TYPE_BINDER || o.type == LX_BINDER_TYPE_WEAK_BINDER) {
            r.kind =
                o.type == LX_BINDER_TYPE_BINDER ? BINDERD_OBJ_BINDER : BINDERD_OBJ_BINDER | BINDERD_OBJ_WEAK;
            r.value = o.binder;
            r.extra = o.cookie;
        } else if (o.type == LX_BINDER_TYPE_HANDLE || o.type == LX_BINDER_TYPE_WEAK_HANDLE) {
            r.kind =
                o.type == LX_BINDER_TYPE_HANDLE ? BINDERD_OBJ_HANDLE : BINDERD_OBJ_HANDLE | BINDERD_OBJ_WEAK;
            r.value = (uint32_t)o.binder;
        } else if (o.type == LX_BINDER_TYPE_FD) {
            int32_t fd = (int32_t)o.binder;
            if (nfds == (int)BINDERD_MAX_FDS || !sendable_fd(fd)) {
                ok = false;
                break;
            }
            r.kind = BINDERD_OBJ_FD;
            // The record holds the descriptor's place in the list sent along, because its number
            // means nothing in the receiving process.
            r.value = (uint64_t)nfds;
            fds[nfds++] = fd;
        } else if (o.type == LX_BINDER_TYPE_PTR) {
            linux_binder_buffer_object b;
            if (dsize - at < sizeof b) {
                ok = false;
                break;
            }
            memcpy(&b, data + at, sizeof b);
            // Both passes read the same copy, so the total of the first covers each buffer placed
            // here.
            if (b.length > msg_data - place) {
                ok = false;
                break;
            }
            memcpy(mdata + place, tarvel_gptr(b.buffer), b.length);
            r.kind = BINDERD_OBJ_PTR;
            // Position in the low half, length in the high half: the 10-byte buffer at 24 becomes
            // 0xA00000018. copy_of in bnd_received splits it again.
            r.value = place | b.length << 32;
            r.extra = b.flags & BINDERD_BUF_HAS_PARENT ? (b.parent & 0xffffffffu) | b.parent_offset << 32 : 0;
            place += binderd_pad8(b.length);
            if (i < 256) ptr_addr[i] = b.buffer, ptr_len[i] = b.length, ptr_seen[i] = true;
        } else if (o.type == LX_BINDER_TYPE_FDA) {
            linux_binder_fd_array_object a;
            if (dsize - at < sizeof a) {
                ok = false;
                break;
            }
            memcpy(&a, data + at, sizeof a);
            uint64_t pi = a.parent;
            // The parent must be an earlier buffer, and the whole array must lie inside it. With a
            // 20-byte buffer and offset 8, at most (20 - 8) / 4 = 3 descriptors pass; dividing
            // avoids the overflow of multiplying num_fds.
            if (pi >= i || pi >= 256 || !ptr_seen[pi] || a.num_fds > BINDERD_MAX_FDS - nfds ||
                a.parent_offset > ptr_len[pi] || (ptr_len[pi] - a.parent_offset) / 4 < a.num_fds) {
                ok = false;
                break;
            }
            const uint8_t *arr = tarvel_gptr<const uint8_t>(ptr_addr[pi] + a.parent_offset);
            r.kind = BINDERD_OBJ_FDA;
            // The first list index in the low half and the count in the high half; the array's
            // descriptors sit next to each other in fds.
            r.value = (uint64_t)nfds | a.num_fds << 32;
            r.extra = pi | a.parent_offset << 32;
            for (uint64_t k = 0; ok && k < a.num_fds; k++) {
                int32_t fd;
                memcpy(&fd, arr + 4 * k, 4);
                ok = sendable_fd(fd);
                fds[nfds++] = fd;
            }
        } else {
            fprintf(stderr, "tarvel: binder object type %#x is not supported\n", o.type);
            // One object of an unknown type fails the whole transaction, rather than reaching the
            // receiver untranslated.
            ok = false;
        }
        recs[i] = r;
    }
    if (ok) {
        // The last field is the main data's size when buffers follow it, and 0 when the data is
        // all main data; bnd_received treats its main_size the same way.
        binderd_txn h{reply ? 1u : 0u,    (uint32_t)t.target, t.code,         t.flags,
                      (uint32_t)msg_data, (uint32_t)count,    (uint32_t)nfds, added ? (uint32_t)dsize : 0};
        memcpy(body, &h, sizeof h);
        if (bnd_send(dev, BINDERD_TRANSACTION, body,
                     (uint32_t)(sizeof h + msg_data + count * sizeof(binderd_obj)), fds, nfds) == 0)
            for (int i = 0; i < nfds; i++) tarvel_sock_hold_sent(fds[i]);
        if (!reply && dev == 0 && log_on()) log_call(t, data, dsize);
    } else {
        cannot_send(dev, reply);
    }
    free(body);
    free(data);
    free(off);
}

void bnd_free_buffer(int dev, uint64_t addr) {
    int i = buf_find(addr, (uint32_t)dev);
    uint64_t claimed = addr;
    // Claimed by a swap, so that two threads freeing one buffer free it once.
    if (i < 0 || !g_bufs[i].addr.compare_exchange_strong(claimed, 1)) {
        if (g_bad_frees.fetch_add(1) < 10)
            fprintf(stderr, "tarvel: binder: BC_FREE_BUFFER of %#llx, which this runner did not hand out\n",
                    (unsigned long long)addr);
        return;
    }
    // Read before the slot is released, since another thread may fill it as soon as its address is
    // 0.
    uint64_t target = g_bufs[i].target;
    uint32_t hold = g_bufs[i].hold, oneway = g_bufs[i].oneway;
    if (g_bufs[i].far) g_bufs_far.fetch_sub(1);
    g_bufs[i].addr.store(0, std::memory_order_release);
    if (hold) bnd_send(dev, BINDERD_FREE_HOLDS, &hold, 4);
    if (oneway) bnd_send(dev, BINDERD_ONEWAY_DONE, &target, 8);
    // Freed after the slot is cleared. The other way round, malloc could hand the same address to
    // another thread while this slot still listed it.
    free((void *)(uintptr_t)addr);
}

void bnd_received(int dev, uint32_t event, const uint8_t *payload, uint32_t len, int *fds, int nfds) {
    binderd_delivered d;
    // Marks the descriptors that went into the guest's data; finish closes the others, so each
    // return path has to go through it.
    bool used[BINDERD_MAX_FDS] = {};
    auto finish = [&] {
        for (int i = 0; i < nfds; i++)
            if (!used[i] && fds[i] >= 0) close(fds[i]);
    };
    if (len < sizeof d) return finish();
    memcpy(&d, payload, sizeof d);
    const uint8_t *data = payload + sizeof d;
    // Summed in 64 bits, so that large sizes from the frame cannot wrap and pass the check.
    if ((uint64_t)sizeof d + d.data_size + (uint64_t)d.object_count * sizeof(binderd_obj) > len)
        return finish();
    const uint8_t *recs = data + d.data_size;
    auto rec = [&](uint64_t i) {
        binderd_obj r;
        memcpy(&r, recs + i * sizeof r, sizeof r);
        return r;
    };
    // L is the main data and P its padded end, where the appended buffers begin. Main data of 20
    // in 40 bytes gives L 20, P 24 and 16 extra bytes; with main_size 0, L is the whole data and
    // nothing extra follows.
    uint64_t L = d.main_size && d.main_size <= d.data_size ? d.main_size : d.data_size, P = binderd_pad8(L);
    uint64_t extra = d.data_size > P ? d.data_size - P : 0, sec = d.secctx ? 16 : 0;
    // One block holds the data, the offsets, the security context and the buffers, so a single
    // BC_FREE_BUFFER releases all of it. With the 40 bytes above and two objects, the offsets
    // start at 24 and the buffers at 40. Zeroed memory keeps old heap contents out of the padding.
    uint8_t *block = (uint8_t *)calloc(1, P + 8ull * d.object_count + sec + extra + 16);
    if (!block) return finish();
    memcpy(block, data, L);
    auto *offsets = (uint64_t *)(block + P);
    uint8_t *secbuf = block + P + 8ull * d.object_count, *area = secbuf + sec;
    memcpy(area, data + P, extra);
    // A buffer record's copy, when it lies in the appended area.
    auto copy_of = [&](const binderd_obj &r, uint64_t &n) -> uint8_t * {
        uint64_t lo = r.value & 0xffffffffu;
        n = r.value >> 32;
        // Moves a position in the received data to the block, where the offsets and the security
        // context now lie in between: position 24 with P 24 is the start of area.
        return lo >= P && lo + n <= d.data_size ? area + (lo - P) : nullptr;
    };
    for (uint32_t i = 0; i < d.object_count; i++) {
        binderd_obj r = rec(i);
        offsets[i] = r.offset;
        uint8_t *at = block + r.offset;
        // An object that would pass the end of the main data is not written, though its offset is
        // still listed.
        bool fits24 = (uint64_t)r.offset + 24 <= L;
        linux_flat_binder_object o{0, r.flags, r.value, r.extra};
        if (r.kind == BINDERD_OBJ_BINDER || r.kind == (BINDERD_OBJ_BINDER | BINDERD_OBJ_WEAK)) {
            o.type = r.kind & BINDERD_OBJ_WEAK ? LX_BINDER_TYPE_WEAK_BINDER : LX_BINDER_TYPE_BINDER;
            if (fits24) memcpy(at, &o, sizeof o);
        } else if (r.kind == BINDERD_OBJ_HANDLE || r.kind == (BINDERD_OBJ_HANDLE | BINDERD_OBJ_WEAK)) {
            o.type = r.kind & BINDERD_OBJ_WEAK ? LX_BINDER_TYPE_WEAK_HANDLE : LX_BINDER_TYPE_HANDLE;
            o.binder = (uint32_t)r.value;
            o.cookie = 0;
            if (fits24) memcpy(at, &o, sizeof o);
        } else if (r.kind == BINDERD_OBJ_FD) {
            int fd = r.value < (uint64_t)nfds ? fds[r.value] : -1;
            // Marked as used, the descriptor stays open and is now the guest's. One that did not
            // arrive is written as -1.
            if (fd >= 0) used[r.value] = true, tarvel_fd_received(fd);
            o = {LX_BINDER_TYPE_FD, r.flags, (uint64_t)(uint32_t)fd, 0};
            if (fits24) memcpy(at, &o, sizeof o);
        } else if (r.kind == BINDERD_OBJ_PTR) {
            uint64_t n;
            uint8_t *copy = copy_of(r, n);
            if (!copy || (uint64_t)r.offset + sizeof(linux_binder_buffer_object) > L) continue;
            uint64_t addr = (uint64_t)(uintptr_t)copy;
            // Skips the object's type and flags to reach its buffer pointer; the sender's address
            // would mean nothing in this process.
            memcpy(at + 8, &addr, 8);
            uint64_t pi = r.extra & 0xffffffffu, poff = r.extra >> 32, pn;
            if (!(r.flags & BINDERD_BUF_HAS_PARENT) || pi >= i || rec(pi).kind != BINDERD_OBJ_PTR) continue;
            uint8_t *parent = copy_of(rec(pi), pn);
            // The parent buffer holds a pointer to this one at poff, which must point to the new
            // copy too. It is written only if all 8 bytes lie inside the parent.
            if (parent && poff + 8 <= pn) memcpy(parent + poff, &addr, 8);
        } else if (r.kind == BINDERD_OBJ_FDA) {
            uint64_t pi = r.extra & 0xffffffffu, poff = r.extra >> 32, pn;
            if (pi >= i || rec(pi).kind != BINDERD_OBJ_PTR) continue;
            uint8_t *parent = copy_of(rec(pi), pn);
            uint64_t first = r.value & 0xffffffffu, n = r.value >> 32;
            // Replaces the sender's numbers in the parent's copy with those received here,
            // stopping at the parent's end.
            for (uint64_t k = 0; parent && k < n && poff + 4 * (k + 1) <= pn; k++) {
                uint64_t idx = first + k;
                int fd = idx < (uint64_t)nfds ? fds[idx] : -1;
                if (fd >= 0) used[idx] = true, tarvel_fd_received(fd);
                memcpy(parent + poff + 4 * k, &fd, 4);
            }
        }
    }
    linux_binder_transaction_data_ext t{};
    t.tr.target = d.target;
    t.tr.cookie = d.cookie;
    t.tr.code = d.code;
    t.tr.flags = d.flags;
    t.tr.sender_pid = (int32_t)d.sender_pid;
    t.tr.sender_euid = d.sender_uid;
    // Counts the main data alone; the guest reaches the appended buffers through the pointers
    // patched above.
    t.tr.data_size = L;
    t.tr.offsets_size = 8ull * d.object_count;
    t.tr.buffer = (uint64_t)(uintptr_t)block;
    t.tr.offsets = (uint64_t)(uintptr_t)offsets;
    uint32_t cmd = event == BINDERD_EV_REPLY ? LX_BR_REPLY
                   : d.secctx                ? LX_BR_TRANSACTION_SEC_CTX
                                             : LX_BR_TRANSACTION;
    if (d.secctx) {
        memcpy(secbuf, BINDERD_SECCTX, sizeof BINDERD_SECCTX);
        t.extra = (uint64_t)(uintptr_t)secbuf;
    }
    if (event == BINDERD_EV_REPLY && dev == 0 && log_on()) log_reply(block, L);
    bool oneway = event == BINDERD_EV_TRANSACTION && (d.flags & BINDERD_TF_ONE_WAY);
    binder_thread_dev &td = bnd_thread(dev);
    uint32_t need = 4 + linux_ioc_size(cmd);
    // Room for the command and its payload is checked together and before the block is remembered,
    // so neither append below can fail and leave half a command.
    if (td.plen + need > BND_PENDING) {
        free(block);
        return finish();
    }
    // Not remembered (the table is full, and the runner said so): the block
    // and the references it holds are never given back.
    buf_remember(t.tr.buffer, d.target, d.hold_id, (uint32_t)dev, oneway);
    bnd_pend_cmd(dev, cmd);
    // The size encoded in the command cuts the structure: 64 bytes for the plain forms, 72 with
    // the security context's address at the end.
    bnd_pend(dev, &t, need - 4);
    finish();
}
