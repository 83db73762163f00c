/* tarvel_launch: the executable of the system's app bundle. It becomes the
   display app that lies beside its real file, telling it with
   "--bundle-launch" that it was started from the bundle, and passes its own
   arguments on. The C library only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PATH_BUF 1024

int main(int argc, char **argv) {
    char self[PATH_BUF], real[PATH_BUF];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    char *resolved = n > 0 ? (self[n] = 0, realpath(self, NULL)) : NULL;
    if (!resolved || strlen(resolved) >= sizeof real) {
        fputs("Tarvel: where am I?\n", stderr);
        return 1;
    }
    strcpy(real, resolved);
    free(resolved);
    char *slash = strrchr(real, '/');
    if (!slash) return 1;
    snprintf(slash + 1, sizeof real - (size_t)(slash + 1 - real), "%s", "tarvel_display");

    /* The path, the flag, the arguments after the program's name and the
       null: three slots at least, since a program may be started with no
       arguments at all, not even its name. */
    int rest = argc > 1 ? argc - 1 : 0;
    char **args = calloc((size_t)rest + 3, sizeof *args);
    if (!args) return 1;
    args[0] = real;
    args[1] = "--bundle-launch";
    for (int i = 0; i < rest; i++) args[i + 2] = argv[i + 1];
    execv(real, args);
    perror("Tarvel: tarvel_display");
    return 1;
}
