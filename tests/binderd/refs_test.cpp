// Nodes, handles and reference counts through the real daemon: numbering,
// the reference events and their acknowledgements, refusals, holds of
// delivered buffers, frozen references and the statistics line.
#include "client.h"
#include "rig.h"

#include "binderd/binderd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace {

using ev = std::vector<uint32_t>;
std::string flat(size_t n = 24) {
    return std::string(n, '\0');
}

std::string log_line(const bt::thread &t, const std::string &rest) {
    return "[binderd] " + std::to_string(t.pid) + "/" + std::to_string(t.tid) + rest;
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(BinderdRefs, HandleNumbers) {
    bt::daemon d("numbers");
    bt::road r(d);
    // S sends its node to M a second time: the same handle.
    r.st.txn(0, 1, flat(), {bt::binder_obj(0, 0x5000, 0x5008)});
    EXPECT_EQ(bt::events(r.st, 1), ev{1});
    bt::event e = r.mt.poll(true);
    EXPECT_EQ(e.objs().at(0).value, 1u);
    r.mt.reply("");
    EXPECT_EQ(bt::events(r.mt, 1), ev{1});
    EXPECT_EQ(bt::events(r.st, 1), ev{12});
    r.mt.u32_msg(BINDERD_FREE_HOLDS, e.txn().hold_id);

    // C numbers its own handles from 1; released and received again, a new one.
    e = r.lookup();
    EXPECT_EQ(e.objs().at(0).kind, BINDERD_OBJ_HANDLE);
    EXPECT_EQ(e.objs().at(0).value, 1u);
    EXPECT_NE(e.txn().hold_id, 0u);
    r.ct.u32_msg(BINDERD_FREE_HOLDS, e.txn().hold_id);
    e = r.lookup();
    EXPECT_EQ(e.objs().at(0).value, 2u);

    // A node sent back to its owner arrives as the owner's binder.
    r.ct.txn(2, 3, flat(), {bt::handle_obj(0, 2)});
    EXPECT_EQ(bt::events(r.ct, 1), ev{1});
    e = r.st.poll(true);
    ASSERT_EQ(e.objs().size(), 1u);
    EXPECT_EQ(e.objs()[0].kind, BINDERD_OBJ_BINDER);
    EXPECT_EQ(e.objs()[0].value, 0x5000u);
    EXPECT_EQ(e.objs()[0].extra, 0x5008u);
}

TEST(BinderdRefs, ReleaseFollowsTheLastReference) {
    for (bool acked : {true, false}) {
        bt::daemon d(acked ? "release" : "pending");
        bt::road r(d);
        if (!acked) {
            // S has not acknowledged its acquire yet: a fresh node 0x6000.
            r.st.txn(0, 1, flat(), {bt::binder_obj(0, 0x6000, 0x6008)});
            EXPECT_EQ(bt::events(r.st, 3), (ev{5, 6, 1}));
            r.st.ref_done(0x6000, false);
            bt::event e = r.mt.poll(true);
            r.mt.reply("");
            EXPECT_EQ(bt::events(r.mt, 1), ev{1});
            EXPECT_EQ(bt::events(r.st, 1), ev{12});
            r.mt.u32_msg(BINDERD_FREE_HOLDS, e.txn().hold_id);
            r.st.read(true);
            EXPECT_TRUE(r.st.quiet()) << "the node waits for its acknowledgement";
            r.st.ref_done(0x6000, true);
        } else {
            r.mt.u32_msg(BINDERD_FREE_HOLDS, r.m_hold);
            r.st.read(true);
        }
        bt::event e = r.st.next();
        EXPECT_EQ(e.ev, BINDERD_EV_RELEASE) << acked;
        EXPECT_EQ(e.u64(0), acked ? 0x5000u : 0x6000u);
        EXPECT_EQ(bt::events(r.st, 1), ev{BINDERD_EV_DECREFS}) << acked;
    }
}

TEST(BinderdRefs, RefusedOperations) {
    bt::daemon d("refused");
    bt::road r(d);
    bt::event e = r.lookup();
    // C's only strong reference is the one its buffer holds.
    r.ct.ref_op(2, 1);
    EXPECT_TRUE(d.wait_log(
        log_line(r.ct, ": BC_RELEASE on handle 1 refused: it has no strong reference of its own\n")))
        << d.err();
    r.ct.ref_op(3, 1);
    EXPECT_TRUE(d.wait_log(
        log_line(r.ct, ": BC_DECREFS on handle 1 refused: it has no weak reference of its own\n")));
    r.ct.ref_op(1, 7);
    EXPECT_TRUE(d.wait_log(log_line(r.ct, ": BC_ACQUIRE on handle 7 refused: no such handle\n")));
    // Its own reference may go again.
    r.ct.ref_op(1, 1);
    r.ct.ref_op(2, 1);
    r.ct.read(false);
    EXPECT_EQ(r.ct.next().count, 0u);
    EXPECT_EQ(count(d.err(), " refused: "), 3) << d.err();
}

TEST(BinderdRefs, AStrongHandleNobodyHoldsStronglyIsRefused) {
    bt::daemon d("weak");
    bt::road r(d, true);
    bt::event e = r.lookup(true);
    ASSERT_EQ(e.objs().at(0).kind, BINDERD_OBJ_HANDLE | BINDERD_OBJ_WEAK);
    r.ct.txn(0, 4, flat(), {bt::handle_obj(0, 1)});
    EXPECT_EQ(bt::events(r.ct, 1), ev{BINDERD_EV_DEAD_REPLY});
    EXPECT_TRUE(d.wait_log(log_line(r.ct, " sends handle 1 (node 0x5000 of " + std::to_string(r.s.pid) +
                                              ") as a strong reference, and nobody has one\n")))
        << d.err();
    r.ct.ref_op(1, 1);
    EXPECT_TRUE(d.wait_log(
        log_line(r.ct, ": BC_ACQUIRE on handle 1 refused: nobody has a strong reference to its node\n")));
}

TEST(BinderdRefs, RefusalsLoggedUpToFiftyWithoutVerbose) {
    for (bool verbose : {false, true}) {
        bt::daemon d(verbose ? "many-v" : "many", {}, verbose);
        bt::proc p(d);
        bt::thread t = p.connect();
        for (int i = 0; i < 60; i++) t.ref_op(2, 9);
        t.read(false);
        EXPECT_EQ(t.next().count, 0u);
        EXPECT_EQ(count(d.err(), "refused: no such handle"), verbose ? 60 : 50);
    }
}

TEST(BinderdRefs, ReleasingTheLastReferenceDropsDeathNotices) {
    bt::daemon d("forget");
    bt::road r(d);
    bt::event e = r.lookup();
    r.ct.death(false, 1, 0xd1);
    r.ct.u32_msg(BINDERD_FREE_HOLDS, e.txn().hold_id);
    EXPECT_EQ(r.ct.poll(false).count, 0u);
    r.st.close();
    ASSERT_TRUE(d.wait_log("[binderd] process " + std::to_string(r.s.pid) + " is gone\n"));
    r.ct.read(false);
    EXPECT_EQ(r.ct.next().count, 0u);
}

// Frozen references are never released while their processes live; with
// statistics on, what every process held is gone when they are.
TEST(BinderdRefs, FrozenReferencesAndTheStatisticsLine) {
    for (bool frozen : {false, true}) {
        std::vector<std::string> env{"TARVEL_BINDER_STATS=1"};
        if (frozen) env.push_back("TARVEL_BINDER_REFS=0");
        bt::daemon d(frozen ? "frozen" : "stats", env);
        {
            bt::road r(d);
            uint32_t c_hold = r.lookup().txn().hold_id;
            r.ct.txn(1, 5, flat(), {bt::binder_obj(0, 0xc0, 0xc8)});
            EXPECT_EQ(bt::events(r.ct, 3), (ev{5, 6, 1}));
            bt::event call = r.st.poll(true);
            EXPECT_EQ(call.objs().at(0).kind, BINDERD_OBJ_HANDLE);
            r.st.reply("");
            r.st.u32_msg(BINDERD_FREE_HOLDS, call.txn().hold_id);
            EXPECT_EQ(bt::events(r.st, 1), ev{1});
            EXPECT_EQ(bt::events(r.ct, 1), ev{12});
            r.ct.u32_msg(BINDERD_FREE_HOLDS, c_hold);
            r.mt.u32_msg(BINDERD_FREE_HOLDS, r.m_hold);
            EXPECT_EQ(r.ct.poll(false).count, 0u);
            EXPECT_EQ(r.mt.poll(false).count, 0u);
            bt::event e = r.st.poll(false);
            if (frozen)
                EXPECT_EQ(e.count, 0u);
            else
                EXPECT_EQ(e.ev, BINDERD_EV_RELEASE);
        }
        // S's node, C's node and the context manager's; M's and C's handles on
        // S's node and S's on C's. C never acknowledged its node, so only S's
        // node was released while its owner lived.
        std::string want = std::string("[binderd] references") +
                           (frozen ? " (never released: TARVEL_BINDER_REFS=0)" : "") +
                           ": 0 nodes, 0 handles, 0 held by buffers; so far " + (frozen ? "0" : "1") +
                           " BR_RELEASE sent, 3 nodes and 3 handles gone, 0 refused\n";
        EXPECT_TRUE(d.wait_log(want, 4000)) << d.err();
    }
}

namespace {
std::string frame(uint32_t kind, const void *body, uint32_t len) {
    std::string f(8 + len, '\0');
    binderd_put((uint8_t *)f.data(), kind, body, len);
    return f;
}

// Everything the thread has queued, taken with reads that do not wait, 128
// in one write, until one finds nothing: the event number and the first
// word of each event's payload (a reference event's pointer).
std::vector<std::pair<uint32_t, uint64_t>> take_all(const bt::thread &t) {
    const int BATCH = 128;
    uint32_t no_block = 0;
    std::string reads;
    for (int i = 0; i < BATCH; i++) reads += frame(BINDERD_READ, &no_block, 4);
    std::vector<std::pair<uint32_t, uint64_t>> got;
    std::vector<uint8_t> buf;
    for (bool empty = false; !empty;) {
        t.raw(reads);
        buf.clear();
        size_t at = 0;
        for (int answers = 0; answers < BATCH;) {
            binderd_frame f;
            if (buf.size() - at >= sizeof f) {
                memcpy(&f, buf.data() + at, sizeof f);
                if (buf.size() - at - sizeof f >= f.len) {
                    uint32_t count = 0, event = 0;
                    uint64_t word = 0;
                    memcpy(&count, buf.data() + at + 8, 4);
                    if (count && f.len >= 12) memcpy(&event, buf.data() + at + 12, 4);
                    if (count && f.len >= 20) memcpy(&word, buf.data() + at + 20, 8);
                    if (count)
                        got.push_back({event, word});
                    else
                        empty = true;
                    at += sizeof f + f.len;
                    answers++;
                    continue;
                }
            }
            uint8_t chunk[1 << 16];
            pollfd pf{t.fd, POLLIN, 0};
            ssize_t n = poll(&pf, 1, 3000) == 1 ? recv(t.fd, chunk, sizeof chunk, 0) : -1;
            if (n <= 0) return got;
            buf.insert(buf.end(), chunk, chunk + n);
        }
    }
    return got;
}

// What a receiver does with the weak binder objects it gets: keeps every
// buffer, takes a weak reference on each handle and frees the buffer, or
// frees the buffer.
enum keep { BUFFERS, HANDLES, NOTHING };
const int PER_TXN = 64;

// C of the road sends a one-way transaction of PER_TXN weak binder objects
// (to M, or to S through its handle 1) and acknowledges its nodes' first weak
// references, as a client does; the answer it read.
uint32_t send_objects(const bt::road &road, int to, const std::vector<uint64_t> &ptrs) {
    std::vector<binderd_obj> objs;
    for (size_t i = 0; i < ptrs.size(); i++)
        objs.push_back(bt::binder_obj(24 * (uint32_t)i, ptrs[i], ptrs[i] + 8, true));
    road.ct.txn(to == 0 ? 0 : 1, 1, flat(24 * ptrs.size()), objs, {}, BINDERD_TF_ONE_WAY);
    uint32_t answer = 0;
    std::string dones;
    for (auto [event, ptr] : take_all(road.ct)) {
        if (event == BINDERD_EV_INCREFS) {
            binderd_ref_done rd{ptr, 0, 0};
            dones += frame(BINDERD_REF_DONE, &rd, sizeof rd);
        } else if (event == BINDERD_EV_COMPLETE || event == BINDERD_EV_FAILED) {
            answer = event;
        }
    }
    if (!dones.empty()) road.ct.raw(dones);
    return answer;
}

// The receiver (M, or S) takes the next transaction, keeps what it is told
// (the hold ids of kept buffers, the handles it took references on, in
// *kept_ids), and finishes the one-way call. False when no transaction came.
bool receive_objects(const bt::road &road, int to, keep kept, std::vector<uint32_t> *kept_ids = nullptr) {
    const bt::thread &rt = to == 0 ? road.mt : road.st;
    const uint64_t node = to == 0 ? 0x100 : 0x5000;
    bt::event e = rt.poll(true);
    if (e.ev != BINDERD_EV_TRANSACTION) return false;
    std::string frames;
    uint32_t hold = e.txn().hold_id;
    if (kept == HANDLES) {
        for (const binderd_obj &o : e.objs()) {
            binderd_ref_op op{0, (uint32_t)o.value};
            frames += frame(BINDERD_REF_OP, &op, sizeof op);
            if (kept_ids) kept_ids->push_back((uint32_t)o.value);
        }
    }
    if (kept == BUFFERS && kept_ids) kept_ids->push_back(hold);
    if (kept != BUFFERS) frames += frame(BINDERD_FREE_HOLDS, &hold, 4);
    frames += frame(BINDERD_ONEWAY_DONE, &node, 8);
    rt.raw(frames);
    return true;
}

// M gives S a node of its own, and S gets it (behind what is left of a flood).
bool another_call_goes_on(const bt::road &road) {
    road.mt.txn(1, 2, flat(), {bt::binder_obj(0, 0xabc0, 0xabc8, true)});
    if (bt::events(road.mt, 2) != ev{BINDERD_EV_INCREFS, BINDERD_EV_COMPLETE}) return false;
    for (int i = 0; i < 4; i++) {
        bt::event se = road.st.poll(true);
        if (se.ev == BINDERD_EV_TRANSACTION && se.txn().code == 2) return se.objs().size() == 1;
    }
    return false;
}
} // namespace

// A process that sends weak binder objects (64 to a transaction, one-way)
// to a receiver that keeps what it gets, acknowledging its reference events
// as a client does. A process has at most 65536 nodes, 65536 handles, and
// 65536 references held by buffers it has not freed; past a cap the
// transaction fails (its sender reads BR_FAILED_REPLY, and so do all its
// later ones while the cap is full), one log line says which cap, and the
// daemon's resident size stays bounded. A receiver that frees what it gets
// is never refused, however many pointers come and go. The others' calls
// with objects go on.
TEST(BinderdRefs, ObjectsOfOneProcessAreBounded) {
    const long BOUND_KB = 48 << 10;
    const int OBJECTS = 300000;
    struct row {
        const char *what;
        bool new_ptrs;
        keep kept;
        int receivers; // M, or M and S in turn
        const char *line;
    } rows[] = {
        {"the same pointer, the receiver keeps every buffer", false, BUFFERS, 1,
         " keeps 65536 references in buffers it has not freed"},
        {"new pointers, the receiver keeps a handle on each", true, HANDLES, 1, " has 65536 handles"},
        {"new pointers to two receivers that keep a handle on each", true, HANDLES, 2, " has 65536 nodes"},
        {"new pointers, the receiver frees each", true, NOTHING, 1, nullptr},
    };
    for (const row &r : rows) {
        bt::daemon d("objects", {}, false);
        bt::road road(d);
        ASSERT_EQ(road.lookup(true).ev, BINDERD_EV_REPLY) << r.what; // C's handle 1 is S's node
        uint64_t next_ptr = 0x10000000;
        int refused = 0, taken_after = 0, n = 0;
        long peak = 0;
        for (int sent = 0; sent < OBJECTS; sent += PER_TXN, n++) {
            int to = n % r.receivers;
            std::vector<uint64_t> ptrs;
            for (int i = 0; i < PER_TXN; i++) ptrs.push_back(r.new_ptrs ? next_ptr += 0x10 : 0x7000);
            uint32_t answer = send_objects(road, to, ptrs);
            ASSERT_NE(answer, 0u) << r.what << ": no answer to transaction " << n;
            if (answer == BINDERD_EV_FAILED) {
                refused++;
                continue;
            }
            if (refused) taken_after++;
            ASSERT_TRUE(receive_objects(road, to, r.kept)) << r.what;
            if (n % 64 == 0) peak = std::max(peak, bt::rss_kb(d.pid));
        }
        peak = std::max(peak, bt::rss_kb(d.pid));
        EXPECT_LT(peak, BOUND_KB) << r.what;
        EXPECT_EQ(taken_after, 0) << r.what << ": taken again while the cap was full";
        if (r.line) {
            EXPECT_GT(refused, 0) << r.what;
            EXPECT_TRUE(d.wait_log(r.line)) << r.what << "\n" << d.err().substr(0, 2000);
            EXPECT_EQ(count(d.err(), r.line), 1) << r.what << ": one line, not one a transaction";
        } else {
            EXPECT_EQ(refused, 0) << r.what << "\n" << d.err().substr(0, 2000);
        }
        EXPECT_TRUE(another_call_goes_on(road)) << r.what;
    }
}

// A cap that was reached is left again when what filled it is released: the
// receiver frees the buffers it kept, or drops the references it took, and
// the sender's objects are taken again, as many as the first time, round
// after round. Whatever a refused transaction took or counted is given back,
// so a long-lived process that goes over a cap now and then is not wedged.
TEST(BinderdRefs, ACapReachedIsLeftWhenWhatFilledItGoes) {
    const int ROUNDS = 3, MOST = 65536 / PER_TXN + 8;
    struct row {
        const char *what;
        bool new_ptrs;
        keep kept;
        int receivers;
        const char *line;
    } rows[] = {
        {"buffers kept, then freed", false, BUFFERS, 1, " keeps 65536 references in buffers"},
        {"handles kept, then released", true, HANDLES, 1, " has 65536 handles"},
        {"nodes handed to two receivers, then released", true, HANDLES, 2, " has 65536 nodes"},
    };
    for (const row &r : rows) {
        bt::daemon d("churn", {}, false);
        bt::road road(d);
        ASSERT_EQ(road.lookup(true).ev, BINDERD_EV_REPLY) << r.what;
        uint64_t next_ptr = 0x10000000;
        int first = -1;
        for (int round = 0; round < ROUNDS; round++) {
            std::vector<uint32_t> kept[2];
            int taken = 0;
            bool refused = false;
            for (int n = 0; n < MOST && !refused; n++) {
                int to = n % r.receivers;
                std::vector<uint64_t> ptrs;
                for (int i = 0; i < PER_TXN; i++) ptrs.push_back(r.new_ptrs ? next_ptr += 0x10 : 0x7000);
                uint32_t answer = send_objects(road, to, ptrs);
                ASSERT_NE(answer, 0u) << r.what << ", round " << round << ": no answer to transaction " << n;
                refused = answer == BINDERD_EV_FAILED;
                if (refused) break;
                taken++;
                ASSERT_TRUE(receive_objects(road, to, r.kept, &kept[to])) << r.what << ", round " << round;
            }
            if (!refused) {
                ADD_FAILURE() << r.what << ", round " << round << ": " << taken
                              << " transactions taken and no cap reached";
                break;
            }
            if (first < 0) first = taken;
            EXPECT_EQ(taken, first) << r.what << ", round " << round << ": the cap came sooner";
            EXPECT_GE(taken, 65536 / PER_TXN - 2) << r.what;
            // What filled the cap goes; C reads the reference events that follow.
            for (int to = 0; to < r.receivers; to++) {
                const bt::thread &rt = to == 0 ? road.mt : road.st;
                std::string frames;
                for (uint32_t id : kept[to]) {
                    if (r.kept == BUFFERS) {
                        frames += frame(BINDERD_FREE_HOLDS, &id, 4);
                    } else {
                        binderd_ref_op op{3, id}; // BC_DECREFS
                        frames += frame(BINDERD_REF_OP, &op, sizeof op);
                    }
                }
                rt.raw(frames);
                EXPECT_EQ(rt.poll(false).count, 0u) << r.what; // all of them handled
            }
            take_all(road.ct);
        }
        EXPECT_EQ(count(d.err(), r.line), 1) << r.what << "\n" << d.err().substr(0, 2000);
        EXPECT_EQ(count(d.err(), " refused: "), 0) << r.what << "\n" << d.err().substr(0, 2000);
        std::vector<uint64_t> ptrs(PER_TXN);
        for (uint64_t &p : ptrs) p = next_ptr += 0x10;
        EXPECT_EQ(send_objects(road, 0, ptrs), (uint32_t)BINDERD_EV_COMPLETE) << r.what;
        EXPECT_TRUE(receive_objects(road, 0, NOTHING)) << r.what;
        EXPECT_TRUE(another_call_goes_on(road)) << r.what;
    }
}

TEST(BinderdRefs, HoldIdsSkipZero) {
    g_next_hold_id = 0xfffffffd;
    uint32_t got[4];
    for (uint32_t &g : got) g = next_hold_id();
    EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{0xfffffffe, 0xffffffff, 1, 2}));
}

} // namespace
