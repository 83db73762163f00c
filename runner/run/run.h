// Start-up of the runner: the launch spec, the ELF loader and the initial
// guest stack. After start-up the runner has no main loop; it acts inside
// system calls, signal handlers and its own background threads.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int TARVEL_VEC = 256;  // argument and environment slots, 255 used at most
constexpr int TARVEL_MAX_SOCKETS = 8;

extern char *g_args[TARVEL_VEC];
extern int32_t g_argc;
extern char *g_env[TARVEL_VEC];
extern int32_t g_envc;
extern char *g_argv0;
extern int32_t g_nsock;
extern char g_sock_name[TARVEL_MAX_SOCKETS][64];
extern char g_sock_path[TARVEL_MAX_SOCKETS][256];

struct tarvel_image {
    int64_t bias;
    uint64_t map_start, map_end;
    uint64_t entry;
    uint64_t phdr;
    uint64_t phnum;
    char interp[1024];
    const char *label;
};
extern tarvel_image g_exe, g_interp;

extern char g_err_path[1024];
extern uint64_t g_err_dev, g_err_ino;
extern int32_t g_sp_emulate;

// A text file read line by line as fgets reads it, without the C library's
// streams: under the emulator each piece of code is translated before it
// first runs, and the streams are a large piece that start-up would run for
// its spec file alone.
struct tarvel_lines {
    int fd = -1;
    size_t pos = 0, len = 0;
    char buf[4096];
};
// Opens path (read-only, close-on-exec); false with errno when it cannot.
bool tarvel_lines_open(tarvel_lines *r, const char *path);
// The next line into line, as fgets(line, cap, ...) gives it: through its
// newline, or cap - 1 bytes of a longer line, whose rest comes as the next
// lines. false at the end of the file or on a read error.
bool tarvel_lines_next(tarvel_lines *r, char *line, size_t cap);
void tarvel_lines_close(tarvel_lines *r);

[[noreturn]] void die(const char *msg, const char *detail);
// Says once on standard error when the runner is not inside a host sandbox;
// with TARVEL_CONFINE_REQUIRE=1 that ends the runner (confined.cpp).
void tarvel_confined_check();
void read_spec(const char *path);
void make_sockets();
// Loads the image open on fd (closed here); host_path names it in messages.
void load(int fd, const char *host_path, tarvel_image *img);
uint64_t build_stack(int argc, int envc);
void tarvel_host_thread_init();
// Gives back what tarvel_host_thread_init took, when the thread's guest part has ended.
void tarvel_host_thread_fini();
void err_remember();
ssize_t report_write(int fd, const char *buf, size_t len);

// "%s+%#llx" (module and offset) for an address in a known code module,
// else "%#llx".
void tarvel_describe_code(uint64_t addr, char *out, size_t n);
