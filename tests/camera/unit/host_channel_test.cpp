// The host channel's parsing and framing: the camera list into parameters,
// tokens, resolutions and thumbnail sizes, and replies of every shape.
#include "camera/core/qemu.h"

#include <common/hwproto.h>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Checks the guest's end of the camera channel in two halves: text from the host becomes camera
// parameters, and queries over a socket become results. The parsing tests turn lists into strings
// with this helper, so order and content are compared at once. The channel tests play the host on
// the other end of a socketpair, either through a thread that waits for a query and then answers,
// or by hand when the host has to stall, trickle or stop reading. Deadlines are short and the
// elapsed time is bounded where a hang would be the failure.
std::string sizes(const std::vector<hw::Rect<uint16_t>> &v) {
    std::string s;
    for (auto r : v) s += (s.empty() ? "" : ",") + std::to_string(r.width) + "x" + std::to_string(r.height);
    return s;
}

// The callback receives each camera as soon as its line is read, so the cameras before a bad line
// are kept while whole turns false.
std::vector<qemu::Parameters> parse(const std::string &text, bool *whole) {
    std::vector<qemu::Parameters> v;
    *whole = qemu::parseCameraList(text, [&](qemu::Parameters &&p) { v.push_back(std::move(p)); });
    return v;
}

TEST(HostChannel, TheHostListGivesTwoCameras) {
    bool whole;
    auto v = parse(HW_CAMERA_LIST, &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].name, "mac-front");
    EXPECT_FALSE(v[0].isBackFacing);
    EXPECT_EQ(v[1].name, "mac-back");
    EXPECT_TRUE(v[1].isBackFacing);
    for (auto &p : v) {
        EXPECT_EQ(p.sensorOrientation, 0);
        EXPECT_EQ(sizes(p.supportedResolutions), "320x240,640x480,1280x720");
        EXPECT_EQ(p.sensorSize, (hw::Rect<uint16_t>{1280, 720}));
        // Apart from the leading 0x0 the sizes rise by area, not by width: 170x96 is 16320 pixels
        // and comes before 150x112 with 16800.
        EXPECT_EQ(sizes(p.thumbnailSizes), "0x0,86x48,86x64,170x96,150x112,370x208");
    }
}

