/* The network as a Linux client sees it: raw rtnetlink requests, good and
   malformed, the interface ioctls, and getifaddrs. Prints key=value lines.
   With "bench N" it only times N link and address dumps. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* One socket and one buffer serve the whole program. Each reply overwrites buf, so a datagram has
   to be shown or scanned before the next one is read. */
static int nl;
static unsigned char buf[65536];

/* Port 0 in the address is the kernel. n is the datagram's real size, independent of the length
   written in its header, which lets main send messages whose two sizes disagree. */
static void send_raw(const void *p, size_t n) {
    struct sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    sendto(nl, p, n, 0, (struct sockaddr *)&k, sizeof k);
}

/* The same body serves link, address and route requests, because ifinfomsg, ifaddrmsg and rtmsg
   all begin with the family byte. The rest stays zero, and ifinfomsg is the longest of the three,
   so the message is long enough for each type. */
static void request(int type, int flags, int seq, int family) {
    struct {
        struct nlmsghdr h;
        struct ifinfomsg m;
    } r = {{sizeof r, type, flags, seq, 0}, {family, 0, 0, 0, 0, 0}};
    send_raw(&r, sizeof r);
}

/* One reply datagram, waited for at most ms: its length or -errno. */
static int reply(int ms) {
    struct pollfd p = {nl, POLLIN, 0};
    /* A timeout and a failed poll both come back as -EAGAIN, so a missing answer shows as a
       negative byte count instead of hanging the run. */
    if (poll(&p, 1, ms) != 1) return -EAGAIN;
    struct sockaddr_nl from;
    struct iovec v = {buf, sizeof buf};
    struct msghdr m = {&from, sizeof from, &v, 1, NULL, 0, 0};
    int n = recvmsg(nl, &m, 0);
    /* Answers from the kernel carry port 0; another sender is reported but its datagram is still
       returned. */
    if (n >= 0 && (m.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0))
        printf("bad sender: %u %d %u\n", m.msg_namelen, from.nl_family, from.nl_pid);
    return n < 0 ? -errno : n;
}

/* Prints each attribute as the label, its type number and a value whose format is chosen by size
   and content: four bytes or one as a number, text that ends in NUL and starts at 'a' or above as
   a string, the rest as hex. */
static void attrs(const char *what, struct rtattr *a, int len) {
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        unsigned char *d = RTA_DATA(a);
        int n = RTA_PAYLOAD(a);
        printf(" %s%d=", what, a->rta_type);
        /* Link attribute 3 is the interface name. A three-letter name with its NUL is also four
           bytes long and would otherwise be printed as a number. */
        if (n == 4 && !(a->rta_type == 3 && what[0] == 'l'))
            printf("%u", *(unsigned *)d);
        else if (n == 1)
            printf("%u", d[0]);
        else if (d[n - 1] == 0 && n > 1 && d[0] >= 'a')
            printf("%s", (char *)d);
        else
            for (int i = 0; i < n; i++) printf("%02x", d[i]);
    }
}

/* Every message of a datagram, one line each. */
static void show(const char *label, int n) {
    printf("%s: %d bytes\n", label, n);
    /* The n > 0 test comes before the cast: a negative result from reply would turn into a huge
       unsigned length and stale bytes in buf would be parsed. */
    for (struct nlmsghdr *h = (struct nlmsghdr *)buf; n > 0 && NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n)) {
        printf("  type=%d flags=%d seq=%u own=%d", h->nlmsg_type, h->nlmsg_flags, h->nlmsg_seq,
               h->nlmsg_pid == (unsigned)getpid());
        if (h->nlmsg_type == RTM_NEWLINK) {
            struct ifinfomsg *m = NLMSG_DATA(h);
            printf(" link type=%d index=%d flags=%#x", m->ifi_type, m->ifi_index, m->ifi_flags);
            attrs("l", IFLA_RTA(m), IFLA_PAYLOAD(h));
        } else if (h->nlmsg_type == RTM_NEWADDR) {
            struct ifaddrmsg *m = NLMSG_DATA(h);
            printf(" addr family=%d prefix=%d scope=%d index=%d", m->ifa_family, m->ifa_prefixlen, m->ifa_scope,
                   m->ifa_index);
            attrs("a", IFA_RTA(m), IFA_PAYLOAD(h));
        } else if (h->nlmsg_type == RTM_NEWROUTE) {
            struct rtmsg *m = NLMSG_DATA(h);
            printf(" route dst_len=%d protocol=%d scope=%d", m->rtm_dst_len, m->rtm_protocol, m->rtm_scope);
            attrs("r", RTM_RTA(m), RTM_PAYLOAD(h));
        } else if (h->nlmsg_type == NLMSG_ERROR) {
            /* The error is a negative errno, or 0 for an acknowledgement, followed by the header
               of the request it answers; "of" is that request's type. */
            struct nlmsgerr *e = NLMSG_DATA(h);
            printf(" error=%d len=%u of=%d", e->error, h->nlmsg_len, e->msg.nlmsg_type);
        } else if (h->nlmsg_type == NLMSG_DONE) {
            printf(" done len=%u", h->nlmsg_len);
        }
        printf("\n");
    }
}

