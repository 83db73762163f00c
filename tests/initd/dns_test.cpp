// The DNS proxy: requests as the guest's C library sends them, answered by
// the host's resolver for names it knows without a network (localhost,
// numeric addresses), with the guest libc's error numbering.
#include "initd_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace initd;

namespace {
int dns(const running &d) {
    return connect_to(d.sockdir, 'p', "/dev/socket/dnsproxyd");
}

std::string query(const running &d, const std::string &req, bool shut = false) {
    int fd = dns(d);
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (shut) shutdown(fd, SHUT_WR);
    std::string a = read_n(fd, SIZE_MAX, 5);
    close(fd);
    return a;
}

std::string words(std::initializer_list<uint32_t> w) {
    std::string s;
    for (uint32_t v : w) s += be32(v);
    return s;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

const std::string OK("222", 4);
std::string req(const char *text) {
    return std::string(text) + '\0';
}
std::string refused(int code) {
    return std::string("401", 4) + u32((uint32_t)code);
}
} // namespace

TEST(Dns, Answers) {
    guest g = make_guest("dns");
    running d = start(g, {.env = {"TARVEL_INITD_VERBOSE=1"}});
    // The host's resolver names the protocol of a stream socket.
    std::string v4_localhost =
        words({1, 0, 2, 1, 6, 16}) + bytes({2, 0, 0, 0, 127, 0, 0, 1}) + std::string(8, '\0');
    std::string v6_loopback = words({1, 4, 10, 1, 6, 28}) + bytes({10, 0, 0, 80}) + std::string(4, '\0') +
                              std::string(15, '\0') + bytes({1}) + std::string(4, '\0');
    struct row {
        std::string request;
        bool shut;
        std::string answer;
    } rows[] = {
        {req("getaddrinfo localhost ^ 0 2 1 0 0"), false, OK + v4_localhost + words({0, 0})},
        {"getaddrinfo localhost ^ 0 2 1 0 0", true, OK + v4_localhost + words({0, 0})},
        {req("getaddrinfo ::1 80 4 10 1 6 0"), false, OK + v6_loopback + words({0, 0})},
        {req("getaddrinfo ^ 80 1 2 1 0 0"), false,
         OK + words({1, 1, 2, 1, 6, 16}) + bytes({2, 0, 0, 80}) + std::string(12, '\0') + words({0, 0})},
        {req("getaddrinfo localhost ^ 2 2 1 0 0"), false,
         OK + words({1, 2, 2, 1, 6, 16}) + bytes({2, 0, 0, 0, 127, 0, 0, 1}) + std::string(8, '\0') +
             words({10}) + std::string("localhost", 10) + words({0})},
        {req("getaddrinfo not-a-number ^ 4 2 1 0 0"), false, refused(8)},
        {req("getaddrinfo localhost ^ 0 2 1 0"), false, refused(7)},
        {req("gethostbyname 0 localhost 2"), false, refused(7)},
        {req(""), false, refused(7)},
    };
    for (const row &r : rows) EXPECT_EQ(query(d, r.request, r.shut), r.answer) << r.request;
    EXPECT_TRUE(d.wait_for("[initd] dns: getaddrinfo localhost ^ -> 0"));
    EXPECT_TRUE(d.wait_for("[initd] dns: getaddrinfo not-a-number ^ -> 8"));
    EXPECT_TRUE(d.wait_for("[initd] dns: refused gethostbyname"));
    EXPECT_TRUE(d.wait_for("[initd] dns: refused (empty)"));
    // A connection closed before it said anything gets nothing.
    EXPECT_EQ(query(d, "", true), "");
}

TEST(Dns, SilentClientsTimeOutAndConnectionsAreBounded) {
    guest g = make_guest("dns-silent");
    running d = start(g);
    std::vector<int> silent;
    for (int i = 0; i < 32; i++) silent.push_back(dns(d));
    usleep(200000);
    double t0 = now();
    EXPECT_EQ(query(d, req("getaddrinfo localhost ^ 0 2 1 0 0")), "") << "beyond the bound: closed";
    EXPECT_LT(now() - t0, 1);
    for (int fd : silent) {
        EXPECT_TRUE(closed_by_peer(fd, 8));
        close(fd);
    }
    EXPECT_TRUE(
        eventually([&] { return query(d, req("getaddrinfo localhost ^ 0 2 1 0 0")).substr(0, 4) == OK; }));
}

// One app trickling 32 connections (a byte every 300 ms, a new connection
// for each one closed) holds no more than its share: another app's lookups
// are answered all the while, and each trickling request ends at its
// deadline from its accept, not at a time-out per byte.
TEST(Dns, OneAppsTrickleLeavesRoomForOthers) {
    guest g = make_guest("dns-trickle");
    running d = start(g);
    int up[2], go[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t app = fork();
    if (app == 0) {
        char c;
        (void)!read(go[0], &c, 1); // posed as an app first
        std::vector<int> fds(32, -1);
        int made = 0;
        for (;;) {
            for (int &fd : fds) {
                char c;
                if (fd >= 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
                    close(fd);
                    fd = -1;
                }
                if (fd < 0) fd = dns(d), made++;
                send(fd, "g", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            (void)!write(up[1], &made, sizeof made);
            usleep(300000);
        }
    }
    pose(d.sockdir, app, 10057);
    (void)!write(go[1], "g", 1);
    int made = 0;
    ASSERT_EQ(read(up[0], &made, sizeof made), (ssize_t)sizeof made);
    fcntl(up[0], F_SETFL, O_NONBLOCK);
    int answered = 0, asked = 0;
    for (double end = now() + 6; now() < end; asked++) {
        answered += query(d, req("getaddrinfo localhost ^ 0 2 1 0 0")).substr(0, 4) == OK;
        usleep(100000);
    }
    while (read(up[0], &made, sizeof made) == (ssize_t)sizeof made) {
    }
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    for (int fd : {up[0], up[1], go[0], go[1]}) close(fd);
    EXPECT_EQ(answered, asked);
    EXPECT_GT(made, 40) << "the trickling requests were closed and made anew";
}
