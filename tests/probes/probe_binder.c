// A Binder user written against the Linux Binder driver interface alone (its
// ioctls, commands and structures are written out here): one role per run.
//   manager  the context manager, a tiny service manager: code 1 publishes
//            the handle in the data, code 2 answers with it
//   server   publishes its node; on code 7 writes into the descriptor it got
//            and calls back the binder it got, then replies; prints one-way calls
//   client   looks the service up, asks for its death notice, calls it with
//            a binder object and a descriptor, answers the callback, sends a
//            one-way call and waits for the service's death
//   stub     what a binder without a daemon answers
//   version  BINDER_VERSION twice
//   reopen   a second open of the device, and closing the first
//   polled   a read with nothing to do once the descriptor is in an epoll set
//   threads  a thread blocked in a read while another closes the device
//            ("threads stub": without a daemon)
//   fork     a child's inherited descriptor, and its own new open
//   ping N   N calls of the context manager, timed
//   devices  the context manager of /dev/hwbinder and of /dev/binder
//   fault    a write-read whose write buffer faults, then BINDER_SET_CONTEXT_MGR
//   badcall  calls the manager's code 3, whose reply carries a descriptor
//            that is not open and cannot be sent
#include "probe.h"

// Packs the direction into the top two bits, the payload size from bit 16, the type from bit 8 and
// the number into the low byte. BR_INCREFS, for example, is 0x80107207: direction 2, 16 bytes,
// 'r', 7. The size is not decoration: the readers below take it out again to find the next
// command.
#define IOC(dir, type, nr, size) (((u32)(dir) << 30) | ((u32)(size) << 16) | ((u32)(type) << 8) | (u32)(nr))
#define IO(t, n) IOC(0, t, n, 0)
#define IOW(t, n, s) IOC(1, t, n, s)
#define IOR(t, n, s) IOC(2, t, n, s)
#define IOWR(t, n, s) IOC(3, t, n, s)
#define PACK(a, b, c) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | 0x85)

// The driver writes the two consumed fields back, and read_consumed tells how many bytes of return
// commands are valid. Buffers are passed as plain 64-bit addresses.
struct binder_write_read {
    u64 write_size, write_consumed, write_buffer, read_size, read_consumed, read_buffer;
};
// The layout is the wire format, 64 bytes without padding, and its size is part of the command
// numbers, so a changed field would also change BC_TRANSACTION and its relatives.
struct binder_transaction_data {
    u64 target, cookie;
    u32 code, flags;
    int sender_pid;
    u32 sender_euid;
    u64 data_size, offsets_size, buffer, offsets;
};
// What the binder field holds depends on the type: an object's own identifier, a handle, or a
// descriptor number in the low 32 bits.
struct flat_binder_object {
    u32 type, flags;
    u64 binder, cookie;
};

#define BINDER_TYPE_BINDER PACK('s', 'b', '*')
#define BINDER_TYPE_HANDLE PACK('s', 'h', '*')
#define BINDER_TYPE_FD PACK('f', 'd', '*')
#define FLAT_BINDER_FLAG_ACCEPTS_FDS 0x100
#define FLAT_BINDER_FLAG_TXN_SECURITY_CTX 0x1000
#define TF_ONE_WAY 1

#define BINDER_WRITE_READ IOWR('b', 1, sizeof(struct binder_write_read))
#define BINDER_SET_MAX_THREADS IOW('b', 5, 4)
#define BINDER_SET_CONTEXT_MGR IOW('b', 7, 4)
#define BINDER_VERSION IOWR('b', 9, 4)
#define BINDER_SET_CONTEXT_MGR_EXT IOW('b', 13, sizeof(struct flat_binder_object))

#define BC_TRANSACTION IOW('c', 0, sizeof(struct binder_transaction_data))
#define BC_REPLY IOW('c', 1, sizeof(struct binder_transaction_data))
#define BC_FREE_BUFFER IOW('c', 3, 8)
#define BC_INCREFS IOW('c', 4, 4)
#define BC_ACQUIRE IOW('c', 5, 4)
#define BC_INCREFS_DONE IOW('c', 8, 16)
#define BC_ACQUIRE_DONE IOW('c', 9, 16)
#define BC_ENTER_LOOPER IO('c', 12)
// The payload is a 4-byte handle followed at once by an 8-byte cookie, 12 bytes in all, so it is
// put together with put32 and put64; a C struct would be padded to 16.
#define BC_REQUEST_DEATH_NOTIFICATION IOW('c', 14, 12)
#define BC_DEAD_BINDER_DONE IOW('c', 16, 8)

