// The process's side of the Binder driver: the device, references of local
// objects and proxies, transactions and their replies, incoming calls, death
// notifications and the thread pool. Each thread talks to the driver with its
// own command buffers; commands from outside a driver exchange are written at
// once, so that they reach the driver in the order they were made.
#include "android/binder/internal.h"

#include <android/binder_process.h>
#include <android/log.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

using namespace tarvel_binder;

namespace {

// The driver's buffer space is mapped as the platform's library maps it.
constexpr size_t VM_SIZE = (1 << 20) - 2 * 4096;
constexpr uint32_t DEFAULT_MAX_THREADS = 15;

// State shared by all threads of the process. The containers hold bare pointers without a
// reference: dec_weak takes an object out of them under the same lock before deleting it, so an
// address found there still belongs to an object.
struct process_state {
    std::mutex lock; // everything below
    std::string device = "/dev/binder";
    // Set by the first attempt to open, successful or not; with fd still -1 it means that the
    // device failed and is not tried again.
    bool opened = false;
    int fd = -1;
    std::unordered_map<uint32_t, AIBinder *> proxies;
    std::unordered_set<AIBinder *> locals;      // local objects the driver knows
    std::unordered_set<AIBinder *> death_watch; // proxies the driver tells about
    uint32_t max_threads = DEFAULT_MAX_THREADS;
    bool pool_started = false;
    // Counts threads started, the main one included; a thread that leaves is not taken off.
    uint32_t spawned = 0;
    AIBinder *context_manager = nullptr;
};

// Never destroyed: pool threads may still run while the process exits.
process_state &proc() {
    static process_state *p = new process_state;
    return *p;
}

// Used by its own thread alone, hence no lock. Commands gather in out until talk writes them; in
// holds what the driver returned, and in_pos marks the next unread command.
struct thread_state {
    std::vector<uint8_t> out;
    uint8_t in[512];
    size_t in_len = 0, in_pos = 0;
    // Loops nest: a transact made while looper serves a call makes this 2. Above 0, flush_cmds
    // leaves the queue to the loop's next exchange.
    int loops = 0; // driver exchanges of this thread under way
    bool serving = false;
    pid_t calling_pid = 0;
    uid_t calling_uid = 0;
};
thread_local thread_state t;

void execute(uint32_t cmd, const uint8_t *p);

// One exchange: what is queued is written; with want_read, return commands
// are read once the previous ones are used up.
binder_status_t talk(bool want_read) {
    int fd = device_fd();
    if (fd < 0) return STATUS_NO_INIT;
    write_read bwr{};
    bwr.write_size = t.out.size();
    bwr.write_buffer = (uint64_t)(uintptr_t)t.out.data();
    if (want_read) {
        bwr.read_size = sizeof t.in;
        bwr.read_buffer = (uint64_t)(uintptr_t)t.in;
    }
    // With want_read the call is made even with nothing to write, and it may block until a command
    // arrives.
    if (!bwr.write_size && !bwr.read_size) return STATUS_OK;
    int r;
    while ((r = ioctl(fd, BINDER_WRITE_READ, &bwr)) < 0 && errno == EINTR) {
        bwr.write_buffer += bwr.write_consumed;
        bwr.write_size -= bwr.write_consumed;
        t.out.erase(t.out.begin(), t.out.begin() + (long)bwr.write_consumed);
        bwr.write_consumed = 0;
    }
    if (r < 0) return -errno;
    // Only what the driver consumed leaves the queue; a rest stays in front for the next exchange.
    t.out.erase(t.out.begin(), t.out.begin() + (long)std::min<uint64_t>(bwr.write_consumed, t.out.size()));
    if (want_read) {
        t.in_len = bwr.read_consumed;
        t.in_pos = 0;
    }
    return STATUS_OK;
}

// The next return command and its payload (copied out, since handling it may
// talk to the driver again).
binder_status_t next_cmd(uint32_t *cmd, uint8_t *payload) {
    while (t.in_pos + 4 > t.in_len) {
        binder_status_t s = talk(true);
        if (s != STATUS_OK) return s;
    }
    memcpy(cmd, t.in + t.in_pos, 4);
    uint32_t n = cmd_payload(*cmd);
    // 128 is the size of the callers' payload buffers. If a command does not fit there or runs
    // past the data read, the rest of that read is dropped and the next call asks the driver
    // again.
    if (n > 128 || t.in_pos + 4 + n > t.in_len) {
        t.in_pos = t.in_len;
        return STATUS_BAD_VALUE;
    }
    memcpy(payload, t.in + t.in_pos + 4, n);
    t.in_pos += 4 + n;
    return STATUS_OK;
}

void queue_u32(uint32_t cmd, uint32_t v) {
    queue_cmd(cmd, &v, 4);
}

// Sends the parcel or, for a failed status, the 4-byte code alone, marked with TF_STATUS_CODE. The
// queue gets a copy of tr but only pointers to the data, so reply, its object list and code must
// stay in place until the loop sees an answer.
void send_reply(AParcel *reply, binder_status_t status) {
    txn_data tr{};
    int32_t code = status;
    if (status == STATUS_OK) {
        tr.data_size = reply->size;
        tr.buffer = (uint64_t)(uintptr_t)reply->data();
        tr.offsets_size = reply->objects.size() * 8;
        tr.offsets = (uint64_t)(uintptr_t)reply->objects.data();
    } else {
        tr.flags = TF_STATUS_CODE;
        tr.data_size = 4;
        tr.buffer = (uint64_t)(uintptr_t)&code;
    }
    queue_cmd(BC_REPLY, &tr, sizeof tr);
    // The driver has taken the data once it says the reply is complete.
    for (;;) {
        uint32_t cmd;
        uint8_t p[128];
        if (next_cmd(&cmd, p) != STATUS_OK) return;
        if (cmd == BR_TRANSACTION_COMPLETE || cmd == BR_DEAD_REPLY || cmd == BR_FAILED_REPLY) return;
        execute(cmd, p);
    }
}

// Runs one incoming call on this thread. It can arrive while the thread waits inside transact
// during another call, so the caller's ids are saved and put back around dispatch; otherwise the
// outer call would go on with the ids of the inner one.
void serve_transaction(const txn_data &tr) {
    AParcel *in = parcel_received(tr);
    AParcel *reply = AParcel_create();
    // A strong reference for the length of the call; null means that the object is gone, and the
    // caller is told STATUS_DEAD_OBJECT.
    AIBinder *target = local_for(tr.cookie);
    bool was_serving = t.serving;
    pid_t pid = t.calling_pid;
    uid_t uid = t.calling_uid;
    t.serving = true;
    t.calling_pid = tr.sender_pid;
    t.calling_uid = tr.sender_euid;
    binder_status_t st = target ? dispatch(target, tr.code, in, reply) : STATUS_DEAD_OBJECT;
    t.serving = was_serving;
    t.calling_pid = pid;
    t.calling_uid = uid;
    if (target) dec_strong(target);
    // The received buffer goes back first; the reply is built from our own data.
    AParcel_delete(in);
    if (!(tr.flags & TF_ONE_WAY)) send_reply(reply, st);
    AParcel_delete(reply);
}

void spawn_looper(bool main);

// The cookie is the proxy's address as AIBinder_linkToDeath sent it. It is looked up in
// death_watch before it is followed, and a strong reference keeps the proxy through the callbacks.
void dead_binder(uint64_t cookie) {
    AIBinder *b = nullptr;
    {
        std::lock_guard<std::mutex> l(proc().lock);
        auto it = proc().death_watch.find((AIBinder *)(uintptr_t)cookie);
        if (it != proc().death_watch.end() && attempt_inc_strong(*it)) b = *it;
    }
    queue_cmd(BC_DEAD_BINDER_DONE, &cookie, 8);
    if (!b) return;
    std::vector<std::pair<AIBinder_DeathRecipient *, void *>> deaths;
    {
        // dead and the list change in one step: a recipient linked earlier is in deaths, one
        // linked later gets STATUS_DEAD_OBJECT. The callbacks run with the lock released, so they
        // may link or unlink.
        std::lock_guard<std::mutex> l(b->death_lock);
        b->dead = true;
        deaths.swap(b->deaths);
    }
    for (auto &d : deaths) d.first->died(d.second);
    dec_strong(b);
}

void log_line(const char *fmt, va_list ap) {
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    __android_log_write(ANDROID_LOG_ERROR, "binder", line);
}

// Every return command that is not the answer a loop waits for.
void execute(uint32_t cmd, const uint8_t *p) {
    // Read for every command, so p needs 16 readable bytes; the callers pass their 128-byte
    // buffers. The values mean something only in the cases that use them.
    uint64_t ptr, cookie;
    memcpy(&ptr, p, 8);
    memcpy(&cookie, p + 8, 8);
    switch (cmd) {
    case BR_TRANSACTION:
    case BR_TRANSACTION_SEC_CTX: {
        txn_data tr;
        memcpy(&tr, p, sizeof tr);
        serve_transaction(tr);
        break;
    }
    case BR_INCREFS:
    case BR_ACQUIRE: {
        {
            // The driver only names objects it was given while they lived.
            std::lock_guard<std::mutex> l(proc().lock);
            auto it = proc().locals.find((AIBinder *)(uintptr_t)cookie);
            // Neither function takes the process lock, so both may run under it, and the object
            // cannot be deleted between the lookup and the count.
            if (it != proc().locals.end()) cmd == BR_INCREFS ? inc_weak(*it) : inc_strong(*it);
        }
        uint64_t done[2] = {ptr, cookie};
        queue_cmd(cmd == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE, done, 16);
        break;
    }
    case BR_RELEASE:
    case BR_DECREFS: {
        AIBinder *b = nullptr;
        {
            std::lock_guard<std::mutex> l(proc().lock);
            auto it = proc().locals.find((AIBinder *)(uintptr_t)cookie);
            if (it != proc().locals.end()) b = *it;
        }
        // Dropped with the lock released: dec_weak takes the same mutex, which is not recursive.
        if (b) cmd == BR_RELEASE ? dec_strong(b) : dec_weak(b);
        break;
    }
    case BR_DEAD_BINDER:
        // This command carries only the cookie, so it sits in the first word.
        dead_binder(ptr);
        break;
    case BR_SPAWN_LOOPER:
        spawn_looper(false);
        break;
    default:
        break; // BR_NOOP, BR_OK, BR_FINISHED, BR_CLEAR_DEATH_NOTIFICATION_DONE, BR_ERROR, ...
    }
}

// Serves commands until the driver fails. A thread offered by the process enters with
// BC_ENTER_LOOPER; one started at the driver's request uses BC_REGISTER_LOOPER, so that the driver
// can match it to its request.
void looper(bool main) {
    t.loops++;
    queue_cmd(main ? BC_ENTER_LOOPER : BC_REGISTER_LOOPER, nullptr, 0);
    for (;;) {
        uint32_t cmd;
        uint8_t p[128];
        binder_status_t s = next_cmd(&cmd, p);
        if (s == STATUS_BAD_VALUE) continue;
        if (s != STATUS_OK) {
            log_error("a pool thread leaves: the driver answered %d", s);
            break;
        }
        execute(cmd, p);
    }
    t.loops--;
}

// Without pool_started, as when the process only joined with its own thread, the driver's requests
// for more threads are ignored. The main thread counts too: with a maximum of 15 it makes spawned
// 1, and 14 more may follow.
void spawn_looper(bool main) {
    {
        std::lock_guard<std::mutex> l(proc().lock);
        if (!proc().pool_started) return;
        if (!main && proc().spawned >= proc().max_threads) return;
        proc().spawned++;
    }
    std::thread(looper, main).detach();
}

} // namespace