TEST(HostChannel, ListLines) {
    // Numbers are decimal even with leading zeros: 0270 is 270. Without an orientation the camera
    // gets 90. Resolutions of equal area, such as 50x200, 100x100 and 200x50, are ordered by
    // width, and 70000 does not fit the 16-bit sizes. Parsing stops at the first bad line, so a
    // good second line after it adds nothing, and a last line without its newline counts as cut
    // off.
    struct {
        const char *line;
        size_t cameras;
        bool whole;
        int orientation; // of the last camera
        const char *resolutions;
    } cases[] = {
        {"name=a dir=front framedims=640x480\n", 1, true, 90, "640x480"},
        {"name=a dir=back framedims=0640x0480 sensor_orientation=0270\n", 1, true, 270, "640x480"},
        {"name=a dir=up framedims=100x100,50x200,200x50\n", 1, true, 90, "50x200,100x100,200x50"},
        {"name=a dir=front framedims=64x48 sensor_orientation=45\n", 0, false, 0, ""},
        {"name=a dir=front framedims=64x48 sensor_orientation=360\n", 0, false, 0, ""},
        {"name=a dir=front framedims=64x48 sensor_orientation=90a\n", 0, false, 0, ""},
        {"name=a dir=front framedims=640x480,,320x240\n", 0, false, 0, ""},
        {"name=a dir=front framedims=640x480;\n", 0, false, 0, ""},
        {"name=a dir=front framedims=640-480\n", 0, false, 0, ""},
        {"name=a dir=front framedims=70000x1\n", 0, false, 0, ""},
        {"name=a dir=front framedims=\n", 0, false, 0, ""},
        {"filename=a dir=front framedims=64x48\n", 0, false, 0, ""},
        {"name=a framedims=64x48\nname=b dir=back framedims=64x48\n", 0, false, 0, ""},
        {"name=a dir=front framedims=64x48\nname=b dir=back\n", 1, false, 90, "64x48"},
        {"name=a dir=front framedims=64x48\nname=b dir=back framedims=32x24", 1, false, 90, "64x48"},
        {"", 0, true, 0, ""},
    };
    for (auto &c : cases) {
        bool whole;
        auto v = parse(c.line, &whole);
        EXPECT_EQ(v.size(), c.cameras) << c.line;
        EXPECT_EQ(whole, c.whole) << c.line;
        if (!v.empty()) {
            EXPECT_EQ(v.back().sensorOrientation, c.orientation) << c.line;
            EXPECT_EQ(sizes(v.back().supportedResolutions), c.resolutions) << c.line;
        }
    }
    // A NUL after the last line ends the list too.
    bool whole;
    // The explicit length of 34, 33 characters and the NUL, keeps the NUL in the string; the plain
    // constructor would stop before it.
    auto v = parse(std::string("name=a dir=front framedims=64x48\n\0", 34), &whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(v.size(), 1u);
}

TEST(HostChannel, Tokens) {
    std::string_view v;
    EXPECT_TRUE(qemu::findToken("name=mac-front dir=front", "name", &v));
    EXPECT_EQ(v, "mac-front");
    // The key has to start a token, so the "name" inside "filename" is passed over and the search
    // goes on to the next one.
    EXPECT_TRUE(qemu::findToken("filename=x name=y", "name", &v));
    EXPECT_EQ(v, "y");
    EXPECT_FALSE(qemu::findToken("filename=x", "name", &v));
    EXPECT_FALSE(qemu::findToken("name dir=front", "name", &v));
    // A key with nothing after its equals sign is found and gives an empty value, unlike a key
    // that is absent.
    EXPECT_TRUE(qemu::findToken("a=1 name=", "name", &v));
    EXPECT_EQ(v, "");
}

// A host that answers each query with the next canned reply.
struct fake_host {
    int fds[2];
    std::thread t;
    explicit fake_host(std::vector<std::string> replies) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        t = std::thread([this, replies] {
            for (auto &r : replies) {
                char c;
                // A query ends with its NUL, which is why the tests send "q" with length 2.
                // Without that byte this loop would wait on and the join in the destructor would
                // hang.
                while (read(fds[1], &c, 1) == 1 && c != 0) {
                }
                if (!r.empty()) write(fds[1], r.data(), r.size());
            }
            // Ends the stream after the last reply, so a reader that still expects bytes sees the
            // end at once and not its timeout.
            shutdown(fds[1], SHUT_WR);
        });
    }
    ~fake_host() {
        // The thread uses fds[1], so it has to finish before the descriptors are closed.
        t.join();
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(HostChannel, Replies) {
    // A reply is eight hex digits of length, then that many bytes: "00000010" announces 16, which
    // is "ko:" and 13 characters. A result of 0 or more is the number of data bytes, so "ok:ab"
    // gives 2.
    struct {
        std::string reply;
        int result;
        std::string data;
    } cases[] = {
        {std::string("00000003ok\0", 11), 0, ""},
        {std::string("00000003ko\0", 11), -52, ""},
        {"00000002ok", -52, ""},
        {"zzzzzzzz", -22, ""},
        {"00000005ok:ab", 2, "ab"},
        {"00000010ko:unknown query", -52, ""},
        {"00000003okx", -52, ""},
        {"00000003no:", -52, ""},
        {"ffffffffok:", -52, ""},   // longer than any reply the host sends
        {"00000009ok:ab", -104, ""}, // the host leaves mid-reply
    };
    for (auto &c : cases) {
        fake_host h({c.reply});
        std::vector<uint8_t> data;
        EXPECT_EQ(qemu::qemuRunQuery(h.fds[0], "q", 2, &data, 2000), c.result) << c.reply;
        if (c.result >= 0) {
            EXPECT_EQ(std::string(data.begin(), data.end()), c.data) << c.reply;
        }
    }
}

TEST(HostChannel, AStalledHostEndsTheQuery) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    write(fds[1], "0000", 4); // half a head, then nothing
    std::vector<uint8_t> data;
    EXPECT_EQ(qemu::qemuRunQuery(fds[0], "q", 2, &data, 100), -ETIMEDOUT);
    close(fds[1]);
    // A closed host is an error, not a signal that ends the provider.
    EXPECT_LT(qemu::qemuRunQuery(fds[0], "q", 2, &data, 100), 0);
    close(fds[0]);
}

// A host that sends the head and then a byte of its answer now and then,
// never long silent: the query still ends by its deadline, which covers the
// whole answer.
TEST(HostChannel, ATricklingHostEndsTheQueryByItsDeadline) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        std::string r = "00000010ok:0123456789abc";
        // Sends the head and "ok:"; the other 13 bytes follow 60 ms apart and take about 780 ms.
        // No single gap reaches 200 ms, so a timeout started anew for each read would not fire.
        write(fds[1], r.data(), 11);
        for (size_t at = 11; at < r.size() && !stop; at++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            write(fds[1], r.data() + at, 1);
        }
    });
    std::vector<uint8_t> data;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qemu::qemuRunQuery(fds[0], "q", 2, &data, 200), -ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    stop = true;
    // The thread may still write one byte after stop is set, so both ends stay open until it is
    // joined.
    t.join();
    close(fds[0]);
    close(fds[1]);
}

// Whether a reply was read whole, for the caller that must know if its
// channel can carry another query; a peer that stops reading cannot hold
// the writer past the deadline either.
TEST(HostChannel, AQueryTellsWhetherItsChannelIsInStep) {
    struct {
        std::string reply;
        bool in_step;
    } cases[] = {
        {std::string("00000003ok\0", 11), true},
        {std::string("00000003ko\0", 11), true},
        {"00000010ko:unknown query", true},
        {"zzzzzzzz", false},
        {"ffffffffok:", false},
        {"00000009ok:ab", false},
    };
    for (auto &c : cases) {
        fake_host h({c.reply});
        // Starts as the opposite of the expected value, so the check passes only if the query
        // really sets it.
        bool in_step = !c.in_step;
        qemu::qemuRunQuery(h.fds[0], "q", 2, nullptr, 2000, &in_step);
        EXPECT_EQ(in_step, c.in_step) << c.reply;
    }
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // A small send buffer and a query of 1 MiB that nobody reads make the write itself block, so
    // the deadline is met while sending and not while waiting for a reply.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(1 << 20, 'q');
    auto start = std::chrono::steady_clock::now();
    bool in_step = true;
    EXPECT_EQ(qemu::qemuRunQueryBy(fds[0], big.c_str(), big.size() + 1, nullptr, qemu::deadlineIn(200), &in_step),
              -ETIMEDOUT);
    EXPECT_FALSE(in_step);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    close(fds[0]);
    close(fds[1]);
}

} // namespace
