// A host-side client of tarvel_binderd that speaks raw frames: the daemon
// started for one test, stand-in guest processes (real child processes, so
// that each hello's pid is the connection's own), and thread connections.
#pragma once
#include "common/binderd_proto.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace bt {

// tarvel_binderd on a socket in a fresh scratch directory, its standard error
// in a file; killed at the end of the test.
struct daemon {
    std::string dir, path, log;
    pid_t pid = -1;
    explicit daemon(const std::string &name, const std::vector<std::string> &env = {}, bool verbose = true);
    ~daemon();
    std::string err() const;
    // Waits until the log holds text; false after ms milliseconds.
    bool wait_log(const std::string &text, int ms = 3000) const;
    // The socket directory the daemon looks for id files in.
    std::string sockdir() const { return dir + "/sock"; }
};

// One received BINDERD_EVENTS message (or its absence).
struct event {
    bool timeout = false, closed = false;
    uint32_t count = 0, ev = 0;
    std::vector<uint8_t> payload;
    std::vector<int> fds;
    binderd_delivered txn() const;
    std::string data() const; // the delivered data as text
    std::vector<binderd_obj> objs() const;
    uint64_t u64(size_t off) const;
};

// A connection of one guest thread.
struct thread {
    int fd = -1;
    uint32_t pid = 0, tid = 0;
    thread() = default;
    thread(int fd, uint32_t pid, uint32_t tid) : fd(fd), pid(pid), tid(tid) {}
    thread(thread &&o) noexcept;
    thread &operator=(thread &&o) noexcept;
    ~thread();
    void close();

    // One frame in one sendmsg, the descriptors with it.
    void send(uint32_t kind, const void *body, size_t len, const std::vector<int> &fds = {}) const;
    void raw(const std::string &bytes) const;
    void golden(const char *name) const;
    void hello(uint32_t uid = 10000, int wake = -1) const;
    void read(bool block) const;
    // The next message; timeout after ms (waits without limit when negative).
    event next(int ms = 3000) const;
    event poll(bool block = false, int ms = 3000) const {
        read(block);
        return next(ms);
    }
    // Nothing arrives within ms.
    bool quiet(int ms = 200) const;
    void txn(uint32_t handle, uint32_t code, const std::string &data,
             const std::vector<binderd_obj> &objs = {}, const std::vector<int> &fds = {},
             uint32_t flags = 0) const;
    void reply(const std::string &data, const std::vector<binderd_obj> &objs = {},
               const std::vector<int> &fds = {}) const;
    void u32_msg(uint32_t kind, uint32_t v) const { send(kind, &v, 4); }
    void u64_msg(uint32_t kind, uint64_t v) const { send(kind, &v, 8); }
    void context_mgr(uint64_t ptr, uint64_t cookie, uint32_t flags = 0) const;
    void ref_op(uint32_t op, uint32_t handle) const;
    void ref_done(uint64_t ptr, bool acquire) const;
    void death(bool clear, uint32_t handle, uint64_t cookie) const;
};

// A stand-in guest process: a child that makes connections to the daemon on
// request and hands them back, so that they carry its pid.
struct proc {
    pid_t pid = -1;
    int ctl = -1;
    std::string path;
    uint32_t uid;
    explicit proc(const daemon &d, uint32_t uid = 10000, const std::string &cwd = "");
    ~proc();
    // A new connected thread, introduced with a hello unless told not to.
    thread connect(bool say_hello = true, int wake = -1);
    uint32_t next_tid;
};

// Records of a transaction.
binderd_obj binder_obj(uint32_t offset, uint64_t ptr, uint64_t cookie, bool weak = false, uint32_t flags = 0);
binderd_obj handle_obj(uint32_t offset, uint32_t handle, bool weak = false);
binderd_obj fd_obj(uint32_t offset, uint32_t index);

// The event numbers of n answers to blocking reads.
std::vector<uint32_t> events(const thread &t, int n);

// The service road of the tests: M is the context manager, S publishes its
// node 0x5000 (cookie 0x5008) to M, whose handle 1 then names it; C is a
// client. M keeps the buffer that holds S's node (hold id m_hold).
struct road {
    proc m, s, c;
    thread mt, st, ct;
    uint32_t m_hold = 0;
    explicit road(const daemon &d, bool weak = false);
    // C asks M, and M answers with its handle 1 (as a weak handle when told).
    event lookup(bool weak = false);
};

// The resident size of a process in KiB (VmRSS), -1 when it is gone.
long rss_kb(pid_t pid);

std::string hex(const void *p, size_t n);
std::string golden_hex(const char *name);

} // namespace bt
