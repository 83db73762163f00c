/*
 * Takes a host wait status apart with the wait macros and packs it anew in Linux's layout; a stop
 * by signal 19 becomes 0x137f.
 */
#include "platform/signo.h"

#include <sys/wait.h>

int tarvel_lx_signo(int host) { return host; }

int tarvel_lx_wait_status(int st) {
    if (WIFCONTINUED(st)) return 0xffff;
    if (WIFSTOPPED(st)) return tarvel_lx_signo(WSTOPSIG(st)) << 8 | 0x7f;
    if (WIFSIGNALED(st)) return tarvel_lx_signo(WTERMSIG(st)) | (WCOREDUMP(st) ? 0x80 : 0);
    return (WEXITSTATUS(st) & 0xff) << 8;
}

// Indexed by macOS number: SIGBUS is 10 there, and entry 10 holds Linux's 7.
const int tarvel_mac_signo_table[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  7,  11, 31, 13, 14, 15,
                                        23, 19, 20, 18, 17, 21, 22, 29, 24, 25, 26, 27, 28, 29, 10, 12};

int tarvel_mac_lx_signo(int mac) { return mac >= 1 && mac <= 31 ? tarvel_mac_signo_table[mac] : mac; }
