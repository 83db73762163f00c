// Nodes, handles and reference counts through the real daemon: numbering,
// the reference events and their acknowledgements, refusals, holds of
// delivered buffers, frozen references and the statistics line.
#include "client.h"
#include "rig.h"

#include "binderd/binderd.h"

#include <gtest/gtest.h>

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

TEST(BinderdRefs, HoldIdsSkipZero) {
    g_next_hold_id = 0xfffffffd;
    uint32_t got[4];
    for (uint32_t &g : got) g = next_hold_id();
    EXPECT_EQ(std::vector<uint32_t>(got, got + 4), (std::vector<uint32_t>{0xfffffffe, 0xffffffff, 1, 2}));
}

} // namespace
