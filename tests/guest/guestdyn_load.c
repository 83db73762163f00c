/* Loads each library named by an argument and prints what its tv_value()
   gives, or that it loaded when it has none. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        void *h = dlopen(argv[i], RTLD_NOW);
        if (!h) {
            printf("%s: %s\n", argv[i], dlerror());
            return 1;
        }
        int (*fn)(void) = (int (*)(void))dlsym(h, "tv_value");
        if (fn) printf("%s: %d\n", argv[i], fn());
        else printf("%s: loaded\n", argv[i]);
    }
    return 0;
}
