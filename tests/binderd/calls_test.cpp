// Calls between stand-in guest processes through the real daemon: the
// context manager, transactions and replies, nested calls, one-way queues,
// descriptors, buffers, death and teardown, and the bounds that keep one
// client from hurting the others.
#include "client.h"
#include "rig.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using ev = std::vector<uint32_t>;
std::string flat(size_t n = 24) {
    return std::string(n, '\0');
}

// The thread's process becomes the context manager: node 0x100, cookie 0x108.
void become_manager(const bt::thread &t) {
    t.context_mgr(0x100, 0x108);
    EXPECT_EQ(t.next().count, 0u);
}

// C calls the context manager, and M's thread takes the call.
bt::event call_manager(const bt::thread &ct, const bt::thread &mt, uint32_t code) {
    ct.txn(0, code, "");
    EXPECT_EQ(bt::events(ct, 1), ev{1});
    return mt.poll(true);
}

TEST(BinderdCalls, CallAndReplyThroughTheContextManager) {
    bt::daemon d("call");
    bt::proc m(d, 1000), c(d, 10001);
    int wake[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake), 0);
    bt::thread mt = m.connect(true, wake[1]);
    close(wake[1]);
    become_manager(mt);
    EXPECT_TRUE(d.wait_log("[binderd] process " + std::to_string(m.pid) + " is the context manager\n"));

    // Nobody of M waits in a read: the call stays queued and M's wake socket gets a byte.
    bt::thread ct = c.connect();
    ct.txn(0, 7, "ping");
    EXPECT_EQ(bt::events(ct, 1), ev{1});
    char b = 0;
    ASSERT_EQ(recv(wake[0], &b, 1, 0), 1);
    EXPECT_EQ(b, 1);

    bt::event e = mt.poll(true);
    ASSERT_EQ(e.ev, BINDERD_EV_TRANSACTION);
    binderd_delivered t = e.txn();
    EXPECT_EQ(t.target, 0x100u);
    EXPECT_EQ(t.cookie, 0x108u);
    EXPECT_EQ(t.code, 7u);
    EXPECT_EQ(t.sender_pid, (uint32_t)c.pid);
    EXPECT_EQ(t.sender_uid, 10001u);
    EXPECT_EQ(t.secctx, 0u);
    EXPECT_EQ(t.hold_id, 0u);
    EXPECT_EQ(e.data(), "ping");

    mt.reply("pong");
    EXPECT_EQ(bt::events(mt, 1), ev{1});
    e = ct.poll(true);
    ASSERT_EQ(e.ev, BINDERD_EV_REPLY);
    EXPECT_EQ(e.data(), "pong");
    EXPECT_EQ(e.txn().target, 0u);
    EXPECT_EQ(e.txn().sender_pid, (uint32_t)m.pid);
    EXPECT_EQ(e.txn().sender_uid, 1000u);
    close(wake[0]);
}

TEST(BinderdCalls, SecurityContextForTheContextManager) {
    for (uint32_t flags : {0u, 0x1000u}) {
        bt::daemon d("secctx");
        bt::proc m(d), c(d);
        bt::thread mt = m.connect(), ct = c.connect();
        mt.context_mgr(0x100, 0x108, flags);
        EXPECT_EQ(mt.next().count, 0u);
        ct.txn(0, 1, "");
        EXPECT_EQ(mt.poll(true).txn().secctx, flags ? 1u : 0u) << flags;
    }
}

TEST(BinderdCalls, ContextManagerTakenWhileItsOwnerLives) {
    bt::daemon d("ctxmgr");
    bt::proc a(d), b(d);
    bt::thread at = a.connect(), bt_ = b.connect();
    become_manager(at);
    bt_.context_mgr(0x200, 0x208);
    bt::event e = bt_.next();
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.ev, BINDERD_EV_BUSY);
    // Calls still reach the first.
    bt_.txn(0, 3, "");
    EXPECT_EQ(at.poll(true).txn().target, 0x100u);
    at.reply("");
    EXPECT_EQ(bt::events(bt_, 2), (ev{1, 12}));
    at.close();
    ASSERT_TRUE(d.wait_log("[binderd] process " + std::to_string(a.pid) + " is gone\n"));
    bt_.context_mgr(0x200, 0x208);
    EXPECT_EQ(bt_.next().count, 0u);
}