// Has the same number as BR_TRANSACTION and differs only in the size, 72 bytes against 64, so
// commands must be compared as whole words.
#define BR_TRANSACTION_SEC_CTX IOR('r', 2, sizeof(struct binder_transaction_data) + 8)
#define BR_TRANSACTION IOR('r', 2, sizeof(struct binder_transaction_data))
#define BR_REPLY IOR('r', 3, sizeof(struct binder_transaction_data))
#define BR_DEAD_REPLY IO('r', 5)
#define BR_TRANSACTION_COMPLETE IO('r', 6)
#define BR_INCREFS IOR('r', 7, 16)
#define BR_ACQUIRE IOR('r', 8, 16)
#define BR_NOOP IO('r', 12)
#define BR_DEAD_BINDER IOR('r', 15, 8)
#define BR_FAILED_REPLY IO('r', 17)


// The helpers below work on this descriptor, so a role that opens the device anew directs them by
// assigning it.
static int bfd;
// Commands gather here until talk or flush sends them in one ioctl and empties the buffer. What is
// put between two sends has to fit in its 512 bytes.
static u8 wbuf[512];
static u64 wlen;
// Each talk overwrites this, so whatever is still needed must be copied out before the next one.
static u8 rbuf[512];

// Copies bytes, because an 8-byte value often follows a 4-byte command and so lands on an address
// that is not aligned for it.
static void put(const void *p, u64 n) {
    tv_memcpy(wbuf + wlen, p, n);
    wlen += n;
}
static void put32(u32 v) {
    put(&v, 4);
}
static void put64(u64 v) {
    put(&v, 8);
}

static void sleep_ms(long ms) {
    // Splits into seconds and nanoseconds: 1500 ms gives 1 and 500000000.
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    tv_sys2(LX_NR_nanosleep, (i64)ts, 0);
}

static i64 open_dev(const char *path) {
    return tv_sys(LX_NR_openat, -100, (i64)path, 2 | 02000000, 0, 0, 0);
}

// One BINDER_WRITE_READ of what was put; the return commands are in rbuf.
static i64 talk(u64 *got) {
    // A read size above zero makes the driver wait for work when it has none to hand over, so a
    // talk can block.
    struct binder_write_read b = {wlen, 0, (u64)wbuf, sizeof rbuf, 0, (u64)rbuf};
    i64 r = tv_sys3(LX_NR_ioctl, bfd, BINDER_WRITE_READ, (i64)&b);
    // Emptied whether or not the ioctl succeeded, so a failed batch is not sent a second time.
    wlen = 0;
    *got = b.read_consumed;
    return r;
}

// Only queues the call. The driver reads data and offs at the next talk or flush, so both must
// stay valid until then; handlers that return before the send keep theirs in static variables.
static void txn(u32 cmd, u32 handle, u32 code, u32 flags, const void *data, u64 size, const u64 *offs,
                u64 noffs) {
    // The offsets size is counted in bytes, 8 for each entry. The sender's pid and uid stay 0
    // here, as the driver fills them in for the receiver.
    struct binder_transaction_data t = {handle, 0, code, flags, 0, 0, size, noffs * 8, (u64)data, (u64)offs};
    put32(cmd);
    put(&t, sizeof t);
}

// A reply names no target: the driver returns it to the caller whose transaction this thread is
// serving.
static void reply(const void *data, u64 size, const u64 *offs, u64 noffs) {
    txn(BC_REPLY, 0, 0, 0, data, size, offs, noffs);
}

// A handler gives t->buffer back and, unless the call is one-way, queues a reply. secctx is null
// for a call that came without a security context.
typedef void (*call_fn)(struct binder_transaction_data *t, const char *secctx);

// A write without a read.
static void flush(void) {
    // With a read size of 0 the ioctl does not wait for return commands, so this suits a last
    // message after which nothing is expected.
    struct binder_write_read b = {wlen, 0, (u64)wbuf, 0, 0, 0};
    tv_sys3(LX_NR_ioctl, bfd, BINDER_WRITE_READ, (i64)&b);
    wlen = 0;
}

