// Figures of the Binder daemon, each against its baseline in one run:
//  - ping: a synchronous transaction and its reply between two host client
//    processes through tarvel_binderd, against a raw Unix-socket ping-pong
//    between two processes; the client speaks as the runner's client does
//    (the transaction with the read for the completion in one send, then a
//    read for the reply; each answer taken in one receive);
//  - the same ping between two runner guests (a Binder user written against
//    the Linux driver interface), against a Unix-socket ping-pong between
//    two runner guests;
//  - throughput: transactions per second with 1 KiB of data for 1, 2 and 4
//    client-server pairs, each server published through a small service
//    manager, and how it scales.
#include "bench.h"
#include "client.h"
#include "rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

namespace {

// The service managers of every part are of the system uid, as a device's
// is: the daemon keeps the context manager's role with the uid that took it
// first.
constexpr uint32_t MANAGER_UID = 1000;

bt::thread connect_self(const std::string &path, uint32_t uid = 10000) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    if (connect(s, (sockaddr *)&sa, sizeof sa) != 0) _exit(3);
    bt::thread t(s, (uint32_t)getpid(), (uint32_t)getpid());
    t.hello(uid);
    return t;
}

double raw_ping_pong(int rounds) {
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    char buf[16] = {};
    pid_t pid = fork();
    if (pid == 0) {
        close(sp[0]);
        while (read(sp[1], buf, sizeof buf) == (ssize_t)sizeof buf) (void)!write(sp[1], buf, sizeof buf);
        _exit(0);
    }
    close(sp[1]);
    double t0 = bench_now();
    for (int i = 0; i < rounds; i++) {
        (void)!write(sp[0], buf, sizeof buf);
        if (read(sp[0], buf, sizeof buf) != (ssize_t)sizeof buf) break;
    }
    double t = bench_now() - t0;
    close(sp[0]);
    waitpid(pid, nullptr, 0);
    return t / rounds;
}

// Frames as the runner's client sends them: the frames of one write and the
// blocking read after them in one send.
void write_read(const bt::thread &t, std::vector<uint8_t> frames) {
    uint32_t block = 1;
    size_t at = frames.size();
    frames.resize(at + 12);
    binderd_put(frames.data() + at, BINDERD_READ, &block, 4);
    for (size_t off = 0; off < frames.size();) {
        ssize_t n = write(t.fd, frames.data() + off, frames.size() - off);
        if (n <= 0) _exit(4);
        off += (size_t)n;
    }
}

std::vector<uint8_t> txn_frame(bool reply, uint32_t handle, const std::string &data) {
    binderd_txn h{reply ? 1u : 0u, handle, 1, 0, (uint32_t)data.size(), 0, 0, 0};
    std::vector<uint8_t> b(sizeof h + data.size());
    memcpy(b.data(), &h, sizeof h);
    memcpy(b.data() + sizeof h, data.data(), data.size());
    std::vector<uint8_t> f(8 + b.size());
    binderd_put(f.data(), BINDERD_TRANSACTION, b.data(), (uint32_t)b.size());
    return f;
}

// The answer to a read, received as the runner's client receives it: all that
// came in one receive, the rest (of a large one) after it.
bt::event answer(const bt::thread &t) {
    static std::vector<uint8_t> buf(64 << 10);
    bt::event e;
    size_t got = 0, total = 8;
    while (got < total) {
        if (total > buf.size()) buf.resize(total);
        pollfd pf{t.fd, POLLIN, 0};
        poll(&pf, 1, -1);
        ssize_t n = read(t.fd, buf.data() + got, (got < 8 ? buf.size() : total) - got);
        if (n <= 0) {
            e.closed = true;
            return e;
        }
        got += (size_t)n;
        if (got >= 8) {
            uint32_t len;
            memcpy(&len, buf.data() + 4, 4);
            total = 8 + (size_t)len;
        }
    }
    memcpy(&e.count, buf.data() + 8, 4);
    if (e.count && total >= 20) {
        memcpy(&e.ev, buf.data() + 12, 4);
        e.payload.assign(buf.begin() + 20, buf.begin() + (long)total);
    }
    return e;
}

