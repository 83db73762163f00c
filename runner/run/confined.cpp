// The runner's look at its own host sandbox. The domain is entered by the
// native starter before the runner is executed (the emulator here cannot make
// the sandbox's calls itself); the runner only checks that it is inside one,
// by two things that hold only there: no new privileges may be gained, and
// the kernel refuses to list the host's root folder.
#include "runner/run/run.h"
#include "runner/run/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool no_new_privs() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char *p = strstr(buf, "\nNoNewPrivs:");
    return p && strtol(p + 12, nullptr, 10) == 1;
}

bool host_root_refused() {
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd < 0 && errno == EACCES;
}

}  // namespace

void tarvel_confined_check() {
    bool nnp = no_new_privs(), walled = host_root_refused();
    if (nnp && walled) return;
    const char *why = !nnp ? "it may gain privileges" : "the host's root folder is open to it";
    if (g_settings.confine_require == 1) die("not inside a host sandbox (TARVEL_CONFINE_REQUIRE=1)", why);
    fprintf(stderr, "tarvel: not inside a host sandbox (%s): the guest's code reaches the host as this user\n", why);
}
