// The Binder daemon protocol on both architectures: every golden frame built
// from the layouts, and the object checks that both ends make.
#include "common/binderd_proto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds protocol frames by hand from the structs and compares them byte for byte with the stored
// golden frames, then feeds object lists to the checker that decides whether a transaction is well
// formed. The small helpers nest: bytes and text make pieces, cat joins them, event puts an event
// head before a payload, and this one adds the 8-byte frame head around the body. The last test
// closes the circle by running the checker on a golden frame, so the layouts and the checks have
// to agree.
std::vector<uint8_t> frame(uint32_t kind, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> m(8 + body.size());
    binderd_put(m.data(), kind, body.data(), (uint32_t)body.size());
    return m;
}

// Copies the value's memory as it stands, so the argument's type sets the length on the wire: 1u
// gives 4 bytes and 0x5000ull gives 8.
template <typename T> std::vector<uint8_t> bytes(const T &v) {
    return std::vector<uint8_t>((const uint8_t *)&v, (const uint8_t *)&v + sizeof v);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Leaves out the string's NUL and pads with zeros up to pad_to, without ever cutting: "hello" with
// 8 becomes five letters and three zeros.
std::vector<uint8_t> text(const char *s, size_t pad_to = 0) {
    std::vector<uint8_t> v(s, s + strlen(s));
    v.resize(std::max(v.size(), pad_to));
    return v;
}

std::vector<uint8_t> event(uint32_t ev, const std::vector<uint8_t> &payload) {
    binderd_event_head h{1, ev, (uint32_t)payload.size()};
    return frame(BINDERD_EVENTS, cat({bytes(h), payload}));
}

std::vector<uint8_t> golden(const char *name) {
    std::vector<uint8_t> buf(4096);
    // The builder returns the frame's length, and the buffer is cut to it so that the comparison
    // covers sizes as well as bytes.
    buf.resize(binderd_golden_bytes(name, buf.data(), buf.size()));
    return buf;
}

// The guest's buffer object as it lies in the data: type, flags, buffer,
// length, parent, parent offset.
struct guest_ptr_obj {
    uint32_t type, flags;
    uint64_t buffer, length, parent, parent_offset;
};

TEST(BinderdProto, GoldenFramesFromTheLayouts) {
    guest_ptr_obj ptr{0x70742a85, 0, 0x1000, 5, 0, 0};
    // The copy "winds" starts at 48, after the 40-byte object and "hello" padded to 8, and is 5
    // bytes long; the offset is in the low half and the length in the high half. The data is thus
    // 56 bytes, of which the guest's own part is 40 + 5 = 45.
    binderd_obj buf_rec{0, BINDERD_OBJ_PTR, 0, 0, 48 | 5ull << 32, 0};
    binderd_delivered dl{0x5000, 0x5008, 2, 0, 1234, 10001, 4, 0, 0, 1, 4, 0};
    uint32_t zero = 0;
    const struct {
        const char *name;
        std::vector<uint8_t> built;
    } cases[] = {
        {"hello", frame(BINDERD_HELLO, bytes(binderd_hello{1234, 1235, 10001, 1}))},
        {"context manager", frame(BINDERD_CONTEXT_MGR, bytes(binderd_ctxmgr{0x7000, 0x7008, 0x1000, 0}))},
        {"read, blocking", frame(BINDERD_READ, bytes(1u))},
        {"read, at once", frame(BINDERD_READ, bytes(0u))},
        {"transaction",
         frame(BINDERD_TRANSACTION, cat({bytes(binderd_txn{0, 0, 1, 0, 4, 0, 0, 0}), text("ABCD")}))},
        {"reply with a buffer",
         frame(BINDERD_TRANSACTION, cat({bytes(binderd_txn{1, 0, 0, 0, 56, 1, 0, 45}), bytes(ptr),
                                         text("hello", 8), text("winds", 8), bytes(buf_rec)}))},
        {"BC_ACQUIRE handle 3", frame(BINDERD_REF_OP, bytes(binderd_ref_op{1, 3}))},
        {"BC_REQUEST_DEATH_NOTIFICATION handle 1 cookie 0xc0",
         frame(BINDERD_DEATH_NOTICE, bytes(binderd_death{0, 1, 0xc0}))},
        {"BC_REGISTER_LOOPER", frame(BINDERD_LOOPER, bytes(1u))},
        {"BINDER_SET_MAX_THREADS 4", frame(BINDERD_MAX_THREADS, bytes(4u))},
        {"one-way done for node 0x5000", frame(BINDERD_ONEWAY_DONE, bytes(0x5000ull))},
        {"free holds 7", frame(BINDERD_FREE_HOLDS, bytes(7u))},
        {"BC_ACQUIRE_DONE node 0x5000", frame(BINDERD_REF_DONE, bytes(binderd_ref_done{0x5000, 1, 0}))},
        {"no work", frame(BINDERD_EVENTS, bytes(zero))},
        {"transaction complete", event(BINDERD_EV_COMPLETE, {})},
        {"context manager busy", event(BINDERD_EV_BUSY, {})},
        {"BR_INCREFS node 0x5000 cookie 0x5008",
         event(BINDERD_EV_INCREFS, bytes(binderd_ref_event{0x5000, 0x5008, 0}))},
        {"delivered transaction", event(BINDERD_EV_TRANSACTION, cat({bytes(dl), text("ABCD")}))},
    };
    // Equal counts make a golden frame that is added without a built counterpart fail here.
    ASSERT_EQ(sizeof cases / sizeof cases[0], sizeof binderd_goldens / sizeof binderd_goldens[0]);
    for (auto &c : cases) EXPECT_EQ(c.built, golden(c.name)) << c.name;
}

TEST(BinderdProto, SizeRules) {
    // The control buffer has room for 64 descriptors, the same limit that makes 65 fail in the
    // object checks.
    EXPECT_EQ(BINDERD_CTRL_SPACE, CMSG_SPACE(64 * sizeof(int)));
    const uint32_t mins[][2] = {{BINDERD_HELLO, 16}, {BINDERD_CONTEXT_MGR, 24},  {BINDERD_TRANSACTION, 32},
                                {BINDERD_REF_OP, 8}, {BINDERD_DEATH_NOTICE, 16}, {BINDERD_LOOPER, 0},
                                {BINDERD_READ, 0},   {BINDERD_REF_DONE, 16},     {BINDERD_FREE_HOLDS, 0}};
    for (auto &m : mins) EXPECT_EQ(binderd_min_body(m[0]), m[1]) << m[0];
    // A main size counts only from 1 up to the data size; 0 or a larger value means that all the
    // data is the guest's own.
    EXPECT_EQ(binderd_main_size(24, 13), 13u);
    EXPECT_EQ(binderd_main_size(24, 0), 24u);
    EXPECT_EQ(binderd_main_size(24, 25), 24u);
}

// Objects of a transaction with 96 bytes of guest data and 64 bytes of
// buffer copies (data_size 160, main_size 96), two descriptors.
TEST(BinderdProto, ObjectChecks) {
    // Takes value and extra before flags, unlike the struct itself, so that the rows can leave out
    // what is 0.
    auto rec = [](uint32_t off, uint32_t kind, uint64_t value, uint64_t extra = 0, uint32_t flags = 0) {
        return binderd_obj{off, kind, flags, 0, value, extra};
    };
    auto buf = [](uint64_t at, uint64_t len) { return at | len << 32; };
    auto parent = [](uint64_t idx, uint64_t off) { return idx | off << 32; };
    // Kinds 1 and 258 take 24 bytes of guest data and kind 4 takes 40, so one at 80 or 64 would
    // end at 104, past 96. Buffer copies must lie between 96 and 160: 72 bytes from 96 would end
    // at 168. A child's pointer takes 8 bytes in its parent: at 24 it just fits into 32, but at 12
    // it needs 20 of 16. Two descriptors take 8 bytes, so from offset 4 they overrun a parent of
    // 8.
    const struct {
        const char *what;
        std::vector<binderd_obj> objs;
        bool ok;
    } cases[] = {
        {"binder, handle and descriptor", {rec(0, 1, 0x10, 0x18), rec(24, 258, 3), rec(48, 3, 1)}, true},
        {"a buffer and a child patched into it",
         {rec(0, 4, buf(96, 32)), rec(40, 4, buf(128, 16), parent(0, 24), 1)},
         true},
        {"a descriptor array in a buffer",
         {rec(0, 4, buf(96, 32)), rec(40, 5, buf(0, 2), parent(0, 8))},
         true},
        {"an object past the guest data", {rec(80, 1, 0x10)}, false},
        {"a buffer object past the guest data", {rec(64, 4, buf(96, 8))}, false},
        {"objects out of order", {rec(24, 1, 0x10), rec(0, 1, 0x20)}, false},
        {"overlapping objects", {rec(0, 1, 0x10), rec(16, 1, 0x20)}, false},
        {"an unknown kind", {rec(0, 7, 0)}, false},
        {"a descriptor index beyond the list", {rec(0, 3, 2)}, false},
        {"a buffer inside the guest data", {rec(0, 4, buf(88, 8))}, false},
        {"a buffer past the data", {rec(0, 4, buf(96, 72))}, false},
        {"a buffer at an odd place", {rec(0, 4, buf(100, 8))}, false},
        {"a parent that comes later",
         {rec(0, 4, buf(96, 8), parent(1, 0), 1), rec(40, 4, buf(104, 8))},
         false},
        {"a parent that is no buffer", {rec(0, 1, 0x10), rec(24, 4, buf(96, 8), parent(0, 0), 1)}, false},
        {"a child patch beyond its parent",
         {rec(0, 4, buf(96, 16)), rec(40, 4, buf(112, 8), parent(0, 12), 1)},
         false},
        {"a descriptor array beyond the list",
         {rec(0, 4, buf(96, 32)), rec(40, 5, buf(1, 2), parent(0, 0))},
         false},
        {"a descriptor array beyond its parent",
         {rec(0, 4, buf(96, 8)), rec(40, 5, buf(0, 2), parent(0, 4))},
         false},
    };
    for (auto &c : cases)
        EXPECT_EQ(binderd_check_objects(160, 96, c.objs.data(), (uint32_t)c.objs.size(), 2), c.ok) << c.what;
    // Going 8 over the limit keeps the size a multiple of 8, so that only the cap can refuse it.
    EXPECT_FALSE(binderd_check_objects(BINDERD_MAX_DATA + 8, 0, nullptr, 0, 0)) << "data beyond the cap";
    EXPECT_FALSE(binderd_check_objects(8, 0, nullptr, 0, 65)) << "65 descriptors";

    auto g = golden("reply with a buffer");
    binderd_txn t;
    memcpy(&t, g.data() + 8, sizeof t);
    // The data starts at byte 40, after the 8-byte frame head and the 32-byte transaction head,
    // and the object records follow right behind the data.
    EXPECT_TRUE(binderd_check_objects(t.data_size, t.main_size,
                                      (const binderd_obj *)(g.data() + 40 + t.data_size), t.object_count,
                                      t.fd_count));
}

} // namespace
