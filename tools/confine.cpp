// tarvel_confine [--app PKG] -- RUNNER ROOT SPEC...: starts a runner inside
// the guest's host sandbox (and, with --app, inside the app's own domain
// within it). The one native way for scripts and tests to start a confined
// runner; the init daemon takes the same platform step itself.
#include "platform/confine.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static const char USAGE[] = "usage: tarvel_confine [--app PKG] -- RUNNER ROOT SPEC [ARG...]\n";

int main(int argc, char **argv) {
    const char *app = nullptr;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--app") == 0 && i + 1 < argc) {
            app = argv[++i];
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    if (argc - (i + 1) < 3) {
        fputs(USAGE, stderr);
        return 2;
    }
    char **cmd = argv + i + 1;
    int abi = tarvel_confine_abi();
    const char *gaps = tarvel_confine_gaps(abi);
    if (*gaps) {
        fprintf(stderr, "tarvel_confine: %s\n", gaps);
        if (tarvel_confine_required()) {
            fputs("tarvel_confine: TARVEL_CONFINE_REQUIRE=1: not started\n", stderr);
            return 1;
        }
    }
    tarvel_confine_opts o;
    o.program = cmd[0];
    o.root = cmd[1];
    o.spec = cmd[2];
    o.app = app;
    tarvel_domain d;
    char why[512] = "";
    if (tarvel_confine_prepare(o, &d, why, sizeof why) != 0) {
        fprintf(stderr, "tarvel_confine: no sandbox: %s\n", why);
        return 1;
    }
    if ((d.guest >= 0 && tarvel_confine_enter(d.guest) != 0) || (d.app >= 0 && tarvel_confine_enter(d.app) != 0)) {
        fprintf(stderr, "tarvel_confine: cannot enter the sandbox: %s\n", strerror(errno));
        return 1;
    }
    tarvel_confine_close(&d);
    execv(cmd[0], cmd);
    fprintf(stderr, "tarvel_confine: cannot run %s: %s\n", cmd[0], strerror(errno));
    return 127;
}