TEST(BinderdCalls, NestedCallRunsOnTheWaitingThread) {
    bt::daemon d("nested");
    bt::proc a(d), b(d);
    bt::thread a1 = a.connect(), a2 = a.connect(), b1 = b.connect();
    become_manager(b1);
    a2.read(true); // an idle thread of A
    a1.txn(0, 1, flat(), {bt::binder_obj(0, 0xa0, 0xa8)});
    EXPECT_EQ(bt::events(a1, 3), (ev{5, 6, 1}));
    a1.read(true); // waits for the reply

    bt::event e = b1.poll(true);
    ASSERT_EQ(e.ev, BINDERD_EV_TRANSACTION);
    ASSERT_EQ(e.objs().size(), 1u);
    EXPECT_EQ(e.objs()[0].kind, BINDERD_OBJ_HANDLE);
    uint32_t h = (uint32_t)e.objs()[0].value;
    b1.txn(h, 2, "back");
    EXPECT_EQ(bt::events(b1, 1), ev{1});

    e = a1.next();
    ASSERT_EQ(e.ev, BINDERD_EV_TRANSACTION);
    EXPECT_EQ(e.txn().target, 0xa0u);
    EXPECT_EQ(e.data(), "back");
    EXPECT_TRUE(a2.quiet());
    a1.reply("inner");
    EXPECT_EQ(bt::events(a1, 1), ev{1});
    e = b1.poll(true);
    EXPECT_EQ(e.data(), "inner");
    b1.reply("outer");
    EXPECT_EQ(bt::events(b1, 1), ev{1});
    e = a1.poll(true);
    EXPECT_EQ(e.ev, BINDERD_EV_REPLY);
    EXPECT_EQ(e.data(), "outer");
    EXPECT_TRUE(a2.quiet());
}

TEST(BinderdCalls, OneWayCallsQueuedPerNode) {
    bt::daemon d("oneway");
    bt::proc m(d), c(d);
    bt::thread mt = m.connect(), ct = c.connect();
    become_manager(mt);
    ct.txn(0, 1, "first", {}, {}, BINDERD_TF_ONE_WAY);
    ct.txn(0, 2, "second", {}, {}, BINDERD_TF_ONE_WAY);
    EXPECT_EQ(bt::events(ct, 2), (ev{1, 1}));
    bt::event e = mt.poll(true);
    EXPECT_EQ(e.txn().code, 1u);
    EXPECT_EQ(e.txn().flags, BINDERD_TF_ONE_WAY);
    EXPECT_EQ(mt.poll(false).count, 0u) << "the second waits until the first buffer is freed";
    mt.u64_msg(BINDERD_ONEWAY_DONE, 0x100);
    e = mt.poll(true);
    EXPECT_EQ(e.txn().code, 2u);
    EXPECT_EQ(e.data(), "second");
}

TEST(BinderdCalls, ServerDeath) {
    bt::daemon d("death");
    bt::road r(d);
    bt::event e = r.lookup();
    ASSERT_EQ(e.ev, BINDERD_EV_REPLY);
    ASSERT_EQ(e.objs().size(), 1u);
    uint32_t h = (uint32_t)e.objs()[0].value;
    EXPECT_EQ(h, 1u);

    bt::thread c2 = r.c.connect();
    c2.death(false, h, 0xd1);
    r.ct.txn(h, 5, "call");
    EXPECT_EQ(bt::events(r.ct, 1), ev{1});
    EXPECT_EQ(r.st.poll(true).txn().code, 5u);
    c2.read(true);
    r.ct.read(true);
    r.st.close();
    e = r.ct.next();
    EXPECT_EQ(e.ev, BINDERD_EV_DEAD_REPLY);
    e = c2.next();
    EXPECT_EQ(e.ev, BINDERD_EV_DEAD_BINDER);
    EXPECT_EQ(e.u64(0), 0xd1u);

    c2.death(false, h, 0xd2);
    e = c2.poll(true);
    EXPECT_EQ(e.ev, BINDERD_EV_DEAD_BINDER);
    EXPECT_EQ(e.u64(0), 0xd2u);
    r.ct.txn(h, 6, "again");
    EXPECT_EQ(bt::events(r.ct, 1), ev{BINDERD_EV_DEAD_REPLY});

    r.mt.close();
    ASSERT_TRUE(d.wait_log("[binderd] process " + std::to_string(r.m.pid) + " is gone\n"));
    r.ct.txn(0, 7, "");
    EXPECT_EQ(bt::events(r.ct, 1), ev{BINDERD_EV_FAILED});
}

TEST(BinderdCalls, SpawnLooperRequests) {
    bt::daemon d("spawn");
    bt::proc m(d), c(d);
    bt::thread l1 = m.connect(), ct = c.connect();
    become_manager(l1);
    l1.u32_msg(BINDERD_LOOPER, 0);
    for (int round = 0; round < 2; round++) {
        ct.txn(0, 1, "", {}, {}, BINDERD_TF_ONE_WAY);
        EXPECT_EQ(bt::events(ct, 1), ev{1});
        EXPECT_EQ(l1.poll(true).ev, BINDERD_EV_TRANSACTION);
        l1.u64_msg(BINDERD_ONEWAY_DONE, 0x100);
        bt::event e = l1.poll(false);
        // One request until a thread registers.
        if (round == 0)
            EXPECT_EQ(e.ev, BINDERD_EV_SPAWN);
        else
            EXPECT_EQ(e.count, 0u);
    }
    bt::thread l2 = m.connect();
    l2.u32_msg(BINDERD_LOOPER, 1);
    l2.poll(false); // registered before the next call
    ct.txn(0, 1, "", {}, {}, BINDERD_TF_ONE_WAY);
    EXPECT_EQ(bt::events(ct, 1), ev{1});
    EXPECT_EQ(l1.poll(true).ev, BINDERD_EV_TRANSACTION);
    EXPECT_EQ(l1.poll(false).ev, BINDERD_EV_SPAWN);
}

