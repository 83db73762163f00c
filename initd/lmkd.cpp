// The low-memory killer: the lmkd protocol on "/dev/socket/lmkd" keeps a
// table of guest processes and their priorities; once a second the host's
// free memory and pressure decide how unimportant a process must be to go,
// and at most one goes.
#include "initd/initd.h"

#include "platform/memstatus.h"
#include "platform/proc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t LMKD_BUF = 16384;
constexpr int LMK_MAX = 1024;
constexpr int KILLED_MAX = 4096;
// One above 1000, the highest priority kill_one accepts, so as a minimum it matches no process.
constexpr int NO_KILLS = 1001;
// Seconds after a successful kill in which no other is tried, so that the freed memory can show in
// the next readings.
constexpr double QUIET = 2.0;
constexpr double MIN_AGE = 30.0;

enum : uint32_t {
    LMK_TARGET = 0,
    LMK_PROCPRIO = 1,
    LMK_PROCREMOVE = 2,
    LMK_PROCPURGE = 3,
    LMK_GETKILLCNT = 4,
    LMK_SUBSCRIBE = 5,
    LMK_UPDATE_PROPS = 7,
    LMK_START_MONITORING = 9,
    LMK_BOOT_COMPLETED = 10,
    LMK_PROCS_PRIO = 11,
};

// A slot is free while fd is -1. The first n bytes of buf are input not yet consumed, with a
// message start at offset 0.
struct lmkd_client {
    int fd = -1;
    size_t n;
    uint8_t buf[LMKD_BUF];
};
lmkd_client g_clients[LMKD_SLOTS];
int g_lmkd_listen = -1;

// since is the time the pid entered the table. A later priority change leaves it alone, so MIN_AGE
// counts from the first registration.
struct lmk_entry {
    int pid, uid, prio;
    double since;
};
lmk_entry g_lmk[LMK_MAX];
int g_nlmk;
// Holds the priorities of killed processes, not their pids, for LMK_GETKILLCNT. It stops filling
// at KILLED_MAX, while g_lmk_kills counts on.
int g_lmk_killed[KILLED_MAX];
int g_nlmk_killed;
int g_lmk_kills;
// Free-memory percentages, highest first: below them the minimum priority becomes 900, 700 and
// 300.
int g_lmk_th[3] = {35, 20, 10};
bool g_lmk_verbose;
double g_lmk_quiet_until;
struct {
    double next;
    int last_min = NO_KILLS;
} lmk_tick;

const char *name_of(int pid) {
    const char *n = app_name_of(pid);
    return n ? n : "?";
}

int find(int pid) {
    for (int i = 0; i < g_nlmk; i++)
        if (g_lmk[i].pid == pid) return i;
    return -1;
}

// Moves the last entry into the hole, so order is not kept and an index held across the call may
// name another process.
void remove_at(int i) {
    g_lmk[i] = g_lmk[--g_nlmk];
}

// Updates a known pid in place or appends a new one; with the table full a new pid is left out.
void lmk_set(int pid, int uid, int prio) {
    if (pid <= 0) return;
    if (g_lmk_verbose) say("lmkd: %s (pid %d, uid %d): priority %d\n", name_of(pid), pid, uid, prio);
    int i = find(pid);
    if (i >= 0) {
        g_lmk[i].uid = uid;
        g_lmk[i].prio = prio;
    } else if (g_nlmk < LMK_MAX) {
        g_lmk[g_nlmk++] = {pid, uid, prio, mono_now()};
    }
}

// Word i of a message, from network order. The result is signed so that negative priorities
// survive: 0xfffffc18 reads as -1000.
int32_t word(const uint8_t *b, size_t i) {
    uint32_t v;
    memcpy(&v, b + 4 * i, 4);
    return (int32_t)ntohl(v);
}

// Both words must already be in network order. A send that would block counts as failure, so a
// client that does not read cannot stall the main loop.
bool reply(lmkd_client &c, uint32_t a, uint32_t b) {
    uint32_t out[2] = {a, b};
    return send(c.fd, out, 8, MSG_NOSIGNAL | MSG_DONTWAIT) == 8;
}

