// Who is calling: guest processes of this guest are the live runner processes
// whose id file in the socket directory was written after they started.
#include "initd/initd.h"

#include "common/sockdir.h"
#include "platform/proc.h"

bool guest_ids_of(int pid, long *uid, long *gid) {
    return tarvel_sockdir_read_ids(g_sockdir, pid, tarvel_proc_start_us(pid), uid, gid);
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