namespace tarvel_binder {

void log_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line(fmt, ap);
    va_end(ap);
}

// Opens the device on first use, under the lock, so threads that arrive together share one
// descriptor. opened is set before the attempt, so after a failure later calls return -1 at once.
int device_fd() {
    process_state &ps = proc();
    std::lock_guard<std::mutex> l(ps.lock);
    if (ps.opened) return ps.fd;
    ps.opened = true;
    int fd = open(ps.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("cannot open %s: %s", ps.device.c_str(), strerror(errno));
        return -1;
    }
    int32_t version = 0;
    if (ioctl(fd, BINDER_VERSION, &version) < 0 || version != PROTOCOL_VERSION) {
        log_error("%s speaks protocol %d, not %d", ps.device.c_str(), version, PROTOCOL_VERSION);
        close(fd);
        return -1;
    }
    // The driver puts the data of incoming transactions into this mapping; parcel_received points
    // into it instead of copying.
    if (mmap(nullptr, VM_SIZE, PROT_READ, MAP_PRIVATE | MAP_NORESERVE, fd, 0) == MAP_FAILED)
        log_error("cannot map %s: %s", ps.device.c_str(), strerror(errno));
    ioctl(fd, BINDER_SET_MAX_THREADS, &ps.max_threads);
    ps.fd = fd;
    return fd;
}

