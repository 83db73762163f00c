// Runner-side touches of guest memory the guest cannot access: uname into a
// window page nothing maps, six times, and read into it.
#include "probe.h"

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)argc, (void)argv, (void)envp, (void)auxv;
    for (int i = 0; i < 6; i++) tv_printf("uname=%ld\n", tv_sys1(LX_NR_uname, 0x20000000));
    tv_printf("read=%ld\n", tv_sys3(LX_NR_read, 0, 0x20000000, 16));
    tv_printf("low=%ld\n", tv_sys1(LX_NR_uname, 0x100));
    return 0;
}
