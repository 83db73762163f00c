// execve and its launch spec, shared by the vfork path, which spawns the
// runner instead of replacing the image.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int TARVEL_EXEC_PATH = 1024;

struct tarvel_exec_args {
    uint64_t path, argv, envp;  // guest addresses
    int64_t uid, gid;           // the ids the new program runs with
};

// Writes the launch spec "tarvel-exec-XXXXXX" for the new program into the
// scratch directory: its path and the absolute guest path of the program
// (TARVEL_EXEC_PATH bytes each). 0 or -errno; no file is left on failure.
int64_t tarvel_exec_spec(const tarvel_exec_args &x, char *spec_out, char *abs_out);
// The environment of the next runner (free the array, not the strings): the
// new program starts with umask mask, as execve keeps it, and takes the
// signals still pending (a mask of Linux signals).
char **tarvel_exec_env(mode_t mask, uint64_t pending = 0);
// The runner's own executable.
bool tarvel_runner_path(char *out, size_t n);
// TARVEL_EXECLOG: "tarvel: exec PATH ARGS" and the result text; the error line.
void tarvel_exec_log(const char *abs, uint64_t argv, const char *result);
void tarvel_exec_log_error(uint64_t path, int64_t err);