/* Makes one interface ioctl on a fresh socket. The result fields of ifreq share a union, so int,
   family and addr are views of the same bytes and only those that fit cmd mean something. An IPv4
   address, for instance, also prints int=2 on a little-endian machine, from AF_INET and a zero
   port. */
static void ifreq_call(const char *label, unsigned long cmd, const char *name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, name, IFNAMSIZ);
    int n = ioctl(s, cmd, &r);
    struct sockaddr_in *in = (struct sockaddr_in *)&r.ifr_addr;
    char a[32];
    inet_ntop(AF_INET, &in->sin_addr, a, sizeof a);
    printf("%s(%s)=%d", label, name, n < 0 ? -errno : n);
    if (n == 0) printf(" int=%d family=%d addr=%s", r.ifr_ifindex, in->sin_family, a);
    printf("\n");
    close(s);
}

/* Reads datagrams until the dump's NLMSG_DONE. */
static void until_done(void) {
    for (;;) {
        int n = reply(30000);
        if (n <= 0) return;
        /* An error message ends the wait too; a refused dump has no NLMSG_DONE, and waiting for it
           would last the full 30 seconds. */
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n))
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
    }
}

/* Each dump is drained before the next request, so the time covers whole round trips and no
   leftover datagram is taken for a later answer. Round i uses sequence numbers 2i and 2i + 1, so
   round 3 sends 6 and 7. */
static int bench(int n) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < n; i++) {
        request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 2 * i, AF_UNSPEC);
        until_done();
        request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 2 * i + 1, AF_UNSPEC);
        until_done();
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("%d dumps in %.6f s\n", n, t1.tv_sec - t0.tv_sec + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    return 0;
}

