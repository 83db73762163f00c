/* A fork child and its parent each make new code executable after the fork,
   at different places of one page mapped before it, so that both put new
   stubs at the same place in an arena they had in common: the child first,
   the parent next, and only then does the child run its code (run code is
   what the emulator would not read again). The child also loads a library
   with a system call of its own. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

typedef long (*fn_t)(void);

/* getuid, plus add: mov x8, #174; svc #0; add x0, x0, #add; ret */
static fn_t make(uint32_t *page, int at, unsigned add) {
    uint32_t code[] = {0xd28015c8, 0xd4000001, 0x91000000 | add << 10, 0xd65f03c0};
    memcpy(page + at, code, sizeof code);
    mprotect(page, 16384, PROT_READ | PROT_EXEC);
    return (fn_t)(page + at);
}

int main(void) {
    setvbuf(stdout, 0, _IOLBF, 0);
    int to_parent[2], to_child[2];
    char c;
    uint32_t *page = mmap(0, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pipe(to_parent) || pipe(to_child)) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        fn_t mine = make(page, 0, 1);
        void *h = dlopen("/system/lib/libtv_svc.so", RTLD_NOW);
        int (*lib)(void) = h ? (int (*)(void))dlsym(h, "tv_value") : 0;
        if (!lib) return 2;
        (void)!write(to_parent[1], "x", 1);
        (void)!read(to_child[0], &c, 1);
        printf("child: %ld %d\n", mine(), lib());
        return 0;
    }
    (void)!read(to_parent[0], &c, 1);
    fn_t mine = make(page, 64, 2);
    printf("parent: %ld\n", mine());
    (void)!write(to_child[1], "x", 1);
    int st;
    waitpid(pid, &st, 0);
    printf("parent again: %ld, child status %d\n", mine(), st);
    return 0;
}
