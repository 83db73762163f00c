// The host sandbox on Linux: Landlock. Debian 12's C library has no wrapper
// for its calls and its kernel headers stop at the first ABI, so the calls
// and the parts of the structures that later ABIs added are written here.
#include "platform/confine.h"

#include "common/sockdir.h"
#include "platform/fd.h"
#include "platform/scratch.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The ruleset attribute as the kernel reads it: the first ABI knows the file
// rights only, the fourth added network rights, the sixth scopes. A smaller
// size tells an older kernel that only the fields it knows are given.
struct ruleset_attr {
    uint64_t handled_fs;
    uint64_t handled_net;
    uint64_t scoped;
};
struct [[gnu::packed]] path_beneath {
    uint64_t allowed;
    int32_t parent_fd;
};
static_assert(sizeof(path_beneath) == sizeof(landlock_path_beneath_attr));

constexpr long NR_CREATE_RULESET = 444, NR_ADD_RULE = 445, NR_RESTRICT_SELF = 446, NR_OPENAT2 = 437;

// File rights of each ABI (the first twelve bits came with the first).
constexpr uint64_t FS_EXECUTE = 1ull << 0, FS_WRITE_FILE = 1ull << 1, FS_READ_FILE = 1ull << 2,
                   FS_READ_DIR = 1ull << 3, FS_REFER = 1ull << 13, FS_TRUNCATE = 1ull << 14,
                   FS_IOCTL_DEV = 1ull << 15;
constexpr uint64_t FS_ABI1 = (1ull << 13) - 1;
constexpr uint64_t SCOPE_ABSTRACT_UNIX = 1ull << 0, SCOPE_SIGNAL = 1ull << 1;

// Rights that a rule on a file, not a directory, may carry.
constexpr uint64_t FILE_ONLY = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
constexpr uint64_t R = FS_READ_FILE | FS_READ_DIR;
constexpr uint64_t RX = R | FS_EXECUTE;
constexpr uint64_t DEV = FS_READ_FILE | FS_WRITE_FILE | FS_IOCTL_DEV;
// Read, write and make everything: every right but execute.
constexpr uint64_t RW = ~FS_EXECUTE;

uint64_t fs_rights(int abi) {
    uint64_t r = FS_ABI1;
    if (abi >= 2) r |= FS_REFER;
    if (abi >= 3) r |= FS_TRUNCATE;
    if (abi >= 5) r |= FS_IOCTL_DEV;
    return r;
}

int make_ruleset(int abi, bool scoped) {
    ruleset_attr a = {fs_rights(abi), 0, 0};
    size_t size = 8;
    if (abi >= 6 && scoped) {
        a.scoped = SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL;
        size = sizeof a;
    }
    return (int)syscall(NR_CREATE_RULESET, &a, size, 0);
}

struct builder {
    int fd;
    uint64_t handled;
    bool failed = false;
    std::string what;

    builder(int ruleset, uint64_t rights) : fd(ruleset), handled(rights) {}

