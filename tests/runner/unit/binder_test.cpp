// The runner's Binder client against a socket standing in for the daemon:
// guest transactions become the golden frames, bad ones fail without
// reaching the daemon, delivered buffers are laid out and patched, reads
// hand whole commands, and only buffers handed out are freed.
#include "common/binderd_proto.h"
#include "platform/fd.h"
#include "runner/binder/binder.h"
#include "runner/binder/internal.h"
#include "runner/linux/fdtable.h"
#include "runner/linux/syscall.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The thread's connection to /dev/binder is one end of a socket pair; the
// test reads and writes the other.
struct Client : ::testing::Test {
    // Both ends are plain descriptors owned by the fixture: the client under test writes to ours,
    // and the test plays the daemon on theirs.
    int ours = -1, theirs = -1;
    void SetUp() override {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        ours = sp[0], theirs = sp[1];
        // The field holds the descriptor plus one, so 0 can mean no connection, as TearDown sets
        // it.
        bnd_thread(0).conn1 = ours + 1;
        // The thread's state outlives a single test, so commands left pending by an earlier one
        // would show up in this one.
        bnd_thread(0).plen = 0;
    }
    void TearDown() override {
        // The connection is forgotten before its descriptor is closed, so the thread state never
        // names a number that a later open could be given.
        bnd_thread(0).conn1 = 0;
        bnd_thread(0).plen = 0;
        close(ours);
        close(theirs);
    }
    // Returns what the client has written since the last call, or nothing, without waiting. That
    // is enough because the client runs on the test's own thread and has written before its call
    // returns. The socket is a stream, so several frames come back joined in one vector.
    std::vector<uint8_t> sent() const {
        std::vector<uint8_t> v(65536);
        pollfd p{theirs, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return {};
        ssize_t n = recv(theirs, v.data(), v.size(), MSG_DONTWAIT);
        v.resize(n > 0 ? (size_t)n : 0);
        return v;
    }
    // Lists the commands queued for the guest without consuming them.
    std::vector<uint32_t> pending_cmds() const {
        std::vector<uint32_t> v;
        const binder_thread_dev &td = bnd_thread(0);
        for (uint32_t pos = 0; pos + 4 <= td.plen;) {
            uint32_t cmd;
            memcpy(&cmd, td.pending + pos, 4);
            v.push_back(cmd);
            // A command's number carries its payload size in the ioctl encoding, so the walk needs
            // no table: a BR_REPLY with its 64 bytes of transaction data moves it on by 68.
            pos += 4 + linux_ioc_size(cmd);
        }
        return v;
    }
};

std::vector<uint8_t> golden(const char *name) {
    std::vector<uint8_t> buf(4096);
    // Cutting the vector to the returned length makes a comparison check the frame's size as well
    // as its bytes.
    buf.resize(binderd_golden_bytes(name, buf.data(), buf.size()));
    return buf;
}

// The offsets size is in bytes, hence n * 8. The structure only points at data and offs, so both
// must outlive its use.
linux_binder_transaction_data guest_txn(const void *data, uint64_t size, const uint64_t *offs, uint64_t n) {
    return {0, 0, 0, 0, 0, 0, size, n * 8, (uint64_t)(uintptr_t)data, (uint64_t)(uintptr_t)offs};
}

TEST_F(Client, AReplyWithABufferBecomesTheGoldenFrame) {
    static char winds[8] = "winds";
    uint8_t data[45];
    // The object takes 40 bytes and names 5 bytes at guest address 0x1000. The 5 bytes of plain
    // data after it make up the 45 of the array.
    linux_binder_buffer_object b{LX_BINDER_TYPE_PTR, 0, 0x1000, 5, 0, 0};
    memcpy(data, &b, sizeof b);
    memcpy(data + 40, "hello", 5);
    uint64_t offs[1] = {0};
    // Guest addresses below 4 GiB are taken as offsets into the window. The test passes data and
    // offs as host addresses, so they must lie above that range to be used as they are.
    ASSERT_GT((uint64_t)(uintptr_t)data, 0xffffffffull) << "host addresses must lie above the window";
    uint64_t base = tarvel_win_base;
    tarvel_win_base = (uint64_t)(uintptr_t)winds - 0x1000; // the guest's address 0x1000 names the buffer
    bnd_transaction(0, true, guest_txn(data, sizeof data, offs, 1));
    // The base is global to the process and goes back before the checks, so a failing one cannot
    // leave it shifted for later tests.
    tarvel_win_base = base;
    EXPECT_EQ(sent(), golden("reply with a buffer"));
    EXPECT_TRUE(pending_cmds().empty());
}

// A guest transaction of descriptor objects, and optionally a buffer holding
// further descriptors with an array object over them.
struct fixture {
    std::vector<uint8_t> data;
    std::vector<uint64_t> offs;
    std::vector<int32_t> array;
    void add(const void *o, size_t n) {
        // The offset is noted before the bytes are appended, so it marks the object's start.
        offs.push_back(data.size());
        data.insert(data.end(), (const uint8_t *)o, (const uint8_t *)o + n);
    }
    void fds(std::vector<int> list) {
        for (int fd : list) {
            // The cast through uint32_t keeps a negative descriptor from filling the upper half of
            // the handle with ones.
            linux_flat_binder_object o{LX_BINDER_TYPE_FD, 0, (uint64_t)(uint32_t)fd, 0};
            add(&o, sizeof o);
        }
    }
    // The buffer's length is given apart from n, so a case can declare a buffer too short for its
    // array.
    void with_array(int fd, int n, uint64_t buffer_bytes) {
        array.assign(n, fd);
        linux_binder_buffer_object b{LX_BINDER_TYPE_PTR, 0, 0, buffer_bytes, 0, 0};
        // The parent is an index into the offsets. It is read before the buffer object is added,
        // so it is the index that object is about to get: 1 after a single descriptor object.
        linux_binder_fd_array_object a{LX_BINDER_TYPE_FDA, 0, (uint64_t)n, offs.size(), 0};
        add(&b, sizeof b);
        add(&a, sizeof a);
    }
    // The array's address goes into the buffer objects only now, when the vector has its final
    // storage. The result points into this fixture, which must stay alive and unchanged while it
    // is used.
    linux_binder_transaction_data txn() {
        for (uint64_t off : offs) {
            uint32_t type;
            memcpy(&type, data.data() + off, 4);
            uint64_t at = (uint64_t)(uintptr_t)array.data();
            if (type == LX_BINDER_TYPE_PTR) memcpy(data.data() + off + 8, &at, 8);
        }
        return guest_txn(data.data(), data.size(), offs.data(), offs.size());
    }
};

TEST_F(Client, TransactionsThatCannotBeSentFailLocally) {
    int file = open("/dev/null", O_RDONLY);
    // The copy is moved into the runner's own descriptor range, which a guest must not be able to
    // send from. It is open, so only its range can be the reason for the refusal.
    int priv = tarvel_fd_to_private(dup(file));
    ASSERT_GE(priv, tarvel_fd_private_base());
    int unused = 3000;
    ASSERT_LT(fcntl(unused, F_GETFD), 0);
    fixture limit, past_buffer, private_fd, not_open, past_data, unknown;
    limit.fds({file});
    // 64 descriptors fill 256 bytes exactly, so only the total of 65 is wrong here.
    limit.with_array(file, 64, 256);
    past_buffer.fds({file});
    // Four descriptors need 16 bytes and the buffer declares 12.
    past_buffer.with_array(file, 4, 12);
    private_fd.fds({priv});
    not_open.fds({unused});
    past_data.fds({file});
    // An object of 24 bytes starting at 8 would end at 32, past the 24 bytes of data.
    past_data.offs = {8};
    // Read as a little-endian number, these four bytes are the type 0x7a7a2a85 of the message
    // expected below.
    uint8_t odd[24] = {0x85, '*', 'z', 'z'};
    unknown.add(odd, sizeof odd);
    const struct {
        const char *what;
        fixture *f;
    } cases[] = {
        {"65 descriptors", &limit},
        {"a descriptor array past its buffer", &past_buffer},
        {"a runner-private descriptor", &private_fd},
        {"a descriptor that is not open", &not_open},
        {"an object past the data", &past_data},
        {"an unknown object type", &unknown},
    };
    testing::internal::CaptureStderr();
    for (auto &c : cases) {
        bnd_thread(0).plen = 0;
        bnd_transaction(0, false, c.f->txn());
        EXPECT_EQ(pending_cmds(), std::vector<uint32_t>{LX_BR_FAILED_REPLY}) << c.what;
        EXPECT_TRUE(sent().empty()) << c.what;
    }
    // The whole text is compared, so the other cases must fail without printing a line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarvel: binder object type 0x7a7a2a85 is not supported\n");
    // Within the limit the same kind of transaction goes out, its descriptors with it.
    fixture ok;
    ok.fds({file});
    ok.with_array(file, 63, 252);
    bnd_thread(0).plen = 0;
    bnd_transaction(0, false, ok.txn());
    EXPECT_TRUE(pending_cmds().empty());
    auto frame = sent();
    ASSERT_GE(frame.size(), 40u);
    // The transaction follows the frame's 8-byte header.
    binderd_txn t;
    memcpy(&t, frame.data() + 8, sizeof t);
    EXPECT_EQ(t.fd_count, 64u);
    // The objects take 24 + 40 + 32 = 96 bytes, and the buffer's 252 bytes are padded to 256 after
    // them.
    EXPECT_EQ(t.main_size, 96u);
    EXPECT_EQ(t.data_size, 96u + 256);
    close(file);
    close(priv);
}

// A delivered reply: a parent buffer of 24 bytes, a child buffer of 8 bytes
// whose address goes into the parent at 16, and an array of two descriptors
// in the parent at 0. The guest data is 112 bytes; the parent's copy lies at
// 112, the child's at child_lo.
std::vector<uint8_t> delivered_buffers(uint64_t child_lo) {
    binderd_delivered d{};
    d.data_size = 112 + 24 + 8;
    d.object_count = 3;
    d.fd_count = 2;
    d.main_size = 112;
    // The packed fields hold two 32-bit halves, the low one first: 112 | 24ull << 32 is a copy at
    // 112 of 24 bytes, and 0 | 16ull << 32 is parent 0, offset 16.
    binderd_obj recs[3] = {
        {0, BINDERD_OBJ_PTR, 0, 0, 112 | 24ull << 32, 0},
        {40, BINDERD_OBJ_PTR, BINDERD_BUF_HAS_PARENT, 0, child_lo | 8ull << 32, 0 | 16ull << 32},
        {80, BINDERD_OBJ_FDA, 0, 0, 0 | 2ull << 32, 0},
    };
    std::vector<uint8_t> p(sizeof d + d.data_size + sizeof recs);
    memcpy(p.data(), &d, sizeof d);
    // The child's bytes lie at 112 + 24 = 136 whatever child_lo says, so another value makes the
    // record point away from them. All other data stays zero, which lets the test see which
    // addresses were filled in.
    memcpy(p.data() + sizeof d + 136, "childbuf", 8);
    memcpy(p.data() + sizeof d + d.data_size, recs, sizeof recs);
    return p;
}

TEST_F(Client, DeliveredBuffersArePatchedInsideTheirBlock) {
    // 136 is the right place, 8 lies inside the guest's own objects, and 4096 is past the 144
    // bytes of data.
    for (uint64_t child_lo : {136ull, 8ull, 4096ull}) {
        bnd_thread(0).plen = 0;
        auto p = delivered_buffers(child_lo);
        int fds[2] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
        bnd_received(0, BINDERD_EV_REPLY, p.data(), (uint32_t)p.size(), fds, 2);
        ASSERT_EQ(pending_cmds(), std::vector<uint32_t>{LX_BR_REPLY});
        linux_binder_transaction_data t;
        memcpy(&t, bnd_thread(0).pending + 4, sizeof t);
        EXPECT_EQ(t.data_size, 112u);
        EXPECT_EQ(t.offsets_size, 24u);
        auto *block = (uint8_t *)(uintptr_t)t.buffer;
        // In the block handed to the guest, three 8-byte offsets sit between the data and the
        // copies, so the parent's copy starts at 136 and the child's at 160, 24 further on than in
        // the frame.
        uint8_t *area = block + 112 + 24;
        uint64_t parent_at, child_at, patched;
        int32_t array[2];
        // The address field is 8 bytes into a buffer object: at 8 for the parent, and at 40 + 8 =
        // 48 for the child.
        memcpy(&parent_at, block + 8, 8);
        memcpy(&child_at, block + 48, 8);
        memcpy(&patched, area + 16, 8);
        memcpy(array, area, 8);
        EXPECT_EQ(parent_at, (uint64_t)(uintptr_t)area) << child_lo;
        EXPECT_EQ(array[0], fds[0]);
        EXPECT_EQ(array[1], fds[1]);
        if (child_lo == 136) {
            EXPECT_EQ(child_at, (uint64_t)(uintptr_t)(area + 24));
            EXPECT_EQ(patched, child_at);
            EXPECT_EQ(std::string((char *)area + 24, 8), "childbuf");
        } else {
            // A bad child does not fail the reply: it is still delivered, with the parent's
            // address and the descriptor array in place.
            EXPECT_EQ(child_at, 0u) << "a child outside the appended copies gets no address: " << child_lo;
            EXPECT_EQ(patched, 0u) << child_lo;
        }
        bnd_free_buffer(0, t.buffer);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(Client, ReadsHandWholeCommandsAndFreeOnlyWhatWasHandedOut) {
    int dev_fd = open("/dev/null", O_RDWR);
    // The table entry is what makes the runner treat this descriptor as a Binder device.
    tarvel_fd_set(dev_fd, TARVEL_FD_BINDER, 2);
    // The daemon's answer to the coming read: the golden delivered
    // transaction, one-way, with hold id 7.
    auto answer = golden("delivered transaction");
    uint32_t oneway = 1, hold = 7;
    // The two values are laid over the golden frame at fixed byte positions, which must follow any
    // change to the layout of a delivered transaction.
    memcpy(answer.data() + 20 + 20, &oneway, 4);
    memcpy(answer.data() + 20 + 52, &hold, 4);
    // The answer is queued before the read is made, since a blocking read on this single thread
    // would otherwise wait for good.
    ASSERT_EQ(write(theirs, answer.data(), answer.size()), (ssize_t)answer.size());

    uint8_t out[256];
    linux_binder_write_read bwr{0, 0, 0, 8, 0, (uint64_t)(uintptr_t)out};
    ASSERT_EQ(binder_ioctl(dev_fd, LX_BINDER_WRITE_READ, (uint64_t)(uintptr_t)&bwr), 0);
    // After the 4 bytes of BR_NOOP only 4 of the 8 are left, and the transaction needs 4 + 72. It
    // stays pending whole instead of being cut.
    EXPECT_EQ(bwr.read_consumed, 4u) << "only BR_NOOP fits";
    EXPECT_EQ(sent(), golden("read, blocking"));
    bwr.read_size = sizeof out;
    ASSERT_EQ(binder_ioctl(dev_fd, LX_BINDER_WRITE_READ, (uint64_t)(uintptr_t)&bwr), 0);
    ASSERT_EQ(bwr.read_consumed, 4u + 4 + 72);
    uint32_t cmd;
    memcpy(&cmd, out + 4, 4);
    EXPECT_EQ(cmd, LX_BR_TRANSACTION_SEC_CTX);
    linux_binder_transaction_data_ext t;
    memcpy(&t, out + 8, sizeof t);
    EXPECT_EQ(t.tr.target, 0x5000u);
    EXPECT_EQ(t.tr.sender_pid, 1234);
    EXPECT_EQ(t.tr.sender_euid, 10001u);
    EXPECT_EQ(std::string((char *)(uintptr_t)t.tr.buffer, t.tr.data_size), "ABCD");
    EXPECT_STREQ((char *)(uintptr_t)t.extra, "u:r:tarvel:s0");
    EXPECT_TRUE(sent().empty()) << "the pending command needed no read of the daemon";

    testing::internal::CaptureStderr();
    uint8_t frees[3][12];
    // A valid free, the same address again, and an address inside the block: only the first is one
    // the runner still has handed out.
    uint64_t addrs[3] = {t.tr.buffer, t.tr.buffer, t.tr.buffer + 8};
    for (int i = 0; i < 3; i++) {
        // Commands in a write buffer are packed without padding, so the 8-byte address follows
        // directly at 4.
        memcpy(frees[i], &LX_BC_FREE_BUFFER, 4);
        memcpy(frees[i] + 4, &addrs[i], 8);
    }
    bwr = {sizeof frees, 0, (uint64_t)(uintptr_t)frees, 0, 0, 0};
    ASSERT_EQ(binder_ioctl(dev_fd, LX_BINDER_WRITE_READ, (uint64_t)(uintptr_t)&bwr), 0);
    // A refused free does not stop the batch: all 36 bytes are consumed.
    EXPECT_EQ(bwr.write_consumed, sizeof frees);
    // One valid free yields two frames, 8 + 4 bytes to release the hold and 8 + 8 to report the
    // node's one-way transaction done, 28 in all. The refused ones add nothing.
    std::vector<uint8_t> want(28);
    binderd_put(want.data(), BINDERD_FREE_HOLDS, &hold, 4);
    uint64_t node = 0x5000;
    binderd_put(want.data() + 12, BINDERD_ONEWAY_DONE, &node, 8);
    EXPECT_EQ(sent(), want);
    std::string err = testing::internal::GetCapturedStderr();
    char line[128];
    snprintf(line, sizeof line,
             "tarvel: binder: BC_FREE_BUFFER of %#llx, which this runner did not hand out\n",
             (unsigned long long)addrs[0]);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    snprintf(line, sizeof line,
             "tarvel: binder: BC_FREE_BUFFER of %#llx, which this runner did not hand out\n",
             (unsigned long long)addrs[2]);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The entry goes before the descriptor is closed, so a later file given the same number is not
    // taken for a Binder device.
    tarvel_fd_clear(dev_fd);
    close(dev_fd);
}

} // namespace
