// The calls the runner answers in a few lines, each printed as one
// "name: result ..." line for the test's table of expected lines.
#include "probe.h"

// Makes a fixed series of system calls in one pass and prints their return values or the fields
// they filled in. Order matters where a call reads back what an earlier one set: the descriptor
// limit, the thread name, the keepcaps flag and the umask. The getrlimit calls share lim and their
// results are not checked, so a failed one would print the previous pair.
static u64 lim[2];

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)argc, (void)argv, (void)envp, (void)auxv;
    char u[390];
    tv_sys1(LX_NR_uname, (i64)u);
    tv_printf("uname: release=%s domain=[%s] machine=%s\n", u + 130, u + 325, u + 260);

    // On 64-bit Linux the struct takes 14 words; procs is a 16-bit field, hence the mask on word
    // 10.
    u64 si[14];
    tv_printf("sysinfo: %ld uptime=%lu totalram=%lu freeram=%lu procs=%u unit=%u\n", tv_sys1(LX_NR_sysinfo, (i64)si), si[0],
              si[4], si[5], (u32)(si[10] & 0xffff), (u32)si[13]);

    tv_sys2(LX_NR_getrlimit, 3, (i64)lim);
    tv_printf("getrlimit stack: %lu %#lx\n", lim[0], lim[1]);
    tv_sys2(LX_NR_getrlimit, 7, (i64)lim);
    tv_printf("getrlimit nofile: %lu %lu\n", lim[0], lim[1]);
    u64 newlim[2] = {100, 100};
    tv_printf("prlimit64 set: %ld\n", tv_sys(LX_NR_prlimit64, 0, 7, (i64)newlim, 0, 0, 0));
    tv_sys2(LX_NR_getrlimit, 7, (i64)lim);
    tv_printf("getrlimit nofile after: %lu\n", lim[0]);
    tv_sys2(LX_NR_getrlimit, 1, (i64)lim);
    tv_printf("getrlimit other: %#lx %#lx\n", lim[0], lim[1]);

    u8 set[128];
    tv_memset(set, 0xaa, sizeof set);
    // Linux rejects a mask size that is not a multiple of 8, so 4 tries the error path and 128 the
    // normal one.
    i64 r4 = tv_sys3(LX_NR_sched_getaffinity, 0, 4, (i64)set);
    i64 r128 = tv_sys3(LX_NR_sched_getaffinity, 0, 128, (i64)set);
    int tail = 1;
    // Drops to 0 once a byte past the first 8 has lost its 0xaa fill, that is, if the call wrote
    // more than one 64-bit word.
    for (int i = 8; i < 128; i++) tail &= set[i] == 0xaa;
    tv_printf("sched_getaffinity: %ld %ld cpu0=%d tail_kept=%d\n", r4, r128, set[0] & 1, tail);
    tv_printf("sched_priority: max %ld %ld %ld min %ld %ld\n", tv_sys1(LX_NR_sched_get_priority_max, 1), tv_sys1(LX_NR_sched_get_priority_max, 2), tv_sys1(LX_NR_sched_get_priority_max, 0),
              tv_sys1(LX_NR_sched_get_priority_min, 1), tv_sys1(LX_NR_sched_get_priority_min, 0));
    // The raw call returns 20 minus the nice value, so nice 0 prints 20.
    tv_printf("getpriority: %ld\n", tv_sys2(LX_NR_getpriority, 0, 0));

    u32 hdr[2] = {0x19980330, 0};
    u32 data[6];
    tv_printf("capget v1: %ld header=%#x\n", tv_sys2(LX_NR_capget, (i64)hdr, (i64)data), hdr[0]);
    hdr[0] = 0x20080522;
    tv_memset(data, 0, sizeof data);
    tv_printf("capget v3: %ld %#x %#x %#x %#x\n", tv_sys2(LX_NR_capget, (i64)hdr, (i64)data), data[0], data[1], data[2],
              data[3]);

    // 20 letters: Linux keeps 15 and a terminator, so reading the name back gives abcdefghijklmno.
    char name[32] = "abcdefghijklmnopqrst";
    tv_printf("prctl set_name: %ld\n", tv_sys2(LX_NR_prctl, 15, (i64)name));
    char got[32];
    tv_memset(got, 0, sizeof got);
    tv_printf("prctl get_name: %ld %s\n", tv_sys2(LX_NR_prctl, 16, (i64)got), got);
    // Mode 1 is strict mode on Linux; if it took effect, the next prctl would kill the process.
    tv_printf("prctl seccomp: %ld %ld %ld\n", tv_sys3(LX_NR_prctl, 22, 2, 0), tv_sys3(LX_NR_prctl, 22, 2, (i64)name),
              tv_sys3(LX_NR_prctl, 22, 1, 0));
    tv_printf("prctl other: dumpable=%ld unknown=%ld keepcaps=%ld", tv_sys1(LX_NR_prctl, 3), tv_sys1(LX_NR_prctl, 99),
              tv_sys2(LX_NR_prctl, 8, 1));
    // A statement of its own, so the flag is read after it was set.
    tv_printf(" then %ld\n", tv_sys1(LX_NR_prctl, 7));

    char cwd[64];
    // One byte cannot hold even "/" with its terminator.
    tv_printf("getcwd: %ld", tv_sys2(LX_NR_getcwd, (i64)cwd, 1));
    tv_printf(" %ld %s\n", tv_sys2(LX_NR_getcwd, (i64)cwd, 64), cwd);

    i64 ino = tv_sys1(LX_NR_inotify_init1, 0);
    tv_printf("inotify: fd_ok=%d watch=%ld", ino >= 0, tv_sys3(LX_NR_inotify_add_watch, ino, (i64)"/a", 1));
    tv_printf(" watch=%ld rm=%ld\n", tv_sys3(LX_NR_inotify_add_watch, ino, (i64)"/b", 1), tv_sys2(LX_NR_inotify_rm_watch, ino, 1));

    tv_printf("ioctl: 0x1234=%ld tcgets_on_inotify=%ld badfd=%ld\n", tv_sys3(LX_NR_ioctl, 1, 0x1234, 0),
              tv_sys3(LX_NR_ioctl, ino, 0x5401, (i64)name), tv_sys3(LX_NR_ioctl, -1, 0x5401, 0));
    tv_printf("fadvise64: %ld %ld\n", tv_sys(LX_NR_fadvise64, 1, 0, 0, 0, 0, 0), tv_sys(LX_NR_fadvise64, 999, 0, 0, 0, 0, 0));

    u8 rnd[300];
    tv_printf("getrandom: %ld %ld\n", tv_sys3(LX_NR_getrandom, (i64)rnd, 0, 0), tv_sys3(LX_NR_getrandom, (i64)rnd, 300, 0));
    u32 cpu = 7, node = 7;
    tv_printf("getcpu: %ld %u %u %ld\n", tv_sys3(LX_NR_getcpu, (i64)&cpu, (i64)&node, 0), cpu, node, tv_sys3(LX_NR_getcpu, 0, 0, 0));
    // The second call needs old to restore the mask, and returns 022, printed as 18.
    i64 old = tv_sys1(LX_NR_umask, 022);
    tv_printf("umask: %lu %lu\n", old, tv_sys1(LX_NR_umask, old));
    u64 ru[18];
    ru[3] = 5;
    tv_printf("getrusage: %ld %lu\n", tv_sys2(LX_NR_getrusage, 0, (i64)ru), ru[3]);
    return 0;
}