    // A rule for the file or directory open at pfd (closed here).
    void rule_fd(int pfd, uint64_t rights, const char *name) {
        if (pfd < 0) return;
        struct stat st;
        if (fstat(pfd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
            // A link is reached through where it leads; sockets and FIFOs
            // need no rule of their own.
            close(pfd);
            return;
        }
        if (!S_ISDIR(st.st_mode)) rights &= FILE_ONLY;
        path_beneath pb = {rights & handled, pfd};
        if (pb.allowed && syscall(NR_ADD_RULE, fd, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) != 0 && !failed) {
            failed = true;
            what = std::string(name) + ": " + strerror(errno);
        }
        close(pfd);
    }
    // A host path the starter names; one that does not exist is left out.
    void rule(const char *path, uint64_t rights) {
        if (path && *path) rule_fd(open(path, O_PATH | O_CLOEXEC), rights, path);
    }
};

// A path under the root, resolved as the guest would see it: links lead
// nowhere outside the root and no magic link of /proc is followed.
int open_in_root(int root, const char *rel, bool follow) {
    open_how how = {};
    how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
    return (int)syscall(NR_OPENAT2, root, rel, &how, sizeof how);
}

// The shared-memory places every process of this user derives alike: the
// surface registry's folder and the folder-generation counter.
void shared_memory_rules(builder &b) {
    struct stat st;
    bool shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
    char dir[256];
    const char *env = getenv("TARVEL_SURFACES");
    if (env && *env)
        snprintf(dir, sizeof dir, "%s", env);
    else
        snprintf(dir, sizeof dir, "%s/tarvel-surfaces-%u", shm ? "/dev/shm" : "/tmp", (unsigned)geteuid());
    if (tarvel_own_dir(dir)) b.rule(dir, RW);
    char gen[64];
    snprintf(gen, sizeof gen, "/dev/shm/tarvel-dirgen-%u", (unsigned)geteuid());
    int fd = open(gen, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        b.rule(gen, FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE);
    if (fd >= 0) close(fd);
}

// What the runner and the emulator need of the host to start and run.
void host_rules(builder &b, const tarvel_confine_opts &o) {
    for (const char *p : {"/usr", "/lib", "/lib64", "/lib32", "/libx32"}) b.rule(p, RX);
    for (const char *p : {"/etc/ld.so.cache", "/etc/localtime", "/etc/passwd", "/etc/group", "/etc/nsswitch.conf",
                          "/proc", "/sys/devices/system/cpu"})
        b.rule(p, R);
    for (const char *p : {"/dev/null", "/dev/zero", "/dev/full"}) b.rule(p, DEV);
    for (const char *p : {"/dev/urandom", "/dev/random"}) b.rule(p, FS_READ_FILE | FS_IOCTL_DEV);
    b.rule(o.program, RX);
    b.rule(o.spec, R);
    for (const char *d : o.spec_dirs) b.rule(d, R);
    // The emulator that binfmt_misc runs for aarch64 programs, when it is
    // opened at each exec rather than once at its registration.
    if (FILE *f = fopen("/proc/sys/fs/binfmt_misc/qemu-aarch64", "re")) {
        char line[512], path[512];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "interpreter %511s", path) == 1) b.rule(path, RX);
        fclose(f);
    }
    const char *angle = getenv("TARVEL_ANGLE");
    if (angle && *angle) b.rule(angle, RX);
    // Files the starter names for the runner to write (what it holds open
    // when it aborts, the code files it mapped for the warm-up tool), made
    // here so that the runner needs no right to make files in their folders.
    for (const char *name : {"TARVEL_ABORT_LSOF", "TARVEL_CODE_LOG"}) {
        const char *path = getenv(name);
        if (!path || !*path) continue;
        int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        b.rule(path, FS_WRITE_FILE | FS_TRUNCATE);
    }
    const char *lowmem = getenv("TARVEL_LOWMEM_LOG");
    if (lowmem && *lowmem) b.rule(lowmem, RW);
    shared_memory_rules(b);
}

// The shared Mac folders as the starter's TARVEL_MOUNTS names them ("name",
// TAB, host path, one a line; eight at most, as the init daemon takes them).
// The mounts list in the socket directory is not read: a guest can write there.
void mount_rules(builder &b) {
    const char *env = getenv("TARVEL_MOUNTS");
    if (!env) return;
    std::string all(env);
    int n = 0;
    for (size_t at = 0; at < all.size() && n < 8;) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        at = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        char real[4096];
        if (!realpath(line.c_str() + tab + 1, real)) continue;
        b.rule(real, RW);
        n++;
    }
}

bool package_name(const char *p) {
    size_t n = strlen(p);
    if (n == 0 || n > 255 || p[0] == '.' || strstr(p, "..")) return false;
    for (size_t i = 0; i < n; i++)
        if (!(isalnum((unsigned char)p[i]) || p[i] == '.' || p[i] == '_' || p[i] == '-')) return false;
    return true;
}

// Entries of /data that hold one app's or one user's private data: no app
// reaches them but through its own folders.
bool private_data(const char *name) {
    static const char *const k[] = {"data",      "user",      "user_de",   "misc_ce",   "misc_de",
                                    "system_ce", "system_de", "vendor_ce", "vendor_de", "media"};
    for (const char *e : k)
        if (strcmp(name, e) == 0) return true;
    return false;
}

// Rules for every real directory and file directly in the directory rel
// of the root, but those that skip names (with rights), each read-only.
void entries_read_only(builder &b, int root, const char *rel, bool (*skip)(const char *), uint64_t rights) {
    int dfd = open_in_root(root, rel, false);
    int fd = dfd >= 0 ? openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) close(dfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || (skip && skip(e->d_name))) continue;
        std::string sub = std::string(rel) + "/" + e->d_name;
        // A link among them is reached through where it leads, which has
        // a rule of its own or none.
        b.rule_fd(open_in_root(root, sub.c_str(), false), rights, sub.c_str());
    }
    closedir(d);
}

