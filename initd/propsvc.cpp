// The property service: one set request per connection on property_service
// and property_service_for_system, and the start-up properties. Connections
// are read without blocking from the poll loop, each within a deadline and
// each sender within its share of the slots, so that a silent client holds
// up nobody.
#include "initd/initd.h"

#include "common/prop_area.h"
#include "platform/proc.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t CMD_SET = 1, CMD_SET2 = 0x20001;
constexpr uint32_t SET_NAME = 32, SET_VALUE = 92; // the fixed fields of CMD_SET
constexpr uint32_t STR_MAX = 255;
// A value longer than STR_MAX is read and dropped before the answer, but
// only up to this; a longer one is answered at once.
constexpr uint32_t DROP_MAX = 65536;
// A request has this long from its accept, in time its sender runs: a
// sender that is stopped (the display's idle pause, SIGSTOP) keeps its
// request and has the whole time again once it goes on.
constexpr double CONN_DEADLINE = 2.0;
// Connections of one sender (a guest uid, else a process) beyond this many
// give way, oldest first, when others wait for a slot.
constexpr int SENDER_SHARE = 2;

struct prop_conn {
    int fd = -1;
    int pid;
    int64_t sender; // the uid of its id file, else 1 << 32 | pid; -1 until asked
    double accepted, deadline;
    uint8_t buf[4 + 4 + STR_MAX + 4 + STR_MAX];
    size_t n;
    bool dropping; // of a value longer than STR_MAX
    uint32_t drop; // its bytes still to come
};
prop_conn g_conn[PROP_CONN_SLOTS];
int g_listen[2] = {-1, -1};

void close_conn(prop_conn &c) {
    close(c.fd);
    c.fd = -1;
}