// Appends code and payload with no padding between commands: one with a handle takes 8 bytes, one
// with a buffer address 12. Nothing reaches the driver before talk.
void queue_cmd(uint32_t cmd, const void *payload, size_t n) {
    size_t at = t.out.size();
    t.out.resize(at + 4 + n);
    memcpy(t.out.data() + at, &cmd, 4);
    if (n) memcpy(t.out.data() + at + 4, payload, n);
}

// Outside a loop nothing else would send the queue soon, so it is written now, without reading.
void flush_cmds() {
    if (t.loops == 0 && !t.out.empty()) talk(false);
}

void inc_weak(AIBinder *b) {
    b->weak.fetch_add(1, std::memory_order_relaxed);
}

// The last weak reference is dropped under the process lock, so that a
// lookup of the maps never finds an object on its way out.
void dec_weak(AIBinder *b) {
    {
        std::lock_guard<std::mutex> l(proc().lock);
        if (b->weak.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (b->remote) {
            auto it = proc().proxies.find(b->handle);
            // The entry may already belong to a newer proxy for the same handle, which must stay.
            if (it != proc().proxies.end() && it->second == b) proc().proxies.erase(it);
            if (proc().death_watch.erase(b)) {
                struct __attribute__((packed)) {
                    uint32_t handle;
                    uint64_t cookie;
                } d{b->handle, (uint64_t)(uintptr_t)b};
                queue_cmd(BC_CLEAR_DEATH_NOTIFICATION, &d, sizeof d);
            }
        } else {
            proc().locals.erase(b);
        }
    }
    // Done after the lock is released, because flush_cmds can reach device_fd, which takes it
    // again.
    if (b->remote) {
        queue_u32(BC_DECREFS, b->handle);
        flush_cmds();
    }
    delete b;
}

// Each strong reference brings a weak one, which dec_strong gives back last, so the memory stays
// until dec_strong is done with it.
void inc_strong(AIBinder *b) {
    b->weak.fetch_add(1, std::memory_order_relaxed);
    b->strong.fetch_add(1, std::memory_order_relaxed);
}

// Takes a strong reference only while one exists: 2 becomes 3, but 0 fails, as the object has
// already been released. A failed exchange reloads s, so the test is repeated with the current
// count. The caller must hold the process lock or a reference, or the object could be deleted
// meanwhile.
bool attempt_inc_strong(AIBinder *b) {
    int32_t s = b->strong.load(std::memory_order_relaxed);
    while (s > 0)
        if (b->strong.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) {
            b->weak.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    return false;
}

// The last strong reference releases the remote object, or runs on_destroy of a local one; the
// AIBinder itself lives on until its last weak reference goes.
void dec_strong(AIBinder *b) {
    if (b->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (b->remote) {
            queue_u32(BC_RELEASE, b->handle);
            flush_cmds();
        } else if (const AIBinder_Class *c = b->clazz.load()) {
            if (c->on_destroy) c->on_destroy(b->user);
        }
    }
    dec_weak(b);
}

// Returns the handle's proxy with a strong reference that the caller must drop. A proxy found with
// a strong count of 0 cannot be revived, so a new one takes its place in the map.
AIBinder *proxy_for(uint32_t handle) {
    AIBinder *b;
    {
        std::lock_guard<std::mutex> l(proc().lock);
        auto it = proc().proxies.find(handle);
        if (it != proc().proxies.end() && attempt_inc_strong(it->second)) return it->second;
        b = new AIBinder;
        b->remote = true;
        b->handle = handle;
        proc().proxies[handle] = b;
    }
    // Paired with the BC_DECREFS and BC_RELEASE that the proxy's last references send.
    queue_u32(BC_INCREFS, handle);
    queue_u32(BC_ACQUIRE, handle);
    flush_cmds();
    return b;
}

// Must come before the driver learns the address, since execute and local_for ignore addresses
// that are not in the set. Publishing twice changes nothing.
void publish_local(AIBinder *b) {
    std::lock_guard<std::mutex> l(proc().lock);
    proc().locals.insert(b);
}

AIBinder *local_for(uint64_t ptr) {
    std::lock_guard<std::mutex> l(proc().lock);
    auto it = proc().locals.find((AIBinder *)(uintptr_t)ptr);
    if (it == proc().locals.end() || !attempt_inc_strong(*it)) return nullptr;
    return *it;
}

// Sends one call and serves other commands while it waits, so the remote side may call back into
// this process on the same thread. in must stay unchanged until the return, as tr only points to
// its data. *reply is written only for a reply with data, and is then the caller's to delete.
binder_status_t transact(AIBinder *b, uint32_t code, AParcel *in, AParcel **reply, uint32_t flags) {
    if (device_fd() < 0) return STATUS_NO_INIT;
    txn_data tr{};
    tr.target = b->handle;
    tr.code = code;
    tr.flags = flags | TF_ACCEPT_FDS;
    tr.data_size = in->size;
    tr.buffer = (uint64_t)(uintptr_t)in->data();
    tr.offsets_size = in->objects.size() * 8;
    tr.offsets = (uint64_t)(uintptr_t)in->objects.data();
    queue_cmd(BC_TRANSACTION, &tr, sizeof tr);
    bool oneway = flags & TF_ONE_WAY;
    t.loops++;
    binder_status_t result = STATUS_OK;
    for (;;) {
        uint32_t cmd;
        uint8_t p[128];
        binder_status_t s = next_cmd(&cmd, p);
        if (s != STATUS_OK) {
            result = s == STATUS_BAD_VALUE ? STATUS_FAILED_TRANSACTION : STATUS_DEAD_OBJECT;
            break;
        }
        if (cmd == BR_TRANSACTION_COMPLETE) {
            // Ends a one-way call; otherwise it only says that the driver took the data, and the
            // reply is still to come.
            if (oneway) break;
            continue;
        }
        if (cmd == BR_DEAD_REPLY) {
            result = STATUS_DEAD_OBJECT;
            break;
        }
        if (cmd == BR_FAILED_REPLY || cmd == BR_FROZEN_REPLY) {
            result = STATUS_FAILED_TRANSACTION;
            break;
        }
        if (cmd == BR_REPLY) {
            memcpy(&tr, p, sizeof tr);
            // Wrapped before the flags are tested, so that the buffer of a status reply goes back
            // to the driver too.
            AParcel *r = parcel_received(tr);
            if (tr.flags & TF_STATUS_CODE) {
                int32_t code32 = STATUS_FAILED_TRANSACTION;
                AParcel_readInt32(r, &code32);
                // STATUS_OK here would promise a reply parcel that does not exist, so it is turned
                // into a failure.
                result = code32 == STATUS_OK ? STATUS_FAILED_TRANSACTION : code32;
                AParcel_delete(r);
            } else if (reply) {
                *reply = r;
            } else {
                AParcel_delete(r);
            }
            break;
        }
        execute(cmd, p);
    }
    t.loops--;
    // Sends what the loop left queued, such as freed buffers; in a nested call this is left to the
    // outer loop.
    flush_cmds();
    return result;
}

} // namespace tarvel_binder

extern "C" {

pid_t AIBinder_getCallingPid(void) {
    return t.serving ? t.calling_pid : getpid();
}
uid_t AIBinder_getCallingUid(void) {
    return t.serving ? t.calling_uid : getuid();
}

// Refused once the pool has started. Before the device is open the number is only kept, and
// device_fd passes it on.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t n) {
    process_state &ps = proc();
    int fd;
    {
        std::lock_guard<std::mutex> l(ps.lock);
        if (ps.pool_started) return false;
        ps.max_threads = n;
        fd = ps.opened ? ps.fd : -1;
    }
    return fd < 0 || ioctl(fd, BINDER_SET_MAX_THREADS, &n) == 0;
}

void ABinderProcess_startThreadPool(void) {
    if (device_fd() < 0) return;
    {
        std::lock_guard<std::mutex> l(proc().lock);
        if (proc().pool_started) return;
        proc().pool_started = true;
    }
    spawn_looper(true);
}

// Makes the calling thread a pool thread, not counted in spawned, and returns only when the driver
// fails.
void ABinderProcess_joinThreadPool(void) {
    if (device_fd() < 0) return;
    looper(true);
}

void ABinderProcess_setDevice(const char *path) {
    std::lock_guard<std::mutex> l(proc().lock);
    if (!proc().opened) proc().device = path;
}

binder_status_t ABinderProcess_becomeContextManager(AIBinder *b) {
    int fd = device_fd();
    if (fd < 0) return STATUS_NO_INIT;
    publish_local(b);
    flat_object o{TYPE_BINDER, FLAT_FLAGS, (uint64_t)(uintptr_t)b, (uint64_t)(uintptr_t)b};
    if (ioctl(fd, BINDER_SET_CONTEXT_MGR_EXT, &o) < 0) return -errno;
    inc_strong(b); // the driver names it for the life of the process
    std::lock_guard<std::mutex> l(proc().lock);
    proc().context_manager = b;
    return STATUS_OK;
}

// The driver is asked once per proxy; later recipients only join the list. r is stored as a bare
// pointer, so it must outlive its link.
binder_status_t AIBinder_linkToDeath(AIBinder *b, AIBinder_DeathRecipient *r, void *cookie) {
    if (!b || !r) return STATUS_UNEXPECTED_NULL;
    if (!b->remote) return STATUS_INVALID_OPERATION;
    bool ask = false;
    {
        std::lock_guard<std::mutex> l(b->death_lock);
        if (b->dead) return STATUS_DEAD_OBJECT;
        b->deaths.emplace_back(r, cookie);
        ask = !b->death_asked;
        b->death_asked = true;
    }
    if (ask) {
        {
            // Entered before the request goes out; otherwise the notice could arrive on another
            // thread and find no proxy.
            std::lock_guard<std::mutex> l(proc().lock);
            proc().death_watch.insert(b);
        }
        // Packed to 12 bytes, as the driver expects the cookie right after the handle; natural
        // alignment would move it to offset 8.
        struct __attribute__((packed)) {
            uint32_t handle;
            uint64_t cookie;
        } d{b->handle, (uint64_t)(uintptr_t)b};
        queue_cmd(BC_REQUEST_DEATH_NOTIFICATION, &d, sizeof d);
        flush_cmds();
    }
    return STATUS_OK;
}

// Removes the first matching pair, so a pair linked twice needs two calls. The driver's watch
// stays until the proxy is deleted. After a death notice the list is empty and the answer is
// STATUS_NAME_NOT_FOUND.
binder_status_t AIBinder_unlinkToDeath(AIBinder *b, AIBinder_DeathRecipient *r, void *cookie) {
    if (!b || !r) return STATUS_UNEXPECTED_NULL;
    std::lock_guard<std::mutex> l(b->death_lock);
    for (auto it = b->deaths.begin(); it != b->deaths.end(); ++it)
        if (it->first == r && it->second == cookie) {
            b->deaths.erase(it);
            return STATUS_OK;
        }
    return STATUS_NAME_NOT_FOUND;
}

AIBinder_DeathRecipient *AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied died) {
    return new AIBinder_DeathRecipient{died};
}
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient *r) {
    delete r;
}

} // extern "C"
