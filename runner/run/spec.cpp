// The launch spec reader.
#include "runner/run/run.h"

#include "runner/linux/process.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Turns the launch spec into the global argument, environment and socket tables that the rest of
// start-up works from. read_spec_at feeds each line to spec_line, which applies it at once, so
// order matters: arg and argx need an exe line before them. An include is read in place by
// recursion and adds to the same tables. A line that no directive takes ends the runner through
// die.
char *g_args[TARVEL_VEC];
int32_t g_argc;
char *g_env[TARVEL_VEC];
int32_t g_envc;
char *g_argv0;
int32_t g_nsock;
char g_sock_name[TARVEL_MAX_SOCKETS][64];
char g_sock_path[TARVEL_MAX_SOCKETS][256];

// include lines may nest this deep; deeper ones are bad lines.
constexpr int SPEC_MAX_DEPTH = 8;

static const char BAD_LINE[] = "bad launch spec line (exe must come first)";

// The value of a hex digit, or -1.
static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hex text pair by pair, each pair read as up to two hex digits (a
// pair not starting with a hex digit gives 0; an odd last character is
// dropped).
static char *hex_decode(const char *text) {
    size_t n = strlen(text) / 2;
    char *out = (char *)malloc(n + 1);
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        // "41" gives 0x41, "4g" gives 4 and "g4" gives 0.
        out[i] = (char)(hi < 0 ? 0 : lo < 0 ? hi : hi * 16 + lo);
    }
    out[n] = 0;
    return out;
}

static bool starts(const char *line, const char *word) { return strncmp(line, word, strlen(word)) == 0; }

// Splits "name path": two words, each within its limit.
static bool socket_words(const char *v, char *name, char *path) {
    while (*v == ' ' || *v == '\t') v++;
    size_t n = strcspn(v, " \t");
    // 63 bytes and the terminator fill a g_sock_name slot.
    if (n == 0 || n > 63) return false;
    memcpy(name, v, n);
    name[n] = 0;
    v += n;
    while (*v == ' ' || *v == '\t') v++;
    size_t m = strcspn(v, " \t");
    if (m == 0 || m > 255) return false;
    memcpy(path, v, m);
    path[m] = 0;
    return true;
}

static bool read_ids(const char *v) {
    char *end;
    long uid = strtol(v, &end, 10);
    if (end == v) return false;
    // -1 stands for a missing group, which then takes the uid: "1000" sets both ids to 1000.
    long gid = -1;
    if (*end == ' ') {
        char *e2;
        long g = strtol(end + 1, &e2, 10);
        if (e2 != end + 1) gid = g;
    }
    if (uid < 0) return false;
    tarvel_set_guest_ids(uid, gid < 0 ? uid : gid);
    return true;
}

static void read_spec_at(const char *path, int depth);

// Applies one line; false when no directive takes it.
static bool spec_line(char *line, int depth, bool *once) {
    if (starts(line, "exe ")) {
        g_args[0] = strdup(line + 4);
        // A later exe line replaces the program but keeps the arguments gathered so far.
        if (g_argc < 1) g_argc = 1;
        return true;
    }
    // With the table full the test fails, and the line falls through to be refused as a bad one.
    if (starts(line, "arg ") && g_argc >= 1 && g_argc < TARVEL_VEC - 1) {
        g_args[g_argc++] = strdup(line + 4);
        return true;
    }
    if (starts(line, "argx ") && g_argc >= 1 && g_argc < TARVEL_VEC - 1) {
        g_args[g_argc++] = hex_decode(line + 5);
        return true;
    }
    if (starts(line, "argv0 ")) {
        // Kept apart from g_args[0] because main still opens the program by that path and only
        // then puts this name in its place.
        g_argv0 = strdup(line + 6);
        return true;
    }
    if (starts(line, "argv0x ")) {
        g_argv0 = hex_decode(line + 7);
        return true;
    }
    if (starts(line, "env ") && g_envc < TARVEL_VEC - 1) {
        g_env[g_envc++] = strdup(line + 4);
        return true;
    }
    if (starts(line, "envx ") && g_envc < TARVEL_VEC - 1) {
        g_env[g_envc++] = hex_decode(line + 5);
        return true;
    }
    if (strcmp(line, "once") == 0) {
        *once = true;
        return true;
    }
    if (starts(line, "socket ") && g_nsock < TARVEL_MAX_SOCKETS) {
        if (!socket_words(line + 7, g_sock_name[g_nsock], g_sock_path[g_nsock])) die("bad socket line", line);
        // Counted only once both words are stored.
        g_nsock++;
        return true;
    }
    if (starts(line, "uid ")) return read_ids(line + 4);
    if (starts(line, "include ") && depth < SPEC_MAX_DEPTH) {
        read_spec_at(line + 8, depth + 1);
        return true;
    }
    return false;
}

static void read_spec_at(const char *path, int depth) {
    tarvel_lines f;
    if (!tarvel_lines_open(&f, path)) die("cannot open launch spec", path);
    // One buffer for each depth, 0 to 8, so an included file does not overwrite the line its
    // parent is still using.
    static char buf[SPEC_MAX_DEPTH + 1][32768];
    char *line = buf[depth];
    bool once = false;
    while (tarvel_lines_next(&f, line, sizeof buf[0])) {
        line[strcspn(line, "\n")] = 0;
        if (line[0] == 0 || line[0] == '#') continue;
        if (!spec_line(line, depth, &once)) die(BAD_LINE, line);
    }
    tarvel_lines_close(&f);
    // Reached only when every line was applied; a bad line leaves the file in place.
    if (once) unlink(path);
}

void read_spec(const char *path) { read_spec_at(path, 0); }
