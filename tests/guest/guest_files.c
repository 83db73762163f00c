// File figures: "stat DIR N" stats DIR/f00000 .. DIR/f<N-1>; "read FILE"
// reads FILE to its end in 128 KiB reads. Each prints its count and the time
// the loop took, "... in S s". "forkstat DIR N FORKS": threads keep statting
// those files while the main thread forks; each child stats them once.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int stat_all(const char *dir, int n) {
    int found = 0;
    char path[4096];
    for (int i = 0; i < n; i++) {
        struct stat st;
        snprintf(path, sizeof path, "%s/f%05d", dir, i);
        found += stat(path, &st) == 0 && st.st_size == 1;
    }
    return found;
}

static const char *g_dir;
static int g_n;
static volatile int g_stop;

static void *stat_loop(void *arg) {
    (void)arg;
    while (!g_stop) stat_all(g_dir, g_n);
    return NULL;
}

// 0 when the child ended well, 1 when it failed, 2 when it had not ended
// within 15 s (it is then killed).
static int child_result(pid_t pid) {
    int st;
    for (int i = 0; i < 15000; i++) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
        if (r < 0) return 1;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return 2;
}

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "stat") == 0) {
        int n = atoi(argv[3]);
        double t0 = now();
        int found = stat_all(argv[2], n);
        printf("stat %d of %d in %.4f s\n", found, n, now() - t0);
        return found == n ? 0 : 1;
    }
    if (argc >= 5 && strcmp(argv[1], "forkstat") == 0) {
        g_dir = argv[2];
        g_n = atoi(argv[3]);
        int forks = atoi(argv[4]), counts[3] = {0, 0, 0};
        pthread_t t[4];
        for (int i = 0; i < 4; i++) pthread_create(&t[i], NULL, stat_loop, NULL);
        for (int i = 0; i < forks; i++) {
            pid_t pid = fork();
            if (pid == 0) _exit(stat_all(g_dir, g_n) == g_n ? 0 : 1);
            counts[pid < 0 ? 1 : child_result(pid)]++;
        }
        g_stop = 1;
        for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
        printf("forkstat: %d ok, %d failed, %d hung\n", counts[0], counts[1], counts[2]);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "read") == 0) {
        static char buf[128 * 1024];
        int fd = open(argv[2], O_RDONLY);
        if (fd < 0) return 1;
        long long total = 0;
        ssize_t r;
        double t0 = now();
        while ((r = read(fd, buf, sizeof buf)) > 0) total += r;
        printf("read %lld bytes in %.4f s\n", total, now() - t0);
        return r < 0;
    }
    fprintf(stderr, "usage: %s stat DIR N | read FILE | forkstat DIR N FORKS\n", argv[0]);
    return 2;
}