bool top_skip(const char *name) {
    return strcmp(name, "data") == 0 || strcmp(name, "storage") == 0;
}

void app_rules(builder &b, int root, const char *pkg) {
    // The system parts: everything at the top but /data and /storage, and
    // in /data everything but the private trees.
    entries_read_only(b, root, ".", top_skip, RX);
    entries_read_only(b, root, "storage", nullptr, R);
    entries_read_only(b, root, "data", private_data, R);
    // What the app may change: its own data (with its cache inside it), in
    // credential- and device-encrypted storage, the shared storage, the
    // guest's scratch folder, the devices of the root.
    // A name that is no package's has no data folder here.
    if (package_name(pkg))
        for (const char *top : {"data/data/", "data/user/0/", "data/user_de/0/"}) {
            std::string p = std::string(top) + pkg;
            b.rule_fd(open_in_root(root, p.c_str(), false), RW, p.c_str());
        }
    for (const char *p : {"storage/emulated/0", "data/media/0", "data/local/tmp", "dev"})
        b.rule_fd(open_in_root(root, p, false), RW, p);
}

void common_rules(builder &b, const char *root_real) {
    char dir[TARVEL_SOCKDIR_MAX + 1];
    if (tarvel_sockdir_make(root_real, dir, sizeof dir) == 0) b.rule(dir, RW);
    // The side store of the attributes that links, FIFOs and sockets of the
    // root cannot hold, beside the root; made here, as the runner would
    // make it, since nothing beside the root may be made from inside.
    if (strcmp(root_real, "/") != 0) {
        std::string attrs = std::string(root_real) + ".tarvel-attrs";
        if (tarvel_own_dir(attrs.c_str())) b.rule(attrs.c_str(), RW);
    }
    // The low-window profiles the runners of this root share: the folder
    // TARVEL_LOWMEM_PROFILE names, else "lowprof" beside the root.
    const char *prof = getenv("TARVEL_LOWMEM_PROFILE");
    if (!(prof && prof[0] == '0')) {
        std::string dir;
        const char *slash = strrchr(root_real, '/');
        if (prof && prof[0] == '/')
            dir = prof;
        else if (!slash || slash == root_real)
            dir = std::string(root_real) + ".lowprof";
        else
            dir = std::string(root_real, slash) + "/lowprof";
        if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) b.rule(dir.c_str(), RW);
    }
    char scratch[96];
    tarvel_scratch_dir(root_real, getenv("TARVEL_TMP"), scratch, sizeof scratch);
    b.rule(scratch, RW);
    mount_rules(b);
}

int cached_abi = -2;

} // namespace