// A pipe's write end, checked by writing through what arrived.
bool same_pipe(int sent_read_end, int got) {
    if (write(got, "x", 1) != 1) return false;
    char b;
    return read(sent_read_end, &b, 1) == 1 && b == 'x';
}

TEST(BinderdCalls, DescriptorsRideWithTheirFrame) {
    bt::daemon d("fds");
    bt::proc m(d), c(d);
    bt::thread mt = m.connect(), ct = c.connect(), c2 = c.connect(false);
    become_manager(mt);
    int p1[2], p2[2], w[2];
    ASSERT_EQ(pipe2(p1, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, w), 0);
    // Two descriptors of a transaction and a hello's wake socket from another
    // thread of the same process, at the same time.
    ct.txn(0, 1, flat(48), {bt::fd_obj(0, 0), bt::fd_obj(24, 1)}, {p1[1], p2[1]});
    c2.hello(10000, w[1]);
    bt::event e = mt.poll(true);
    ASSERT_EQ(e.fds.size(), 2u);
    EXPECT_TRUE(same_pipe(p1[0], e.fds[0]));
    EXPECT_TRUE(same_pipe(p2[0], e.fds[1]));
    for (int fd : e.fds) close(fd);
    mt.reply("");
    EXPECT_EQ(bt::events(mt, 1), ev{1});

    // A dropped frame's descriptors are closed, not handed to the next one.
    std::vector<uint8_t> bad(32);
    binderd_txn t{0, 0, 1, 0, 0, 0, 65, 0};
    memcpy(bad.data(), &t, sizeof t);
    ct.send(BINDERD_TRANSACTION, bad.data(), bad.size(), {p1[1]});
    std::vector<uint8_t> one(32 + 24 + 32);
    t = {0, 0, 2, 0, 24, 1, 1, 0};
    binderd_obj fd0 = bt::fd_obj(0, 0);
    memcpy(one.data(), &t, sizeof t);
    memcpy(one.data() + 56, &fd0, sizeof fd0);
    ct.send(BINDERD_TRANSACTION, one.data(), one.size());
    e = mt.poll(true);
    EXPECT_EQ(e.txn().code, 2u);
    EXPECT_TRUE(e.fds.empty());
    for (int fd : {p1[0], p1[1], p2[0], p2[1], w[0], w[1]}) close(fd);
}

TEST(BinderdCalls, BuffersPassAndMalformedObjectsFail) {
    bt::daemon d("sg");
    bt::proc m(d), c(d);
    bt::thread mt = m.connect(), ct = c.connect();
    become_manager(mt);

    // The golden reply: 45 bytes of guest data, a 5-byte buffer copied after it.
    EXPECT_EQ(call_manager(ct, mt, 1).ev, BINDERD_EV_TRANSACTION);
    mt.golden("reply with a buffer");
    EXPECT_EQ(bt::events(mt, 1), ev{1});
    bt::event e = ct.poll(true);
    ASSERT_EQ(e.ev, BINDERD_EV_REPLY);
    EXPECT_EQ(e.txn().data_size, 56u);
    EXPECT_EQ(e.txn().main_size, 45u);
    ASSERT_EQ(e.objs().size(), 1u);
    EXPECT_EQ(e.objs()[0].value, 48 | 5ull << 32);
    EXPECT_EQ(e.data().substr(48, 5), "winds");

    // Records that do not fit the data fail the call; a reply that does not
    // fit fails its caller, who is not left waiting.
    binderd_obj past{40, BINDERD_OBJ_BINDER, 0, 0, 0x10, 0};
    ct.txn(0, 2, flat(48), {past});
    EXPECT_EQ(bt::events(ct, 1), ev{BINDERD_EV_FAILED});
    EXPECT_EQ(call_manager(ct, mt, 3).txn().code, 3u);
    mt.reply(flat(48), {bt::fd_obj(0, 0)});
    EXPECT_EQ(bt::events(mt, 1), ev{1});
    EXPECT_EQ(bt::events(ct, 1), ev{BINDERD_EV_FAILED});
}

