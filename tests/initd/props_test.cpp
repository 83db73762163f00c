// The property area and the property service, checked through the service's
// sockets and an independent reader of the area file.
#include "area_format.h"
#include "initd_rig.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

using namespace initd;

namespace {
std::string value_of(const guest &g, const std::string &name) {
    return area::read(g.area()).find(name).value;
}

void expect_sound(const guest &g) {
    size_t nodes, records;
    EXPECT_EQ(area::read(g.area()).check(&nodes, &records), "");
}
} // namespace

TEST(Props, SetAnswersAndRules) {
    guest g = make_guest("set");
    running d = start(g);
    const std::string v91(91, 'v'), v92(92, 'v');
    struct row {
        std::string name, value;
        long answer;
    } rows[] = {
        {"a.b", "c", 0},
        {"", "x", 0x10},
        {".a", "x", 0x10},
        {"a.", "x", 0x10},
        {"a..b", "x", 0x10},
        {"long.value", v92, 0x14},
        {"long.value", v91, 0},
        {"ro.made.here", "1", 0},
        {"ro.made.here", "2", 0x0b},
        {"ro.build.version.release", "15", 0x0b},
        {"a.b", "d", 0},
        {"x", "", 0},
    };
    for (const row &r : rows) EXPECT_EQ(setprop(d.sockdir, r.name, r.value), r.answer) << r.name;
    EXPECT_EQ(value_of(g, "a.b"), "d");
    EXPECT_EQ(value_of(g, "long.value"), v91);
    EXPECT_EQ(value_of(g, "ro.made.here"), "1");
    EXPECT_EQ(value_of(g, "ro.build.version.release"), "14");
    EXPECT_EQ(value_of(g, "ro.persistent_properties.ready"), "true");
    EXPECT_EQ(area::read(g.area()).find("a").offset, 0u) << "a node without a record has no value";
    // Both sockets are the same service.
    EXPECT_EQ(setprop(d.sockdir, "other.socket", "1", "/dev/socket/property_service_for_system"), 0);
    EXPECT_EQ(value_of(g, "other.socket"), "1");
    // A name of 256 bytes closes the connection without an answer.
    EXPECT_EQ(setprop(d.sockdir, std::string(256, 'n'), "x"), -1);
    EXPECT_TRUE(d.wait_for("setprop a..b=x -> error 0x10"));
    expect_sound(g);
}

TEST(Props, MessageFormsAndTooLongValue) {
    guest g = make_guest("forms");
    running d = start(g);
    // Command 1: a 32-byte name and a 92-byte value, each cut at its last byte; no answer.
    std::string name(32, 'n'), value(92, 'v');
    memcpy(&name[0], "one.two", 8);
    EXPECT_EQ(prop_raw(d.sockdir, u32(1) + name + value), "");
    EXPECT_EQ(value_of(g, "one.two"), std::string(91, 'v'));
    std::string full(32, 'q');
    EXPECT_EQ(prop_raw(d.sockdir, u32(1) + full + value), "");
    EXPECT_EQ(value_of(g, std::string(31, 'q')), std::string(91, 'v'));
    // A value of 300 bytes is read, dropped and answered 20.
    std::string msg = u32(0x20001) + u32(5) + "big.v" + u32(300) + std::string(300, 'z');
    EXPECT_EQ(prop_raw(d.sockdir, msg), u32(0x14));
    EXPECT_TRUE(d.wait_for("setprop big.v=<too long> -> error 0x14"));
    // A huge length is answered at once, without waiting for its bytes.
    double t0 = now();
    EXPECT_EQ(prop_raw(d.sockdir, u32(0x20001) + u32(5) + "big.w" + u32(0xffffffff)), u32(0x14));
    EXPECT_LT(now() - t0, 1.5);
    EXPECT_EQ(prop_raw(d.sockdir, u32(5) + "junk"), "");
    EXPECT_TRUE(d.wait_for("unknown property message 0x5 from pid " + std::to_string(getpid())));
    EXPECT_EQ(value_of(g, "big.v"), "");
    expect_sound(g);
}

TEST(Props, ChangeInPlaceAndManyNames) {
    guest g = make_guest("inplace");
    running d = start(g);
    ASSERT_EQ(setprop(d.sockdir, "sys.one", "first"), 0);
    area::view before = area::read(g.area());
    area::record r1 = before.find("sys.one");
    ASSERT_EQ(setprop(d.sockdir, "sys.one", "second value"), 0);
    area::view after = area::read(g.area());
    area::record r2 = after.find("sys.one");
    EXPECT_EQ(r2.offset, r1.offset) << "the record is changed in place";
    EXPECT_EQ(after.used(), before.used()) << "no new node or record";
    EXPECT_EQ(r2.serial >> 24, 12u);
    EXPECT_EQ((r2.serial & 0xffffff) - (r1.serial & 0xffffff), 2u);
    EXPECT_EQ(r2.serial & 1, 0u);
    EXPECT_EQ(after.dirty_backup(), "first");
    EXPECT_EQ(after.serial(), before.serial() + 1);

    // Names sharing prefixes, of every length order, all end up where a reader finds them.
    std::vector<std::string> names;
    for (int i = 0; i < 120; i++)
        names.push_back("t" + std::to_string(i % 7) + "." + std::string(1 + i % 5, 'a' + i % 26) +
                        std::to_string(i) + ".z" + std::to_string(i % 3));
    for (const auto &n : names) ASSERT_EQ(setprop(d.sockdir, n, "v" + n), 0) << n;
    area::view v = area::read(g.area());
    for (const auto &n : names) EXPECT_EQ(v.find(n).value, "v" + n);
    size_t nodes, records;
    EXPECT_EQ(v.check(&nodes, &records), "");
    // The boot image's ro.build.version.release, ro.persistent_properties.ready, sys.one and the 120.
    EXPECT_EQ(records, 123u);
}

