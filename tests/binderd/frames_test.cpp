// The daemon's command line, and frames on one connection as a table of
// scripts: what is sent, and the exact answer that must come back.
#include "client.h"
#include "rig.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Every case here must end by itself: the exit status and the whole of standard error are
// compared, so one extra log line also fails. The long path is one slash and 103 letters, 104
// characters in all.
TEST(BinderdCommandLine, StartAndRefusals) {
    std::string dir = rig::scratch("binderd-cmdline");
    std::string bin = rig::host_program("binderd/tarvel_binderd");
    std::string regular = dir + "/regular";
    // The content is checked again after the loop, which shows that the refused start neither
    // removed nor emptied the file.
    rig::write_file(regular, "keep me");
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"no path", {}, 2, "usage: " + bin + " <socket path> [-v]\n"},
        {"104 characters", {"/" + std::string(103, 'p')}, 2, "socket path too long\n"},
        {"missing directory", {dir + "/none/binder"}, 2, "bind/listen: No such file or directory\n"},
        {"a regular file is never removed", {regular}, 2, "bind/listen: Address already in use\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A daemon that started instead of refusing would run on, so the timeout bounds the wait.
        auto r = rig::run(argv, {.timeout_s = 10});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    EXPECT_EQ(rig::read_file(regular), "keep me");
}

TEST(BinderdCommandLine, ReplacesAnOldSocket) {
    std::string dir = rig::scratch("binderd-stale");
    std::string path = dir + "/binder";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    // Closing a bound Unix socket leaves its name in the file system. A plain bind to that path
    // would now fail with "Address already in use", though nobody listens there.
    close(s);
    // A daemon that starts well does not exit, so timeout ends it after one second. The exit
    // status then says nothing, and only the log line is checked.
    auto r =
        rig::run({"/bin/sh", "-c", "timeout 1 " + rig::host_program("binderd/tarvel_binderd") + " " + path});
    EXPECT_NE(r.err.find("[binderd] listening on " + path + "\n"), std::string::npos) << r.err;
}

// One step of a script: "hello", "hello split" (one byte at a time),
// "golden:<name>", "split:<name>", "hex:<bytes>"; answers "expect:<golden
// name>", "expect-hex:<bytes>", "nothing" (within 200 ms), "closed".
struct frame_case {
    const char *what;
    std::vector<std::string> steps;
};

// Two digits make one byte, so "0f00" gives 0x0f and 0x00. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a number.
std::string unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return s;
}

std::string golden(const char *name) {
    return unhex(bt::golden_hex(name));
}

// All cases share one daemon and one guest process, but each has its own connection, so a case
// that ends its connection leaves the next one unaffected.
TEST(BinderdFrames, OneConnection) {
    std::string read0 = bt::golden_hex("read, at once");
    // clang-format off
    const frame_case cases[] = {
        {"a read at once with nothing queued", {"hello", "golden:read, at once", "expect:no work"}},
        {"a frame handled once its last byte is in", {"hello split", "split:read, at once", "expect:no work"}},
        {"two frames in one write", {"hello", "hex:" + read0 + read0, "expect:no work", "expect:no work"}},
        {"nothing before the hello", {"golden:read, at once", "nothing", "hello", "golden:read, at once",
                                      "expect:no work", "nothing"}},
        {"a hello of 15 bytes is ignored",
         {"hex:01000000" "0f000000" "000000000000000000000000000000", "golden:read, at once", "nothing"}},
        {"a transaction to handle 0 without a context manager",
         {"hello", "golden:transaction", "golden:read, at once",
          "expect-hex:64000000" "0c000000" "01000000" "03000000" "00000000"}},
        {"a transaction with 65 descriptors is dropped",
         {"hello",
          "hex:03000000" "20000000" "00000000" "00000000" "01000000" "00000000" "00000000" "00000000" "41000000"
          "00000000",
          "golden:read, at once", "expect:no work"}},
        {"an object count that overflows 32 bits is dropped",
         {"hello",
          "hex:03000000" "20000000" "00000000" "00000000" "01000000" "00000000" "00000000" "00000008" "00000000"
          "00000000",
          "golden:read, at once", "expect:no work"}},
        {"kind 9 and unknown kinds are ignored",
         {"hello", "hex:09000000" "08000000" "0000000000000000", "hex:4d000000" "00000000", "golden:read, at once",
          "expect:no work"}},
        {"a frame beyond the cap ends the connection", {"hello", "hex:08000000" "ffffffff", "closed"}},
        {"a hello naming another process ends the connection",
         {"hex:01000000" "10000000" "01000000" "01000000" "00000000" "00000000", "closed"}},
    };
    // clang-format on
    bt::daemon d("frames");
    bt::proc p(d);
    for (auto &c : cases) {
        // Connected without a hello, because the scripts decide when, how and whether one is sent.
        bt::thread t = p.connect(false);
        for (auto &s : c.steps) {
            if (s == "hello") {
                t.hello();
            } else if (s == "hello split") {
                binderd_hello h{t.pid, t.tid, 10000, 0};
                uint8_t m[24];
                binderd_put(m, BINDERD_HELLO, &h, sizeof h);
                // The comma keeps the pause inside the loop. Two milliseconds between bytes let
                // the daemon read them apart, so it has to gather the frame over many reads.
                for (uint8_t b : m) t.raw(std::string(1, (char)b)), usleep(2000);
            } else if (s.rfind("golden:", 0) == 0) {
                t.golden(s.c_str() + 7);
            } else if (s.rfind("split:", 0) == 0) {
                for (char b : golden(s.c_str() + 6)) t.raw(std::string(1, b)), usleep(2000);
            } else if (s.rfind("hex:", 0) == 0) {
                // The bytes go out exactly as written, so numbers are in little-endian order:
                // "0f000000" announces a body of 15 bytes, and "41000000" is 65.
                t.raw(unhex(s.substr(4)));
            } else if (s == "nothing") {
                EXPECT_TRUE(t.quiet()) << c.what;
            } else if (s == "closed") {
                EXPECT_TRUE(t.next().closed) << c.what;
            } else {
                // "expect-hex:" does not match the prefix "expect:", as its seventh character is a
                // hyphen; its 11 characters are cut off instead.
                std::string want = s.rfind("expect:", 0) == 0 ? bt::golden_hex(s.c_str() + 7) : s.substr(11);
                bt::event e = t.next();
                ASSERT_FALSE(e.timeout || e.closed) << c.what;
                // next() hands back a decoded event, so the frame is rebuilt to compare it byte
                // for byte. An empty answer has a body of 4 bytes, the count alone; an event
                // without payload has 4 + 8 + 0 = 12, the "0c000000" of the handle 0 case.
                binderd_frame f{BINDERD_EVENTS, (uint32_t)(4 + (e.count ? 8 + e.payload.size() : 0))};
                std::string got = bt::hex(&f, 8) + bt::hex(&e.count, 4);
                if (e.count) {
                    uint32_t ev[2] = {e.ev, (uint32_t)e.payload.size()};
                    got += bt::hex(ev, 8) + bt::hex(e.payload.data(), e.payload.size());
                }
                EXPECT_EQ(got, want) << c.what;
            }
        }
    }
    // Both log lines come from cases that saw only a closed connection, and they prove that it
    // closed for the intended reason. The length ffffffff is printed as 4294967295.
    EXPECT_TRUE(d.wait_log("[binderd] refusing the hello of 1/1 (uid 0): it is not the connected process\n"))
        << d.err();
    EXPECT_TRUE(d.wait_log("a frame of 4294967295 bytes\n")) << d.err();
}

} // namespace