int main(int argc, char **argv) {
    nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    /* Two arguments are enough to choose the benchmark; the first one's text is not compared. This
       path skips bind, as Linux gives an unbound netlink socket a port at its first send. */
    if (argc > 2) return bench(atoi(argv[2]));
    struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
    socklen_t len = sizeof me;
    /* Port 0 asks the kernel to pick one, normally the process id for a process's first netlink
       socket; own= tells whether it did. */
    printf("bind=%d\n", bind(nl, (struct sockaddr *)&me, sizeof me));
    printf("name=%d %d len=%u own=%d\n", getsockname(nl, (struct sockaddr *)&me, &len), me.nl_family, len,
           me.nl_pid == (unsigned)getpid());
    int one = 1;
    printf("setsockopt=%d\n", setsockopt(nl, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one));

    request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 7, AF_UNSPEC);
    /* The size first, as iproute2 asks it: a peek that truncates. */
    int peek = recv(nl, NULL, 0, MSG_PEEK | MSG_TRUNC);
    /* The peek left the datagram queued, so this reads the same one, and its byte count can be
       compared with peek. */
    show("links", reply(30000));
    printf("peek=%d\n", peek);
    show("links-end", reply(30000));
    request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 8, AF_INET6);
    show("addr6", reply(30000));
    show("addr6-end", reply(30000));
    request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, 9, AF_UNSPEC);
    show("addrs", reply(30000));
    /* Takes the datagram that ends the dump without printing it. Left in the queue, it would be
       shown as the answer to the route request. */
    reply(30000);
    request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, 10, AF_INET);
    show("routes", reply(30000));
    reply(30000);

    struct {
        struct nlmsghdr h;
        struct ifinfomsg m;
        struct rtattr a;
        /* Holds the name, its NUL and padding. "wlan0" needs 6 bytes, so rta_len is 4 + 6 = 10,
           while the whole message is 16 + 16 + 4 + 8 = 44. */
        char name[8];
    } byname = {{sizeof byname, RTM_GETLINK, NLM_F_REQUEST, 11, 0}, {0}, {RTA_LENGTH(6), IFLA_IFNAME}, "wlan0"};
    send_raw(&byname, sizeof byname);
    show("wlan0", reply(30000));
    memcpy(byname.name, "eth0", 5);
    byname.a.rta_len = RTA_LENGTH(5);
    byname.h.nlmsg_seq = 12;
    send_raw(&byname, sizeof byname);
    show("eth0", reply(30000));
    /* Without NLM_F_ACK, Linux answers such a request only when it refuses it. */
    request(RTM_NEWROUTE, NLM_F_REQUEST, 13, AF_INET);
    show("newroute", reply(30000));

    /* Malformed: the attribute says more than the message holds; the request
       is shorter than its header; the length runs past the datagram. */
    byname.h.nlmsg_seq = 14;
    /* Only 12 bytes remain in the message from the start of this attribute. */
    byname.a.rta_len = 200;
    send_raw(&byname, sizeof byname);
    show("overlong-attr", reply(30000));
    struct nlmsghdr shorter = {sizeof(struct nlmsghdr), RTM_GETLINK, NLM_F_REQUEST, 15, 0};
    send_raw(&shorter, sizeof shorter);
    show("no-ifinfo", reply(30000));
    /* The header claims 8 bytes, less than the 16 a netlink header itself takes. */
    struct nlmsghdr tiny = {8, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 16, 0};
    send_raw(&tiny, sizeof tiny);
    struct nlmsghdr past = {4000, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 17, 0};
    send_raw(&past, sizeof past);
    send_raw("abc", 3);
    /* A well-formed dump after three broken datagrams whose replies are not read. Linux drops
       those silently, so the first answer should carry seq=18; a lower number means one of them
       was answered. */
    request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 18, AF_UNSPEC);
    int n = reply(30000);
    printf("after-bad: seq=%u\n", n > 0 ? ((struct nlmsghdr *)buf)->nlmsg_seq : 0);
    reply(30000);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq rs[3];
    /* 60 bytes hold one ifreq of 40 bytes on a 64-bit system and half of another, which shows
       whether only whole entries are returned. */
    struct ifconf c = {60, {(char *)rs}};
    printf("ifconf60=%d len=%d %s\n", ioctl(s, SIOCGIFCONF, &c), c.ifc_len, rs[0].ifr_name);
    c.ifc_len = sizeof rs;
    ioctl(s, SIOCGIFCONF, &c);
    printf("ifconf=%d %s %s\n", c.ifc_len, rs[0].ifr_name, rs[1].ifr_name);
    c.ifc_len = 0;
    /* With a null buffer the call stores nothing but the length that a full list would need. */
    c.ifc_buf = NULL;
    printf("ifconf-null=%d len=%d\n", ioctl(s, SIOCGIFCONF, &c), c.ifc_len);
    struct ifreq r = {0};
    r.ifr_ifindex = 2;
    printf("ifname=%d %s\n", ioctl(s, SIOCGIFNAME, &r), r.ifr_name);
    r.ifr_ifindex = 3;
    printf("ifname3=%d\n", ioctl(s, SIOCGIFNAME, &r) < 0 ? -errno : 0);
    printf("notty=%d\n", ioctl(s, 0x8940, &r) < 0 ? -errno : 0);
    close(s);
    ifreq_call("index", SIOCGIFINDEX, "eth0");
    ifreq_call("index", SIOCGIFINDEX, "eth1");
    ifreq_call("index", SIOCGIFINDEX, "lo");
    ifreq_call("flags", SIOCGIFFLAGS, "lo");
    ifreq_call("flags", SIOCGIFFLAGS, "eth0");
    ifreq_call("mtu", SIOCGIFMTU, "eth0");
    ifreq_call("addr", SIOCGIFADDR, "lo");
    ifreq_call("addr", SIOCGIFADDR, "eth0");
    ifreq_call("mask", SIOCGIFNETMASK, "eth0");
    ifreq_call("brd", SIOCGIFBRDADDR, "eth0");
    ifreq_call("hw", SIOCGIFHWADDR, "eth0");

    struct ifaddrs *list;
    if (getifaddrs(&list) != 0) {
        printf("getifaddrs: %s\n", strerror(errno));
        return 1;
    }
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        char a[64] = "-", m[64] = "-";
        /* An entry may have no address; -1 then matches neither family and both texts stay "-".
           The same happens to Linux's link-level entries, and IPv6 entries keep "-" for the mask. */
        int f = i->ifa_addr ? i->ifa_addr->sa_family : -1;
        if (f == AF_INET) {
            inet_ntop(f, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, a, sizeof a);
            inet_ntop(f, &((struct sockaddr_in *)i->ifa_netmask)->sin_addr, m, sizeof m);
        } else if (f == AF_INET6) {
            inet_ntop(f, &((struct sockaddr_in6 *)i->ifa_addr)->sin6_addr, a, sizeof a);
        }
        printf("ifaddr %s family=%d flags=%#x addr=%s mask=%s\n", i->ifa_name, f, i->ifa_flags, a, m);
    }
    freeifaddrs(list);
    return 0;
}
