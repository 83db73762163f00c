// The socket layer inside one process: number tables, address conversion,
// the calls on real host sockets, options, descriptor passing, the held
// descriptors, id files, signal posts and the hardware service connection.
#include "common/fnv1a.h"
#include "common/sockdir.h"
#include "platform/fd.h"
#include "platform/socket.h"
#include "runner/linux/abi.h"
#include "runner/linux/calls.h"
#include "runner/linux/fsview.h"
#include "runner/linux/state.h"
#include "runner/run/settings.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns a test's own buffer into the 64-bit guest address the calls take; guest and host addresses
// are the same number here.
template <typename T> uint64_t g(T *p) { return (uint64_t)(uintptr_t)p; }

std::string g_top;  // the test's scratch directory: root/ and socks/

// One guest root and socket directory for the whole program: the layer
// computes its directory once per process.
struct sock_env : testing::Environment {
    // Builds the scratch tree, then sets the state the layer reads. TARVEL_SOCKDIR has to be in
    // the environment before the first call that asks for the directory, since a later value would
    // have no effect.
    void SetUp() override {
        char top[] = "/tmp/tarvel-unit-sock-XXXXXX";
        ASSERT_TRUE(mkdtemp(top));
        g_top = top;
        mkdir((g_top + "/root").c_str(), 0755);
        mkdir((g_top + "/root/dev").c_str(), 0755);
        mkdir((g_top + "/root/dev/socket").c_str(), 0755);
        // The root is stored with links resolved, because the temporary directory may itself be
        // reached through a link, as /tmp is on macOS.
        ASSERT_TRUE(realpath((g_top + "/root").c_str(), g_view.root));
        g_view.root_len = strlen(g_view.root);
        setenv("TARVEL_SOCKDIR", (g_top + "/socks").c_str(), 1);
        g_guest_uid = g_guest_gid = 10057;
        tarvel_fd_raise_limit(40960);
        // Sending to a closed peer then returns EPIPE, which DatagramRules expects, instead of
        // ending the process.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + g_top;
        (void)!system(cmd.c_str());
    }
};
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new sock_env);

std::string dir() { return tarvel_sock_dir(); }

// The path expected for a name: the directory, the kind letter ('p' for a guest path, 'a' for an
// abstract name) and a hash of n bytes. A path is passed without its final NUL, an abstract name
// without its leading one.
std::string entry(char kind, const void *name, size_t n) {
    char out[128];
    tarvel_sockdir_entry(dir().c_str(), kind, name, n, out, sizeof out);
    return out;
}

// A guest sockaddr_un: a path with its NUL, or an abstract name (leading
// NUL) of exactly its bytes; len overrides the length.
std::vector<uint8_t> unix_addr(const std::string &name, size_t len = 0) {
    std::vector<uint8_t> a(LINUX_SUN_MAX + 8, 0);
    a[0] = 1;
    memcpy(a.data() + 2, name.data(), name.size());
    bool abstract = !name.empty() && name[0] == 0;
    // A path counts the 2-byte family, its characters and the NUL, so "/x" gives 5; "\0busy" has
    // no final NUL and gives 7. A given len cuts the buffer or fills it with zeros: 1 leaves half
    // a family word, 111 goes one past the longest address accepted.
    a.resize(len ? len : name.size() + (abstract ? 2 : 3));
    return a;
}