// Reads return commands until `want` or `also` arrives, or a dead or failed
// reply; a call that comes meanwhile goes to on_call (and ends a wait for
// BR_TRANSACTION), reference events are acknowledged. Returns the command
// that ended the wait.
static u32 wait_for(u32 want, u32 also, struct binder_transaction_data *out, call_fn on_call) {
    for (;;) {
        u64 got;
        // Also sends what the previous round queued, such as acknowledgements and a handler's
        // reply. What is queued in the round that ends the wait stays in wbuf until the next talk
        // or flush.
        i64 r = talk(&got);
        if (r != 0) {
            tv_printf("ioctl failed: %ld\n", r);
            tv_exit(3);
        }
        u8 in[sizeof rbuf]; // on_call may talk again
        tv_memcpy(in, rbuf, got);
        u32 found = 0;
        // Steps over commands of different lengths: 4 bytes for the command and then the size held
        // in its bits 16 to 29. BR_INCREFS takes 4 + 16 = 20 bytes, BR_NOOP only 4.
        for (u64 pos = 0; pos + 4 <= got;) {
            u32 cmd;
            tv_memcpy(&cmd, in + pos, 4);
            u8 *p = in + pos + 4;
            pos += 4 + ((cmd >> 16) & 0x3fff);
            if (cmd == BR_INCREFS || cmd == BR_ACQUIRE) {
                put32(cmd == BR_INCREFS ? BC_INCREFS_DONE : BC_ACQUIRE_DONE);
                // The acknowledgement carries the same 16 bytes as the event, the object's pointer
                // and cookie, by which the driver knows the node.
                put(p, 16);
            } else if (cmd == BR_TRANSACTION || cmd == BR_TRANSACTION_SEC_CTX) {
                struct binder_transaction_data t;
                // The payload begins 4 bytes after the command and may not be aligned for the
                // struct's 64-bit fields, hence the copy.
                tv_memcpy(&t, p, sizeof t);
                u64 ctx = 0;
                // The address of the context string is the 8 bytes right after the transaction.
                if (cmd == BR_TRANSACTION_SEC_CTX) tv_memcpy(&ctx, p + sizeof t, 8);
                if (on_call) on_call(&t, (const char *)ctx);
                // In a wait for a reply an incoming call is served and the wait goes on, which is
                // what makes a callback during an open call possible.
                if (want == BR_TRANSACTION) found = cmd;
            } else if (cmd == want || cmd == also) {
                // out is filled only by a reply, and by a death notice in its cookie alone. After
                // a dead or failed reply it is untouched, so callers test the returned command
                // before they use it.
                if (out && cmd == BR_REPLY) tv_memcpy(out, p, sizeof *out);
                if (out && cmd == BR_DEAD_BINDER) tv_memcpy(&out->cookie, p, 8);
                found = cmd;
            } else if (cmd == BR_DEAD_REPLY || cmd == BR_FAILED_REPLY) {
                found = cmd;
            }
        }
        // Checked after the whole batch, so that commands behind the one waited for are handled
        // too and not lost with the buffer.
        if (found) return found;
    }
}

// Only queues the release, so the data can still be read until the next talk or flush sends it.
// After that the driver may reuse the space.
static void free_buffer(u64 buffer) {
    put32(BC_FREE_BUFFER);
    put64(buffer);
}

static void open_and_map(const char *who) {
    bfd = (int)open_dev("/dev/binder");
    // The driver places incoming data in this read-only mapping, and the buffer addresses in
    // transactions point into it. The raw call reports an error as a negative number, so a
    // positive result is a success.
    i64 m = tv_sys(LX_NR_mmap, 0, (1 << 20) - 8192, 1, 2, bfd, 0);
    int v = -1;
    i64 r = tv_sys3(LX_NR_ioctl, bfd, BINDER_VERSION, (i64)&v);
    tv_printf("%s: open %d, mmap %s, version %ld %d\n", who, bfd >= 0, m > 0 ? "ok" : "failed", r, v);
    // With a limit of 0 the driver never asks for more threads, so wait_for needs no case for such
    // a request.
    int zero = 0;
    tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_MAX_THREADS, (i64)&zero);
}

// ---- manager ----

static u32 g_service;
static int g_said_ctx;

