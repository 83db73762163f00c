/* The launch stub as the Mac may start it: with no arguments at all, not
   even its program's name. Linux gives such a program one empty argument, so
   the stub's main is called here directly. */
#define main tarvel_launch_main
#include "shell/launch/tarvel_launch.c"
#undef main

int main(void) {
    char *none[] = {NULL};
    return tarvel_launch_main(0, none);
}