TEST(Props, AreaFullAnswersSetFailed) {
    guest g = make_guest("full");
    auto small = area::build(1024, {{"ro.build.version.release", "14"}});
    rig::write_file(g.boot(), std::string(small.begin(), small.end()));
    running d = start(g);
    long last = 0;
    int set = 0;
    for (; set < 40 && (last = setprop(d.sockdir, "p" + std::to_string(set), "x")) == 0; set++) {
    }
    EXPECT_EQ(last, 0x24);
    EXPECT_GT(set, 1);
    area::view v = area::read(g.area());
    EXPECT_LE(v.used(), 1024u - 128u);
    expect_sound(g);
}

// A waiter in another process blocks in a futex wait on a word of its own
// mapping of the area file and is woken by the daemon's change.
TEST(Props, WaiterInAnotherProcessWakes) {
    guest g = make_guest("wake");
    running d = start(g);
    ASSERT_EQ(setprop(d.sockdir, "wait.here", "0"), 0);
    int fd = open(g.area().c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    uint8_t *m = (uint8_t *)mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    uint32_t rec = area::read(g.area()).find("wait.here").offset;
    struct word {
        const char *what;
        uint32_t *addr;
        std::string name; // the property set to wake it
    } words[] = {
        {"record serial", (uint32_t *)(m + 128 + rec), "wait.here"},
        {"area serial", (uint32_t *)(m + 4), "brand.new.one"},
    };
    for (const word &w : words) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        if (child == 0) {
            uint32_t seen = __atomic_load_n(w.addr, __ATOMIC_ACQUIRE);
            (void)!write(ready[1], "r", 1);
            timespec limit = {10, 0};
            double t0 = now();
            syscall(SYS_futex, w.addr, FUTEX_WAIT, seen, &limit, nullptr, 0);
            _exit(__atomic_load_n(w.addr, __ATOMIC_ACQUIRE) != seen && now() - t0 < 5 ? 0 : 1);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        usleep(200000);
        ASSERT_EQ(setprop(d.sockdir, w.name, "1"), 0);
        int status;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.what;
        close(ready[0]);
        close(ready[1]);
    }
    munmap(m, st.st_size);
    close(fd);
}

TEST(Props, SilentClientStallsNobody) {
    guest g = make_guest("silent");
    running d = start(g);
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) silent.push_back(connect_to(d.sockdir, 'p', "/dev/socket/property_service"));
    send(silent[0], "\x01\x00", 2, 0); // half a command word, then nothing
    double t0 = now();
    EXPECT_EQ(setprop(d.sockdir, "after.silent", "1"), 0);
    EXPECT_LT(now() - t0, 0.5);
    // Each silent connection is closed at its deadline, without an answer.
    for (int fd : silent) {
        EXPECT_TRUE(closed_by_peer(fd, 4));
        close(fd);
    }
}

namespace {
std::string set2(const std::string &name, const std::string &value) {
    return u32(0x20001) + u32((uint32_t)name.size()) + name + u32((uint32_t)value.size()) + value;
}

// A child process that opens n connections, sends the first half of a set
// on each and tells the parent; after a byte on go it sends the rest and
// exits 0 when every set was answered 0.
struct half_sender {
    pid_t pid = -1;
    int go[2] = {-1, -1};
    half_sender(const std::string &sockdir, int n) {
        int sent[2];
        if (pipe(sent) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            std::vector<int> fds;
            std::string msg = set2("half.sent", "1");
            for (int i = 0; i < n; i++) {
                fds.push_back(connect_to(sockdir, 'p', "/dev/socket/property_service"));
                send(fds.back(), msg.data(), 10, MSG_NOSIGNAL);
            }
            (void)!write(sent[1], "s", 1);
            char c;
            (void)!read(go[0], &c, 1);
            int ok = 0;
            for (int fd : fds) ok += ask(fd, msg.substr(10), 4) == u32(0);
            _exit(ok == n ? 0 : 1);
        }
        char c;
        (void)!read(sent[0], &c, 1);
        close(sent[0]);
        close(sent[1]);
    }
    // Stops it, and waits until it is stopped.
    void stop() {
        kill(pid, SIGSTOP);
        int st;
        waitpid(pid, &st, WUNTRACED);
    }
    // Continues it and lets it finish; its exit status.
    int finish() {
        kill(pid, SIGCONT);
        (void)!write(go[1], "g", 1);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~half_sender() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(go[0]);
        close(go[1]);
    }
};
} // namespace