// Answers the calls of the other roles. A code it does not know gets an empty reply, so the caller
// does not wait for good; ping lives on that with its code 5.
static void manager_call(struct binder_transaction_data *t, const char *secctx) {
    const u8 *data = (const u8 *)t->buffer;
    if (secctx && !g_said_ctx++) tv_printf("manager: security context %s\n", secctx);
    // 8 bytes of offsets are one entry, so the data must carry exactly one object.
    if (t->code == 1 && t->offsets_size == 8) {
        struct flat_binder_object o;
        tv_memcpy(&o, data, sizeof o);
        g_service = (u32)o.binder;
        // Takes a reference of its own before the buffer is given back. The handle is otherwise
        // held only by that buffer, and releasing it first could drop the handle before code 2
        // hands it out.
        put32(BC_ACQUIRE);
        put32(g_service);
        tv_printf("manager: published handle %u by uid %u, type %s\n", g_service, t->sender_euid,
                  o.type == BINDER_TYPE_HANDLE ? "handle" : "other");
        free_buffer(t->buffer);
        reply("", 0, 0, 0);
    } else if (t->code == 2) {
        // Static because the reply is sent after this function has returned, by the next round of
        // wait_for, and the driver reads the object then.
        static struct flat_binder_object o;
        static u64 off0 = 0;
        o.type = BINDER_TYPE_HANDLE;
        o.binder = g_service;
        free_buffer(t->buffer);
        // Before a service is published the reply is empty, which the client takes as a sign to
        // ask again.
        if (g_service)
            reply(&o, sizeof o, &off0, 1);
        else
            reply("", 0, 0, 0);
    } else if (t->code == 3) {
        static struct flat_binder_object o = {BINDER_TYPE_FD, 0, 999, 0};
        static u64 off0 = 0;
        free_buffer(t->buffer);
        reply(&o, sizeof o, &off0, 1);
    } else {
        free_buffer(t->buffer);
        reply("", 0, 0, 0);
    }
}

static int manager(void) {
    open_and_map("manager");
    // The flag asks the driver to add the caller's security context, so that calls arrive as
    // BR_TRANSACTION_SEC_CTX.
    struct flat_binder_object me = {BINDER_TYPE_BINDER, FLAT_BINDER_FLAG_TXN_SECURITY_CTX, 0, 0};
    tv_printf("manager: context manager %ld\n",
              tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_CONTEXT_MGR_EXT, (i64)&me));
    put32(BC_ENTER_LOOPER);
    // wait_for returns only commands, which are not zero, so this serves until the process is
    // killed or a failed ioctl ends it.
    for (u32 got; (got = wait_for(BR_TRANSACTION, 0, 0, manager_call));)
        if (got == BR_FAILED_REPLY) tv_printf("manager: a reply failed\n");
    return 0;
}

// ---- server ----

static void server_call(struct binder_transaction_data *t, const char *secctx) {
    (void)secctx;
    const u8 *data = (const u8 *)t->buffer;
    // Nobody waits for an answer to a one-way call, so the buffer is given back and no reply is
    // queued.
    if (t->flags & TF_ONE_WAY) {
        tv_printf("server: one-way %u: %s\n", t->code, (const char *)data);
        free_buffer(t->buffer);
        return;
    }
    struct flat_binder_object cb, fd;
    const u64 *offs = (const u64 *)t->offsets;
    // The offsets say where in the data the objects lie. This relies on the client's order, the
    // binder first and the descriptor second.
    tv_memcpy(&cb, data + offs[0], sizeof cb);
    tv_memcpy(&fd, data + offs[1], sizeof fd);
    tv_printf("server: call %u from uid %u: %s, a %s and a %s\n", t->code, t->sender_euid, (const char *)data,
              cb.type == BINDER_TYPE_HANDLE ? "handle" : "?", fd.type == BINDER_TYPE_FD ? "descriptor" : "?");
    const char msg[] = "written by the server through the passed descriptor\n";
    // The driver has opened the passed file as a descriptor of this process, so the number is
    // valid here and has to be closed here. The closing zero of the text is not written.
    tv_sys3(LX_NR_write, (i64)(u32)fd.binder, (i64)msg, sizeof msg - 1);
    tv_sys1(LX_NR_close, (i64)(u32)fd.binder);
    static char ping[8] = "ping";
    // Calls the client back while the client still waits for the answer to its own call. It works
    // because the client serves calls during that wait; otherwise both would wait for each other.
    txn(BC_TRANSACTION, (u32)cb.binder, 9, 0, ping, 8, 0, 0);
    struct binder_transaction_data r;
    u32 got = wait_for(BR_REPLY, 0, &r, 0);
    tv_printf("server: the callback answered %s\n", got == BR_REPLY ? (const char *)r.buffer : "nothing");
    if (got == BR_REPLY) free_buffer(r.buffer);
    static char done[8] = "done";
    // The text and objects of the call are needed up to here. The release and the reply go out
    // together once the caller's loop talks again.
    free_buffer(t->buffer);
    reply(done, 8, 0, 0);
}