// Closes as the guest's close does: the host descriptor and its socket state.
void guest_close(int fd) {
    close(fd);
    tarvel_sock_closed(fd);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Standard error of the calls made by fn.
template <typename F> std::string stderr_of(F fn) {
    // Text still buffered from before fn goes to the real standard error; the flush after fn puts
    // its text in the file before descriptor 2 is restored.
    fflush(stderr);
    std::string path = g_top + "/stderr";
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int saved = dup(2);
    dup2(f, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    char buf[4096];
    // Descriptor 2 shared f's offset, which now stands after the written text, so the read names
    // offset 0. At most 4096 bytes come back.
    ssize_t n = pread(f, buf, sizeof buf, 0);
    close(f);
    return std::string(buf, n > 0 ? (size_t)n : 0);
}

TEST(SockTables, FlagsAndFamilies) {
    // Linux numbers in, host constants out. A flag that is not passed on becomes 0 rather than an
    // error, and a mix is translated bit by bit: 0x1c7 is the first six flags together.
    const struct {
        int lx, host;
    } out[] = {{0x1, MSG_OOB},          {0x2, MSG_PEEK},  {0x4, MSG_DONTROUTE}, {0x40, MSG_DONTWAIT},
               {0x80, MSG_EOR},         {0x100, MSG_WAITALL}, {0x8, 0},       {0x4000, 0},
               {0x40000000, 0},         {0x1c7, MSG_OOB | MSG_PEEK | MSG_DONTROUTE | MSG_DONTWAIT | MSG_EOR | MSG_WAITALL}};
    for (auto &c : out) EXPECT_EQ(tarvel_host_msg_flags(c.lx), c.host) << std::hex << c.lx;
    const struct {
        int host, lx;
    } in[] = {{MSG_TRUNC, 0x20}, {MSG_CTRUNC, 0x8}, {MSG_EOR, 0x80}, {MSG_WAITALL, 0}, {MSG_TRUNC | MSG_CTRUNC, 0x28}};
    for (auto &c : in) EXPECT_EQ(tarvel_lx_msg_flags(c.host), c.lx) << std::hex << c.host;
    for (int f : {1, 2, 10}) EXPECT_EQ(tarvel_lx_family(tarvel_host_family(f)), f);
    EXPECT_EQ(tarvel_host_family(16), -1);
    EXPECT_EQ(tarvel_lx_family(AF_NETLINK), 0);
}

// The target host's tables serve the same Linux options row for row.
TEST(SockTables, TargetHostTablesCoverTheSameOptions) {
    ASSERT_EQ(tarvel_mac_sockopt_count, tarvel_sockopt_count);
    for (int i = 0; i < tarvel_sockopt_count; i++) {
        const auto &h = tarvel_sockopt_table[i], &m = tarvel_mac_sockopt_table[i];
        EXPECT_EQ(h.lx_level, m.lx_level) << i;
        EXPECT_EQ(h.lx_opt, m.lx_opt) << i;
        EXPECT_EQ(h.host_level < 0, m.host_level < 0) << i;
        // Comparing addresses also proves that a level and option pair occurs once: with a second
        // row for it, one of the two could not be the row returned.
        EXPECT_EQ(tarvel_sockopt_lookup(h.lx_level, h.lx_opt), &h);
    }
    // Fixed macOS numbers, written out because the test may run on another host. Linux level 1 is
    // 0xffff there, and SO_LINGER (option 13) goes to 0x1080, the macOS form that counts in
    // seconds.
    const struct {
        int lx_level, lx_opt, mac_level, mac_opt;
    } golden[] = {{0, 1, 0, 3}, {1, 13, 0xffff, 0x1080}, {6, 4, 6, 0x10}, {41, 26, 41, 27}, {41, 67, 41, 36}};
    for (auto &c : golden) {
        bool found = false;
        for (int i = 0; i < tarvel_mac_sockopt_count; i++) {
            const auto &m = tarvel_mac_sockopt_table[i];
            if (m.lx_level != c.lx_level || m.lx_opt != c.lx_opt) continue;
            found = true;
            EXPECT_EQ(m.host_level, c.mac_level);
            EXPECT_EQ(m.host_opt, c.mac_opt);
        }
        EXPECT_TRUE(found) << c.lx_level << "/" << c.lx_opt;
    }
    EXPECT_EQ(tarvel_sockopt_lookup(0, 99), nullptr);
    for (int lx = 0; lx < 64; lx++) {
        bool mac = false;
        for (int i = 0; i < tarvel_mac_sol_option_count; i++) mac |= tarvel_mac_sol_options[i].from == lx;
        EXPECT_EQ(tarvel_host_sol_option(lx) >= 0, mac) << lx;
    }
    // The union of the macOS flags is 0xcf. The bits differ from the Linux ones: there MSG_EOR is
    // 0x8, MSG_WAITALL 0x40 and MSG_DONTWAIT 0x80.
    int mac_out = 0;
    for (int i = 0; i < tarvel_mac_msg_flags_out_count; i++) mac_out |= tarvel_mac_msg_flags_out[i].to;
    EXPECT_EQ(mac_out, 0x1 | 0x2 | 0x4 | 0x80 | 0x8 | 0x40);
    EXPECT_EQ(tarvel_mac_msg_flags_in_count, 3);
    EXPECT_EQ(tarvel_mac_families[2].from, 30);
}

TEST(SockAddr, UnixAddresses) {
    std::string zygote = "/dev/socket/zygote";
    std::string long_path = "/" + std::string(106, 'l');
    // Both names agree up to their inner NUL, so a hash that stopped there would send two guest
    // names to one socket.
    std::string abs_a("\0x\0a", 4), abs_b("\0x\0b", 4);
    // The shortest address accepted here, 3 bytes, is the empty abstract name; the longest is 110.
    // Paths lose doubled slashes, "." and ".." before hashing and end at their NUL, so three
    // spellings give one entry. The empty abstract name hashes no bytes and so shows the FNV-1a
    // starting value.
    const struct {
        const char *what;
        std::vector<uint8_t> addr;
        int64_t want;
        std::string entry;  // empty: not checked
    } cases[] = {
        {"one byte", unix_addr("/x", 1), -LX_EINVAL, ""},
        {"the family word alone", unix_addr("", 2), -LX_EINVAL, ""},
        {"111 bytes", unix_addr("/x", 111), -LX_EINVAL, ""},
        {"110 bytes", unix_addr(long_path, 110), 0, entry('p', long_path.data(), long_path.size())},
        {"a path hashes as the guest sees it", unix_addr(zygote), 0, dir() + "/p1e3e90ce8e344938"},
        {"resolved first", unix_addr("/dev//socket/../socket/./zygote"), 0, dir() + "/p1e3e90ce8e344938"},
        {"bytes after the NUL of a path do not count", unix_addr(zygote + std::string("\0junk", 5)), 0,
         dir() + "/p1e3e90ce8e344938"},
        {"an empty abstract name", unix_addr(std::string("\0", 1)), 0, dir() + "/acbf29ce484222325"},
        {"abstract names hash every byte", unix_addr(abs_a), 0, entry('a', abs_a.data() + 1, 3)},
        {"... NULs included", unix_addr(abs_b), 0, entry('a', abs_b.data() + 1, 3)},
        {"tarvel-hw", unix_addr(std::string("\0tarvel-hw", 10)), 0, dir() + "/a9f3e774b67f57f9f"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_un sa;
        EXPECT_EQ(sk_unix_addr(g(c.addr.data()), (uint32_t)c.addr.size(), &sa), c.want);
        if (!c.entry.empty()) {
            EXPECT_EQ(std::string(sa.sun_path), c.entry);
        }
    }
    // The two rows for these names take their expected value from entry() itself, so this makes
    // sure it tells them apart.
    EXPECT_NE(entry('a', abs_a.data() + 1, 3), entry('a', abs_b.data() + 1, 3));
    std::vector<uint8_t> inet(16, 0);
    inet[0] = 2;
    sockaddr_un sa;
    EXPECT_EQ(sk_unix_addr(g(inet.data()), 16, &sa), -LX_EAFNOSUPPORT);
}

TEST(SockAddr, InetAddresses) {
    // Guest bytes as they lie in memory: the family is little-endian, the port big-endian (0x1f90
    // is 8080). In v6 bytes 4 to 7 are the flow information, 8 to 23 the address and 24 to 27 the
    // scope id.
    uint8_t v4[16] = {2, 0, 0x1f, 0x90, 127, 0, 0, 1};
    uint8_t v6[28] = {10, 0, 0x1f, 0x91, 0, 0, 0, 7};
    v6[23] = 1;  // ::1
    v6[24] = 3;  // scope id 3
    uint8_t unspec[16] = {};
    uint8_t unix_[16] = {1};
    // The shortest length is the one that still covers the address: 2 + 2 + 4 = 8 for IPv4 and 2 +
    // 2 + 4 + 16 = 24 for IPv6, where the scope id may be missing. The size for the host is the
    // full structure even when the guest's address is short.
    const struct {
        const char *what;
        uint8_t *addr;
        uint32_t len;
        int64_t want;
        int family;
        socklen_t size;
    } cases[] = {
        {"IPv4", v4, 16, 0, AF_INET, sizeof(sockaddr_in)},
        {"IPv4 needs 8 bytes", v4, 8, 0, AF_INET, sizeof(sockaddr_in)},
        {"IPv4 of 7", v4, 7, -LX_EINVAL, 0, 0},
        {"IPv6 of 24 has no scope", v6, 24, 0, AF_INET6, sizeof(sockaddr_in6)},
        {"IPv6 of 28", v6, 28, 0, AF_INET6, sizeof(sockaddr_in6)},
        {"IPv6 of 23", v6, 23, -LX_EINVAL, 0, 0},
        {"unspecified", unspec, 2, 0, AF_UNSPEC, 16},
        {"one byte", v4, 1, -LX_EINVAL, 0, 0},
        {"a Unix address", unix_, 16, -LX_EAFNOSUPPORT, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sockaddr_storage ss;
        socklen_t sl = 0;
        ASSERT_EQ(sk_inet_addr(g(c.addr), c.len, &ss, &sl), c.want);
        if (c.want) continue;
        EXPECT_EQ(ss.ss_family, c.family);
        EXPECT_EQ(sl, c.size);
    }
    sockaddr_storage ss;
    socklen_t sl;
    ASSERT_EQ(sk_inet_addr(g(v6), 28, &ss, &sl), 0);
    EXPECT_EQ(((sockaddr_in6 *)&ss)->sin6_scope_id, 3u);
    EXPECT_EQ(ntohs(((sockaddr_in6 *)&ss)->sin6_port), 0x1f91);
    // ss still holds scope id 3 from the call before, so 0 here shows that the conversion clears
    // it.
    ASSERT_EQ(sk_inet_addr(g(v6), 24, &ss, &sl), 0);
    EXPECT_EQ(((sockaddr_in6 *)&ss)->sin6_scope_id, 0u);

    // Back to the guest: the copy stops at its buffer, the length word says
    // the full size.
    ASSERT_EQ(sk_inet_addr(g(v6), 28, &ss, &sl), 0);
    uint8_t back[32];
    memset(back, 0xee, sizeof back);
    int32_t len = 28;
    sk_inet_out(&ss, sl, g(back), len, g(&len));
    EXPECT_EQ(len, 28);
    EXPECT_EQ(memcmp(back, v6, 28), 0);
    memset(back, 0xee, sizeof back);
    // With room for 4 of 16 bytes, len becomes 16 and byte 4, which would be 127, keeps its 0xee
    // marker.
    len = 4;
    ASSERT_EQ(sk_inet_addr(g(v4), 16, &ss, &sl), 0);
    sk_inet_out(&ss, sl, g(back), len, g(&len));
    EXPECT_EQ(len, 16);
    EXPECT_EQ(memcmp(back, v4, 4), 0);
    EXPECT_EQ(back[4], 0xee);
}

TEST(SockCalls, DomainsTypesAndFlags) {
    // Domains, types and flags are Linux numbers: 0x800 is non-blocking, 0x80000 close-on-exec.
    // The protocol counts too, as domain 16 works with 0 and gives EACCES with 9. Domain 15 yields
    // a descriptor that is not a socket and is close-on-exec without being asked.
    const struct {
        int domain, type, protocol;
        int64_t want;  // 0: a descriptor
    } cases[] = {
        {1, 1, 0, 0},       {1, 2, 0, 0},   {1, 5, 0, 0},         {1, 3, 0, -LX_ESOCKTNOSUPPORT},
        {2, 1, 0, 0},       {2, 2, 0, 0},   {10, 1, 0, 0},        {2, 5, 0, -LX_ESOCKTNOSUPPORT},
        {16, 2, 0, 0},      {16, 2, 9, -LX_EACCES}, {3, 1, 0, -LX_EACCES}, {15, 2, 0, 0},
        {1, 1 | 0x800, 0, 0}, {2, 1 | 0x80000, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.domain) + "/" + std::to_string(c.type));
        int64_t fd = tarvel_sock_socket(c.domain, c.type, c.protocol);
        if (c.want) {
            EXPECT_EQ(fd, c.want);
            continue;
        }
        ASSERT_GE(fd, 0);
        struct stat st;
        fstat((int)fd, &st);
        EXPECT_EQ(S_ISSOCK(st.st_mode), c.domain != 15);
        EXPECT_EQ((fcntl((int)fd, F_GETFL) & O_NONBLOCK) != 0, (c.type & 0x800) != 0);
        EXPECT_EQ((fcntl((int)fd, F_GETFD) & FD_CLOEXEC) != 0, (c.type & 0x80000) != 0 || c.domain == 15);
        if (c.domain != 15) {
            int type = 0;
            int32_t len = 4;
            // SO_TYPE answers with the Linux type and without the flag bits, so 0x801 reads back
            // as 1.
            ASSERT_EQ(tarvel_sock_getsockopt((int)fd, 1, 3, g(&type), g(&len)), 0);
            EXPECT_EQ(type, c.type & 0xf);
        }
        guest_close((int)fd);
    }
    int sv[2];
    EXPECT_EQ(tarvel_sock_socketpair(2, 1, 0, g(sv)), -LX_EAFNOSUPPORT);
    EXPECT_EQ(tarvel_sock_socketpair(1, 3, 0, g(sv)), -LX_ESOCKTNOSUPPORT);
}

TEST(SockCalls, SeqpacketPairKeepsBoundaries) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 5, 0, g(sv)), 0);
    EXPECT_EQ(tarvel_sock_sendto(sv[0], g("ab"), 2, 0, 0, 0), 2);
    EXPECT_EQ(tarvel_sock_sendto(sv[0], g("cde"), 3, 0, 0, 0), 3);
    char buf[64];
    // The 64-byte buffer could take both messages; 2 and then 3 shows that a read stops at a
    // message's end. SO_TYPE has to say 5 whatever host type carries the pair.
    EXPECT_EQ(tarvel_sock_recvfrom(sv[1], g(buf), sizeof buf, 0, 0, 0), 2);
    EXPECT_EQ(tarvel_sock_recvfrom(sv[1], g(buf), sizeof buf, 0, 0, 0), 3);
    int type = 0;
    int32_t len = 4;
    ASSERT_EQ(tarvel_sock_getsockopt(sv[1], 1, 3, g(&type), g(&len)), 0);
    EXPECT_EQ(type, 5);
    guest_close(sv[0]);
    guest_close(sv[1]);
}

