// Socket addresses between the guest's Linux layout and the host's. A guest
// Unix name is never a host path or a host abstract name: it is the entry of
// its hash in the socket directory, where every runner of the guest finds it.
#include "common/sockdir.h"
#include "runner/linux/abi.h"
#include "runner/linux/fsview.h"
#include "runner/sock/sock.h"
#include "runner/sock/sockint.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

// Converts guest socket addresses to host ones and back, returning negative LX error codes on bad
// input. Unix names become entries of the socket directory, with abstract names and paths kept
// apart by the kind letter 'a' or 'p'; internet addresses are copied field by field. On the way
// out, sk_read_len fetches and checks the guest's buffer size first, and sk_inet_out or
// sk_unix_out then fills the buffer and stores the length.
int64_t sk_unix_addr(uint64_t gaddr, uint32_t len, sockaddr_un *out) {
    if (len < 2) return -LX_EINVAL;
    if (!gaddr) return -LX_EFAULT;
    unsigned char a[LINUX_SUN_MAX];
    memcpy(a, tarvel_gptr(gaddr), 2);
    // The family is tested before the full length, so a foreign family gives EAFNOSUPPORT even
    // when the length would also be refused.
    if ((a[0] | a[1] << 8) != 1) return -LX_EAFNOSUPPORT;
    if (len < 3 || len > LINUX_SUN_MAX) return -LX_EINVAL;
    memcpy(a, tarvel_gptr(gaddr), len);
    const char *dir = tarvel_sock_dir();
    if (!dir) return -LX_EACCES;
    memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    const char *name = (const char *)a + 2;
    // A length of 6 is two family bytes, the NUL and three name bytes, so len - 3 passes 3 to the
    // hash.
    if (!name[0]) {
        // Abstract: every byte after the leading NUL counts, NULs included.
        if (tarvel_sockdir_entry(dir, 'a', name + 1, len - 3, out->sun_path, sizeof out->sun_path) != 0)
            return -LX_ENAMETOOLONG;
        return 0;
    }
    char gpath[LINUX_SUN_MAX];
    // The guest's path need not end in a NUL. It is at most LINUX_SUN_MAX - 2 bytes long, which
    // leaves room for the terminator.
    size_t n = strnlen(name, len - 2);
    memcpy(gpath, name, n);
    gpath[n] = 0;
    char host[4096];
    if (tarvel_host_path(gpath, host, sizeof host) != 0) return -LX_ENAMETOOLONG;
    // A path inside the root hashes as the guest sees it, the way the host
    // programs hash their guest paths.
    const char *key = host;
    // The slash test keeps sibling directories out: with root "/r", "/r/x" becomes "/x" but
    // "/r2/x" stays whole.
    if (g_view.root_len && strncmp(host, g_view.root, g_view.root_len) == 0 && host[g_view.root_len] == '/')
        key = host + g_view.root_len;
    if (tarvel_sockdir_entry(dir, 'p', key, strlen(key), out->sun_path, sizeof out->sun_path) != 0)
        return -LX_ENAMETOOLONG;
    return 0;
}

int64_t sk_inet_addr(uint64_t gaddr, uint32_t len, sockaddr_storage *out, socklen_t *outlen) {
    if (len < 2) return -LX_EINVAL;
    if (!gaddr) return -LX_EFAULT;
    uint8_t a[28] = {};
    // Short addresses are padded with zeros and bytes past 28 are ignored.
    memcpy(a, tarvel_gptr(gaddr), std::min<uint32_t>(len, sizeof a));
    memset(out, 0, sizeof *out);
    switch (a[0] | a[1] << 8) {
    case 0:
        out->ss_family = AF_UNSPEC;
        *outlen = 16;
        return 0;
    case 2: {
        if (len < 8) return -LX_EINVAL;
        auto *s = (sockaddr_in *)out;
        s->sin_family = AF_INET;
        // Port and address are already in network byte order on both sides, so they are copied
        // without swapping.
        memcpy(&s->sin_port, a + 2, 2);
        memcpy(&s->sin_addr, a + 4, 4);
        *outlen = sizeof *s;
        return 0;
    }
    case 10: {
        if (len < 24) return -LX_EINVAL;
        auto *s = (sockaddr_in6 *)out;
        s->sin6_family = AF_INET6;
        memcpy(&s->sin6_port, a + 2, 2);
        memcpy(&s->sin6_flowinfo, a + 4, 4);
        memcpy(&s->sin6_addr, a + 8, 16);
        // The scope id is optional: a length of 24 to 27 leaves it zero.
        if (len >= 28) memcpy(&s->sin6_scope_id, a + 24, 4);
        *outlen = sizeof *s;
        return 0;
    }
    }
    return -LX_EAFNOSUPPORT;
}

int64_t sk_read_len(uint64_t len_ptr, int32_t *len) {
    if (!len_ptr) return -LX_EFAULT;
    memcpy(len, tarvel_gptr(len_ptr), 4);
    return *len < 0 ? -LX_EINVAL : 0;
}

static void put_len(uint64_t len_ptr, uint32_t v) { memcpy(tarvel_gptr(len_ptr), &v, 4); }

// The stored length is the full size even when the copy is cut: with glen 8 an IPv4 address yields
// its first 8 bytes and the whole structure's size. glen must not be negative, since it is
// compared as unsigned. No address, or another family, stores length 0.
void sk_inet_out(const sockaddr_storage *ss, socklen_t sl, uint64_t gaddr, int32_t glen, uint64_t len_ptr) {
    uint8_t out[sizeof(linux_sockaddr_in6)] = {};
    uint32_t full = 0;
    if (sl && ss->ss_family == AF_INET) {
        auto *s = (const sockaddr_in *)ss;
        linux_sockaddr_in l = {2, s->sin_port, {}, {}};
        memcpy(l.addr, &s->sin_addr, 4);
        memcpy(out, &l, sizeof l);
        full = sizeof l;
    } else if (sl && ss->ss_family == AF_INET6) {
        auto *s = (const sockaddr_in6 *)ss;
        linux_sockaddr_in6 l = {10, s->sin6_port, s->sin6_flowinfo, {}, s->sin6_scope_id};
        memcpy(l.addr, &s->sin6_addr, 16);
        memcpy(out, &l, sizeof l);
        full = sizeof l;
    }
    uint32_t n = std::min<uint32_t>((uint32_t)glen, full);
    if (n && gaddr) memcpy(tarvel_gptr(gaddr), out, n);
    put_len(len_ptr, full);
}

// The guest gets only the family, never the host's socket directory path, so the length is 2
// whatever the buffer size.
void sk_unix_out(uint64_t gaddr, int32_t glen, uint64_t len_ptr) {
    if (glen >= 2 && gaddr) {
        uint16_t family = 1;
        memcpy(tarvel_gptr(gaddr), &family, 2);
    }
    put_len(len_ptr, 2);
}