TEST(BinderdCalls, UntranslatableReplyFailsItsCaller) {
    bt::daemon d("badreply");
    bt::proc m(d), c(d);
    bt::thread mt = m.connect(), ct = c.connect();
    become_manager(mt);
    EXPECT_EQ(call_manager(ct, mt, 1).ev, BINDERD_EV_TRANSACTION);
    mt.reply(flat(), {bt::handle_obj(0, 99)});
    EXPECT_EQ(bt::events(mt, 1), ev{1});
    EXPECT_EQ(bt::events(ct, 1), ev{BINDERD_EV_FAILED});
    // The caller's depth is unwound: it takes process work again, which a
    // thread with an outgoing call does not. C's node makes that work.
    ct.txn(0, 2, flat(), {bt::binder_obj(0, 0xc0, 0xc8)});
    EXPECT_EQ(bt::events(ct, 3), (ev{5, 6, 1}));
    bt::event e = mt.poll(true);
    ASSERT_EQ(e.objs().size(), 1u);
    uint32_t h = (uint32_t)e.objs()[0].value;
    mt.reply("");
    EXPECT_EQ(bt::events(mt, 1), ev{1});
    EXPECT_EQ(bt::events(ct, 1), ev{BINDERD_EV_REPLY});
    mt.txn(h, 3, "work");
    EXPECT_EQ(bt::events(mt, 1), ev{1});
    e = ct.poll(true, 1000);
    EXPECT_EQ(e.ev, BINDERD_EV_TRANSACTION) << (e.timeout ? "not taken: the depth stayed up" : "");
    EXPECT_EQ(e.txn().code, 3u);
}

TEST(BinderdCalls, NestingBeyond32Fails) {
    bt::daemon d("nest32");
    bt::proc a(d), b(d);
    bt::thread a1 = a.connect(), b1 = b.connect();
    become_manager(b1);
    a1.txn(0, 0, flat(), {bt::binder_obj(0, 0xa0, 0xa8)});
    EXPECT_EQ(bt::events(a1, 3), (ev{5, 6, 1}));
    bt::event e = b1.poll(true);
    uint32_t h = (uint32_t)e.objs().at(0).value;
    // Calls go back and forth on the same two threads, each one nested in the last.
    int depth_b = 1, depth_a = 0;
    for (uint32_t code = 1;; code++) {
        bool from_b = code % 2;
        const bt::thread &from = from_b ? b1 : a1, &to = from_b ? a1 : b1;
        from.txn(from_b ? h : 0, code, "");
        EXPECT_EQ(bt::events(from, 1), ev{1});
        int &depth = from_b ? depth_a : depth_b;
        if (depth == 32) {
            to.read(true); // waits for its own reply, as a caller does
            EXPECT_EQ(bt::events(from, 1), ev{BINDERD_EV_FAILED}) << "call " << code;
            EXPECT_TRUE(to.quiet());
            break;
        }
        e = to.poll(true);
        ASSERT_EQ(e.txn().code, code);
        depth++;
    }
    EXPECT_EQ(depth_b, 32);
}

TEST(BinderdCalls, ClosingThreadAnswersQueuedCallers) {
    bt::daemon d("ownqueue");
    bt::proc a(d), b(d);
    bt::thread a1 = a.connect(), a2 = a.connect(), b1 = b.connect();
    become_manager(b1);
    a1.txn(0, 1, flat(), {bt::binder_obj(0, 0xa0, 0xa8)});
    EXPECT_EQ(bt::events(a1, 3), (ev{5, 6, 1}));
    bt::event e = b1.poll(true);
    // B calls back into A: the call waits in a1's own queue, and a1 goes away.
    b1.txn((uint32_t)e.objs().at(0).value, 2, "");
    EXPECT_EQ(bt::events(b1, 1), ev{1});
    a1.close();
    EXPECT_EQ(bt::events(b1, 1), ev{BINDERD_EV_DEAD_REPLY});
    a2.read(false);
    EXPECT_EQ(a2.next().count, 0u);
}

TEST(BinderdCalls, QueueSpaceIsBounded) {
    bt::daemon d("space");
    bt::proc m(d), c1(d, 10001), c2(d, 10002), c3(d, 10003);
    bt::thread mt = m.connect(), t1 = c1.connect(), t2 = c2.connect(), t3 = c3.connect();
    become_manager(mt);
    // Nobody of M reads: one-way calls of 100 KiB pile up to half the space,
    // each sender's to half of that.
    std::string big(100 << 10, 'o');
    int taken = 0;
    for (const bt::thread *t : {&t1, &t2, &t3}) {
        int mine = 0;
        for (int i = 0; i < 3; i++) {
            t->txn(0, 1, big, {}, {}, BINDERD_TF_ONE_WAY);
            uint32_t got = bt::events(*t, 1)[0];
            if (got == 1)
                mine++;
            else
                EXPECT_EQ(got, BINDERD_EV_FAILED);
        }
        EXPECT_EQ(mine, t == &t3 ? 1 : 2);
        taken += mine;
    }
    EXPECT_EQ(taken, 5);
    // The rest of the space still takes synchronous calls, up to half of the
    // space for each sender.
    for (int i = 0; i < 3; i++) {
        t1.txn(0, 2, big);
        EXPECT_EQ(bt::events(t1, 1), ev{1}) << i;
    }
    t1.txn(0, 2, big);
    EXPECT_EQ(bt::events(t1, 1), ev{BINDERD_EV_FAILED});
    t2.txn(0, 2, big);
    EXPECT_EQ(bt::events(t2, 1), ev{1});
}