static int server(void) {
    open_and_map("server");
    static u8 data[32];
    static u64 off0 = 0;
    // The two addresses are never read from; they only identify the node and come back in its
    // reference events.
    struct flat_binder_object me = {BINDER_TYPE_BINDER, 0x7f | FLAT_BINDER_FLAG_ACCEPTS_FDS, 0x5000, 0x5008};
    tv_memcpy(data, &me, sizeof me);
    // The manager may not be up yet, and then the call ends in a dead reply. 200 pauses of 20 ms
    // allow it about 4 seconds.
    for (int tries = 0;; tries++) {
        txn(BC_TRANSACTION, 0, 1, 0, data, sizeof me, &off0, 1);
        struct binder_transaction_data r;
        if (wait_for(BR_REPLY, 0, &r, 0) == BR_REPLY) {
            free_buffer(r.buffer);
            break;
        }
        if (tries == 200) return 1;
        sleep_ms(20);
    }
    tv_printf("server: published\n");
    put32(BC_ENTER_LOOPER);
    // The work is done in server_call, and a failed reply does not stop the loop either.
    while (wait_for(BR_TRANSACTION, 0, 0, server_call)) {
    }
    return 0;
}

// ---- client ----

static void client_call(struct binder_transaction_data *t, const char *secctx) {
    (void)secctx;
    tv_printf("client: callback %u: %s\n", t->code, (const char *)t->buffer);
    static char pong[8] = "pong";
    free_buffer(t->buffer);
    reply(pong, 8, 0, 0);
}