// Bytes the message at the start of b takes, 0 when it is not complete yet,
// -1 when its command is unknown and -2 when its answer could not be sent.
long message(lmkd_client &c, const uint8_t *b, size_t n) {
    uint32_t cmd = (uint32_t)word(b, 0);
    switch (cmd) {
    case LMK_TARGET: {
        // The message carries no count, so its end is found by value: commands go up to 11, and a
        // larger word must start another 8-byte pair. With two pairs, 4 + 8 + 8 = 20 bytes are
        // used. The pairs are skipped; the limits come from g_lmk_th.
        size_t used = 4;
        while (n - used >= 8 && word(b + used, 0) > 11) used += 8;
        return (long)used;
    }
    case LMK_PROCPRIO:
        if (n < 24) return 0;
        lmk_set(word(b, 1), word(b, 2), word(b, 3));
        return 24;
    case LMK_PROCREMOVE: {
        if (n < 8) return 0;
        int i = find(word(b, 1));
        if (i >= 0) {
            if (g_lmk_verbose) say("lmkd: %s (pid %d) removed\n", name_of(g_lmk[i].pid), g_lmk[i].pid);
            remove_at(i);
        }
        return 8;
    }
    case LMK_PROCPURGE:
        g_nlmk = 0;
        return 4;
    case LMK_GETKILLCNT: {
        if (n < 12) return 0;
        int lo = word(b, 1), hi = word(b, 2), count = 0;
        for (int i = 0; i < g_nlmk_killed; i++) count += g_lmk_killed[i] >= lo && g_lmk_killed[i] <= hi;
        return reply(c, htonl(4), htonl((uint32_t)count)) ? 12 : -2;
    }
    case LMK_SUBSCRIBE:
        return n < 8 ? 0 : 8;
    case LMK_UPDATE_PROPS:
    case LMK_BOOT_COMPLETED: {
        // The command goes back in the byte order it came in, so it needs no conversion.
        uint32_t raw;
        memcpy(&raw, b, 4);
        return reply(c, raw, 0) ? 4 : -2;
    }
    case LMK_START_MONITORING:
        return 4;
    case LMK_PROCS_PRIO: {
        // One to three records of five words follow the command, the first three being pid, uid
        // and priority. A word below 12 in a pid's place is taken for the next command and ends
        // the message, hence the lengths 24, 44 and 64.
        if (n < 24 || word(b, 1) < 12) return 0;
        lmk_set(word(b, 1), word(b, 2), word(b, 3));
        if (n < 44 || word(b, 6) < 12) return 24;
        lmk_set(word(b, 6), word(b, 7), word(b, 8));
        if (n < 64 || word(b, 11) < 12) return 44;
        lmk_set(word(b, 11), word(b, 12), word(b, 13));
        return 64;
    }
    default:
        return -1;
    }
}

void close_client(lmkd_client &c) {
    close(c.fd);
    c.fd = -1;
}

void serve_client(lmkd_client &c) {
    ssize_t r = recv(c.fd, c.buf + c.n, LMKD_BUF - c.n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
        close_client(c);
        return;
    }
    c.n += (size_t)r;
    size_t at = 0;
    while (c.n - at >= 4) {
        long used = message(c, c.buf + at, c.n - at);
        if (used == -2) {
            close_client(c);
            return;
        }
        if (used == -1) {
            static int said;
            if (said++ < 10)
                say("lmkd: unknown command %d (%zu bytes): the rest of this read dropped\n",
                    word(c.buf + at, 0), c.n - at);
            // The length of an unknown command is unknown too, so no later message start can be
            // found in these bytes. The connection stays open.
            at = c.n;
            break;
        }
        if (used == 0) break;
        at += (size_t)used;
    }
    // A full buffer without one complete message is discarded. Otherwise the next recv would have
    // room for 0 bytes, return 0 and look like the peer's close.
    if (at == 0 && c.n == LMKD_BUF) at = c.n;
    memmove(c.buf, c.buf + at, c.n - at);
    c.n -= at;
}

// Kills the most expendable candidate of at least priority min.
void kill_one(int min, bool age_rule, int free_pct, int pressure) {
    double now = mono_now();
    int best = -1;
    int64_t best_fp = 0;
    for (int i = 0; i < g_nlmk; i++) {
        lmk_entry &e = g_lmk[i];
        if (e.prio < min || e.prio > 1000 || (age_rule && now - e.since < MIN_AGE)) continue;
        // Only runner processes of this guest are ever killed.
        if (kill(e.pid, 0) != 0 || !is_guest_pid(e.pid)) {
            // The entry moved into slot i has not been looked at, so i steps back. best stays
            // valid, since it is below i.
            remove_at(i--);
            continue;
        }
        int64_t fp = tarvel_proc_footprint(e.pid);
        // An unreadable footprint counts as 0 and so loses a tie.
        if (fp < 0) fp = 0;
        // Priority decides first and footprint only breaks ties: 950 with 50 MB goes before 900
        // with 350 MB.
        if (best < 0 || e.prio > g_lmk[best].prio || (e.prio == g_lmk[best].prio && fp > best_fp)) {
            best = i;
            best_fp = fp;
        }
    }
    if (best < 0) return;
    // Copied first, because remove_at overwrites the slot.
    lmk_entry e = g_lmk[best];
    remove_at(best);
    if (kill(e.pid, SIGKILL) != 0) return;
    if (g_nlmk_killed < KILLED_MAX) g_lmk_killed[g_nlmk_killed++] = e.prio;
    g_lmk_kills++;
    say("lmkd: killed %s (pid %d, uid %d, priority %d, %llu MB): memory %d%% free, pressure %d (%d kills so "
        "far)\n",
        name_of(e.pid), e.pid, e.uid, e.prio, (unsigned long long)(best_fp >> 20), free_pct, pressure,
        g_lmk_kills);
    g_lmk_quiet_until = now + QUIET;
}
} // namespace