// One app floods a target with calls of 4 KiB from many threads (or many
// processes of its uid), each thread reading its answers and calling again,
// so that it keeps the target's queue as full as the daemon lets it. It has
// half of the target's queue space, and a quarter for one-way calls (half of
// their half), and no more: another app's call to the same target goes
// through while the flood goes on, and the target finds it behind the flood.
TEST(BinderdCalls, OneAppTakesAtMostItsShareOfATargetsQueue) {
    struct row {
        const char *what;
        int procs, threads;
        uint32_t flags;
        uint32_t other; // the uid of the other caller
    } rows[] = {
        {"calls from 16 threads of one process", 1, 16, 0, 10058},
        {"one-way calls from 16 threads of one process", 1, 16, BINDERD_TF_ONE_WAY, 10058},
        {"calls from 4 processes of one uid, 4 threads each", 4, 4, 0, 10058},
        {"calls from 4 processes of one uid, and a system process's call", 4, 4, 0, 1000},
    };
    for (const row &r : rows) {
        bt::daemon d("share", {}, false);
        bt::proc m(d, 1000), o(d, r.other);
        bt::thread mt = m.connect(), ot = o.connect();
        become_manager(mt);
        std::vector<std::unique_ptr<bt::proc>> fp;
        std::vector<bt::thread> ft;
        for (int i = 0; i < r.procs; i++) {
            fp.push_back(std::make_unique<bt::proc>(d, 10057));
            for (int j = 0; j < r.threads; j++) ft.push_back(fp.back()->connect());
        }
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0}, taken{0};
        std::vector<std::thread> flooders;
        std::string data(4096, 'f');
        for (const bt::thread &t : ft)
            flooders.emplace_back([&] {
                while (!stop) {
                    t.txn(0, 1, data, {}, {}, r.flags);
                    uint32_t got = bt::events(t, 1)[0];
                    if (got == BINDERD_EV_FAILED)
                        refused++;
                    else if (got == BINDERD_EV_COMPLETE)
                        taken++;
                    else
                        break;
                }
            });
        for (int i = 0; i < 1000 && refused < 100; i++) usleep(10000);
        EXPECT_GE(refused, 100) << r.what << ": the flood never filled its share";
        ot.txn(0, 77, data, {}, {}, r.flags);
        EXPECT_EQ(bt::events(ot, 1), ev{BINDERD_EV_COMPLETE}) << r.what;
        stop = true;
        for (std::thread &t : flooders) t.join();
        // The target's queue held the flood's share: 512 KiB of calls
        // (256 KiB one-way), 64 bytes of each counted on top of its data.
        int want = r.flags ? (256 << 10) / (4096 + 64) : (512 << 10) / (4096 + 64);
        bool seen = false;
        int flood = 0;
        for (int i = 0; i < 4 * want && !seen; i++) {
            bt::event e = mt.poll(true);
            if (e.ev == BINDERD_EV_COMPLETE) continue;
            if (e.ev != BINDERD_EV_TRANSACTION) {
                ADD_FAILURE() << r.what << ": event " << e.ev << " where a call was due";
                break;
            }
            seen = e.txn().code == 77;
            flood += !seen;
            if (r.flags)
                mt.u64_msg(BINDERD_ONEWAY_DONE, 0x100);
            else
                mt.reply(seen ? "m" : "");
        }
        EXPECT_TRUE(seen) << r.what;
        EXPECT_LE(flood, want) << r.what;
        EXPECT_GE(flood, want - 2 * r.procs * r.threads) << r.what;
        if (!r.flags) {
            EXPECT_EQ(ot.poll(true).data(), "m") << r.what;
        }
    }
}

// A process that opens more connections than any guest process has threads
// gets 1024; the daemon closes the others at once, with one log line, and
// takes new ones of it again as it closes some. Another process still
// connects and calls.
TEST(BinderdCalls, ConnectionsOfOneProcessAreBounded) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_GE(rl.rlim_cur, 2048u) << "too few descriptors for this test";
    bt::daemon d("conns", {}, false);
    bt::proc m(d, 1000), f(d, 10057), o(d, 10058);
    bt::thread mt = m.connect();
    become_manager(mt);
    std::vector<bt::thread> ft;
    for (int i = 0; i < 1100; i++) ft.push_back(f.connect());
    int open = 0, closed = 0;
    for (const bt::thread &t : ft) {
        t.read(false);
        bt::event e = t.next();
        open += !e.closed && !e.timeout && e.count == 0;
        closed += e.closed;
    }
    EXPECT_EQ(open, 1024);
    EXPECT_EQ(closed, 1100 - 1024);
    EXPECT_TRUE(d.wait_log("process " + std::to_string(f.pid) + " has 1024 connections")) << d.err();
    std::string log = d.err();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log; // listening, manager, the cap
    bt::thread ot = o.connect();
    EXPECT_EQ(call_manager(ot, mt, 3).txn().code, 3u);
    mt.reply("m");
    EXPECT_EQ(bt::events(mt, 1), ev{BINDERD_EV_COMPLETE});
    EXPECT_EQ(ot.poll(true).data(), "m");
    for (int i = 0; i < 10; i++) ft[i].close();
    usleep(100000);
    bt::thread again = f.connect();
    again.read(false);
    EXPECT_EQ(again.next().count, 0u);
    EXPECT_FALSE(again.next(0).closed);
}

