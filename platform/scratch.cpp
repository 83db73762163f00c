/*
 * Picks a folder by trying candidates in order and taking the first that tarvel_own_dir accepts,
 * which also creates a missing one. Lengths are bounded before a candidate is built, so cand has
 * room. The final /tmp is given without a check.
 */
#include "platform/scratch.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The mount point of the file system holding path, from the mount table.
bool mount_point_of(const char *path, char *out, size_t n) {
    struct stat want;
    if (stat(path, &want) != 0) return false;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned maj, min;
        char mp[1024];
        if (sscanf(line, "%*d %*d %u:%u %*s %1023s", &maj, &min, mp) != 3) continue;
        if (makedev(maj, min) != want.st_dev) continue;
        // A mount point too long for out counts as not found, and the scan goes on.
        found = snprintf(out, n, "%s", mp) < (int)n;
    }
    fclose(f);
    return found;
}

}  // namespace

bool tarvel_own_dir(const char *path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat does not follow links, so a symlink at path is refused even when it leads to a folder
    // of this user.
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

void tarvel_scratch_dir(const char *root, const char *tmp, char *out, size_t n) {
    if (tmp && tmp[0] == '/' && strlen(tmp) <= 69 && tarvel_own_dir(tmp)) {
        snprintf(out, n, "%s", tmp);
        return;
    }
    const char *slash = strrchr(root, '/');
    long at = slash ? slash - root : -1;
    char cand[96];
    // at is the parent's length: /a/root gives 2 and the candidate /a/tmp. A root directly under /
    // gives 0 and takes the mount point branch.
    if (at >= 1 && at <= 65) {
        snprintf(cand, sizeof cand, "%.*s/tmp", (int)at, root);
        if (tarvel_own_dir(cand)) {
            snprintf(out, n, "%s", cand);
            return;
        }
    } else {
        char mp[1024];
        if (mount_point_of(root, mp, sizeof mp) && strcmp(mp, "/") != 0 && strncmp(mp, "/System/", 8) != 0 &&
            strlen(mp) <= 39 && access(mp, W_OK) == 0) {
            snprintf(cand, sizeof cand, "%s/.tarvel-%u", mp, (unsigned)getuid());
            if (tarvel_own_dir(cand)) {
                snprintf(out, n, "%s", cand);
                return;
            }
        }
    }
    snprintf(out, n, "/tmp");
}
