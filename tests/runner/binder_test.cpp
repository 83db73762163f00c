// The Binder devices through the runner: a guest written against the Linux
// Binder interface, with the stub binder and with the real daemon serving
// several runner processes.
#include "rig.h"

#include "client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

// A runner started in the background, its output in files.
struct guest {
    // Above zero only while there is a child to reap; -1 after a failed fork or a finished wait.
    pid_t pid = -1;
    // Paths of the output files, not their contents.
    std::string out, err;
    // The output files and the spec are named after name, so guests on one root need different
    // names. They sit beside the root, outside the guest's own tree. The constructor returns right
    // after the fork; wait_line tells how far the guest has come.
    guest(const rig::root &r, const std::string &name, const std::vector<std::string> &spec,
          const std::vector<std::string> &env) {
        std::string dir = r.path + "/../" + name;
        out = dir + ".out", err = dir + ".err";
        std::string sp = rig::spec(r, name + ".spec", spec);
        pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            // Has to follow the dup2 calls, since it closes o and e too. Of the test's open
            // descriptors the runner then inherits only the standard streams.
            close_range(3, ~0u, 0);
            for (auto &v : env) putenv((char *)v.c_str());
            rig::exec_runner(r.path, sp);
            _exit(127);
        }
    }
    // Also covers a failed ASSERT, which leaves the test early: the runner is killed and reaped,
    // so it does not outlive its test.
    ~guest() {
        if (pid > 0) kill(pid, SIGKILL), wait();
    }
    bool wait_line(const std::string &line, int ms = 60000) const {
        // Counts sleeps, not time: 10000 makes 500 tries, and reading the file comes on top. A
        // file not yet created reads as empty and is tried again.
        for (int t = 0; t < ms; t += 20) {
            if (rig::has_line(rig::read_file(out), line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Blocks until the process ends. The status is given once: with the pid reset, a further call
    // returns 0 at once.
    int wait() {
        int st = 0;
        if (pid > 0) waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::vector<std::string> lines() const { return rig::lines(rig::read_file(out)); }
};

TEST(Binder, StubWithoutADaemon) {
    auto root = rig::make_root("binder-stub", {"probe_binder"});
    // TARVEL_BINDER is taken out so that a value in the environment of the test run cannot lead to
    // a daemon.
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg stub"}, {.unset = {"TARVEL_BINDER"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each code is four bytes, so one, two and three codes make 4, 8 and 12; the ping's 76 are
    // three codes and 64 bytes of data.
    std::vector<std::string> want = {
        "version 0 8",
        "ping: 76 bytes: 720c 7206 80407203",
        "ping reply: size 0, data set",
        "handle 1: 12 bytes: 720c 7206 7205",
        "one-way: 8 bytes: 720c 7206",
        "no transaction: 4 bytes: 720c",
        "context manager -22",
    };
    EXPECT_EQ(rig::lines(r.out), want);
}

// A thread waiting in a read when the device is closed gets EBADF, with the
// daemon and with the stub.
TEST(Binder, ClosingTheDeviceEndsAWaitingRead) {
    bt::daemon d("runner-threads");
    auto root = rig::make_root("binder-threads", {"probe_binder"});
    auto spec = std::vector<std::string>{"exe /system/bin/probe_binder", "arg threads"};
    auto r =
        rig::run_guest(root, spec, {.env = {"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The reader must come back with EBADF instead of hanging. The main thread's old connection
    // must not revive with the new open, while a new thread gets an answer.
    std::vector<std::string> want = {"main connects: 0", "the blocked reader: -9", "reopened: main -9",
                                     "new thread: 8 bytes: 720c 7211"};
    EXPECT_EQ(rig::lines(r.out), want) << r.err;
    // Reported once, for the main thread's old connection after the new open.
    int lost = 0;
    for (auto &l : rig::report_lines(r.err))
        lost += l.find(" lost its connection to the binder daemon (") != std::string::npos;
    EXPECT_EQ(lost, 1) << r.err;
    spec.push_back("arg stub");
    r = rig::run_guest(root, spec, {.unset = {"TARVEL_BINDER"}});
    ASSERT_EQ(r.status, 0) << r.err;
    want = {"main connects: 0", "the blocked reader: -9", "new thread: 8 bytes: 720c 7206"};
    EXPECT_EQ(rig::lines(r.out), want) << r.err;
}

// A forked child's inherited descriptor is a stub; its own open reaches the daemon.
TEST(Binder, AForkedChildStartsAfresh) {
    bt::daemon d("runner-fork");
    auto root = rig::make_root("binder-fork", {"probe_binder"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg fork"},
                            {.env = {"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The inherited descriptor answers just as the stub does for handle 1 in StubWithoutADaemon.
    // The last line shows that the parent's connection still works after the child has used the
    // device.
    std::vector<std::string> want = {"parent: 8 bytes: 720c 7211",
                                     "child, inherited: 12 bytes: 720c 7206 7205",
                                     "child, opened: 8 bytes: 720c 7211", "parent again: 8 bytes: 720c 7211"};
    EXPECT_EQ(rig::lines(r.out), want) << r.err;
}

// One daemon per device: each keeps its own context manager.
TEST(Binder, EachDeviceHasItsDaemon) {
    bt::daemon binder("runner-binder"), hwbinder("runner-hwbinder");
    auto root = rig::make_root("binder-devices", {"probe_binder"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg devices"},
                            {.env = {"TARVEL_BINDER=" + binder.path, "TARVEL_HWBINDER=" + hwbinder.path,
                                     "TARVEL_SOCKDIR=" + binder.sockdir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both claims must succeed. The logs then show that each one reached a daemon of its own,
    // which the guest's output alone cannot tell.
    EXPECT_EQ(rig::lines(r.out),
              (std::vector<std::string>{"hwbinder context manager 0", "binder context manager 0"}));
    for (auto *d : {&binder, &hwbinder}) EXPECT_TRUE(d->wait_log(" is the context manager\n")) << d->err();
}

TEST(Binder, UnreachableDaemon) {
    auto root = rig::make_root("binder-nowhere", {"probe_binder"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg version"},
                            {{"TARVEL_BINDER=/nonexistent"}});
    // An unreachable daemon must not stop the guest: it still exits with 0 and sees the failure in
    // its calls.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::lines(r.out), (std::vector<std::string>{"version -9 -1", "version -9 -1"}));
    std::string line = "tarvel: cannot reach the binder daemon at /nonexistent: No such file or directory";
    int n = 0;
    for (auto &l : rig::report_lines(r.err)) n += l == line;
    EXPECT_EQ(n, 2) << r.err;
}

TEST(Binder, ASecondOpenSharesTheConnections) {
    bt::daemon d("runner-reopen");
    auto root = rig::make_root("binder-reopen", {"probe_binder"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg reopen"},
                            {{"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Closing the second leaves the first working, while closing the first makes the second fail
    // with EBADF.
    std::vector<std::string> want = {"first 0, second 0", "second closed: first 0", "first closed: second -9",
                                     "vndbinder -22"};
    EXPECT_EQ(rig::lines(r.out), want) << r.err;
    // Once in an epoll set, a read with nothing to do comes back at once.
    r = rig::run_guest(
        root, {"exe /system/bin/probe_binder", "arg polled"},
        {.env = {"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()}, .timeout_s = 20});
    // A read that blocked would run into the 20-second limit and be killed, which gives 137 here
    // instead of 0.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::lines(r.out),
              (std::vector<std::string>{"epoll_ctl 0", "read 0: nothing to do: 4 bytes: 720c"}));
}

// A service manager, a service and its client, each its own runner process.
TEST(Binder, ThreeProcessesThroughTheDaemon) {
    // Declared before the guests, so it is destroyed after them and outlives them even when an
    // ASSERT ends the test early.
    bt::daemon d("runner-road");
    auto root = rig::make_root("binder-road", {"probe_binder"});
    rig::write_file(root.host("/data/local/tmp/.keep"), "");
    std::vector<std::string> env{"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()};
    auto spec = [](const char *role, const char *uid) {
        return std::vector<std::string>{"exe /system/bin/probe_binder", std::string("arg ") + role,
                                        std::string("uid ") + uid};
    };
    guest manager(root, "manager", spec("manager", "1000"), env);
    // The server publishes through the manager, so it starts only once the manager holds the role.
    ASSERT_TRUE(manager.wait_line("manager: context manager 0")) << rig::read_file(manager.err);
    guest server(root, "server", spec("server", "1013"), env);
    std::vector<std::string> traced = env;
    traced.push_back("TARVEL_BINDER_LOG=1");
    traced.push_back("TARVEL_BINDER_DEBUG=1");
    guest client(root, "client", spec("client", "10061"), traced);
    // Both waits come before the kill: the server has then handled its last call, and the client
    // is already waiting for the death notice. An earlier kill could cut the exchange short.
    ASSERT_TRUE(server.wait_line("server: one-way 8: bye")) << rig::read_file(server.err) << d.err();
    ASSERT_TRUE(client.wait_line("client: one-way sent; waiting for the death notice"));
    kill(server.pid, SIGKILL);
    // Reaps the server and resets its pid, so the destructor does not signal that number again.
    server.wait();
    EXPECT_EQ(client.wait(), 0) << rig::read_file(client.err);

    // The refused claim, -16, is expected, as the manager already holds the role. The callback and
    // the reply need the server alive; the last line needs it dead.
    std::vector<std::string> want_client = {
        "client: open 1, mmap ok, version 0 8",
        "client: context manager -16",
        "client: service handle 1",
        "client: callback 9: ping",
        "client: reply done",
        "client: one-way sent; waiting for the death notice",
        "client: death notice, cookie 0xdead",
    };
    EXPECT_EQ(client.lines(), want_client) << rig::read_file(client.err);
    // The trace of the client's calls and replies, and the death notice.
    std::string err = rig::read_file(client.err);
    // The leading numbers vary from run to run and match as digits. A pattern may match anywhere
    // in the text, so the order of the traces is not checked.
    const char *traces[] = {
        R"(\[bnd\] \d+ \d+\.\d{3} > h0 c2 f0 android\.os\.IServiceManager 70 0{24}1a00000061006e00)",
        R"(\[bnd\] \d+ \d+\.\d{3} > h1 c7 f0 - 56 68656c6c6f00)",
        R"(\[bnd\] \d+ \d+\.\d{3} < 8 646f6e6500000000)",
        R"(tarvel: binder: death notification delivered \(device 0\))",
    };
    for (const char *t : traces) EXPECT_TRUE(std::regex_search(err, std::regex(t))) << t << "\n" << err;
    // The uid 10061 here and 1013 in the manager's lines come from the specs above, so the
    // caller's identity has to arrive with the call.
    std::vector<std::string> want_server = {
        "server: open 1, mmap ok, version 0 8",
        "server: published",
        "server: call 7 from uid 10061: hello, a handle and a descriptor",
        "server: the callback answered pong",
        "server: one-way 8: bye",
    };
    EXPECT_EQ(server.lines(), want_server);
    auto m = manager.lines();
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[0], "manager: open 1, mmap ok, version 0 8");
    EXPECT_EQ(m[1], "manager: context manager 0");
    EXPECT_EQ(m[2], "manager: security context u:r:tarvel:s0");
    EXPECT_EQ(m[3], "manager: published handle 1 by uid 1013, type handle");
    EXPECT_EQ(rig::read_file(root.host("/data/local/tmp/binder-out")),
              "written by the server through the passed descriptor\n");
    // This match needs the forked process to stay the same one through the confiner and the
    // runner.
    EXPECT_TRUE(d.wait_log("[binderd] process " + std::to_string(manager.pid) + " is the context manager\n"));
}

// A write-read whose write buffer faults answers EFAULT and holds nothing
// back: the thread's next call is sent and answered.
TEST(Binder, AFaultedWriteHoldsNothingBack) {
    bt::daemon d("runner-fault");
    auto root = rig::make_root("binder-fault", {"probe_binder"});
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg fault"},
                            {.env = {"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()}, .timeout_s = 30});
    // Checked before the status, so that a held-back call is reported as a hang, with the output
    // so far.
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"fault: open 1, mmap ok, version 0 8", "fault: write-read -14",
                                     "fault: context manager 0"};
    EXPECT_EQ(rig::lines(r.out), want) << r.err;
}

// A reply the runner cannot send (its descriptor is not open) fails for the
// replier and for the caller, which would otherwise wait for good.
TEST(Binder, AReplyThatCannotBeSentFailsTheCall) {
    bt::daemon d("runner-badreply");
    auto root = rig::make_root("binder-badreply", {"probe_binder"});
    std::vector<std::string> env{"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()};
    // Its spec is manager.spec while run_guest writes spec, so the two do not collide.
    guest manager(root, "manager", {"exe /system/bin/probe_binder", "arg manager", "uid 1000"}, env);
    ASSERT_TRUE(manager.wait_line("manager: context manager 0")) << rig::read_file(manager.err);
    auto r = rig::run_guest(root, {"exe /system/bin/probe_binder", "arg badcall", "uid 10061"},
                            {.env = env, .timeout_s = 30});
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig::lines(r.out),
              (std::vector<std::string>{"badcall: open 1, mmap ok, version 0 8", "badcall: failed reply"}));
    // The caller may finish before the manager has printed, so this waits, for about ten seconds
    // at most.
    EXPECT_TRUE(manager.wait_line("manager: a reply failed", 10000)) << rig::read_file(manager.err);
}

} // namespace