// A process that starts frames with 64 descriptors each on many threads and
// never finishes them leaves the daemon 1024 of them in all, with one log
// line; another process's descriptors still pass.
TEST(BinderdCalls, DescriptorsOfUnfinishedFramesAreBounded) {
    bt::daemon d("halfsent", {}, false);
    bt::proc m(d, 1000), f(d, 10057), o(d, 10058);
    bt::thread mt = m.connect(), ot = o.connect();
    become_manager(mt);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    auto open_fds = [&] {
        return std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid) + "/fd"),
                             std::filesystem::directory_iterator{});
    };
    long before = open_fds();
    std::vector<bt::thread> ft;
    binderd_frame head{BINDERD_TRANSACTION, 32 + 64 * 24 + 64 * 32};
    for (int i = 0; i < 24; i++) {
        ft.push_back(f.connect());
        iovec iov{&head, sizeof head};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[BINDERD_CTRL_SPACE];
        std::vector<int> fds(64, p[1]);
        binderd_attach_fds(&mh, ctrl, fds.data(), fds.size());
        ASSERT_EQ(sendmsg(ft.back().fd, &mh, MSG_NOSIGNAL), (ssize_t)sizeof head);
    }
    EXPECT_TRUE(d.wait_log("process " + std::to_string(f.pid) + " has sent 1024 descriptors")) << d.err();
    // The frames of the other threads may still be arriving, their
    // descriptors received and not yet closed: the count settles.
    long held = open_fds() - before;
    for (int i = 0; i < 100 && held > 1024 + 24 + 8; i++) {
        usleep(50000);
        held = open_fds() - before;
    }
    EXPECT_LE(held, 1024 + 24 + 8);
    ot.txn(0, 1, flat(24), {bt::fd_obj(0, 0)}, {p[1]});
    EXPECT_EQ(bt::events(ot, 1), ev{1});
    bt::event e = mt.poll(true);
    ASSERT_EQ(e.fds.size(), 1u);
    EXPECT_TRUE(same_pipe(p[0], e.fds[0]));
    for (int fd : e.fds) close(fd);
    // Closing the connections gives them back.
    ft.clear();
    for (int i = 0; i < 100 && open_fds() - before > 8; i++) usleep(10000);
    EXPECT_LE(open_fds() - before, 8);
    close(p[0]);
    close(p[1]);
}