TEST(SockCalls, NamesBindConnectAccept) {
    auto name = unix_addr("/dev/socket/names");
    int l = (int)tarvel_sock_socket(1, 1, 0);
    // bind leaves two files: the entry under the hashed name, and a socket at the guest's path
    // inside the root, where the guest can see it.
    ASSERT_EQ(tarvel_sock_bind(l, g(name.data()), (uint32_t)name.size()), 0);
    std::string e = entry('p', "/dev/socket/names", 17);
    struct stat st;
    ASSERT_EQ(lstat(e.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The guest path itself is a socket, made inside the root.
    ASSERT_EQ(lstat((std::string(g_view.root) + "/dev/socket/names").c_str(), &st), 0) << "socket file";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(listen(l, 4), 0);

    int c = (int)tarvel_sock_socket(1, 1, 0);
    ASSERT_EQ(tarvel_sock_connect(c, g(name.data()), (uint32_t)name.size()), 0);
    uint8_t peer[16];
    memset(peer, 0xee, sizeof peer);
    int32_t plen = sizeof peer;
    int a = (int)tarvel_sock_accept(l, g(peer), g(&plen), 0x800);
    ASSERT_GE(a, 0);
    EXPECT_EQ(plen, 2);
    EXPECT_EQ(peer[0] | peer[1] << 8, 1);
    EXPECT_EQ(peer[2], 0xee);
    EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);

    // The accepted socket reports the listener's guest name; peers are bare.
    uint8_t got[LINUX_SUN_MAX];
    int32_t glen = sizeof got;
    ASSERT_EQ(tarvel_sock_getname(a, false, g(got), g(&glen)), 0);
    EXPECT_EQ(glen, (int32_t)name.size());
    EXPECT_EQ(memcmp(got, name.data(), name.size()), 0);
    // Byte 5 of the full answer is the v of /dev, so a 0 there proves that the copy stopped at 5
    // bytes while the length still says what the whole name needs.
    glen = 5;
    memset(got, 0, sizeof got);
    ASSERT_EQ(tarvel_sock_getname(a, false, g(got), g(&glen)), 0);
    EXPECT_EQ(glen, (int32_t)name.size());
    EXPECT_EQ(got[5], 0) << "copied past the buffer";
    glen = sizeof got;
    ASSERT_EQ(tarvel_sock_getname(c, true, g(got), g(&glen)), 0);
    EXPECT_EQ(glen, 2);
    glen = -1;
    EXPECT_EQ(tarvel_sock_getname(c, true, g(got), g(&glen)), -LX_EINVAL);

    // A live listener keeps its name; a gone one leaves a stale entry that
    // the next bind replaces.
    int b = (int)tarvel_sock_socket(1, 1, 0);
    EXPECT_EQ(tarvel_sock_bind(b, g(name.data()), (uint32_t)name.size()), -LX_EADDRINUSE);
    // a and c, still connected, do not keep the name in use; the listener decides. Closing it
    // leaves the entry file in place, so the second bind has to cope with a file that exists.
    guest_close(l);
    ASSERT_EQ(lstat(e.c_str(), &st), 0);
    EXPECT_EQ(tarvel_sock_bind(b, g(name.data()), (uint32_t)name.size()), 0);
    auto missing = unix_addr("/dev/socket/nobody-here");
    int d = (int)tarvel_sock_socket(1, 1, 0);
    // Nothing was bound to this name, and the guest gets ECONNREFUSED, not the ENOENT a host gives
    // for a missing socket file.
    EXPECT_EQ(tarvel_sock_connect(d, g(missing.data()), (uint32_t)missing.size()), -LX_ECONNREFUSED);
    for (int fd : {a, b, c, d}) guest_close(fd);
}

TEST(SockCalls, FullBacklogIsNoStaleEntry) {
    auto name = unix_addr(std::string("\0busy", 5));
    int l = (int)tarvel_sock_socket(1, 1, 0);
    ASSERT_EQ(tarvel_sock_bind(l, g(name.data()), (uint32_t)name.size()), 0);
    ASSERT_EQ(listen(l, 0), 0);
    std::vector<int> waiting;
    int64_t r = 0;
    // The sockets are non-blocking, so a full queue answers EAGAIN instead of hanging the test. A
    // socket joins the list before its connect, which gets the refused one closed as well.
    for (int i = 0; i < 64 && r == 0; i++) {
        int c = (int)tarvel_sock_socket(1, 1 | 0x800, 0);
        waiting.push_back(c);
        r = tarvel_sock_connect(c, g(name.data()), (uint32_t)name.size());
    }
    ASSERT_EQ(r, -LX_EAGAIN) << "the backlog never filled";
    int b = (int)tarvel_sock_socket(1, 1, 0);
    // A connect to the name fails at this point, though its owner is alive. Taking that failure
    // for a dead listener would let bind replace a live entry.
    EXPECT_EQ(tarvel_sock_bind(b, g(name.data()), (uint32_t)name.size()), -LX_EADDRINUSE);
    int a = (int)tarvel_sock_accept(l, 0, 0, 0);
    EXPECT_GE(a, 0) << "the listener lost its entry";
    for (int fd : waiting) guest_close(fd);
    for (int fd : {a, b, l}) guest_close(fd);
}

// A guest msghdr with one iovec and an optional control buffer.
struct guest_msg {
    // iov and m hold addresses inside this object, so a guest_msg has to stay where it was made: a
    // copy would still point at the original's data and control bytes.
    linux_msghdr m = {};
    linux_iovec iov = {};
    char data[64] = {};
    alignas(8) uint8_t ctl[512] = {};
    explicit guest_msg(const char *text = "", uint64_t ctl_len = 0) {
        // Text, at most 64 bytes, makes this a message to send; without text the iovec offers the
        // whole of data for receiving. ctl_len is the control room offered to a receive.
        memcpy(data, text, strlen(text));
        iov = {g(data), strlen(text) ? strlen(text) : sizeof data};
        m.iov = g(&iov);
        m.iovlen = 1;
        if (ctl_len) {
            m.control = g(ctl);
            m.controllen = ctl_len;
        }
    }
    // Appends a control record at off; returns the next offset.
    uint64_t record(uint64_t off, int level, int type, const void *payload, uint64_t n) {
        // The header is 16 bytes: an 8-byte length, the level and the type. The length leaves out
        // the padding, the returned offset includes it: 12 bytes of payload give a length of 28
        // and a next offset of 32. The caller has to stay within ctl's 512 bytes.
        linux_cmsghdr h = {16 + n, level, type};
        memcpy(ctl + off, &h, 16);
        memcpy(ctl + off + 16, payload, n);
        return off + ((16 + n + 7) & ~7ull);
    }
};

TEST(SockMsg, DescriptorsBeyondTheRoomAreClosed) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 1, 0, g(sv)), 0);
    int rd[10], wr[10];
    for (int i = 0; i < 10; i++) {
        int p[2];
        // The read ends do not block, so a pipe whose write end is still open somewhere answers -1
        // and one whose last write end is gone answers 0.
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        rd[i] = p[0], wr[i] = p[1];
    }
    guest_msg out("fds");
    // A record that is not SCM_RIGHTS is dropped; the first SCM_RIGHTS one goes.
    int cred[3] = {getpid(), 0, 0};
    uint64_t off = out.record(0, 1, 2, cred, sizeof cred);
    off = out.record(off, 1, 1, wr, sizeof wr);
    out.m.control = g(out.ctl);
    out.m.controllen = off;
    ASSERT_EQ(tarvel_sock_sendmsg(sv[0], g(&out.m), 0), 3);
    // With these closed, the copies travelling in the message are the sole write ends left, and
    // the reads below depend on that.
    for (int fd : wr) close(fd);

    // Room for the header and two descriptors, 24 bytes, against ten sent: two arrive, and the
    // other eight have to be closed rather than stay open unknown to the guest.
    guest_msg in("", 16 + 2 * 4);
    ASSERT_EQ(tarvel_sock_recvmsg(sv[1], g(&in.m), 0), 3);
    EXPECT_EQ(in.m.flags, 0x8) << "control truncated";
    EXPECT_EQ(in.m.controllen, 24u);
    linux_cmsghdr h;
    memcpy(&h, in.ctl, sizeof h);
    EXPECT_EQ(h.len, 24u);
    EXPECT_EQ(h.level, 1);
    EXPECT_EQ(h.type, 1);
    int got[2];
    memcpy(got, in.ctl + 16, sizeof got);
    char c;
    for (int i = 0; i < 10; i++) {
        // Write ends that arrived keep their pipes open; the others were closed.
        EXPECT_EQ(read(rd[i], &c, 1), i < 2 ? -1 : 0) << i;
        close(rd[i]);
    }
    EXPECT_FALSE(fcntl(got[0], F_GETFD) & FD_CLOEXEC);
    close(got[0]);
    close(got[1]);

    // Nothing fits: no record, every descriptor closed.
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    guest_msg one("x");
    one.m.control = g(one.ctl);
    one.m.controllen = one.record(0, 1, 1, &p[1], 4);
    ASSERT_EQ(tarvel_sock_sendmsg(sv[0], g(&one.m), 0), 1);
    close(p[1]);
    // 12 bytes cannot hold even the 16-byte header.
    guest_msg small("", 12);
    ASSERT_EQ(tarvel_sock_recvmsg(sv[1], g(&small.m), 0), 1);
    EXPECT_EQ(small.m.controllen, 0u);
    EXPECT_EQ(small.m.flags, 0x8);
    EXPECT_EQ(read(p[0], &c, 1), 0);
    close(p[0]);

    // MSG_CMSG_CLOEXEC marks what arrives.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    one.record(0, 1, 1, &p[1], 4);
    ASSERT_EQ(tarvel_sock_sendmsg(sv[0], g(&one.m), 0), 1);
    guest_msg big("", 64);
    ASSERT_EQ(tarvel_sock_recvmsg(sv[1], g(&big.m), 0x40000000), 1);
    EXPECT_EQ(big.m.flags, 0);
    memcpy(got, big.ctl + 16, 4);
    EXPECT_TRUE(fcntl(got[0], F_GETFD) & FD_CLOEXEC);
    for (int fd : {got[0], p[0], p[1]}) close(fd);
    guest_close(sv[0]);
    guest_close(sv[1]);
}