// A server thread: answers every transaction with a reply of reply_size bytes.
[[noreturn]] void serve(bt::thread &t, size_t reply_size) {
    std::string out(reply_size, 'r');
    std::vector<uint8_t> frames;
    for (;;) {
        write_read(t, std::move(frames));
        frames.clear();
        bt::event e = answer(t);
        if (e.closed) _exit(0);
        if (e.ev != BINDERD_EV_TRANSACTION) continue;
        if (uint32_t hold = e.txn().hold_id) {
            frames.resize(12);
            binderd_put(frames.data(), BINDERD_FREE_HOLDS, &hold, 4);
        }
        std::vector<uint8_t> r = txn_frame(true, 0, out);
        frames.insert(frames.end(), r.begin(), r.end());
    }
}

// One call as the runner's client makes it; false when it failed.
bool call(const bt::thread &t, uint32_t handle, const std::string &data) {
    write_read(t, txn_frame(false, handle, data));
    if (answer(t).ev != BINDERD_EV_COMPLETE) return false;
    write_read(t, {});
    bt::event e = answer(t);
    if (e.txn().hold_id) t.u32_msg(BINDERD_FREE_HOLDS, e.txn().hold_id);
    return e.ev == BINDERD_EV_REPLY;
}

double binder_ping(const bt::daemon &d, int rounds) {
    int ready[2];
    pipe(ready);
    pid_t server = fork();
    if (server == 0) {
        bt::thread t = connect_self(d.path, MANAGER_UID);
        t.context_mgr(0x100, 0x108);
        t.next();
        (void)!write(ready[1], "r", 1);
        serve(t, 16);
    }
    char b;
    (void)!read(ready[0], &b, 1);
    int out[2];
    pipe(out);
    pid_t client = fork();
    if (client == 0) {
        bt::thread t = connect_self(d.path);
        std::string ping(16, 'p');
        for (int i = 0; i < 200; i++) call(t, 0, ping);
        double t0 = bench_now();
        for (int i = 0; i < rounds; i++)
            if (!call(t, 0, ping)) _exit(1);
        double per = (bench_now() - t0) / rounds;
        (void)!write(out[1], &per, sizeof per);
        _exit(0);
    }
    double per = 0;
    (void)!read(out[0], &per, sizeof per);
    waitpid(client, nullptr, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    for (int fd : {ready[0], ready[1], out[0], out[1]}) close(fd);
    return per;
}

// A service manager: code 1 publishes the binder in the data under the
// number that follows it; code 2 answers with the handle of a number.
[[noreturn]] void service_manager(bt::thread &t) {
    std::vector<uint32_t> handles(16);
    for (;;) {
        bt::event e = t.poll(true, -1);
        if (e.closed) _exit(0);
        if (e.ev != BINDERD_EV_TRANSACTION) continue;
        std::string data = e.data();
        uint32_t k = 0;
        memcpy(&k, data.data() + 24, 4);
        if (e.txn().code == 1) {
            handles[k % 16] = (uint32_t)e.objs().at(0).value; // its buffer is kept: the handle stays
            t.reply("");
        } else {
            t.reply(std::string(24, '\0'), {bt::handle_obj(0, handles[k % 16])});
            t.u32_msg(BINDERD_FREE_HOLDS, e.txn().hold_id);
        }
    }
}

std::string with_number(uint32_t k) {
    std::string s(28, '\0');
    memcpy(&s[24], &k, 4);
    return s;
}

// Transactions per second of n pairs calling for `seconds`.
double throughput(const bt::daemon &d, int npairs, double seconds) {
    std::vector<pid_t> pids;
    int ready[2], out[2];
    pipe(ready);
    pipe(out);
    pid_t sm = fork();
    if (sm == 0) {
        bt::thread t = connect_self(d.path, MANAGER_UID);
        t.context_mgr(0x100, 0x108);
        t.next();
        (void)!write(ready[1], "r", 1);
        service_manager(t);
    }
    pids.push_back(sm);
    char b;
    (void)!read(ready[0], &b, 1);
    for (int k = 0; k < npairs; k++) {
        pid_t s = fork();
        if (s == 0) {
            bt::thread t = connect_self(d.path);
            t.txn(0, 1, with_number(k), {bt::binder_obj(0, 0x5000, 0x5008)});
            for (int i = 0; i < 4; i++) t.poll(true); // increfs, acquire, complete, reply
            t.ref_done(0x5000, false);
            t.ref_done(0x5000, true);
            (void)!write(ready[1], "r", 1);
            serve(t, 16);
        }
        pids.push_back(s);
        (void)!read(ready[0], &b, 1);
    }
    double start = bench_now() + 0.2;
    for (int k = 0; k < npairs; k++) {
        pid_t c = fork();
        if (c == 0) {
            bt::thread t = connect_self(d.path);
            t.txn(0, 2, with_number(k));
            t.poll(true);
            bt::event e = t.poll(true);
            uint32_t h = (uint32_t)e.objs().at(0).value;
            std::string data(1024, 'd');
            while (bench_now() < start) {
            }
            long n = 0;
            while (bench_now() < start + seconds && call(t, h, data)) n++;
            (void)!write(out[1], &n, sizeof n);
            _exit(0);
        }
        pids.push_back(c);
    }
    long total = 0;
    for (int k = 0; k < npairs; k++) {
        long n = 0;
        (void)!read(out[0], &n, sizeof n);
        total += n;
    }
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    for (int fd : {ready[0], ready[1], out[0], out[1]}) close(fd);
    return total / seconds;
}

// A number a guest reports with the given pattern.
double reported(const rig::result &r, const char *pattern) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(pattern))) {
        fprintf(stderr, "no figure in: %s%s\n", r.out.c_str(), r.err.c_str());
        exit(1);
    }
    return std::stod(m[1]);
}