namespace {
long cpu_ticks(pid_t pid) {
    std::string stat = rig::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream in(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// The state letter of /proc/<pid>/stat: R while running or waiting for a core.
char proc_state(pid_t pid) {
    std::string stat = rig::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}
} // namespace

// At its descriptor limit the daemon serves the connections it has and does
// not spin on a listener it cannot accept from; once descriptors are free
// again it takes new connections.
TEST(BinderdCalls, AtTheDescriptorLimitTheDaemonGoesOn) {
    bt::daemon d("nofile", {}, false);
    bt::proc m(d, 1000), f(d, 10057);
    bt::thread mt = m.connect();
    become_manager(mt);
    rlimit rl;
    ASSERT_EQ(prlimit(d.pid, RLIMIT_NOFILE, nullptr, &rl), 0);
    rl.rlim_cur = 64;
    ASSERT_EQ(prlimit(d.pid, RLIMIT_NOFILE, &rl, nullptr), 0);
    std::vector<bt::thread> ft;
    for (int i = 0; i < 90; i++) ft.push_back(f.connect());
    usleep(300000);
    // On a busy machine a spinning daemon gets little of a core, but it is
    // runnable all the while: both are looked at.
    long t0 = cpu_ticks(d.pid);
    int samples = 0, runnable = 0;
    for (; samples < 100; samples++) {
        runnable += proc_state(d.pid) == 'R';
        usleep(10000);
    }
    long used = cpu_ticks(d.pid) - t0;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "the daemon spins at its descriptor limit";
    EXPECT_LT(runnable, samples / 4) << "the daemon spins at its descriptor limit";
    // The first of them was taken before the limit, and is served.
    EXPECT_EQ(call_manager(ft[0], mt, 3).txn().code, 3u);
    mt.reply("m");
    EXPECT_EQ(bt::events(mt, 1), ev{BINDERD_EV_COMPLETE});
    EXPECT_EQ(ft[0].poll(true).data(), "m");
    ft.clear();
    usleep(300000);
    bt::thread again = f.connect();
    again.read(false);
    EXPECT_EQ(again.next().count, 0u);
    EXPECT_FALSE(again.next(0).closed);
}

TEST(BinderdCalls, AClientThatStopsReading) {
    bt::daemon d("slow");
    bt::road r(d);
    bt::proc other(d);
    bt::thread ot = other.connect();
    // C gives M its node. Then M sends C one-way calls of 200 KiB while C
    // frees them and asks for more, but never reads.
    r.ct.txn(0, 9, flat(), {bt::binder_obj(0, 0xc0, 0xc8)});
    EXPECT_EQ(bt::events(r.ct, 3), (ev{5, 6, 1}));
    bt::event e = r.mt.poll(true);
    uint32_t h = (uint32_t)e.objs().at(0).value;
    r.mt.reply("");
    EXPECT_EQ(bt::events(r.mt, 1), ev{1});
    std::string big(200 << 10, 'b');
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; i++) {
        r.mt.txn(h, 1, big, {}, {}, BINDERD_TF_ONE_WAY);
        bt::events(r.mt, 1);
        r.ct.u64_msg(BINDERD_ONEWAY_DONE, 0xc0);
        r.ct.read(false);
        // Everybody else is answered at once all the while.
        auto t0 = std::chrono::steady_clock::now();
        ot.read(false);
        EXPECT_EQ(ot.next().count, 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        dropped = d.err().find("it does not take its answers") != std::string::npos;
    }
    EXPECT_TRUE(dropped) << d.err();
}

TEST(BinderdCalls, HelloUidCheckedAgainstTheIdFile) {
    bt::daemon d("uid");
    std::string root = d.dir + "/root";
    rig::write_file(root + "/.keep", "");
    const struct {
        const char *what;
        const char *id_file; // null: none
        uint32_t uid;
        bool taken;
    } cases[] = {
        {"the uid of the id file", "10005 10005\n", 10005, true},
        {"another uid than the id file's", "10005 10005\n", 0, false},
        {"no id file", nullptr, 4242, true},
    };
    for (auto &c : cases) {
        bt::proc p(d, c.uid, root);
        std::string id = d.sockdir() + "/id." + std::to_string(p.pid);
        if (c.id_file) rig::write_file(id, c.id_file);
        bt::thread t = p.connect();
        t.read(false);
        bt::event e = t.next();
        EXPECT_EQ(!e.closed, c.taken) << c.what;
        unlink(id.c_str());
    }
    EXPECT_NE(d.err().find("(uid 0): its uid is not the one its id file names\n"), std::string::npos)
        << d.err();
}

// A hello that comes when the daemon has no descriptor left to read the id
// file with is refused, not taken at its word.
TEST(BinderdCalls, HelloAtTheDescriptorLimitIsNotTakenAtItsWord) {
    bt::daemon d("idlimit");
    std::string root = d.dir + "/root";
    rig::write_file(root + "/.keep", "");
    bt::proc x(d, 1000, root); // says it is of the system uid
    rig::write_file(d.sockdir() + "/id." + std::to_string(x.pid), "10060 10060\n");
    long open = 0, top = -1;
    for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(d.pid) + "/fd")) {
        open++;
        top = std::max(top, std::stol(e.path().filename().string()));
    }
    ASSERT_EQ(top, open - 1) << "the daemon's descriptors are not 0 to n-1";
    rlimit rl;
    ASSERT_EQ(prlimit(d.pid, RLIMIT_NOFILE, nullptr, &rl), 0);
    rl.rlim_cur = open + 1; // the connection takes the last one
    ASSERT_EQ(prlimit(d.pid, RLIMIT_NOFILE, &rl, nullptr), 0);
    bt::thread t = x.connect();
    t.read(false);
    EXPECT_TRUE(t.next().closed);
    EXPECT_TRUE(d.wait_log("(uid 1000): its id file cannot be read now")) << d.err();
}

// The id file is the daemon's only file of a guest's: a FIFO in its place
// is not waited on (the hello counts as one without an id file), and the
// daemon goes on serving.
TEST(BinderdCalls, IdFileThatIsAFifoHoldsNothingUp) {
    bt::daemon d("idfifo");
    std::string root = d.dir + "/root";
    rig::write_file(root + "/.keep", "");
    bt::proc p(d, 10005, root);
    std::string id = d.sockdir() + "/id." + std::to_string(p.pid);
    ASSERT_EQ(mkfifo(id.c_str(), 0600), 0);
    bt::thread t = p.connect();
    bt::event e = t.poll(false, 2000);
    EXPECT_TRUE(!e.timeout && !e.closed && e.count == 0) << d.err();
    bt::proc other(d);
    bt::thread ot = other.connect();
    e = ot.poll(false, 2000);
    EXPECT_TRUE(!e.timeout && e.count == 0);
    unlink(id.c_str());
}

// The context manager's role stays with the uid that took it first: once
// the service manager has ended, an app's claim is refused (one log line),
// and the restarted service manager, of the same uid, gets it back.
TEST(BinderdCalls, ContextManagerStaysWithItsUid) {
    bt::daemon d("ctxuid");
    bt::proc app(d, 10057), c(d, 10001);
    bt::thread at = app.connect(), ct = c.connect();
    {
        bt::proc sm(d, 1000);
        bt::thread smt = sm.connect();
        become_manager(smt);
        smt.close();
        ASSERT_TRUE(d.wait_log("[binderd] process " + std::to_string(sm.pid) + " is gone\n"));
    }
    at.context_mgr(0x200, 0x208);
    EXPECT_EQ(at.next().ev, BINDERD_EV_BUSY);
    EXPECT_TRUE(d.wait_log("the context manager is uid 1000's; process " + std::to_string(app.pid) +
                           " (uid 10057) refused\n"))
        << d.err();
    ct.txn(0, 1, "");
    EXPECT_EQ(bt::events(ct, 1), ev{BINDERD_EV_FAILED}) << "nobody has the role";

    bt::proc sm(d, 1000);
    bt::thread smt = sm.connect();
    become_manager(smt);
    EXPECT_EQ(call_manager(ct, smt, 2).txn().code, 2u);
    at.context_mgr(0x200, 0x208);
    EXPECT_EQ(at.next().ev, BINDERD_EV_BUSY);
}

