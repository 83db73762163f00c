// Who is calling: guest processes of this guest are the live runner processes
// whose id file in the socket directory was written after they started.
#include "initd/initd.h"

#include "common/sockdir.h"
#include "platform/proc.h"

#include <sys/stat.h>

#include <cstdio>

// Process start times are known to a clock tick and file times to the
// kernel's coarse clock; an id file of an earlier process of the same pid is
// far older than this.
constexpr int64_t START_SLACK_US = 20000;

static bool guest_ids_of(int pid, long *uid, long *gid) {
    char path[160];
    if (pid <= 0 || tarvel_sockdir_id_file(g_sockdir, pid, path, sizeof path) != 0) return false;
    FILE *f = fopen(path, "re");
    if (!f) return false;
    struct stat st;
    int64_t start = tarvel_proc_start_us(pid);
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && start >= 0 &&
              st.st_mtim.tv_sec * 1000000LL + st.st_mtim.tv_nsec / 1000 + START_SLACK_US >= start &&
              fscanf(f, "%ld %ld", uid, gid) == 2;
    fclose(f);
    return ok;
}

bool is_guest_pid(int pid) {
    long uid, gid;
    return guest_ids_of(pid, &uid, &gid);
}

bool peer_is_system(int fd, int *pid) {
    *pid = tarvel_peer_pid(fd);
    long uid, gid;
    return guest_ids_of(*pid, &uid, &gid) && (uid == 0 || uid == 1000);
}
