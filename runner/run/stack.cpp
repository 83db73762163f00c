// The initial guest stack: argument and environment strings at the top, 16
// random bytes below them, then argc, the two vectors and the auxiliary
// vector.
#include "runner/run/run.h"

#include "platform/page.h"
#include "platform/vm.h"
#include "runner/linux/fsview.h"
#include "runner/linux/space.h"
#include "runner/linux/time.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

constexpr uint64_t STACK_SIZE = 8ull << 20;

// Copies strings top-down (the last one highest) below top; returns the new top
// and fills addr[i] with each string's address.
static uint64_t copy_strings(uint64_t top, char **s, int n, uint64_t *addr) {
    for (int i = n - 1; i >= 0; i--) {
        size_t len = strlen(s[i]) + 1;
        top -= len;
        memcpy((void *)(uintptr_t)top, s[i], len);
        addr[i] = top;
    }
    return top;
}

uint64_t build_stack(int argc, int envc) {
    // One 16 KiB guard page below the stack: an overflow faults instead of
    // writing into whatever lies below.
    auto *base = (char *)tarvel_vm_map_aligned(STACK_SIZE + TARVEL_PAGE, TARVEL_PAGE, PROT_READ | PROT_WRITE);
    if (!base) die("stack mmap", strerror(ENOMEM));
    mprotect(base, TARVEL_PAGE, PROT_NONE);
    uint64_t lo = (uint64_t)(uintptr_t)base + TARVEL_PAGE, hi = lo + STACK_SIZE;
    tarvel_mm_init(lo, hi);

    uint64_t argp[TARVEL_VEC], envp[TARVEL_VEC];
    uint64_t top = copy_strings(hi, g_args, argc, argp);
    tarvel_fs_argblock(top, hi);
    uint64_t arg_lo = top;
    top = copy_strings(top, g_env, envc, envp);
    if (envc) tarvel_fs_envblock(top, arg_lo);

    top -= 16;
    uint64_t random_at = top;
    if (getrandom((void *)(uintptr_t)random_at, 16, 0) != 16) {
        for (int i = 0; i < 16; i++) ((unsigned char *)(uintptr_t)random_at)[i] = (unsigned char)(i * 37 + getpid());
    }

    uint64_t sp = (random_at - 8ull * (uint64_t)argc - 8ull * (uint64_t)envc - 344) & ~15ull;
    auto *w = (uint64_t *)(uintptr_t)sp;
    *w++ = (uint64_t)argc;
    for (int i = 0; i < argc; i++) *w++ = argp[i];
    *w++ = 0;
    for (int i = 0; i < envc; i++) *w++ = envp[i];
    *w++ = 0;
    auto aux = [&](uint64_t type, uint64_t value) {
        *w++ = type;
        *w++ = value;
    };
    aux(3, g_exe.phdr);
    aux(4, 56);
    aux(5, g_exe.phnum);
    aux(6, TARVEL_PAGE);
    aux(7, g_interp.map_start ? (uint64_t)g_interp.bias : 0);
    aux(8, 0);
    aux(9, g_exe.entry);
    aux(11, getuid());
    aux(12, geteuid());
    aux(13, getgid());
    aux(14, getegid());
    aux(16, 0x1fb);
    aux(17, 100);
    aux(23, 0);
    aux(25, random_at);
    aux(26, 0);
    aux(31, argp[0]);
    aux(33, tarvel_vdso_map());
    aux(0, 0);
    return sp;
}
