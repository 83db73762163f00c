/* Loads each library named by an argument and prints what its tv_value()
   gives. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        void *h = dlopen(argv[i], RTLD_NOW);
        int (*fn)(void) = h ? (int (*)(void))dlsym(h, "tv_value") : 0;
        if (!fn) {
            printf("%s: %s\n", argv[i], dlerror());
            return 1;
        }
        printf("%s: %d\n", argv[i], fn());
    }
    return 0;
}
