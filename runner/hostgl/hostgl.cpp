#include "runner/hostgl/hostgl.h"

#include "runner/linux/syscall.h"

#include <cstring>

uint64_t tarvel_host_sym(const char *name) {
    if (strcmp(name, "tarvel_win_base") == 0) return tarvel_win_base;
    return 0;
}