// A sender stopped mid-request (the display's idle pause stops every runner)
// keeps its request: the set completes after the continue. One that runs and
// stays silent still loses its slot at the deadline (above).
TEST(Props, StoppedSenderKeepsItsRequest) {
    guest g = make_guest("stopped");
    running d = start(g);
    half_sender s(d.sockdir, 1);
    s.stop();
    sleep(5);
    EXPECT_EQ(s.finish(), 0) << d.text();
    EXPECT_EQ(value_of(g, "half.sent"), "1");
}

// A stopped sender with every slot holds only its share of them: another
// sender's set is answered at once, not when the deadline frees a slot.
TEST(Props, StoppedSenderHoldsOnlyItsShare) {
    guest g = make_guest("stopped-share");
    running d = start(g);
    half_sender s(d.sockdir, 8);
    s.stop();
    usleep(100000);
    double t0 = now();
    EXPECT_EQ(setprop(d.sockdir, "other.sender", "1"), 0);
    EXPECT_LT(now() - t0, 1.0);
    EXPECT_TRUE(d.wait_for("[initd] property service: pid " + std::to_string(s.pid) +
                           " holds 8 of the 8 connections: its oldest closed for another"))
        << d.text();
}

TEST(Props, ControlSetsOnlyFromSystemGuests) {
    guest g = make_guest("ctl");
    running d = start(g);
    struct row {
        long uid; // -1: no id file
        long answer;
    } rows[] = {{-1, 0x18}, {10000, 0x18}, {1000, 0}, {0, 0}};
    for (const row &r : rows) {
        pose(d.sockdir, getpid(), r.uid);
        EXPECT_EQ(setprop(d.sockdir, "ctl.start", "svc" + std::to_string(r.uid)), r.answer) << r.uid;
        EXPECT_EQ(setprop(d.sockdir, "plain.prop", std::to_string(r.uid)), 0)
            << "other names are open to all";
    }
    EXPECT_TRUE(d.wait_for("setprop ctl.start=svc-1 -> error 0x18"));
    EXPECT_EQ(value_of(g, "ctl.start"), "svc0");
}

TEST(Props, StartupProperties) {
    guest g = make_guest("startup");
    std::string file = g.root.path + "/../props.txt";
    rig::write_file(file, "# a comment\n  file.one=1\r\n\tfile.two=2\nno equals here\nfile.bad=" +
                              std::string(100, 'x') + "\nro.build.version.release=15\n");
    running d = start(
        g, {.env = {"TARVEL_INITD_PROPS=env.a=1 ro.env.b=2 junk ..bad=3", "TARVEL_INITD_PROPFILE=" + file}});
    struct row {
        const char *name, *value;
    } rows[] = {{"env.a", "1"},    {"ro.env.b", "2"}, {"file.one", "1"},
                {"file.two", "2"}, {"file.bad", ""},  {"ro.build.version.release", "15"}};
    for (const row &r : rows) EXPECT_EQ(value_of(g, r.name), r.value) << r.name;
    for (const char *line : {"[initd] at start: env.a=1", "[initd] at start: ro.env.b=2",
                             "[initd] at start: ..bad=3 (refused)", "[initd] at start: 3 properties from "})
        EXPECT_TRUE(d.wait_for(line)) << line << "\n" << d.text();
    EXPECT_TRUE(d.wait_for(file + ": file.bad=" + std::string(100, 'x') + " refused"));
    EXPECT_TRUE(d.wait_for(" (some refused)"));
    EXPECT_EQ(d.count("junk"), 0);
}

TEST(Props, BootImageResetsTheArea) {
    guest g = make_guest("boot");
    {
        running d = start(g);
        EXPECT_TRUE(d.wait_for("[initd] properties: the area as built (" + g.boot() + ")"));
        ASSERT_EQ(setprop(d.sockdir, "last.run", "1"), 0);
    }
    {
        running d = start(g);
        EXPECT_EQ(value_of(g, "last.run"), "") << "reset from the image";
        ASSERT_EQ(setprop(d.sockdir, "last.run", "2"), 0);
    }
    unlink(g.boot().c_str());
    {
        running d = start(g);
        EXPECT_TRUE(d.wait_for("[initd] no " + g.boot() +
                               " (a root built before round 45): the property area is the last run's"));
        EXPECT_EQ(value_of(g, "last.run"), "2");
    }
    rig::write_file(g.boot(), std::string(200, 'j'));
    {
        running d = start(g);
        EXPECT_TRUE(d.wait_for("[initd] " + g.boot() + ": not usable, the property area is the last run's"));
        EXPECT_EQ(value_of(g, "last.run"), "2");
    }
}
