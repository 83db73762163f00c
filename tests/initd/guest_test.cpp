// Guest programs under the real runner meeting the daemon: a property
// reader waiting on its own mapping of the area is woken by a set, and
// clients on the daemon's sockets (through the runner's Unix sockets) are
// real runner processes whose callers the daemon checks by their id files.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace initd;

// Each row starts a new guest that waits on one word of the area, then sets a property from the
// host. The first row changes an existing property; the second adds a name while the guest waits
// on the word at offset 4.
TEST(Guest, PropertyWaiterUnderTheRunnerWakes) {
    guest g = make_guest("guest-wait", {{"ro.build.version.release", "14"}}, {"probe_propwait"});
    running d = start(g);
    ASSERT_EQ(setprop(d.sockdir, "wait.me", "0"), 0);
    // The offset found counts from byte 128 of the file, hence the 128 added in the first row. The
    // set above must come first, so that there is a record to wait on.
    uint32_t rec = area::read(g.area()).find("wait.me").offset;
    struct row {
        uint32_t offset; // of the word waited on, in the file
        const char *name, *value;
        std::string said;
    } rows[] = {
        {128 + rec, "wait.me", "changed", "woke=0 changed=1 value=changed"},
        {4, "new.one", "1", "woke=0 changed=1 value="},
    };
    for (const row &r : rows) {
        std::string spec = rig::spec(
            g.root, "wait.spec",
            {"exe /system/bin/probe_propwait", "arg /dev/__properties__", "arg " + std::to_string(r.offset)});
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            rig::exec_runner(g.root.path, spec);
            _exit(127);
        }
        // With this write end left open, read_n below would never see the end of the output and
        // would sit out its 15 seconds.
        close(out[1]);
        EXPECT_EQ(read_n(out[0], 6, 30), "ready\n");
        // Gives the guest time to get from its ready line into the wait, so that the set has a
        // waiter to wake.
        usleep(200000);
        ASSERT_EQ(setprop(d.sockdir, r.name, r.value), 0);
        std::string said = read_n(out[0], SIZE_MAX, 15);
        EXPECT_EQ(said.substr(0, r.said.size()), r.said) << said;
        int st;
        waitpid(pid, &st, 0);
        close(out[0]);
    }
}

namespace {
// Two digits a byte, so that a zero byte, which a program argument cannot hold, travels as 00. The
// unsigned char keeps bytes from 0x80 up from becoming negative indexes.
std::string hex(const std::string &b) {
    std::string h;
    for (unsigned char c : b) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    return h;
}

// Runs probe_unix as a guest of this uid; what it printed.
std::string client(const guest &g, long uid, const char *path, int type, const std::string &req,
                   size_t answer) {
    rig::result r = rig::run_guest(g.root,
                                   {"exe /system/bin/probe_unix", "arg " + std::string(path),
                                    "arg " + std::to_string(type), "arg " + hex(req),
                                    "arg " + std::to_string(answer), "uid " + std::to_string(uid)},
                                   {.timeout_s = 60});
    return r.out;
}

// Name and value each follow their length, in host byte order: from.app set to 1 takes 4 + 4 + 8 +
// 4 + 1 = 21 bytes.
std::string setprop2(const std::string &name, const std::string &value) {
    return u32(0x20001) + u32((uint32_t)name.size()) + name + u32((uint32_t)value.size()) + value;
}
} // namespace

// The rows share one daemon, so their order counts: the second set of ro.guest.made gets 0x0b
// because the first already made it.
TEST(GuestSockets, PropertyServiceKnowsItsCallers) {
    guest g = make_guest("guest-props", {{"ro.build.version.release", "14"}}, {"probe_unix"});
    running d = start(g);
    struct row {
        long uid;
        std::string name, value;
        uint32_t answer;
    } rows[] = {
        {10057, "from.app", "1", 0},  {10057, "ctl.start", "x", 0x18}, {1000, "ctl.start", "y", 0},
        {0, "ro.guest.made", "1", 0}, {0, "ro.guest.made", "2", 0x0b},
    };
    for (const row &r : rows)
        EXPECT_EQ(client(g, r.uid, "/dev/socket/property_service", 1, setprop2(r.name, r.value), 4),
                  "connect=0\nanswer=" + hex(u32(r.answer)) + "\n")
            << r.uid << " " << r.name;
    // A refused set must leave no trace: ctl.start holds y, not x, and ro.guest.made keeps its
    // first value.
    area::view v = area::read(g.area());
    EXPECT_EQ(v.find("from.app").value, "1");
    EXPECT_EQ(v.find("ctl.start").value, "y");
    EXPECT_EQ(v.find("ro.guest.made").value, "1");
}

TEST(GuestSockets, ZygoteStartsAnAppForTheSystemOnly) {
    guest g = make_guest("guest-zygote", {{"ro.build.version.release", "14"}}, {"probe_unix", "probe_info"});
    rig::write_file(g.specdir + "/zygote-child.spec", "exe /system/bin/probe_info\n");
    running d = start(g, {.runner = true});
    std::string req = "3\n--runtime-args\n--setuid=10060\n--nice-name=com.guest.app\n";
    // An app's request finds the connection closed: its write fails, or its read gets nothing.
    std::string refused = client(g, 10057, "/dev/socket/zygote", 1, req, 5);
    EXPECT_TRUE(refused == "connect=0\n" || refused == "connect=0\nanswer=\n") << refused;
    std::string out = client(g, 1000, "/dev/socket/zygote", 1, req, 5);
    ASSERT_EQ(out.substr(0, 17), "connect=0\nanswer=") << out;
    // After 17 characters of fixed text, 8 hex digits give the process id, highest byte first:
    // 00001234 is 4660.
    long pid = std::stol(out.substr(17, 8), nullptr, 16);
    // Waiting for the exit makes sure the child's output is complete before its log is read.
    ASSERT_TRUE(d.wait_for("[initd] zygote: process " + std::to_string(pid) + " exited, status 0", 60))
        << d.text();
    EXPECT_TRUE(rig::has_line(rig::read_file(g.logdir + "/zygote-1.out"),
                              "uid=10060 euid=10060 gid=10060 egid=10060"));
}

TEST(GuestSockets, LmkdAndDnsProxyAnswerAGuest) {
    guest g = make_guest("guest-lmkd-dns", {{"ro.build.version.release", "14"}}, {"probe_unix"});
    running d = start(g);
    // The guest's lmkd client speaks sequenced packets.
    std::string update = be32(7);
    // Type 5 is SOCK_SEQPACKET on Linux; the answer is the request's word 7 followed by a zero
    // word.
    EXPECT_EQ(client(g, 1000, "/dev/socket/lmkd", 5, update, 8),
              "connect=0\nanswer=" + hex(be32(7) + be32(0)) + "\n");
    std::string q = std::string("getaddrinfo 127.0.0.1 ^ 4 2 1 0 0") + '\0';
    std::string out = client(g, 10057, "/dev/socket/dnsproxyd", 1, q, 4096);
    EXPECT_EQ(out.substr(0, 25), "connect=0\nanswer=32323200") << out;
    EXPECT_NE(out.find(hex(std::string("\x02\x00\x00\x00\x7f\x00\x00\x01", 8))), std::string::npos) << out;
}