TEST(SockMsg, WhatMayNotBeSent) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 2, 0, g(sv)), 0);
    // The runner keeps its own descriptors at and above tarvel_fd_private_base(); a guest that
    // names one in a message is told it does not exist.
    int priv = fcntl(sv[0], F_DUPFD_CLOEXEC, tarvel_fd_private_base());
    ASSERT_GE(priv, tarvel_fd_private_base());
    guest_msg m("x");
    m.m.control = g(m.ctl);
    m.m.controllen = m.record(0, 1, 1, &priv, 4);
    EXPECT_EQ(tarvel_sock_sendmsg(sv[0], g(&m.m), 0), -LX_EBADF) << "a runner-private descriptor";
    // One descriptor repeated is enough to reach the limit: 64 pass, 65 do not. The record for 65
    // takes 276 bytes, padded to 280, within ctl.
    std::vector<int> many(65, sv[0]);
    m.m.controllen = m.record(0, 1, 1, many.data(), 65 * 4);
    EXPECT_EQ(tarvel_sock_sendmsg(sv[0], g(&m.m), 0), -LX_EINVAL) << "65 descriptors";
    m.m.controllen = m.record(0, 1, 1, many.data(), 64 * 4);
    EXPECT_EQ(tarvel_sock_sendmsg(sv[0], g(&m.m), 0), 1) << "64 descriptors";
    // The entries share one byte of data, so the 1024 that are accepted send 1024 bytes. The
    // control length is cleared to send them without descriptors.
    std::vector<linux_iovec> iov(1025, linux_iovec{g(m.data), 1});
    m.m.iov = g(iov.data());
    m.m.iovlen = 1025;
    m.m.controllen = 0;
    EXPECT_EQ(tarvel_sock_sendmsg(sv[0], g(&m.m), 0), -LX_EMSGSIZE);
    m.m.iovlen = 1024;
    EXPECT_EQ(tarvel_sock_sendmsg(sv[0], g(&m.m), 0), 1024);
    close(priv);
    guest_close(sv[0]);
    guest_close(sv[1]);
}

