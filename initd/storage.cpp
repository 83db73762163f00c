// Shared storage and the Mac folder links. "/storage/emulated/0" is the
// guest's shared storage, reached also as "/sdcard" and
// "/storage/self/primary"; its folder "Mac" holds one link per shared Mac
// folder, and the mounts list tells the runners where those links lead.
// Everything here works on descriptors and never follows a symbolic link the
// guest may have planted. The mounts list lies in the socket directory, out
// of every guest's reach: the runners trust it.
#include "initd/initd.h"

#include "common/sockdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
const char EMULATED0[] = "storage/emulated/0";
const char MAC[] = "storage/emulated/0/Mac";
const char OLD_MOUNTS[] = ".tarvel-mounts";  // where an earlier version kept the list, in the root
constexpr int MOUNTS_MAX = 8;
constexpr size_t MOUNT_NAME_MAX = 200;

bool is_real_dir(int dirfd, const char *name) {
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> entries(int dirfd) {
    std::vector<std::string> v;
    int fd = dup(dirfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return v;
    }
    rewinddir(d);
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
    closedir(d);
    return v;
}

// Moves name to a free name beside the one it clashes with: " (sdcard)" and
// then " (sdcard 2)" to " (sdcard 99)" before the extension.
bool move_aside(int src, int dst, const std::string &name, bool dir) {
    size_t dot = name.rfind('.');
    size_t base = dir || dot == std::string::npos || dot == 0 ? name.size() : dot;
    for (int k = 1; k <= 99; k++) {
        std::string mark = k == 1 ? " (sdcard)" : " (sdcard " + std::to_string(k) + ")";
        std::string to = name.substr(0, base) + mark + name.substr(base);
        if (renameat2(src, name.c_str(), dst, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    }
    return false;
}

// Merges the directory src into dst; returns the entries left behind. A
// link is moved as a link, never descended into.
int merge(int src, int dst, const std::string &where) {
    int left = 0;
    for (const std::string &name : entries(src)) {
        const char *n = name.c_str();
        struct stat st;
        if (fstatat(dst, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (renameat2(src, n, dst, n, RENAME_NOREPLACE) != 0) left++;
            continue;
        }
        bool src_dir = is_real_dir(src, n);
        if (src_dir && S_ISDIR(st.st_mode)) {
            int s = openat(src, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int d = openat(dst, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int sub = s >= 0 && d >= 0 ? merge(s, d, where + "/" + name) : 1;
            if (s >= 0) close(s);
            if (d >= 0) close(d);
            if (sub == 0)
                unlinkat(src, n, AT_REMOVEDIR);
            else
                left++;
            continue;
        }
        if (!move_aside(src, dst, name, src_dir)) left++;
    }
    if (left) say("storage: %d entries of %s could not be moved\n", left, where.c_str());
    return left;
}

// name (relative to the root) should be a link to target.
void storage_link(int root, const char *name, const char *target) {
    std::string path(name);
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = parent.empty() ? dup(root) : root_dir(parent.c_str(), 0);
    if (dir < 0) return;
    struct stat st;
    bool exists = fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        int src = openat(dir, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int dst = root_dir(EMULATED0, 0);
        bool whole = src >= 0 && dst >= 0 && merge(src, dst, std::string(g_root) + "/" + name) == 0;
        if (src >= 0) close(src);
        if (dst >= 0) close(dst);
        if (whole) {
            unlinkat(dir, base.c_str(), AT_REMOVEDIR);
            say("storage: merged /%s into /storage/emulated/0\n", name);
            exists = false;
        }
    } else if (exists && S_ISLNK(st.st_mode)) {
        char have[4096];
        ssize_t n = readlinkat(dir, base.c_str(), have, sizeof have - 1);
        if (n >= 0 && (have[n] = 0, strcmp(have, target) == 0)) {
            close(dir);
            return;
        }
        unlinkat(dir, base.c_str(), 0);
        exists = false;
    }
    if (!exists && symlinkat(target, dir, base.c_str()) != 0)
        say("storage: %s -> %s: %s\n", name, target, strerror(errno));
    close(dir);
}

bool link_points_at(int dir, const char *name, const char *target) {
    char have[4096];
    ssize_t n = readlinkat(dir, name, have, sizeof have - 1);
    if (n < 0) return false;
    have[n] = 0;
    return strcmp(have, target) == 0;
}

// Links one Mac folder; false when the line is not accepted.
bool mount_one(int mac, const char *name, const char *mac_path, FILE *list) {
    char real[4096];
    struct stat st;
    if (!realpath(mac_path, real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode) || strpbrk(real, "\t\n")) {
        say("mounts: %s: not a folder here, left out\n", mac_path);
        return false;
    }
    if (!link_points_at(mac, name, real)) {
        // Only a link or an empty folder gives way; a guest's file of that
        // name stays, and the link is not made.
        if (fstatat(mac, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
            unlinkat(mac, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        if (symlinkat(real, mac, name) != 0) {
            say("mounts: %s/%s/%s: %s\n", g_root, MAC, name, strerror(errno));
            return false;
        }
    }
    if (list) fprintf(list, "/storage/emulated/0/Mac/%s\t%s\n", name, real);
    say("mounts: /storage/emulated/0/Mac/%s is %s\n", name, real);
    return true;
}

// The list is written aside, synced and renamed into place: a runner reads
// a whole list or the one before.
FILE *list_begin(const char *path, std::string *tmp) {
    *tmp = std::string(path) + ".new";
    unlink(tmp->c_str());
    int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !f) close(fd);
    if (!f) say("mounts: %s: %s\n", tmp->c_str(), strerror(errno));
    return f;
}

void list_end(FILE *f, const char *path, const std::string &tmp) {
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) == 0) return;
    say("mounts: %s: %s\n", path, strerror(errno));
    unlink(tmp.c_str());
}

void mounts_setup(int root) {
    const char *env = getenv("TARVEL_MOUNTS");
    std::vector<std::string> accepted;
    char dir[TARVEL_SOCKDIR_MAX + 1], path[TARVEL_SOCKDIR_MAX + 16];
    bool have_dir = tarvel_sockdir_make(g_root, dir, sizeof dir) == 0 &&
                    tarvel_sockdir_mounts_file(dir, path, sizeof path) == 0;
    if (!have_dir) say("mounts: no socket directory for %s: no Mac folders shared\n", g_root);
    unlinkat(root, OLD_MOUNTS, 0);
    if (have_dir && env && *env) {
        int mac = root_dir(MAC, 0770);
        if (mac < 0) {
            say("mounts: %s/%s: %s\n", g_root, MAC, strerror(errno));
            return;
        }
        int nm = openat(mac, ".nomedia", O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
        if (nm >= 0) close(nm);
        std::string tmp;
        FILE *list = list_begin(path, &tmp);
        std::string all(env);
        for (size_t at = 0; at < all.size() && (int)accepted.size() < MOUNTS_MAX;) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(at, end - at);
            at = end + 1;
            size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string name = line.substr(0, tab);
            if (name.empty() || name.size() > MOUNT_NAME_MAX || name.find('/') != std::string::npos) continue;
            if (mount_one(mac, name.c_str(), line.c_str() + tab + 1, list)) accepted.push_back(name);
        }
        if (list) list_end(list, path, tmp);
        close(mac);
    } else if (have_dir) {
        unlink(path);
    }
    // Links an earlier run made for folders no longer shared.
    int mac = root_dir(MAC, 0);
    if (mac < 0) return;
    for (const std::string &name : entries(mac)) {
        bool keep = false;
        for (const std::string &a : accepted) keep |= a == name;
        char target[4096];
        ssize_t n = keep ? -1 : readlinkat(mac, name.c_str(), target, sizeof target);
        if (n > 0 && target[0] == '/') unlinkat(mac, name.c_str(), 0);
    }
    close(mac);
}
} // namespace

void storage_setup() {
    int root = open(g_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return;
    struct stat st;
    if (fstatat(root, EMULATED0, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        int em = root_dir("storage/emulated", 0755);
        if (em >= 0) {
            mkdirat(em, "0", 0770);
            close(em);
        }
    }
    int e0 = root_dir(EMULATED0, 0);
    if (e0 < 0) {
        say("storage: %s/%s is not a directory: left as it is\n", g_root, EMULATED0);
        close(root);
        return;
    }
    close(e0);
    int self = root_dir("storage/self", 0755);
    if (self >= 0) close(self);
    storage_link(root, "storage/self/primary", "../emulated/0");
    storage_link(root, "sdcard", "storage/self/primary");
    mounts_setup(root);
    close(root);
}
