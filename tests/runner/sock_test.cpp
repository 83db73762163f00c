// Guest sockets between real runner processes: two guests meeting through
// the socket directory, descriptors passed between them, host programs
// listening in the directory, TCP on loopback, and the calls a single guest
// makes.
#include "common/fnv1a.h"
#include "common/sockdir.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

// The rule takes the environment of whoever applies it: here, none.
const rig::opts k_plain = {{}, {"TARVEL_SOCKDIR", "TARVEL_TMP"}};
// A server whose client never comes does not hold the test up for long.
const rig::opts k_server = {{}, {"TARVEL_SOCKDIR", "TARVEL_TMP"}, "", 30};

struct guest_root {
    rig::root root;
    std::string real, dir;  // the root's real path and its socket directory
};

guest_root make(const std::string &name) {
    unsetenv("TARVEL_SOCKDIR");
    unsetenv("TARVEL_TMP");
    guest_root g{rig::make_glibc_root(name, {"guest_sock_static"}), "", ""};
    std::filesystem::create_directories(g.root.host("/dev/socket"));
    char real[4096], dir[128];
    EXPECT_TRUE(realpath(g.root.path.c_str(), real));
    g.real = real;
    EXPECT_EQ(tarvel_sockdir_make(real, dir, sizeof dir), 0);
    g.dir = dir;
    return g;
}

// Arguments go hex-encoded, so that any byte may be in them.
std::vector<std::string> spec(const std::string &uid, const std::vector<std::string> &args) {
    std::vector<std::string> s = {"exe /system/bin/guest_sock_static", "uid " + uid};
    for (auto &a : args) {
        std::string hex;
        for (unsigned char ch : a) {
            char two[3];
            snprintf(two, sizeof two, "%02x", ch);
            hex += two;
        }
        s.push_back("argx " + hex);
    }
    return s;
}

std::string entry(const guest_root &g, char kind, const std::string &name) {
    char out[160];
    tarvel_sockdir_entry(g.dir.c_str(), kind, name.data(), name.size(), out, sizeof out);
    return out;
}