TEST(SockMsg, DatagramRules) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 2, 0, g(sv)), 0);
    // A full receiver: EAGAIN when the call may not wait, else it waits.
    int64_t r;
    char buf[4096] = {};
    while ((r = tarvel_sock_sendto(sv[0], g(buf), sizeof buf, 0x40, 0, 0)) > 0) {
    }
    EXPECT_EQ(r, -LX_EAGAIN);
    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        char b[4096];
        while (recv(sv[1], b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    });
    // The clock starts after the thread has been created, so part of its 300 ms may have passed
    // already; 250 leaves room for that.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tarvel_sock_sendto(sv[0], g(buf), sizeof buf, 0, 0, 0), (int64_t)sizeof buf);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    drain.join();

    // The host's answer for a full queue on the target host (ENOBUFS), as
    // each setting turns it.
    struct {
        const char *what;
        int flags;
        bool nonblock, env, signal;
        int64_t want;
        int tries;
    } cases[] = {
        {"waits and tries again", 0, false, false, false, 1, 4},
        {"MSG_DONTWAIT", 0x40, false, false, false, -LX_EAGAIN, 1},
        {"O_NONBLOCK", 0, true, false, false, -LX_EAGAIN, 1},
        {"TARVEL_DGRAM_ENOBUFS", 0, false, true, false, -LX_ENOBUFS, 1},
        {"a guest signal ends the wait", 0, false, false, true, -LX_EINTR, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env) setenv("TARVEL_DGRAM_ENOBUFS", "1", 1);
        tarvel_settings_read();  // as a runner starting with that environment
        if (c.nonblock) fcntl(sv[0], F_SETFL, O_NONBLOCK);
        // A guest signal waiting for delivery is simulated by its number in deliver_sig; 0 means
        // none.
        tarvel_self()->deliver_sig.store(c.signal ? 10 : 0);
        int tries = 0;
        // The send is passed as a function, so the host's answer can be made up: three ENOBUFS,
        // then 1. A caller that may wait sees four tries and the 1; in the other rows the first
        // failure ends it, as EAGAIN, ENOBUFS or EINTR.
        EXPECT_EQ(sk_send(sv[0], c.flags,
                          [&]() -> ssize_t {
                              if (++tries < 4) {
                                  errno = ENOBUFS;
                                  return -1;
                              }
                              return 1;
                          }),
                  c.want);
        EXPECT_EQ(tries, c.tries);
        unsetenv("TARVEL_DGRAM_ENOBUFS");
        tarvel_settings_read();
        fcntl(sv[0], F_SETFL, 0);
        tarvel_self()->deliver_sig.store(0);
    }

    // A gone peer: sending is EPIPE; shutdown of an unconnected datagram
    // socket and a reset read are fine.
    guest_close(sv[1]);
    EXPECT_EQ(tarvel_sock_sendto(sv[0], g(buf), 1, 0, 0, 0), -LX_EPIPE);
    int d = (int)tarvel_sock_socket(1, 2, 0);
    EXPECT_EQ(tarvel_sock_shutdown(d, SHUT_RDWR), 0);
    // A reset on a datagram socket turns into an empty read; on the stream socket below it stays
    // an error, because there it means a lost connection.
    EXPECT_EQ(tarvel_sock_fix_read(d, -LX_ECONNRESET), 0);
    int s = (int)tarvel_sock_socket(1, 1, 0);
    EXPECT_EQ(tarvel_sock_fix_read(s, -LX_ECONNRESET), -LX_ECONNRESET);
    for (int fd : {sv[0], d, s}) guest_close(fd);
}