void lmkd_settings() {
    g_lmk_verbose = getenv("TARVEL_LMKD_VERBOSE") != nullptr;
    const char *th = getenv("TARVEL_LMKD_FREE");
    // Parsed into locals, so that a value with fewer than three numbers leaves the defaults whole.
    int a, b, c;
    if (th && sscanf(th, "%d %d %d", &a, &b, &c) == 3) {
        g_lmk_th[0] = a, g_lmk_th[1] = b, g_lmk_th[2] = c;
        say("lmkd: kills below %d%%, %d%%, %d%% free (TARVEL_LMKD_FREE)\n", a, b, c);
    }
}

void lmkd_listen() {
    g_lmkd_listen = listen_at("/dev/socket/lmkd");
}

void lmkd_fill(pollfd *p) {
    p[POLL_LMKD].fd = g_lmkd_listen;
    // Free slots pass -1, which poll ignores.
    for (int i = 0; i < LMKD_SLOTS; i++) p[POLL_LMKD_CLIENT + i].fd = g_clients[i].fd;
}

void lmkd_accept(const pollfd *p) {
    if (!(p[POLL_LMKD].revents & POLLIN)) return;
    int fd = accept4(g_lmkd_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int pid;
    if (!peer_is_system(fd, &pid)) {
        static int said;
        if (said++ < 10)
            say("lmkd: connection from pid %d refused: not a system process of this guest\n", pid);
        close(fd);
        return;
    }
    for (lmkd_client &c : g_clients)
        if (c.fd < 0) {
            c.fd = fd;
            c.n = 0;
            say("lmkd: client connected\n");
            return;
        }
    close(fd);
}

void lmkd_serve(const pollfd *p) {
    // The descriptor comparison skips a slot whose client changed after lmkd_fill, as its revents
    // belong to another descriptor.
    for (int i = 0; i < LMKD_SLOTS; i++)
        if (g_clients[i].fd >= 0 && p[POLL_LMKD_CLIENT + i].fd == g_clients[i].fd &&
            p[POLL_LMKD_CLIENT + i].revents)
            serve_client(g_clients[i]);
}

void lmkd_tick() {
    double now = mono_now();
    if (now < lmk_tick.next) return;
    // Counted from now, not from the old due time, so a late tick is not followed by a burst.
    lmk_tick.next = now + 1;
    int free_pct = tarvel_mem_free_percent();
    if (free_pct < 0) return;
    int pressure = tarvel_mem_pressure_level();
    int min;
    bool age_rule = false;
    // The strictest band is tested first. With the defaults, 15% free at pressure 1 gives 700, and
    // pressure 4 gives 300 however much is free.
    if (free_pct < g_lmk_th[2] || pressure > 3) {
        min = 300;
    } else if (free_pct < g_lmk_th[1]) {
        min = 700;
    } else if (free_pct < g_lmk_th[0] || pressure >= 2) {
        min = 900;
        // Young processes are spared only when low free memory alone led here; at pressure 2 or 3
        // they may go too.
        age_rule = pressure < 2;
    } else {
        if (lmk_tick.last_min != NO_KILLS)
            say("lmkd: memory %d%% free (pressure %d): no kills\n", free_pct, pressure);
        lmk_tick.last_min = NO_KILLS;
        return;
    }
    if (min != lmk_tick.last_min)
        say("lmkd: memory %d%% free (pressure %d): processes of priority %d and up may go\n", free_pct,
            pressure, min);
    lmk_tick.last_min = min;
    // Tested after the logging, so a change of band is reported during the quiet time as well.
    if (now < g_lmk_quiet_until || g_nlmk == 0) return;
    kill_one(min, age_rule, free_pct, pressure);
}

// Once the entry is gone, a new process that gets the same pid starts with its own since and
// priority.
void lmkd_forget(int pid) {
    int i = find(pid);
    if (i < 0) return;
    if (g_lmk_verbose) say("lmkd: %s (pid %d) removed\n", name_of(pid), pid);
    remove_at(i);
}