// Waits until path exists, or until done says there is no point.
template <typename F> bool wait_for(const std::string &path, F done, int seconds = 60) {
    for (int i = 0; i < seconds * 50 && !done(); i++) {
        if (rig::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return rig::exists(path);
}

struct pair_result {
    rig::result server, client;
};

// A server guest, then (once its entry exists) a client guest beside it.
pair_result meet(const guest_root &g, const std::vector<std::string> &server, const std::string &server_entry,
                 const std::vector<std::string> &client) {
    pair_result r;
    std::atomic<bool> ended{false};
    std::thread s([&] {
        r.server = rig::run({rig::runner(), g.root.path, rig::spec(g.root, "server.spec", server)}, k_server);
        ended = true;
    });
    bool listening = wait_for(server_entry, [&] { return ended.load(); });
    if (listening) r.client = rig::run({rig::runner(), g.root.path, rig::spec(g.root, "client.spec", client)}, k_plain);
    s.join();
    EXPECT_TRUE(listening) << server_entry << "\n" << r.server.out << r.server.err;
    return r;
}

std::string field(const std::string &text, const std::string &pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

TEST(Sock, TwoRunnersMeetInTheSocketDirectory) {
    guest_root g = make("sock-meet");
    // The directory beside the root, named for the root's real path.
    char hash[16];
    snprintf(hash, sizeof hash, "%08x", (uint32_t)tarvel_fnv1a64(g.real.data(), g.real.size()));
    EXPECT_EQ(g.dir, g.real.substr(0, g.real.rfind('/')) + "/tmp/s-" + hash);

    const struct {
        const char *what;
        std::vector<std::string> server, client;
        std::string entry;
        std::vector<std::string> server_out, client_out;
    } cases[] = {
        {"a path, stream",
         {"stream-serve", "/dev/socket/echo"},
         {"stream-call", "/dev/socket/echo"},
         entry(g, 'p', "/dev/socket/echo"),
         {"served ping on /dev/socket/echo, type 1"},
         {"got echo:ping, type 1"}},
        {"an abstract name, stream",
         {"stream-serve", "@echo"},
         {"stream-call", "@echo"},
         entry(g, 'a', "echo"),
         {"served ping on (abstract), type 1"},
         {"got echo:ping, type 1"}},
        {"sequenced packets",
         {"seq-serve", "/dev/socket/seq"},
         {"seq-call", "/dev/socket/seq"},
         entry(g, 'p', "/dev/socket/seq"),
         {"served ping on /dev/socket/seq, type 5"},
         {"got echo:ping, type 5"}},
        {"datagrams, both sides named",
         {"dgram-serve", "/dev/socket/dg", "@dg-client"},
         {"dgram-call", "/dev/socket/dg", "@dg-client"},
         entry(g, 'p', "/dev/socket/dg"),
         {"served ping"},
         {"got echo:ping"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = meet(g, spec("10057", c.server), c.entry, spec("1000 1001", c.client));
        EXPECT_EQ(r.server.status, 0) << r.server.out << r.server.err;
        EXPECT_EQ(r.client.status, 0) << r.client.out << r.client.err;
        for (auto &l : c.server_out) EXPECT_NE(r.server.out.find(l), std::string::npos) << r.server.out;
        for (auto &l : c.client_out) EXPECT_NE(r.client.out.find(l), std::string::npos) << r.client.out;
        if (c.server[0] != "dgram-serve") {
            // Each side sees the other's guest ids, and the pid is the runner's.
            std::string client_pid = field(r.client.out, R"(pid=(\d+)\n)");
            EXPECT_NE(r.server.out.find("client pid=" + client_pid + " uid=1000 gid=1001"), std::string::npos)
                << r.server.out;
            std::string server_pid = field(r.server.out, R"(pid=(\d+)\n)");
            EXPECT_NE(r.client.out.find("server pid=" + server_pid + " uid=10057 gid=10057"), std::string::npos)
                << r.client.out;
            EXPECT_TRUE(rig::exists(g.dir + "/id." + server_pid));
        }
    }
    // The guest sees a socket at a path it bound.
    struct stat st;
    ASSERT_EQ(stat(g.root.host("/dev/socket/echo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(Sock, PassedSocketIsHeldBySender) {
    guest_root g = make("sock-pass");
    auto r = meet(g, spec("10057", {"pass-serve", "/dev/socket/pass"}), entry(g, 'p', "/dev/socket/pass"),
                  spec("10057", {"pass-call", "/dev/socket/pass"}));
    ASSERT_EQ(r.client.status, 0) << r.client.out << r.client.err;
    ASSERT_EQ(r.server.status, 0) << r.server.out << r.server.err;
    EXPECT_NE(r.client.out.find("received a socket, type 1"), std::string::npos) << r.client.out;
    EXPECT_NE(r.server.out.find("through the passed socket: hello"), std::string::npos) << r.server.out;
    // The receiver closed its copy after 1 s; the sender's hold lasts 4 to 5 s.
    int after = atoi(field(r.server.out, R"(end of the pair after (\d+) s)").c_str());
    EXPECT_GE(after, 4) << r.server.out;
    EXPECT_LE(after, 6) << r.server.out;
}

// A host program listening in the directory, as the init daemon and the
// hardware service do: it finds the guest's ids in the runner's id file.
TEST(Sock, GuestReachesHostListeners) {
    guest_root g = make("sock-host");
    const struct {
        const char *what;
        char kind;
        std::string name, guest_name, line;
    } cases[] = {
        {"a /dev/socket path", 'p', "/dev/socket/hostsvc", "/dev/socket/hostsvc", "ping"},
        {"the hardware service", 'a', "tarvel-hw", "@tarvel-hw", "audio playback 48000 2 16\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", entry(g, c.kind, c.name).c_str());
        unlink(sa.sun_path);
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(listen(l, 8), 0);
        std::string got, ids;
        std::thread service([&] {
            int s = accept(l, nullptr, nullptr);
            ucred cr;
            socklen_t n = sizeof cr;
            getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &n);
            ids = rig::read_file(g.dir + "/id." + std::to_string(cr.pid));
            char b[256];
            ssize_t k = read(s, b, sizeof b);
            if (k > 0) got.assign(b, (size_t)k);
            std::string reply = "echo:" + got;
            (void)!write(s, reply.data(), reply.size());
            close(s);
        });
        auto r = rig::run_guest(g.root, spec("10057 3003", {"stream-call", c.guest_name, c.line}), k_plain);
        service.join();
        close(l);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(got, c.line);
        // The effective uid and gid, then the real and saved uid.
        EXPECT_EQ(ids, "10057 3003 10057 10057\n");
        EXPECT_NE(r.out.find("got echo:" + c.line), std::string::npos) << r.out;
    }
}

int free_port(int family) {
    int s = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss = {};
    ss.ss_family = (sa_family_t)family;
    bind(s, (sockaddr *)&ss, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    socklen_t n = sizeof ss;
    getsockname(s, (sockaddr *)&ss, &n);
    close(s);
    return ntohs(family == AF_INET ? ((sockaddr_in *)&ss)->sin_port : ((sockaddr_in6 *)&ss)->sin6_port);
}

// A host client of a guest server, retrying while nobody listens yet.
std::string host_call(int family, int port) {
    for (int i = 0; i < 3000; i++) {
        int s = socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss = {};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = (sockaddr_in *)&ss;
            a->sin_family = AF_INET;
            a->sin_port = htons((uint16_t)port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto *a = (sockaddr_in6 *)&ss;
            a->sin6_family = AF_INET6;
            a->sin6_port = htons((uint16_t)port);
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (connect(s, (sockaddr *)&ss, len) == 0) {
            (void)!write(s, "host\n", 5);
            char b[64];
            ssize_t k = read(s, b, sizeof b);
            close(s);
            return k > 0 ? std::string(b, (size_t)k) : "";
        }
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "nobody listened";
}

TEST(Sock, TcpOnLoopback) {
    guest_root g = make("sock-tcp");
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        int hf = family == 4 ? AF_INET : AF_INET6;
        std::string text = family == 4 ? "127.0.0.1" : "::1";
        std::string linux_family = family == 4 ? "family 2, length 16" : "family 10, length 28";
        int port = free_port(hf);
        std::string p = std::to_string(port), f = std::to_string(family);
        rig::result server, client;
        std::thread s([&] { server = rig::run_guest(g.root, spec("10057", {"tcp-serve", f, p}), k_plain); });
        client = rig::run({rig::runner(), g.root.path, rig::spec(g.root, "client.spec", spec("10057", {"tcp-call", f, p}))},
                          k_plain);
        s.join();
        EXPECT_EQ(client.out, "got echo:ping\n") << client.err;
        EXPECT_EQ(server.out, "served ping from " + text + " (" + linux_family + ")\n") << server.err;

        // A host client fetches from a guest server.
        port = free_port(hf);
        p = std::to_string(port);
        std::thread s2([&] { server = rig::run_guest(g.root, spec("10057", {"tcp-serve", f, p}), k_plain); });
        EXPECT_EQ(host_call(hf, port), "echo:host\n");
        s2.join();
        EXPECT_EQ(server.status, 0) << server.err;
    }
}

// Debian's perl as a guest: a TCP server on 127.0.0.1 that a host client
// fetches from. TCP_INFO shows the runner answered: only the state is known
// to it, where the host kernel would fill in much more.
TEST(Sock, PerlServesTcpToAHostClient) {
    auto root = rig::make_glibc_root("sock-perl", {});
    std::filesystem::copy(TARVEL_DEBS_ROOT, root.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    int port = free_port(AF_INET);
    std::string script = "use IO::Socket::INET; my $s = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => " +
                         std::to_string(port) +
                         ", Listen => 1, ReuseAddr => 1) or die \"listen: $!\"; my $c = $s->accept or die \"accept: "
                         "$!\"; my $l = <$c>; print $c \"perl says: $l\"; my $i = getsockopt($c, 6, 11); close $c; "
                         "printf \"served, tcp_info %d bytes, state %d, the rest %d\\n\", length($i), ord($i), "
                         "unpack('%32C*', substr($i, 1));";
    rig::result r;
    std::thread server([&] {
        r = rig::run_guest(root, {"exe /usr/bin/perl", "uid 10057", "arg -e", "arg " + script}, k_server);
    });
    EXPECT_EQ(host_call(AF_INET, port), "perl says: host\n");
    server.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served, tcp_info 232 bytes, state 1, the rest 0\n") << r.err;
}

TEST(Sock, CallsWithinOneGuest) {
    guest_root g = make("sock-local");
    auto r = rig::run_guest(g.root, spec("10057", {"local"}), k_plain);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "logdw connect 0\n"
              "logdw sendmsg 13\n"
              "unknown option -1 Protocol not available\n"
              "unknown option -1 Protocol not available\n"
              "seqpacket type 5\n");
    int reports = 0;
    for (auto &l : rig::report_lines(r.err))
        reports += std::regex_match(
            l, std::regex(R"(tarvel: setsockopt\(level 0, option 99\) on descriptor \d+ \(family 2\) is not known here: ENOPROTOOPT)"));
    EXPECT_EQ(reports, 1) << r.err;
}

// Up to 1024 entries, as Linux takes, and Linux's errors past that: the
// same lines as the program gives run directly.
TEST(Sock, VectoredCallsTakeLinuxsNumberOfEntries) {
    guest_root g = make("sock-iov");
    auto r = rig::run_guest(g.root, spec("10057", {"iov"}), k_plain);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1024 entries: writev 1024 readv 1024 sendmsg 1024 recvmsg 1024\n"
              "1025 entries: writev -22 readv -22 sendmsg -90 recvmsg -90\n");
    EXPECT_EQ(r.out, rig::run({rig::guest("guest_sock_static"), "iov"}).out);
}

}  // namespace
