/* Thread-local data in several threads stays apart, each thread's own
   thread pointer is what it reads back, and the runner's own state survives
   them (the calls after the threads still work). */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static __thread long counter;

static void *work(void *arg) {
    long id = (long)arg;
    for (int i = 0; i < 1000; i++) {
        counter += id;
        if (i % 100 == 0) sched_yield();
    }
    unsigned long tp, back;
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(tp));
    __asm__ volatile("msr tpidr_el0, %1\n\tmrs %0, tpidr_el0\n\tmsr tpidr_el0, %2"
                     : "=&r"(back) : "r"(0x1234ul + id), "r"(tp));
    return (void *)(counter * 10 + (back == 0x1234ul + id));
}

int main(void) {
    enum { N = 4, ROUNDS = 25 };
    for (int round = 0; round < ROUNDS; round++) {
        pthread_t t[N];
        for (long i = 0; i < N; i++) pthread_create(&t[i], 0, work, (void *)(i + 1));
        for (int i = 0; i < N; i++) {
            void *r;
            pthread_join(t[i], &r);
            if (round == ROUNDS - 1) printf("thread %d: %ld\n", i + 1, (long)r);
        }
    }
    printf("main: counter=%ld uid=%d\n", counter, (int)getuid());
    return 0;
}