uint32_t word_at(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A persistent property is answered only once its file holds it; one the
// file cannot take is not set at all.
uint32_t set_persistent(const char *name, const char *value) {
    uint32_t r = prop_check(name, value, false);
    if (r == PROP_OK) r = persist_store(name, value);
    return r == PROP_OK ? prop_store(name, value, false) : r;
}

void set_and_answer(prop_conn &c, uint32_t cmd, const char *name, const char *value, bool too_long) {
    bool ctl = strncmp(name, "ctl.", 4) == 0;
    int peer;
    uint32_t r;
    if (too_long)
        r = PROP_ERR_INVALID_VALUE;
    else if (ctl && !peer_is_system(c.fd, &peer))
        r = PROP_ERR_PERMISSION_DENIED;
    else if (strncmp(name, "persist.", 8) == 0)
        r = set_persistent(name, value);
    else
        r = prop_store(name, value, false);
    if (cmd == CMD_SET2) send(c.fd, &r, 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (g_verbose || ctl || strcmp(name, "sys.powerctl") == 0 || r != PROP_OK) {
        char tail[32] = "\n";
        if (r != PROP_OK) snprintf(tail, sizeof tail, " -> error %#x\n", r);
        say("pid %d setprop %s=%s%s", c.pid, name, too_long ? "<too long>" : value, tail);
    }
    if (r == PROP_OK && ctl) service_control(name, value);
}

// Takes what has arrived; true when the connection is finished with.
bool advance(prop_conn &c) {
    if (c.n < 4) return false;
    uint32_t cmd = word_at(c.buf);
    char name[STR_MAX + 1], value[STR_MAX + 1];
    if (cmd == CMD_SET) {
        if (c.n < 4 + SET_NAME + SET_VALUE) return false;
        memcpy(name, c.buf + 4, SET_NAME);
        name[SET_NAME - 1] = 0;
        memcpy(value, c.buf + 4 + SET_NAME, SET_VALUE);
        value[SET_VALUE - 1] = 0;
        set_and_answer(c, cmd, name, value, false);
        return true;
    }
    if (cmd != CMD_SET2) {
        say("unknown property message %#x from pid %d\n", cmd, c.pid);
        return true;
    }
    if (c.n < 8) return false;
    uint32_t nlen = word_at(c.buf + 4);
    if (nlen > STR_MAX) return true;
    if (c.n < 8 + nlen + 4) return false;
    uint32_t vlen = word_at(c.buf + 8 + nlen);
    memcpy(name, c.buf + 8, nlen);
    name[nlen] = 0;
    if (vlen > STR_MAX) {
        if (vlen > DROP_MAX) {
            set_and_answer(c, cmd, name, "", true);
            return true;
        }
        if (!c.dropping) {
            uint32_t have = (uint32_t)(c.n - (12 + nlen));
            c.dropping = true;
            c.drop = vlen - (have < vlen ? have : vlen);
            c.n = 12 + nlen;
        }
        if (c.drop) return false;
        set_and_answer(c, cmd, name, "", true);
        return true;
    }
    if (c.n < 12 + nlen + vlen) return false;
    memcpy(value, c.buf + 12 + nlen, vlen);
    value[vlen] = 0;
    set_and_answer(c, cmd, name, value, false);
    return true;
}

// Reads what is there; true when the connection is finished with.
bool pump(prop_conn &c) {
    for (;;) {
        ssize_t r;
        if (c.drop) {
            char sink[4096];
            r = recv(c.fd, sink, c.drop < sizeof sink ? c.drop : sizeof sink, MSG_DONTWAIT);
            if (r > 0) c.drop -= (uint32_t)r;
        } else {
            r = recv(c.fd, c.buf + c.n, sizeof c.buf - c.n, MSG_DONTWAIT);
            if (r > 0) c.n += (size_t)r;
        }
        if (r > 0) {
            if (advance(c)) return true;
            if (c.n == sizeof c.buf && !c.drop) return true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        return !(r < 0 && errno == EAGAIN);
    }
}

// Who sent it, looked up only when the slots run short: most requests are
// answered at their accept.
int64_t sender_of(prop_conn &c) {
    long uid, gid;
    if (c.sender < 0) c.sender = guest_ids_of(c.pid, &uid, &gid) ? uid : (int64_t)1 << 32 | (uint32_t)c.pid;
    return c.sender;
}

int held_by(int64_t sender) {
    int n = 0;
    for (prop_conn &c : g_conn) n += c.fd >= 0 && sender_of(c) == sender;
    return n;
}

// A free slot, or the one a sender beyond its share gives up (its oldest
// connection, closed without an answer); null when every sender is within
// its share.
prop_conn *slot_for_newcomer() {
    prop_conn *oldest = nullptr;
    int most = 0;
    for (prop_conn &c : g_conn) {
        if (c.fd < 0) return &c;
        int n = held_by(sender_of(c));
        if (n > most || (n == most && oldest && c.accepted < oldest->accepted)) most = n, oldest = &c;
    }
    if (most <= SENDER_SHARE) return nullptr;
    static int told;
    if (told++ < 20)
        say("property service: pid %d holds %d of the %d connections: its oldest closed for another\n",
            oldest->pid, most, PROP_CONN_SLOTS);
    close_conn(*oldest);
    return oldest;
}

void accept_one(int lfd) {
    prop_conn *slot = slot_for_newcomer();
    if (!slot) return;
    prop_conn &c = *slot;
    c.fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c.fd < 0) return;
    c.pid = tarvel_peer_pid(c.fd);
    c.sender = -1;
    c.accepted = mono_now();
    c.deadline = c.accepted + CONN_DEADLINE;
    c.n = 0;
    c.dropping = false;
    c.drop = 0;
    if (pump(c)) close_conn(c);
}

// Whether a newcomer would get a slot, free or given up.
bool room() {
    for (const prop_conn &c : g_conn)
        if (c.fd < 0) return true;
    for (prop_conn &c : g_conn)
        if (held_by(sender_of(c)) > SENDER_SHARE) return true;
    return false;
}

void set_at_start(const char *word, const char *file, int *set, bool *refused) {
    const char *eq = strchr(word, '=');
    if (!eq) return;
    char name[512];
    snprintf(name, sizeof name, "%.*s", (int)(eq - word), word);
    uint32_t r = prop_store(name, eq + 1, true);
    if (!file)
        say("at start: %s=%s%s\n", name, eq + 1, r == PROP_OK ? "" : " (refused)");
    else if (r != PROP_OK)
        say("%s: %s=%s refused\n", file, name, eq + 1);
    if (r == PROP_OK)
        ++*set;
    else
        *refused = true;
}
} // namespace

void propsvc_start() {
    g_listen[0] = listen_at("/dev/socket/property_service");
    g_listen[1] = listen_at("/dev/socket/property_service_for_system");
}

void propsvc_fill(pollfd *p) {
    bool open = room();
    for (int i = 0; i < 2; i++) p[POLL_PROP + i].fd = open ? g_listen[i] : -1;
    for (int i = 0; i < PROP_CONN_SLOTS; i++) p[POLL_PROP_CONN + i].fd = g_conn[i].fd;
}

void propsvc_serve(const pollfd *p) {
    double now = mono_now();
    for (int i = 0; i < PROP_CONN_SLOTS; i++) {
        prop_conn &c = g_conn[i];
        if (c.fd < 0) continue;
        if (p[POLL_PROP_CONN + i].fd == c.fd && p[POLL_PROP_CONN + i].revents && pump(c)) {
            close_conn(c);
            continue;
        }
        if (now < c.deadline) continue;
        if (tarvel_proc_stopped(c.pid))
            c.deadline = now + CONN_DEADLINE;
        else
            close_conn(c);
    }
    for (int i = 0; i < 2; i++)
        if (p[POLL_PROP + i].fd >= 0 && (p[POLL_PROP + i].revents & POLLIN)) accept_one(g_listen[i]);
}

void startup_props() {
    const char *env = getenv("TARVEL_INITD_PROPS");
    if (env) {
        char buf[1024];
        snprintf(buf, sizeof buf, "%s", env);
        int set = 0;
        bool refused = false;
        char *save;
        for (char *w = strtok_r(buf, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save))
            set_at_start(w, nullptr, &set, &refused);
    }
    const char *file = getenv("TARVEL_INITD_PROPFILE");
    if (!file || !*file) return;
    FILE *f = fopen(file, "re");
    if (!f) {
        say("%s: %s\n", file, strerror(errno));
        return;
    }
    int set = 0;
    bool refused = false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char *w = line + strspn(line, " \t");
        if (*w != '#') set_at_start(w, file, &set, &refused);
    }
    fclose(f);
    say("at start: %d properties from %s%s\n", set, file, refused ? " (some refused)" : "");
}