// Seconds per round trip between two runner guests: Binder calls through the
// daemon, and a ping-pong on a guest Unix socket.
void guests(const bt::daemon &d, int rounds, double &binder, double &socket) {
    auto root = rig::make_glibc_root("bench-binder-guests", {"guest_sock_static"});
    std::filesystem::copy_file(rig::probe("probe_binder"), root.host("/system/bin/probe_binder"));
    rig::opts o;
    o.env = {"TARVEL_BINDER=" + d.path, "TARVEL_SOCKDIR=" + d.sockdir()};
    std::string n = std::to_string(rounds);
    std::string mspec =
        rig::spec(root, "manager.spec", {"exe /system/bin/probe_binder", "uid 1000", "arg manager"});
    pid_t manager = fork();
    if (manager == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (auto &e : o.env) putenv((char *)e.c_str());
        execl(rig::runner().c_str(), rig::runner().c_str(), root.path.c_str(), mspec.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    rig::result r =
        rig::run({rig::runner(), root.path,
                  rig::spec(root, "ping.spec", {"exe /system/bin/probe_binder", "arg ping", "arg " + n})},
                 o);
    binder = reported(r, R"(in ([0-9]+) us)") / 1e6 / rounds;
    kill(manager, SIGKILL);
    waitpid(manager, nullptr, 0);
    std::thread server([&] {
        rig::run({rig::runner(), root.path,
                  rig::spec(root, "serve.spec",
                            {"exe /system/bin/guest_sock_static", "arg pingpong-serve",
                             "arg @bench-binder-pp", "arg " + n})},
                 o);
    });
    r = rig::run({rig::runner(), root.path,
                  rig::spec(root, "call.spec",
                            {"exe /system/bin/guest_sock_static", "arg pingpong-call", "arg @bench-binder-pp",
                             "arg " + n})},
                 o);
    server.join();
    socket = reported(r, R"(in ([0-9.]+) s)") / rounds;
}

} // namespace

int main() {
    bt::daemon d("bench", {}, false);
    const int rounds = 20000;
    double raw = raw_ping_pong(rounds), ping = binder_ping(d, rounds);
    printf(
        "binder ping round trip: %.1f us through tarvel_binderd, raw socket ping-pong %.1f us; ratio %.2fx "
        "(aim: at most 2.5x)\n",
        ping * 1e6, raw * 1e6, ping / raw);
    double gb, gs;
    guests(d, 5000, gb, gs);
    printf("binder ping round trip between runner guests: %.1f us through tarvel_binderd, guest socket "
           "ping-pong "
           "%.1f us; ratio %.2fx\n",
           gb * 1e6, gs * 1e6, gb / gs);
    double one = 0;
    for (int n : {1, 2, 4}) {
        double tps = throughput(d, n, 1.0);
        if (n == 1) one = tps;
        printf("throughput, %d pair%s, 1 KiB calls: %.0f transactions/s (%.2fx of 1 pair)\n", n,
               n > 1 ? "s" : "", tps, tps / one);
    }
    return 0;
}
