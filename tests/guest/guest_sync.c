/* Threads meeting through glibc's futex-based primitives under load:
   mutexes (plain and priority-inheriting), condition variables with and
   without timeouts, barriers and semaphores. Every line is a count that is
   the same on any Linux. */
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>

/* Four stages run in turn from main: counters under two kinds of mutex, a bounded queue, a barrier
   and a semaphore. The threads of a stage share static variables and are joined before main reads
   the totals, so those reads need no lock. What is printed depends on totals rather than on how
   the threads interleave. */
#define THREADS 8
#define ROUNDS 4000

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t g_pi;
static long g_count, g_pi_count;

static void *count_up(void *arg) {
    (void)arg;
    for (int i = 0; i < ROUNDS; i++) {
        pthread_mutex_lock(&g_lock);
        g_count++;
        pthread_mutex_unlock(&g_lock);
        pthread_mutex_lock(&g_pi);
        g_pi_count++;
        pthread_mutex_unlock(&g_pi);
    }
    return NULL;
}

/* A bounded queue: producers and consumers wait on two conditions. */
#define SLOTS 4
static pthread_mutex_t g_q = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_not_full = PTHREAD_COND_INITIALIZER, g_not_empty = PTHREAD_COND_INITIALIZER;
static long g_items[SLOTS], g_sum;
static int g_head, g_len, g_timed_waits;

static void deadline(struct timespec *ts, long ms) {
    clock_gettime(CLOCK_REALTIME, ts);
    /* The sum can pass a full second, and a timed wait rejects a tv_nsec of 1000000000 or more, so
       the excess is carried: 998000000 ns plus 5 ms gives one more second and 3000000 ns. */
    ts->tv_nsec += ms * 1000000;
    ts->tv_sec += ts->tv_nsec / 1000000000;
    ts->tv_nsec %= 1000000000;
}

static void *produce(void *arg) {
    long base = (long)arg;
    for (long i = 1; i <= ROUNDS; i++) {
        pthread_mutex_lock(&g_q);
        while (g_len == SLOTS) pthread_cond_wait(&g_not_full, &g_q);
        /* The tail is derived from head and length, using the length before the increment: head 3
           with 2 items queued writes slot 1. */
        g_items[(g_head + g_len++) % SLOTS] = base + i;
        pthread_cond_signal(&g_not_empty);
        pthread_mutex_unlock(&g_q);
    }
    return NULL;
}

static void *consume(void *arg) {
    (void)arg;
    for (long i = 0; i < ROUNDS; i++) {
        pthread_mutex_lock(&g_q);
        /* The condition is tested again after every wakeup, since another consumer may have
           emptied the queue first. A timeout is only counted, and the next wait gets a fresh
           deadline. */
        while (g_len == 0) {
            struct timespec ts;
            deadline(&ts, 5);
            if (pthread_cond_timedwait(&g_not_empty, &g_q, &ts) == ETIMEDOUT) g_timed_waits++;
        }
        g_sum += g_items[g_head];
        g_head = (g_head + 1) % SLOTS;
        g_len--;
        pthread_cond_signal(&g_not_full);
        pthread_mutex_unlock(&g_q);
    }
    return NULL;
}

static pthread_barrier_t g_barrier;
static int g_phase[THREADS], g_phase_errors;

static void *in_step(void *arg) {
    long me = (long)arg;
    for (int round = 1; round <= 200; round++) {
        g_phase[me] = round;
        pthread_barrier_wait(&g_barrier);
        /* The first barrier ensures that all threads have stored this round; the second keeps them
           from storing the next one while others still compare. */
        for (int k = 0; k < THREADS; k++)
            if (g_phase[k] < round) __atomic_fetch_add(&g_phase_errors, 1, __ATOMIC_RELAXED);
        pthread_barrier_wait(&g_barrier);
    }
    return NULL;
}

static sem_t g_sem;
static long g_taken;

static void *take(void *arg) {
    (void)arg;
    for (int i = 0; i < ROUNDS; i++) {
        sem_wait(&g_sem);
        __atomic_fetch_add(&g_taken, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

/* The step sets each thread's argument: 1 passes its index, 0 passes zero. n must not exceed
   THREADS, the size of the handle array. */
static void run(void *(*fn)(void *), int n, long arg_step) {
    pthread_t t[THREADS];
    for (long i = 0; i < n; i++) pthread_create(&t[i], NULL, fn, (void *)(i * arg_step));
    for (int i = 0; i < n; i++) pthread_join(t[i], NULL);
}

int main(void) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&g_pi, &a);
    run(count_up, THREADS, 0);
    printf("mutex count=%ld pi count=%ld\n", g_count, g_pi_count);

    pthread_t p[4], c[4];
    for (long i = 0; i < 4; i++) pthread_create(&p[i], NULL, produce, (void *)(i * 1000000));
    for (long i = 0; i < 4; i++) pthread_create(&c[i], NULL, consume, NULL);
    for (int i = 0; i < 4; i++) pthread_join(p[i], NULL), pthread_join(c[i], NULL);
    long want = 0;
    /* Each producer adds its base 4000 times plus 1 to 4000, which is 8002000; the four together
       give 24032008000, so long must be 64 bits wide. */
    for (long i = 0; i < 4; i++) want += i * 1000000 * ROUNDS + (long)ROUNDS * (ROUNDS + 1) / 2;
    printf("queue sum right=%d left=%d\n", g_sum == want, g_len);

    pthread_barrier_init(&g_barrier, NULL, THREADS);
    run(in_step, THREADS, 1);
    printf("barrier phase errors=%d\n", g_phase_errors);

    sem_init(&g_sem, 0, 0);
    pthread_t t[4];
    for (int i = 0; i < 4; i++) pthread_create(&t[i], NULL, take, NULL);
    /* The posts equal the takers' waits, 16000 each, so all takers finish and the semaphore ends
       at zero. */
    for (int i = 0; i < 4 * ROUNDS; i++) sem_post(&g_sem);
    for (int i = 0; i < 4; i++) pthread_join(t[i], NULL);
    int left;
    sem_getvalue(&g_sem, &left);
    printf("semaphore taken=%ld left=%d\n", g_taken, left);
    return 0;
}