static int client(void) {
    open_and_map("client");
    int zero = 0;
    tv_printf("client: context manager %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_CONTEXT_MGR, (i64)&zero));
    // An interface token as Android's parcels begin: strict mode, work
    // source, header, then the name as a counted UTF-16 string.
    static u8 lookup[16 + 2 * 27];
    const char *name = "android.os.IServiceManager";
    u32 len = (u32)tv_strlen(name);
    // The first 12 bytes stay zero and the length goes to offset 12. It is 26 characters without
    // the closing zero, which the array counts as the 27th: 16 + 2 * 27 = 70 bytes.
    tv_memcpy(lookup + 12, &len, 4);
    // ASCII letters fill the low byte of each UTF-16 unit; the high bytes are zero already, as the
    // array is static.
    for (u32 i = 0; i < len; i++) lookup[16 + 2 * i] = (u8)name[i];
    u32 h = 0;
    // Two reasons to ask again: no reply, as long as there is no manager, and a reply without an
    // object, as long as there is no service. Both count towards the 200 tries.
    for (int tries = 0; !h; tries++) {
        if (tries == 200) return 1;
        txn(BC_TRANSACTION, 0, 2, 0, lookup, sizeof lookup, 0, 0);
        struct binder_transaction_data r;
        if (wait_for(BR_REPLY, 0, &r, 0) != BR_REPLY) {
            sleep_ms(20);
            continue;
        }
        if (r.offsets_size == 8) {
            struct flat_binder_object o;
            tv_memcpy(&o, (const void *)r.buffer, sizeof o);
            h = (u32)o.binder;
            // The references are queued ahead of the release of the buffer that brought the
            // handle, so the handle stays valid for the calls and the death notice.
            put32(BC_ACQUIRE);
            put32(h);
            put32(BC_INCREFS);
            put32(h);
        }
        free_buffer(r.buffer);
        if (!h) sleep_ms(20);
    }
    tv_printf("client: service handle %u\n", h);
    put32(BC_REQUEST_DEATH_NOTIFICATION);
    put32(h);
    // The driver hands this cookie back in BR_DEAD_BINDER, so the line printed at the end shows
    // that the notice belongs to this request.
    put64(0xdead);

    int out =
        (int)tv_sys(LX_NR_openat, -100, (i64) "/data/local/tmp/binder-out", 01 | 0100 | 01000, 0600, 0, 0);
    static u8 data[56];
    // The 56 bytes are 8 of text, then two objects of 24 each, at 8 and at 8 + 24 = 32.
    static u64 offs[2] = {8, 32};
    tv_memcpy(data, "hello", 6);
    struct flat_binder_object cb = {BINDER_TYPE_BINDER, 0x7f, 0xc000, 0xc008};
    struct flat_binder_object fd = {BINDER_TYPE_FD, 0, (u64)(u32)out, 0};
    tv_memcpy(data + 8, &cb, sizeof cb);
    tv_memcpy(data + 32, &fd, sizeof fd);
    txn(BC_TRANSACTION, h, 7, 0, data, sizeof data, offs, 2);
    struct binder_transaction_data r;
    // client_call has to be given here, because the server calls back before it replies.
    u32 got = wait_for(BR_REPLY, 0, &r, client_call);
    tv_printf("client: reply %s\n", got == BR_REPLY ? (const char *)r.buffer : "none");
    tv_sys1(LX_NR_close, out);
    if (got == BR_REPLY) free_buffer(r.buffer);

    static char bye[8] = "bye";
    txn(BC_TRANSACTION, h, 8, TF_ONE_WAY, bye, 8, 0, 0);
    // A one-way call brings no reply; this command only says that the driver has taken it, not
    // that the server has run it.
    wait_for(BR_TRANSACTION_COMPLETE, 0, 0, 0);
    tv_printf("client: one-way sent; waiting for the death notice\n");
    got = wait_for(BR_DEAD_BINDER, 0, &r, client_call);
    tv_printf("client: death notice, cookie %#lx\n", got == BR_DEAD_BINDER ? r.cookie : 0);
    put32(BC_DEAD_BINDER_DONE);
    put64(r.cookie);
    // No read follows that would carry the acknowledgement out, so it is sent by itself before the
    // process ends.
    flush();
    return 0;
}

// ---- without a daemon, and device descriptors ----

static void show(const char *what, u64 got) {
    tv_printf("%s: %lu bytes:", what, got);
    // Walks the last batch in rbuf as wait_for does but prints the bare command words, so the
    // output shows their exact order.
    for (u64 pos = 0; pos + 4 <= got;) {
        u32 cmd;
        tv_memcpy(&cmd, rbuf + pos, 4);
        tv_printf(" %x", cmd);
        pos += 4 + ((cmd >> 16) & 0x3fff);
    }
    tv_printf("\n");
}

static int stub(void) {
    bfd = (int)open_dev("/dev/binder");
    int v = -1;
    tv_printf("version %ld %d\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_VERSION, (i64)&v), v);
    u64 got;
    txn(BC_TRANSACTION, 0, 0x5f504e47, 0, "", 0, 0, 0);
    talk(&got);
    show("ping", got);
    struct binder_transaction_data r;
    // Two commands without payload are expected ahead of the reply, and with the reply's own
    // command word that makes 3 * 4 = 12 bytes before the transaction.
    tv_memcpy(&r, rbuf + 12, sizeof r);
    tv_printf("ping reply: size %lu, data %s\n", r.data_size, r.buffer && r.offsets ? "set" : "unset");
    txn(BC_TRANSACTION, 1, 1, 0, "", 0, 0, 0);
    talk(&got);
    show("handle 1", got);
    txn(BC_TRANSACTION, 0, 1, TF_ONE_WAY, "", 0, 0, 0);
    talk(&got);
    show("one-way", got);
    put32(BC_ENTER_LOOPER);
    talk(&got);
    show("no transaction", got);
    int zero = 0;
    tv_printf("context manager %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_CONTEXT_MGR, (i64)&zero));
    return 0;
}

static int version(void) {
    for (int i = 0; i < 2; i++) {
        bfd = (int)open_dev("/dev/binder");
        int v = -1;
        tv_printf("version %ld %d\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_VERSION, (i64)&v), v);
        tv_sys1(LX_NR_close, bfd);
    }
    return 0;
}

static int reopen(void) {
    int a = (int)open_dev("/dev/binder"), b = (int)open_dev("/dev/binder");
    int v = -1;
    tv_printf("first %ld, second %ld\n", tv_sys3(LX_NR_ioctl, a, BINDER_VERSION, (i64)&v),
              tv_sys3(LX_NR_ioctl, b, BINDER_VERSION, (i64)&v));
    tv_sys1(LX_NR_close, b);
    // The helpers go on with the first descriptor, to show that closing the second did not end its
    // connection. The reverse is then tried with a new second one.
    bfd = a;
    u64 got;
    txn(BC_TRANSACTION, 0, 1, TF_ONE_WAY, "", 0, 0, 0);
    tv_printf("second closed: first %ld\n", talk(&got));
    b = (int)open_dev("/dev/binder");
    tv_sys1(LX_NR_close, a);
    tv_printf("first closed: second %ld\n", tv_sys3(LX_NR_ioctl, b, BINDER_VERSION, (i64)&v));
    tv_printf("vndbinder %ld\n",
              tv_sys3(LX_NR_ioctl, (int)open_dev("/dev/vndbinder"), BINDER_SET_CONTEXT_MGR, (i64)&v));
    return 0;
}

static int polled(void) {
    bfd = (int)open_dev("/dev/binder");
    int ep = (int)tv_sys1(LX_NR_epoll_create1, 0);
    // On aarch64 an epoll event takes 16 bytes, the events in the first word and the caller's data
    // in the second, so two 64-bit values serve for it.
    u64 ev[2] = {1, 0};
    tv_printf("epoll_ctl %ld\n", tv_sys(LX_NR_epoll_ctl, ep, 1, bfd, (i64)ev, 0, 0));
    u64 got;
    // There is no other thread to end a blocked read, so a driver that slept here would hang the
    // probe.
    i64 r = talk(&got);
    tv_printf("read %ld: ", r);
    show("nothing to do", got);
    return 0;
}

#define THREAD_FLAGS 0x3d0f00ul // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS PARENT_SETTID CHILD_CLEARTID
// Shared by the threads started below, so one must be joined before the next is started.
static char stack[65536] __attribute__((aligned(16)));
static int ctid;
static volatile i64 thread_result;

// Keeps its request on its own stack and leaves wbuf and wlen alone, as the main thread may be
// using those.
static i64 read_only(void) {
    struct binder_write_read b = {0, 0, 0, sizeof rbuf, 0, (u64)rbuf};
    return tv_sys3(LX_NR_ioctl, bfd, BINDER_WRITE_READ, (i64)&b);
}

static int blocked_reader(void *arg) {
    (void)arg;
    thread_result = read_only();
    return 0;
}

static int one_way_to_nobody(void *arg) {
    (void)arg;
    u64 got;
    txn(BC_TRANSACTION, 0, 1, TF_ONE_WAY, "", 0, 0, 0);
    thread_result = talk(&got);
    show("new thread", got);
    return 0;
}

static void run_thread(int (*fn)(void *), int wait_ms) {
    // Set before the clone, since the kernel writes 0 here when the thread exits and join waits
    // for that. A later store could overwrite the 0 of a quick thread.
    ctid = -1;
    // The stack grows downwards, so the thread gets the end of the array.
    tv_clone(THREAD_FLAGS, stack + sizeof stack, 0, 0, &ctid, fn, 0);
    if (wait_ms) sleep_ms(wait_ms);
}

static void join(void) {
    while (ctid) tv_sys0(LX_NR_sched_yield);
}

// A thread waits in a read (in the daemon, or asleep in the stub) while the
// main thread closes the device.
static int threads(int stub) {
    bfd = (int)open_dev("/dev/binder");
    int v = -1;
    tv_printf("main connects: %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_VERSION, (i64)&v));
    // The 300 ms give the thread time to get into its read; a close that came earlier would test
    // something else.
    run_thread(blocked_reader, 300);
    tv_sys1(LX_NR_close, bfd);
    join();
    tv_printf("the blocked reader: %ld\n", thread_result);
    bfd = (int)open_dev("/dev/binder");
    // The main thread's connection was shut down; a stub read would sleep.
    if (!stub) tv_printf("reopened: main %ld\n", read_only());
    run_thread(one_way_to_nobody, 0);
    join();
    return 0;
}

static int fork_case(void) {
    bfd = (int)open_dev("/dev/binder");
    u64 got;
    txn(BC_TRANSACTION, 0, 1, 0, "", 0, 0, 0);
    talk(&got);
    show("parent", got);
    // Without a stack both sides go on from here, the child on its own copy of the memory. The
    // descriptor it later puts in bfd does not change the parent's.
    i64 pid = tv_clone(17, 0, 0, 0, 0, 0, 0);
    if (pid == 0) {
        txn(BC_TRANSACTION, 0, 1, 0, "", 0, 0, 0);
        talk(&got);
        show("child, inherited", got);
        bfd = (int)open_dev("/dev/binder");
        txn(BC_TRANSACTION, 0, 1, 0, "", 0, 0, 0);
        talk(&got);
        show("child, opened", got);
        // Ends the child here, so that it does not run the parent's part below.
        tv_sys1(LX_NR_exit_group, 0);
    }
    int st;
    // Waiting keeps the output in order and shows that the parent's connection still works after
    // the child has used its copy and exited.
    tv_sys(LX_NR_wait4, pid, (i64)&st, 0, 0, 0, 0);
    txn(BC_TRANSACTION, 0, 1, 0, "", 0, 0, 0);
    talk(&got);
    show("parent again", got);
    return 0;
}

static i64 now_us(void) {
    long ts[2];
    tv_sys2(LX_NR_clock_gettime, 1, (i64)ts); // clock_gettime(CLOCK_MONOTONIC)
    // Microseconds: 2 s and 500000 ns give 2000500.
    return ts[0] * 1000000 + ts[1] / 1000;
}

static int ping(long n) {
    bfd = (int)open_dev("/dev/binder");
    static char data[8] = "ping";
    i64 t0 = 0;
    // Rounds -100 to -1 warm up and are not timed; the clock starts at round 0, so exactly n calls
    // are measured.
    for (long i = -100; i < n; i++) {
        if (i == 0) t0 = now_us();
        txn(BC_TRANSACTION, 0, 5, 0, data, sizeof data, 0, 0);
        struct binder_transaction_data r;
        if (wait_for(BR_REPLY, 0, &r, 0) != BR_REPLY) {
            if (i < 0) { // the manager is not there yet
                sleep_ms(20);
                // Undoes the loop's own step, so a warm-up round that failed is repeated and the
                // full hundred still take place.
                i--;
                continue;
            }
            return 1;
        }
        // The release goes out in the ioctl of the next call, so a round costs no extra system
        // call.
        free_buffer(r.buffer);
    }
    tv_printf("ping %ld in %ld us\n", n, now_us() - t0);
    return 0;
}

static int devices(void) {
    int zero = 0;
    bfd = (int)open_dev("/dev/hwbinder");
    tv_printf("hwbinder context manager %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_CONTEXT_MGR, (i64)&zero));
    // The first descriptor stays open, so the role on hwbinder is still held when the one on
    // binder is asked for.
    bfd = (int)open_dev("/dev/binder");
    tv_printf("binder context manager %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_CONTEXT_MGR, (i64)&zero));
    return 0;
}

static int fault(void) {
    open_and_map("fault");
    // Announces 8 bytes of commands at an address where nothing is mapped, and no read. The call
    // after it shows whether the device still serves this process once the copy has failed.
    struct binder_write_read b = {8, 0, 0x10, 0, 0, 0};
    tv_printf("fault: write-read %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_WRITE_READ, (i64)&b));
    int zero = 0;
    tv_printf("fault: context manager %ld\n", tv_sys3(LX_NR_ioctl, bfd, BINDER_SET_CONTEXT_MGR, (i64)&zero));
    return 0;
}

static int badcall(void) {
    open_and_map("badcall");
    txn(BC_TRANSACTION, 0, 3, 0, "", 0, 0, 0);
    struct binder_transaction_data r;
    u32 got = wait_for(BR_REPLY, 0, &r, 0);
    // With BR_REPLY wanted, wait_for ends on a reply, a failed reply or a dead reply, so what is
    // left is the dead one.
    tv_printf("badcall: %s\n", got == BR_FAILED_REPLY ? "failed reply" : got == BR_REPLY ? "reply" : "dead reply");
    return 0;
}

// An unknown role, or ping without its count, gives 2, which keeps a wrong call apart from the 1
// of a role that gave up and the 3 of a failed ioctl.
int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    const char *role = argc > 1 ? argv[1] : "";
    if (!tv_strcmp(role, "manager")) return manager();
    if (!tv_strcmp(role, "server")) return server();
    if (!tv_strcmp(role, "client")) return client();
    if (!tv_strcmp(role, "stub")) return stub();
    if (!tv_strcmp(role, "version")) return version();
    if (!tv_strcmp(role, "reopen")) return reopen();
    if (!tv_strcmp(role, "polled")) return polled();
    if (!tv_strcmp(role, "threads")) return threads(argc > 2 && !tv_strcmp(argv[2], "stub"));
    if (!tv_strcmp(role, "fork")) return fork_case();
    if (!tv_strcmp(role, "ping") && argc > 2) return ping(tv_atol(argv[2]));
    if (!tv_strcmp(role, "devices")) return devices();
    if (!tv_strcmp(role, "fault")) return fault();
    if (!tv_strcmp(role, "badcall")) return badcall();
    return 2;
}