int tarvel_confine_abi() {
    if (cached_abi == -2) {
        long v = syscall(NR_CREATE_RULESET, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        cached_abi = v > 0 ? (int)v : 0;
    }
    return cached_abi;
}

const char *tarvel_confine_gaps(int abi) {
    if (abi <= 0) return "this kernel has no Landlock: nothing outside the runner keeps the guest's code "
                         "from the host user's files and processes.";
    if (abi == 1) return "Landlock ABI 1: files may be linked or moved between folders only within one, "
                         "truncation and device ioctls are not ruled, signals and abstract sockets are not scoped.";
    if (abi == 2) return "Landlock ABI 2: truncation and device ioctls are not ruled, signals and abstract "
                         "sockets are not scoped.";
    if (abi <= 4) return "Landlock ABI 3 or 4: device ioctls are not ruled, signals and abstract sockets are "
                         "not scoped.";
    if (abi == 5) return "Landlock ABI 5: signals and abstract sockets are not scoped.";
    return "";
}

bool tarvel_confine_required() {
    const char *v = getenv("TARVEL_CONFINE_REQUIRE");
    return v && strcmp(v, "1") == 0;
}

int tarvel_confine_app_ruleset(const tarvel_confine_opts &o, char *why, size_t whylen) {
    const char *root = o.root, *app = o.app;
    int abi = tarvel_confine_abi();
    if (abi <= 0) {
        snprintf(why, whylen, "no Landlock");
        return -1;
    }
    if (!root || !app) {
        snprintf(why, whylen, "no root or no app");
        return -1;
    }
    int rfd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char real[4096];
    if (rfd < 0 || !realpath(root, real)) {
        snprintf(why, whylen, "%s: %s", root, strerror(errno));
        if (rfd >= 0) close(rfd);
        return -1;
    }
    builder b{make_ruleset(abi, false), fs_rights(abi)};
    if (b.fd < 0) {
        snprintf(why, whylen, "ruleset: %s", strerror(errno));
        close(rfd);
        return -1;
    }
    // The app's domain narrows the guest's: the host parts are given again.
    host_rules(b, o);
    common_rules(b, real);
    app_rules(b, rfd, app);
    close(rfd);
    if (b.failed) {
        snprintf(why, whylen, "%s", b.what.c_str());
        close(b.fd);
        return -1;
    }
    return b.fd;
}

int tarvel_confine_prepare(const tarvel_confine_opts &o, tarvel_domain *d, char *why, size_t whylen) {
    *d = tarvel_domain{};
    d->abi = tarvel_confine_abi();
    if (d->abi <= 0) return 0;
    char real[4096];
    if (!o.root || !realpath(o.root, real)) {
        snprintf(why, whylen, "guest root %s: %s", o.root ? o.root : "(none)", strerror(errno));
        return -1;
    }
    builder b{make_ruleset(d->abi, true), fs_rights(d->abi)};
    if (b.fd < 0) {
        snprintf(why, whylen, "ruleset: %s", strerror(errno));
        return -1;
    }
    b.rule(real, RW);
    common_rules(b, real);
    host_rules(b, o);
    if (b.failed) {
        snprintf(why, whylen, "%s", b.what.c_str());
        close(b.fd);
        return -1;
    }
    d->guest = b.fd;
    if (o.app) {
        d->app = tarvel_confine_app_ruleset(o, why, whylen);
        if (d->app < 0) {
            tarvel_confine_close(d);
            return -1;
        }
    }
    return 0;
}

int tarvel_confine_enter(int ruleset) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return ruleset < 0 ? 0 : (int)syscall(NR_RESTRICT_SELF, ruleset, 0);
}

void tarvel_confine_close(tarvel_domain *d) {
    if (d->guest >= 0) close(d->guest);
    if (d->app >= 0) close(d->app);
    d->guest = d->app = -1;
}

// The spawner. A request is one message: a header, the descriptors as
// ancillary data, then the strings; the answer is the pid.
namespace {

struct request_head {
    uint32_t bytes;   // of the strings that follow
    uint32_t nargv, nenv;
    uint32_t flags;   // 1: new process group; 2: an app ruleset comes last
    int32_t fd_mask;  // which of 0, 1, 2 come as descriptors
};
constexpr uint32_t REQUEST_MAX = 4u << 20;
constexpr uint32_t VEC_MAX = 65536;

bool send_all(int fd, const void *p, size_t n) {
    const char *c = (const char *)p;
    while (n) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w, n -= (size_t)w;
    }
    return true;
}

bool read_all(int fd, void *p, size_t n) {
    char *c = (char *)p;
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r, n -= (size_t)r;
    }
    return true;
}

// Starts one request's program; the pid, or -1.
int serve_one(const request_head &h, int fds[4], int nfds, std::vector<char> &body) {
    std::vector<char *> argv, envp;
    char *p = body.data(), *end = body.data() + body.size();
    const char *path = nullptr;
    for (uint32_t i = 0; i <= h.nargv + h.nenv; i++) {
        char *z = (char *)memchr(p, 0, (size_t)(end - p));
        if (!z) return -1;
        if (i == 0)
            path = p;
        else
            (i <= h.nargv ? argv : envp).push_back(p);
        p = z + 1;
    }
    if (argv.empty()) return -1;
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int std_fd[3] = {-1, -1, -1}, app = -1, k = 0;
    for (int i = 0; i < 3; i++)
        if (h.fd_mask & (1 << i)) std_fd[i] = k < nfds ? fds[k++] : -1;
    if (h.flags & 2) app = k < nfds ? fds[k++] : -1;
    int pp[2];
    if (pipe2(pp, O_CLOEXEC) != 0) return -1;
    int mid = fork();
    if (mid == 0) {
        // The middle process leaves at once, so that the program is handed
        // to the starter, the nearest subreaper above.
        int pid = fork();
        if (pid == 0) {
            if (h.flags & 1) setpgid(0, 0);
            if (app >= 0 && tarvel_confine_enter(app) != 0) _exit(126);
            for (int i = 0; i < 3; i++)
                if (std_fd[i] >= 0) dup2(std_fd[i], i);
            close_range(3, ~0u, 0);
            tarvel_fd_grow_table();
            execve(path, argv.data(), envp.data());
            _exit(127);
        }
        (void)!write(pp[1], &pid, sizeof pid);
        _exit(0);
    }
    close(pp[1]);
    int pid = -1;
    if (mid < 0 || !read_all(pp[0], &pid, sizeof pid)) pid = -1;
    close(pp[0]);
    if (mid > 0)
        while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
        }
    return pid;
}

