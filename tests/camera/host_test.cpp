// The host channel from a guest under the runner: the real tarvel_hw's list
// read into cameras, its answer to queries it does not serve, no host at
// all, and a host of the test's own that sees the channel's first line.
#include "camera_rig.h"
#include "hw_rig.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// The service and the guest meet through the socket directory in r.env(), so the service is
// started with that variable and has to be up before the guest lists.
TEST(HostChannel, TheRealServiceListsItsTwoCameras) {
    auto r = camt::make_root("camera-list", {"tests/camera/camera_query"});
    auto d = hwt::start(r.r, {{"--camera-test"}, {r.env()}});
    ASSERT_FALSE(d.socket.empty()) << d.text();
    rig::result res = camt::run(r, "camera_query", {"list"});
    ASSERT_EQ(res.status, 0) << res.err;
    const char *thumbs = " thumbnails=0x0,86x48,86x64,170x96,150x112,370x208";
    EXPECT_TRUE(rig::has_line(res.out, std::string("camera mac-front back=0 orientation=0 sensor=1280x720 "
                                                   "resolutions=320x240,640x480,1280x720") + thumbs))
        << res.out;
    EXPECT_TRUE(rig::has_line(res.out, std::string("camera mac-back back=1 orientation=0 sensor=1280x720 "
                                                   "resolutions=320x240,640x480,1280x720") + thumbs))
        << res.out;
    EXPECT_TRUE(rig::has_line(res.out, "whole 1"));

    // Queries the service does not serve fail as every "ko" does.
    res = camt::run(r, "camera_query", {"query", "name=mac-front", "configure streams=0:640x480@23", "connect"});
    // A "ko" comes back as -52, which is -EBADE on Linux. The blank at the end belongs to the
    // line, as the program prints the result, a blank and then the data, here none.
    EXPECT_TRUE(rig::has_line(res.out, "-52 ")) << res.out;
    EXPECT_TRUE(rig::has_line(res.out, "0 ")) << res.out;
    EXPECT_NE(res.err.find("failed to exec 'configure streams=0:640x480@23' query with unknown query"),
              std::string::npos)
        << res.err;
    EXPECT_TRUE(d.wait_for("tarvel_hw: camera: unknown query 'configure streams=0:640x480@23'"));
    // The guest passed only "name=mac-front"; opening the channel put "camera " before it.
    EXPECT_TRUE(d.wait_for("a camera client came (camera name=mac-front)"));
}

TEST(HostChannel, NoServiceNoCamerasAndNoComplaint) {
    auto r = camt::make_root("camera-nohost", {"tests/camera/camera_query"});
    rig::result res = camt::run(r, "camera_query", {"list"});
    ASSERT_EQ(res.status, 0) << res.err;
    // The whole output is compared, so a single camera line would fail this. The program exits
    // with 0 even when the list is not whole.
    EXPECT_EQ(res.out, "whole 0\n");
    EXPECT_EQ(res.err.find("failure"), std::string::npos) << res.err;
}

// The socket is bound and listening before the guest starts, so its connection waits in the
// backlog even if the thread has not reached accept yet.
TEST(HostChannel, AHostOfOurOwnSeesTheFirstLineAndEachQuery) {
    auto r = camt::make_root("camera-fake", {"tests/camera/camera_query"});
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", r.hw_socket().c_str());
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    listen(ls, 1);
    std::string seen;
    std::thread host([&] {
        int c = accept(ls, nullptr, nullptr);
        // Eight hex digits give the length of the body: "ok:abc" is 6, "ko:unknown query" is 16,
        // hence 10 in hex. The explicit 11 keeps the NUL that ends the second body, 8 + 3 bytes.
        const std::string replies[] = {"00000006ok:abc", std::string("00000003ok\0", 11), "00000010ko:unknown query"};
        char ch;
        for (const auto &rep : replies) {
            // Reads up to the NUL that ends a query. The channel's first line ends in a newline
            // instead, so it runs into the first query: "camera name=mac-back\na|".
            while (read(c, &ch, 1) == 1) {
                seen.push_back(ch == 0 ? '|' : ch);
                if (ch == 0) break;
            }
            write(c, rep.data(), rep.size());
        }
        // The fourth query gets half a head, then the host stalls.
        while (read(c, &ch, 1) == 1 && ch != 0) seen.push_back(ch);
        write(c, "000", 3);
        // Longer than the 2000 ms the guest gives a query, so the query ends by its own timeout
        // and not by the close.
        sleep(4);
        close(c);
    });
    rig::result res = camt::run(r, "camera_query", {"query", "name=mac-back", "a", "b", "c", "stalled"});
    // The thread writes to seen, so it has to end before seen is compared.
    host.join();
    close(ls);
    EXPECT_EQ(seen, "camera name=mac-back\na|b|c|stalled");
    // "b" was answered without data, "c" with a "ko", and the stalled query gives -110, -ETIMEDOUT
    // on Linux.
    EXPECT_EQ(res.out, "open 0\n3 abc\n0 \n-52 \n-110 \n") << res.err;
}

} // namespace
