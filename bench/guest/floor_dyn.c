// The start-up floor of a runner process as a dynamically linked C program,
// as the runner must be (it loads host libraries and names its own code in
// reports): glibc's loader and C library start it, it reserves a 4 GiB
// window where the runner reserves its low window, and it exits. Run directly
// under the emulator; against probe_floor it gives what the C library's
// dynamic start costs there.
#include <sys/mman.h>

int main(void) {
    void *at = mmap((void *)(64ull << 30), 4ull << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
    return at == MAP_FAILED;
}