[[noreturn]] void spawner_main(int sock) {
    for (;;) {
        request_head h;
        int fds[4], nfds = 0;
        char control[CMSG_SPACE(sizeof fds)];
        iovec iov = {&h, sizeof h};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r != (ssize_t)sizeof h) _exit(0);
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                nfds = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                if (nfds > 4) nfds = 4;
                memcpy(fds, CMSG_DATA(c), (size_t)nfds * sizeof(int));
            }
        int pid = -1;
        std::vector<char> body;
        if (h.bytes <= REQUEST_MAX && h.nargv + h.nenv <= VEC_MAX) {
            body.resize(h.bytes);
            if (!read_all(sock, body.data(), body.size())) _exit(0);
            pid = serve_one(h, fds, nfds, body);
        } else {
            _exit(0);
        }
        for (int i = 0; i < nfds; i++) close(fds[i]);
        if (!send_all(sock, &pid, sizeof pid)) _exit(0);
    }
}

} // namespace

int tarvel_spawner_start(int ruleset, tarvel_spawner *s) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    int parent = getpid();
    int pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != parent) _exit(0);
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
        signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (tarvel_confine_enter(ruleset) != 0) _exit(1);
        int nul = open("/dev/null", O_RDWR);
        for (int i = 0; i < 3 && nul >= 0; i++) dup2(nul, i);
        // Only the socket and the descriptors 0 to 2 stay.
        int keep = fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
        if (keep > 3) {
            dup3(keep, 3, O_CLOEXEC);
        }
        close_range(4, ~0u, 0);
        spawner_main(3);
    }
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return -1;
    }
    s->sock = sv[0];
    s->pid = pid;
    return 0;
}

int tarvel_spawner_run(tarvel_spawner *s, const char *path, char *const argv[], char *const envp[],
                       const int fds[3], int app_ruleset, bool new_group) {
    if (s->sock < 0 || !argv[0]) {
        errno = EBADF;
        return -1;
    }
    std::string body;
    request_head h = {};
    body.append(path).push_back(0);
    for (int i = 0; argv[i]; i++, h.nargv++) body.append(argv[i]).push_back(0);
    for (int i = 0; envp[i]; i++, h.nenv++) body.append(envp[i]).push_back(0);
    h.bytes = (uint32_t)body.size();
    h.flags = (new_group ? 1 : 0) | (app_ruleset >= 0 ? 2 : 0);
    int send_fds[4], n = 0;
    for (int i = 0; i < 3; i++)
        if (fds[i] >= 0) {
            send_fds[n++] = fds[i];
            h.fd_mask |= 1 << i;
        }
    if (app_ruleset >= 0) send_fds[n++] = app_ruleset;
    char control[CMSG_SPACE(sizeof send_fds)] = {};
    iovec iov = {&h, sizeof h};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (n) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(n * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(n * sizeof(int));
        memcpy(CMSG_DATA(c), send_fds, n * sizeof(int));
    }
    ssize_t w;
    while ((w = sendmsg(s->sock, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    int pid = -1;
    if (w != (ssize_t)sizeof h || !send_all(s->sock, body.data(), body.size()) ||
        !read_all(s->sock, &pid, sizeof pid)) {
        errno = EPIPE;
        return -1;
    }
    if (pid < 0) errno = EAGAIN;
    return pid;
}

void tarvel_spawner_stop(tarvel_spawner *s) {
    if (s->sock >= 0) close(s->sock);
    if (s->pid > 0) {
        kill(s->pid, SIGKILL);
        while (waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    s->sock = s->pid = -1;
}