namespace {
// Writes n frames as fast as the daemon takes them and never reads; the
// number written before the daemon ended the connection.
long flood(const bt::thread &t, const std::string &frame, long n) {
    std::string batch;
    for (int i = 0; i < 1000; i++) batch += frame;
    long sent = 0;
    while (sent < n) {
        size_t off = 0;
        while (off < batch.size()) {
            ssize_t w = send(t.fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return sent;
            off += (size_t)w;
        }
        sent += 1000;
    }
    return sent;
}

std::string frame(uint32_t kind, const void *body, size_t len) {
    binderd_frame f{kind, (uint32_t)len};
    return std::string((const char *)&f, sizeof f) + std::string((const char *)body, len);
}
} // namespace

// A client that sends and never reads: each of its messages would leave an
// answer in its own queue (a failure, a completion, a death notice). The
// daemon keeps its resident size under 32 MiB through 10^6 such messages: a
// thread with more than 1024 unread items is dropped with one log line, a
// process keeps at most 64 death requests on one node. The others' calls go
// on.
TEST(BinderdCalls, AClientThatNeverReadsIsBounded) {
    const long BOUND_KB = 32 << 10, MESSAGES = 1000000;
    binderd_txn bad{0, 99, 1, 0, 0, 0, 0, 0}, oneway{0, 0, 1, BINDERD_TF_ONE_WAY, 0, 0, 0, 0},
        call{0, 0, 1, 0, 0, 0, 0, 0};
    binderd_death ask{0, 1, 0xd0}, clear{1, 1, 0xd0};
    struct row {
        const char *what;
        std::string frames;
        bool dead_node, to_manager, dropped;
        const char *line; // in the log
    } rows[] = {
        {"transactions to a handle that is not there", frame(BINDERD_TRANSACTION, &bad, sizeof bad), false,
         false, true, "it does not read its work"},
        {"one-way calls to the context manager", frame(BINDERD_TRANSACTION, &oneway, sizeof oneway), false,
         true, true, "it does not read its work"},
        {"calls to the context manager", frame(BINDERD_TRANSACTION, &call, sizeof call), false, true, true,
         "it does not read its work"},
        {"death requests and clears",
         frame(BINDERD_DEATH_NOTICE, &ask, sizeof ask) + frame(BINDERD_DEATH_NOTICE, &clear, sizeof clear),
         false, false, true, "it does not read its work"},
        {"death requests on a live node", frame(BINDERD_DEATH_NOTICE, &ask, sizeof ask), false, false, false,
         "death notification for handle 1 refused: the process has 64 on its node"},
        {"death requests on a dead node", frame(BINDERD_DEATH_NOTICE, &ask, sizeof ask), true, false, true,
         "its process does not read its death notices"},
    };
    for (const row &r : rows) {
        bt::daemon d("flood", {}, false);
        bt::road road(d);
        ASSERT_EQ(road.lookup().ev, BINDERD_EV_REPLY) << r.what;
        if (r.dead_node) road.st.close();
        bt::thread f = road.c.connect();
        std::atomic<bool> done{false};
        std::atomic<long> peak{0};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), bt::rss_kb(d.pid));
                usleep(5000);
            }
        });
        long sent = flood(f, r.frames, MESSAGES);
        peak = std::max(peak.load(), bt::rss_kb(d.pid));
        done = true;
        sampler.join();
        EXPECT_LT(peak, BOUND_KB) << r.what;
        EXPECT_EQ(sent < MESSAGES, r.dropped) << r.what << ": " << sent << " sent";
        EXPECT_TRUE(d.wait_log(r.line)) << r.what << "\n" << d.err().substr(0, 2000);
        std::string log = d.err();
        EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 60)
            << r.what << ": one line each, not one a message";
        // The others' calls go on: C calls the manager (which has the junk
        // calls to take first when they went to it), and S while it lives.
        if (!r.to_manager) {
            EXPECT_EQ(call_manager(road.ct, road.mt, 5).txn().code, 5u) << r.what;
            road.mt.reply("m");
            EXPECT_EQ(bt::events(road.mt, 1), ev{1});
            EXPECT_EQ(road.ct.poll(true).data(), "m") << r.what;
        }
        if (r.dead_node) continue;
        road.ct.txn(1, 6, "");
        EXPECT_EQ(bt::events(road.ct, 1), ev{1});
        EXPECT_EQ(road.st.poll(true).txn().code, 6u) << r.what;
    }
}

} // namespace