TEST(SockMsg, ManyMessagesAtOnce) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 2, 0, g(sv)), 0);
    struct one_msg {
        linux_iovec iov;
        char data[8];
    } bodies[3];
    linux_mmsghdr vec[3] = {};
    // With texts it prepares three messages to send, without them three zeroed 8-byte buffers to
    // receive into. The headers are cleared too, so a length seen later comes from the call under
    // test.
    auto setup = [&](const char *texts[3]) {
        for (int i = 0; i < 3; i++) {
            memset(bodies[i].data, 0, sizeof bodies[i].data);
            if (texts) memcpy(bodies[i].data, texts[i], strlen(texts[i]));
            bodies[i].iov = {g(bodies[i].data), texts ? strlen(texts[i]) : sizeof bodies[i].data};
            vec[i] = {};
            vec[i].hdr.iov = g(&bodies[i].iov);
            vec[i].hdr.iovlen = 1;
        }
    };
    auto call = [&](int64_t (*fn)(const lx_call &), int fd, uint64_t n, int flags) {
        lx_call c = {0, {(uint64_t)fd, g(vec), n, (uint64_t)flags, 0, 0}, nullptr, tarvel_self()};
        return fn(c);
    };
    const char *texts[3] = {"a", "bb", "ccc"};
    setup(texts);
    EXPECT_EQ(call(lx_sendmmsg, sv[0], 0, 0), 0);
    EXPECT_EQ(call(lx_sendmmsg, sv[0], 3, 0), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vec[i].len, (uint32_t)i + 1);

    // Three asked, three queued; then three asked, one queued: no waiting
    // for the rest.
    setup(nullptr);
    EXPECT_EQ(call(lx_recvmmsg, sv[1], 3, 0x10000), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vec[i].len, (uint32_t)i + 1);
    EXPECT_STREQ(bodies[2].data, "ccc");
    ASSERT_EQ(send(sv[0], "z", 1, 0), 1);
    setup(nullptr);
    // The call returns 1 without waiting for two more messages, even though 0x10000
    // (MSG_WAITFORONE) is not set this time.
    EXPECT_EQ(call(lx_recvmmsg, sv[1], 3, 0), 1);
    EXPECT_EQ(vec[0].len, 1u);
    EXPECT_EQ(call(lx_recvmmsg, sv[1], 3, 0x40), -LX_EAGAIN) << "the first failure is the answer";
    guest_close(sv[0]);
    guest_close(sv[1]);
}

// getsockopt as the guest sees it: result, length and value.
struct got_opt {
    int64_t r;
    int32_t len;
    uint8_t v[256];
};
got_opt get(int fd, int level, int opt, int32_t len = 4) {
    got_opt o = {};
    o.len = len;
    o.r = tarvel_sock_getsockopt(fd, level, opt, g(o.v), g(&o.len));
    return o;
}
int32_t as_int(const got_opt &o) {
    int32_t v;
    memcpy(&v, o.v, 4);
    return v;
}

TEST(SockOpt, InetTable) {
    int fd = (int)tarvel_sock_socket(2, 1, 0);
    // Levels and options are Linux numbers, and the rows share one socket. A set of -1 leaves the
    // set call out, so its set_r plays no part. The two rows without effect take a 1 and still
    // read back 0. The send buffer's value is not compared, since a host may adjust the size asked
    // for.
    const struct {
        const char *what;
        int level, opt;
        int32_t set;          // value set first, or -1
        int64_t set_r;
        int64_t get_r;
        int32_t get_len;
        int32_t get_v;        // -1: not checked
    } cases[] = {
        {"SO_REUSEADDR", 1, 2, 1, 0, 0, 4, 1},
        {"SO_KEEPALIVE", 1, 9, 1, 0, 0, 4, 1},
        {"SO_SNDBUFFORCE sets the send buffer", 1, 32, 65536, 0, 0, 4, -1},
        {"SO_TYPE", 1, 3, -1, 0, 0, 4, 1},
        {"SO_ERROR", 1, 4, -1, 0, 0, 4, 0},
        {"SO_PROTOCOL", 1, 38, -1, 0, 0, 4, 6},
        {"SO_DOMAIN", 1, 39, -1, 0, 0, 4, 2},
        {"TCP_NODELAY", 6, 1, 1, 0, 0, 4, 1},
        {"IP_TTL", 0, 2, 33, 0, 0, 4, 33},
        {"SO_LINGER through the table", 1, 13, -1, 0, 0, 8, 0},
        {"accepted without effect", 0, 10, 1, 0, 0, 4, 0},
        {"... TCP", 6, 3, 1, 0, 0, 4, 0},
        {"unknown", 0, 99, 1, -LX_ENOPROTOOPT, -LX_ENOPROTOOPT, 4, -1},
        {"unknown level", 7, 1, 1, -LX_ENOPROTOOPT, -LX_ENOPROTOOPT, 4, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.set >= 0) {
            EXPECT_EQ(tarvel_sock_setsockopt(fd, c.level, c.opt, g(&c.set), 4), c.set_r);
        }
        got_opt o = get(fd, c.level, c.opt, c.opt == 13 && c.level == 1 ? 8 : 4);
        EXPECT_EQ(o.r, c.get_r);
        if (o.r) continue;
        EXPECT_EQ(o.len, c.get_len);
        if (c.get_v >= 0) {
            EXPECT_EQ(as_int(o), c.get_v);
        }
    }
    EXPECT_GT(as_int(get(fd, 1, 7)), 0);

    // Timeouts in the 16-byte Linux timeval.
    linux_timeval tv = {1, 500000};
    EXPECT_EQ(tarvel_sock_setsockopt(fd, 1, 20, g(&tv), 16), 0);
    EXPECT_EQ(tarvel_sock_setsockopt(fd, 1, 20, g(&tv), 8), -LX_EINVAL);
    got_opt o = get(fd, 1, 20, 16);
    ASSERT_EQ(o.r, 0);
    EXPECT_EQ(o.len, 16);
    linux_timeval back;
    memcpy(&back, o.v, 16);
    EXPECT_EQ(back.sec, 1);
    EXPECT_EQ(back.usec, 500000);
    EXPECT_EQ(get(fd, 1, 21, 8).r, -LX_EINVAL);

    // TCP_INFO knows the state only: closed, listening, connected.
    o = get(fd, 6, 11, 300);
    // The length is cut to what exists, 300 to 232, or to what was offered, 8. Byte 0 is the Linux
    // TCP state: 7 closed, 10 listening, 1 connected.
    EXPECT_EQ(o.len, 232);
    EXPECT_EQ(o.v[0], 7);
    EXPECT_EQ(get(fd, 6, 11, 8).len, 8);
    // IPv4 with port and address 0: the host picks the port, so getsockname has to supply it, and
    // the address is then changed to loopback for connecting.
    uint8_t any[16] = {2};
    ASSERT_EQ(tarvel_sock_bind(fd, g(any), 16), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(get(fd, 6, 11, 232).v[0], 10);
    sockaddr_in me;
    socklen_t ml = sizeof me;
    getsockname(fd, (sockaddr *)&me, &ml);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, (sockaddr *)&me, sizeof me), 0);
    EXPECT_EQ(get(c, 6, 11, 232).v[0], 1);

    // Lengths the guest gets wrong.
    int one = 1;
    EXPECT_EQ(tarvel_sock_setsockopt(fd, 6, 1, g(&one), -1), -LX_EINVAL);
    EXPECT_EQ(get(fd, 6, 1, -1).r, -LX_EINVAL);
    EXPECT_EQ(get(fd, 0, 10, -4).r, -LX_EINVAL);
    EXPECT_EQ(get(fd, 1, 38, 2).r, -LX_EINVAL);
    close(c);
    guest_close(fd);
}

