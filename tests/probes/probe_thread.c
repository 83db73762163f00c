// Guest threads made with clone. The first argument picks the case:
//   basic      a thread with the flags a threads library uses: its id, the
//              parent and child id words, set_tid_address, the clearing of
//              the child id word at its exit
//   many N     N threads at once, each counting once and ending
//   vm-only    CLONE_VM without CLONE_THREAD
//   main-exits the main thread leaves with exit while a thread runs on and
//              ends the process with exit_group 7
//   last-exits the main thread leaves; the other thread, which waits until
//              the main thread's child id word is cleared, leaves last, with 5
//   readonly-word  a thread whose child id word is read-only by its exit
#include "probe.h"

#define THREAD_FLAGS 0x3d0f00ul  // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS PARENT_SETTID CHILD_CLEARTID

static char stacks[64][16384] __attribute__((aligned(16)));
static int ctid[64], ptid[64];
static volatile int seen_tid[64], seen_settid[64];
static volatile int counter;

static void wait_cleared(volatile int *w) {
    while (*w) tv_sys0(LX_NR_sched_yield);  // sched_yield
}

static int basic_child(void *arg) {
    int i = (int)(long)arg;
    seen_tid[i] = (int)tv_sys0(LX_NR_gettid);
    seen_settid[i] = (int)tv_sys1(LX_NR_set_tid_address, (i64)&ctid[i]);  // set_tid_address: the same word again
    return 0;
}

static int count_child(void *arg) {
    int i = (int)(long)arg;
    seen_tid[i] = (int)tv_sys0(LX_NR_gettid);
    __atomic_fetch_add(&counter, 1, __ATOMIC_SEQ_CST);
    return 0;
}

static volatile int main_word = 1;
static int last_child(void *arg) {
    (void)arg;
    tv_puts("thread runs on\n");
    wait_cleared(&main_word);
    return 5;
}

static int group_child(void *arg) {
    (void)arg;
    for (int i = 0; i < 100; i++) tv_sys0(LX_NR_sched_yield);
    tv_puts("thread ends the process\n");
    tv_sys1(LX_NR_exit_group, 7);
    return 0;
}

static i64 start(int i, int (*fn)(void *)) {
    ctid[i] = -1;
    return tv_clone(THREAD_FLAGS, stacks[i] + sizeof stacks[i], &ptid[i], 0x1234, &ctid[i], fn, (void *)(long)i);
}

int probe_main(int argc, char **argv, char **envp, u64 *auxv) {
    (void)envp, (void)auxv;
    if (argc < 2) return 2;
    i64 pid = tv_sys0(LX_NR_getpid);
    const char *mode = argv[1];
    if (!tv_strcmp(mode, "basic")) {
        i64 tid = start(0, basic_child);
        wait_cleared(&ctid[0]);
        tv_printf("clone=pid+%ld ptid=%s seen=%s settid=%s main_settid=%s\n", tid - pid,
                  ptid[0] == tid ? "tid" : "other", seen_tid[0] == tid ? "tid" : "other",
                  seen_settid[0] == tid ? "tid" : "other", tv_sys1(LX_NR_set_tid_address, 0) == pid ? "pid" : "other");
        i64 second = start(1, basic_child);
        wait_cleared(&ctid[1]);
        tv_printf("second=pid+%ld\n", second - pid);
        return 0;
    }
    if (!tv_strcmp(mode, "many")) {
        int n = (int)tv_atol(argv[2]);
        for (int i = 0; i < n; i++)
            if (start(i, count_child) <= 0) return 3;
        for (int i = 0; i < n; i++) wait_cleared(&ctid[i]);
        int distinct = 1;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < i; j++) distinct &= seen_tid[i] != seen_tid[j] && seen_tid[i] > pid;
        tv_printf("counted=%d distinct=%d\n", counter, distinct);
        return 0;
    }
    if (!tv_strcmp(mode, "readonly-word")) {
        int *word = (int *)tv_sys(LX_NR_mmap, 0, 16384, 3, 0x22, -1, 0);
        *word = -1;
        tv_sys3(LX_NR_mprotect, (i64)word, 16384, 1);  // PROT_READ
        tv_clone(THREAD_FLAGS, stacks[0] + sizeof stacks[0], &ptid[0], 0x1234, word, count_child, 0);
        while (!counter) tv_sys0(LX_NR_sched_yield);
        for (int i = 0; i < 2000; i++) tv_sys0(LX_NR_sched_yield);
        tv_printf("word=%d\n", *word);
        return 0;
    }
    if (!tv_strcmp(mode, "vm-only")) {
        tv_printf("clone=%ld\n", tv_clone(0x100, stacks[0] + sizeof stacks[0], 0, 0, 0, count_child, 0));
        return 0;
    }
    if (!tv_strcmp(mode, "main-exits")) start(0, group_child);
    else if (!tv_strcmp(mode, "last-exits")) {
        tv_sys1(LX_NR_set_tid_address, (i64)&main_word);  // set_tid_address
        start(0, last_child);
    }
    else return 2;
    tv_sys1(LX_NR_exit, 1);
    return 9;
}
