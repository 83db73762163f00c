// The init daemon: what the guest's init would do, done from the host. One
// main thread runs start-up and the poll loop; the DNS proxy runs on threads
// of its own. The pieces meet through this header.
#pragma once
#include <cstddef>
#include <cstdint>

// Process-wide settings, fixed at start.
extern const char *g_rootarg; // the guest root as given, handed to every runner
extern char g_root[4096];     // its real path, used for every host path
extern const char *g_runner;  // null without a runner
extern const char *g_specdir;
extern const char *g_logdir;
extern bool g_verbose;
extern char g_sockdir[96];

// One log line on standard error, "[initd] " first, written in one piece;
// guest names and values in it have their control characters escaped.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A listening socket at the socket directory's entry of a guest path, with
// the placeholder file at that path under the root; exits on failure.
int listen_at(const char *guest_path);

// A directory under the guest root (rel has no leading '/'), reached without
// following symbolic links and made with mode where missing when mode is not
// 0: an O_DIRECTORY descriptor, or -1 with errno.
int root_dir(const char *rel, unsigned mode);
// Opens the regular file name in the directory rel (as for root_dir) with
// open(2) flags: no link is followed on the way or at its end, and a FIFO
// or a device is never waited on (it is refused as not a regular file,
// errno EINVAL). A descriptor, or -1 with errno.
int root_file(const char *rel, const char *name, int flags, unsigned mode = 0);
// Creates name + suffix afresh in dirfd (never through a link) for writing;
// its name goes to tmp. The caller renames it into place.
int root_create_temp(int dirfd, const char *name, const char *suffix, unsigned mode, char *tmp,
                     size_t tmplen);

// Monotonic clock in seconds.
double mono_now();

// The poll set of the main loop: each piece fills and serves its own entries.
enum {
    POLL_PROP = 0,   // property_service, property_service_for_system
    POLL_ZYGOTE = 2, // -1 without a runner or with the native zygote
    POLL_LMKD = 3,
    POLL_ZCONN = 4,        // 8 zygote connection slots
    POLL_LMKD_CLIENT = 12, // 4 lmkd client slots
    POLL_ZCHILD = 16,      // 4 child-zygote listening sockets
    POLL_PROP_CONN = 20,   // 8 property connections being read
    POLL_COUNT = 28,
};
constexpr int ZCONN_SLOTS = 8, LMKD_SLOTS = 4, ZCHILD_SLOTS = 4, PROP_CONN_SLOTS = 8;

// Caller checks (peer.cpp). A guest process of this guest is a live process
// with a valid id file in the socket directory.
bool is_guest_pid(int pid);
// The guest uid and gid of a guest process of this guest; false for another.
bool guest_ids_of(int pid, long *uid, long *gid);
// Whether the peer of a connection is a guest process with the root or the
// system uid; its pid goes to *pid (-1 when unknown).
bool peer_is_system(int fd, int *pid);

// Property area and service (area.cpp, persist.cpp, propsvc.cpp).
enum : uint32_t {
    PROP_OK = 0,
    PROP_ERR_READ_ONLY = 0x0b,
    PROP_ERR_INVALID_NAME = 0x10,
    PROP_ERR_INVALID_VALUE = 0x14,
    PROP_ERR_PERMISSION_DENIED = 0x18,
    PROP_ERR_SET_FAILED = 0x24,
};
void props_start(); // open, reset, map, persistent and start-up properties
uint32_t prop_store(const char *name, const char *value, bool by_init);
// The result prop_store would give, changing nothing.
uint32_t prop_check(const char *name, const char *value, bool by_init);
// Copies a property's value into out (92 bytes); false when it is not set.
bool prop_get(const char *name, char *out);
uint32_t props_bytes_used();
void persist_load();
// Stores a persistent property's new value in the file before the set is
// answered: PROP_OK once the file holds it (written, synced, renamed) or
// when it needs no storing, PROP_ERR_SET_FAILED when the file could not be
// written; the table keeps what the file has.
uint32_t persist_store(const char *name, const char *value);
void propsvc_start(); // opens both sockets
void propsvc_fill(struct pollfd *p);
void propsvc_serve(const struct pollfd *p);
void startup_props();

// Zygote front end, apps and services (zygote.cpp, services.cpp, spawn.cpp).
void zygote_listen(); // the zygote socket, unless the native zygote runs
void zygote_native(); // starts the native zygote when so configured
void zygote_fill(struct pollfd *p);
void zygote_accept_children(const struct pollfd *p);
void zygote_accept(const struct pollfd *p);
void zygote_serve(const struct pollfd *p);
const char *app_name_of(int pid); // null when not an app of the table
bool zygote_reaped(int pid, int status);
void service_control(const char *name, const char *value);
bool service_reaped(int pid, int status);
void reap_children();
void stop_handler_install();

// Starting children. Everything a child needs is made before the fork.
struct spawn_env {
    const char *set[8]; // NAME=value entries that replace or add to the environment
    int nset;
    const char *app;    // an app's package: the runner enters the app's own domain
};
// Makes the guest's host sandbox and the spawner inside it that starts every
// runner, so that all runners of the guest share one domain; says once what
// the kernel does not enforce. Without a runner it does nothing.
void spawn_setup();
// Starts the runner on spec with out_fd and err_fd on 1 and 2 and every other
// descriptor above 2 closed: through the spawner, inside the guest's domain
// (and the app's, when env names one); a plain fork where the kernel has no
// sandbox. Returns the pid (a child of the daemon) or -1.
int spawn_runner(const char *spec, int out_fd, int err_fd, const spawn_env &env);
// Forks a placeholder process that closes every descriptor and waits for
// signals forever. Returns the pid or -1.
int spawn_placeholder();
// Opens a child's log file (create, truncate, 0644), close-on-exec.
int open_log(const char *path);

// lmkd (lmkd.cpp).
void lmkd_settings();
void lmkd_listen();
void lmkd_fill(struct pollfd *p);
void lmkd_accept(const struct pollfd *p);
void lmkd_serve(const struct pollfd *p);
void lmkd_tick();
void lmkd_forget(int pid);

// DNS proxy (dns.cpp).
void dns_start();

// Storage and Mac folder links (storage.cpp).
void storage_setup();