TEST(SockOpt, UnknownOptionsAreReportedOnce) {
    int fd = (int)tarvel_sock_socket(2, 2, 0);
    int v = 1;
    // Two rounds of set and get make four failures and one line, which names the call that failed
    // first. No other test uses option 98, so an earlier report cannot be the reason for a missing
    // line.
    std::string err = stderr_of([&] {
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(tarvel_sock_setsockopt(fd, 0, 98, g(&v), 4), -LX_ENOPROTOOPT);
            EXPECT_EQ(get(fd, 0, 98).r, -LX_ENOPROTOOPT);
        }
    });
    EXPECT_EQ(err, "tarvel: setsockopt(level 0, option 98) on descriptor " + std::to_string(fd) +
                       " (family 2) is not known here: ENOPROTOOPT\n");
    guest_close(fd);
}

TEST(SockOpt, UnixAnswers) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 1, 0, g(sv)), 0);
    // SO_PEERCRED: the other end of a pair belongs to this process, so the pid is its own, while
    // uid and gid are the guest's ids and not the host user's.
    got_opt cr = get(sv[0], 1, 17, 12);
    ASSERT_EQ(cr.r, 0);
    EXPECT_EQ(cr.len, 12);
    linux_ucred u;
    memcpy(&u, cr.v, 12);
    EXPECT_EQ(u.pid, getpid());
    EXPECT_EQ(u.uid, 10057u);
    EXPECT_EQ(u.gid, 10057u);
    EXPECT_EQ(get(sv[0], 1, 17, 11).r, -LX_EINVAL);
    EXPECT_EQ(as_int(get(sv[0], 1, 38)), 0);
    EXPECT_EQ(as_int(get(sv[0], 1, 39)), 1);
    got_opt linger = get(sv[0], 1, 13, 8);
    EXPECT_EQ(linger.r, 0);
    EXPECT_EQ(linger.len, 8);
    int v = 1;
    EXPECT_EQ(tarvel_sock_setsockopt(sv[0], 1, 16, g(&v), 4), 0) << "socket level: accepted";
    std::string err = stderr_of([&] {
        EXPECT_EQ(get(sv[0], 1, 16).r, -LX_ENOPROTOOPT);
        EXPECT_EQ(tarvel_sock_setsockopt(sv[0], 0, 1, g(&v), 4), -LX_ENOPROTOOPT);
    });
    EXPECT_NE(err.find("getsockopt(level 1, option 16)"), std::string::npos) << err;
    EXPECT_NE(err.find("setsockopt(level 0, option 1)"), std::string::npos) << err;
    int file = open("/dev/null", O_RDONLY);
    EXPECT_EQ(tarvel_sock_setsockopt(file, 1, 16, g(&v), 4), -LX_ENOTSOCK);
    EXPECT_EQ(get(file, 1, 17, 12).r, -LX_ENOTSOCK);
    close(file);
    guest_close(sv[0]);
    guest_close(sv[1]);
}

// The peer of a Unix connection: a forked process, known as a guest process
// only by a valid id file.
TEST(SockOpt, PeerCredentialsFromTheIdFile) {
    auto name = unix_addr(std::string("\0creds", 6));
    int l = (int)tarvel_sock_socket(1, 1, 0);
    ASSERT_EQ(tarvel_sock_bind(l, g(name.data()), (uint32_t)name.size()), 0);
    ASSERT_EQ(listen(l, 4), 0);
    // The host address is worked out before the fork, which lets the child connect with host calls
    // alone, as a process outside the layer would.
    sockaddr_un sa;
    ASSERT_EQ(sk_unix_addr(g(name.data()), (uint32_t)name.size(), &sa), 0);
    std::string d = dir();
    const struct {
        const char *what;
        int id_file;  // 0 none, 1 written by the parent at fork, 2 older than the child
        uint32_t uid;
    } cases[] = {{"no id file", 0, 9999}, {"written at fork", 1, 10057}, {"left by an earlier process", 2, 9999}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The child waits on this pipe until its id file is in the state the row asks for, so the
        // connection cannot be looked up too early.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        if (child == 0) {
            char b;
            (void)!read(go[0], &b, 1);
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) _exit(1);
            (void)!read(s, &b, 1);
            _exit(0);
        }
        std::string id = d + "/id." + std::to_string(child);
        unlink(id.c_str());
        if (c.id_file == 1) tarvel_sock_child_started(child, g_guest_uid, g_guest_gid);
        if (c.id_file == 2) {
            FILE *f = fopen(id.c_str(), "w");
            // If this file were believed, the peer would be 0. Its time is set an hour back,
            // before the child started, so the answer has to be 9999.
            fprintf(f, "0 0\n");
            fclose(f);
            timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            utimes(id.c_str(), old);
        }
        EXPECT_EQ(tarvel_is_guest_pid(child), c.id_file == 1);
        (void)!write(go[1], "x", 1);
        int a = (int)tarvel_sock_accept(l, 0, 0, 0);
        ASSERT_GE(a, 0);
        got_opt cr = get(a, 1, 17, 12);
        ASSERT_EQ(cr.r, 0);
        linux_ucred u;
        memcpy(&u, cr.v, 12);
        EXPECT_EQ(u.pid, child);
        EXPECT_EQ(u.uid, c.uid);
        EXPECT_EQ(u.gid, c.uid);
        // The child sits in a read on its socket, which keeps the process alive during the lookup.
        // Closing this end releases it, so the close has to come before waitpid, or the two would
        // wait for each other.
        guest_close(a);
        int st;
        waitpid(child, &st, 0);
        close(go[0]);
        close(go[1]);
        unlink(id.c_str());
    }
    guest_close(l);
}

TEST(SockIds, OwnIdFile) {
    std::string id = dir() + "/id." + std::to_string(getpid());
    int64_t uid, gid;
    EXPECT_TRUE(tarvel_is_guest_pid(getpid()));
    // The layer learns of changed ids by being told: the call rewrites the file, and the lookup
    // then gives the new uid beside the old gid.
    g_guest_uid = 1000;
    tarvel_sock_ids_changed();
    EXPECT_TRUE(tarvel_guest_ids_of(getpid(), &uid, &gid));
    EXPECT_EQ(uid, 1000);
    EXPECT_EQ(gid, 10057);
    EXPECT_FALSE(exists(id + ".new"));
    g_guest_uid = 10057;
    tarvel_sock_ids_changed();
    // A file older than the process is not its id file.
    timeval old[2] = {{time(nullptr) - 86400 * 400, 0}, {time(nullptr) - 86400 * 400, 0}};
    utimes(id.c_str(), old);
    EXPECT_FALSE(tarvel_is_guest_pid(getpid()));
    EXPECT_FALSE(tarvel_guest_ids_of(getpid(), &uid, &gid));
    tarvel_sock_ids_changed();
    EXPECT_TRUE(tarvel_is_guest_pid(getpid()));
    EXPECT_FALSE(tarvel_is_guest_pid(1));
    EXPECT_FALSE(tarvel_is_guest_pid(0));
    EXPECT_FALSE(tarvel_is_guest_pid(-5));

    // A forked child writes its own at once.
    pid_t child = fork();
    // The child leaves with _exit so that it does not run the test program's exit handlers. Its id
    // file is looked for after its death, as the file outlives the process.
    if (child == 0) {
        tarvel_sock_forked();
        _exit(0);
    }
    int st;
    waitpid(child, &st, 0);
    EXPECT_TRUE(exists(dir() + "/id." + std::to_string(child)));
}

std::atomic<int> g_usr1;

TEST(SockIds, SignalPosts) {
    struct sigaction sa = {}, old;
    // A post leaves the signal in a file and then raises SIGUSR1 in the target; the handler just
    // counts, so the test can tell whether the wake-up came.
    sa.sa_handler = [](int) { g_usr1++; };
    sigaction(SIGUSR1, &sa, &old);
    std::string sig = dir() + "/sig." + std::to_string(getpid());
    tarvel_sig_from from;
    EXPECT_EQ(tarvel_take_posted_signal(&from), -1) << "nothing posted";
    EXPECT_EQ(tarvel_post_signal_to(getpid(), 10), 0);
    EXPECT_EQ(tarvel_post_signal_to(getpid(), 2), 0);
    FILE *f = fopen(sig.c_str(), "r");
    ASSERT_TRUE(f);
    char text[96] = {};
    EXPECT_TRUE(fgets(text, sizeof text, f));
    fclose(f);
    // The signal, then the sender's real and effective uid, CAP_KILL and session.
    std::string want = "2 " + std::to_string(g_ids[0]) + " " + std::to_string(g_ids[1]) + " " +
                       std::to_string((g_caps.eff & TARVEL_CAP_KILL) ? 1 : 0) + " " +
                       std::to_string(getsid(0));
    EXPECT_EQ(text, want) << "the second post replaces the first";
    EXPECT_EQ(tarvel_take_posted_signal(&from), 2);
    EXPECT_TRUE(from.known);
    EXPECT_EQ(from.ruid, g_ids[0]);
    EXPECT_EQ(from.euid, g_ids[1]);
    EXPECT_EQ(from.sid, getsid(0));
    EXPECT_EQ(tarvel_take_posted_signal(&from), -1);
    EXPECT_FALSE(exists(sig));
    // A host program's post names no sender.
    FILE *host = fopen(sig.c_str(), "w");
    ASSERT_TRUE(host);
    // A bare number is a valid post. known has to be set to false by the call, as from still holds
    // the previous sender.
    fputs("15", host);
    fclose(host);
    EXPECT_EQ(tarvel_take_posted_signal(&from), 15);
    EXPECT_FALSE(from.known);
    // Waits up to 1 s for delivery. One is enough after two posts, because equal signals that are
    // pending together are merged.
    for (int i = 0; i < 100 && g_usr1 < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(g_usr1.load(), 1);
    // No file can be made: no signal either.
    int before = g_usr1;
    std::string blocked = dir() + "/sig." + std::to_string(getpid());
    mkdir(blocked.c_str(), 0700);
    // A directory that is not empty can be neither replaced by a file nor unlinked, which blocks
    // this name.
    mkdir((blocked + "/x").c_str(), 0700);
    EXPECT_EQ(tarvel_post_signal_to(getpid(), 10), -1);
    rmdir((blocked + "/x").c_str());
    rmdir(blocked.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_usr1.load(), before);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(SockHw, ConnectsToTheServiceEntry) {
    EXPECT_EQ(tarvel_hw_connect("audio playback 48000 2 16\n"), -1) << "nothing listens";
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/a9f3e774b67f57f9f", tarvel_sock_dir());
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(l, 8), 0);
    std::string got;
    // The service reads until the end of the stream, so the client has to be closed before the
    // join, or the two would wait for each other.
    std::thread service([&] {
        int c = accept(l, nullptr, nullptr);
        char b[64];
        ssize_t n;
        while ((n = read(c, b, sizeof b)) > 0) got.append(b, n);
        close(c);
    });
    int fd = tarvel_hw_connect("audio playback 48000 2 16\n");
    // The connection is the runner's own: its number lies in the private range, which a guest may
    // not send, and it neither blocks nor survives an exec.
    EXPECT_GE(fd, tarvel_fd_private_base());
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    service.join();
    EXPECT_EQ(got, "audio playback 48000 2 16\n");
    close(l);
    unlink(sa.sun_path);
}

// The receiver's end stays connected for about 5 s after the sender closed
// the socket it sent.
TEST(SockHold, SentSocketOutlivesItsSender) {
    int sv[2];
    ASSERT_EQ(tarvel_sock_socketpair(1, 1, 0, g(sv)), 0);
    auto t0 = std::chrono::steady_clock::now();
    // The hold has to be taken while the descriptor is still open; after guest_close it is what
    // keeps the connection up.
    tarvel_sock_hold_sent(sv[0]);
    guest_close(sv[0]);
    pollfd p = {sv[1], POLLIN, 0};
    // Nothing was sent, so the other end becomes readable at the close: not in the first 3 s, then
    // within 4 more. A read of 0 confirms that it is the end and not data.
    EXPECT_EQ(poll(&p, 1, 3000), 0) << "closed before its time";
    ASSERT_EQ(poll(&p, 1, 4000), 1);
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    auto held = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(held, std::chrono::seconds(3));
    EXPECT_LE(held, std::chrono::milliseconds(6500));
    guest_close(sv[1]);
}

}  // namespace
