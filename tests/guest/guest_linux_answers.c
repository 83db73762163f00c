// Answers of calls that programs test for, one line per case, so that a run
// under the runner can be held to one directly under the emulator.
// "guest_linux_answers DIR CASE..." works in DIR (made by the caller, relative
// to the working directory); run as root it first becomes uid and gid 10057,
// an app's ids. Each line names its case and shows results as errno names,
// never numbers that differ by host.
#define _GNU_SOURCE
#include <errno.h>
#include <dirent.h>
#include <spawn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static const char *g_dir;

// DIR/name, in one of four buffers so that a call can take several.
static const char *at(const char *name) {
    static char buf[4][4096];
    static int next;
    char *b = buf[next++ % 4];
    snprintf(b, sizeof buf[0], "%s/%s", g_dir, name);
    return b;
}

static const char *res(int r) {
    return r >= 0 ? "ok" : strerrorname_np(errno);
}

static const char *owner(const struct stat *st) {
    return st->st_uid == getuid() && st->st_gid == getgid() ? "self" : "other";
}

// mkdir and symlink make files of their maker, who may then change them.
static void own_files(void) {
    struct stat st;
    printf("mkdir: %s", res(mkdir(at("d"), 0755)));
    printf(" stat %s", stat(at("d"), &st) == 0 ? owner(&st) : strerrorname_np(errno));
    printf(" chmod %s", res(chmod(at("d"), 0700)));
    printf(" chown %s", res(chown(at("d"), getuid(), getgid())));
    printf(" mode %o\n", stat(at("d"), &st) == 0 ? st.st_mode & 07777 : 0);
    printf("mkdir nested: %s", res(mkdir(at("d/e"), 0777)));
    printf(" stat %s", stat(at("d/e"), &st) == 0 ? owner(&st) : strerrorname_np(errno));
    printf(" chmod %s rmdir %s\n", res(chmod(at("d/e"), 0500)), res(rmdir(at("d/e"))));
    printf("symlink: %s", res(symlink("d", at("s"))));
    printf(" lstat %s", lstat(at("s"), &st) == 0 ? owner(&st) : strerrorname_np(errno));
    printf(" lchown %s\n", res(lchown(at("s"), getuid(), getgid())));
    int fd = open(at("f"), O_CREAT | O_WRONLY, 0644);
    printf("create: %s", res(fd));
    printf(" stat %s", fstat(fd, &st) == 0 ? owner(&st) : strerrorname_np(errno));
    printf(" fchmod %s\n", res(fchmod(fd, 0600)));
    close(fd);
}

// One file has one device and inode however it is reached: by a path
// relative to the working directory, an absolute one, one relative to a
// directory descriptor, and the descriptor itself.
static void same_file(void) {
    char cwd[4096], abs[8192];
    if (!getcwd(cwd, sizeof cwd)) return;
    snprintf(abs, sizeof abs, "%s/%s/same", strcmp(cwd, "/") == 0 ? "" : cwd, g_dir);
    int fd = open(at("same"), O_CREAT | O_RDWR, 0644);
    int dfd = open(g_dir, O_RDONLY | O_DIRECTORY);
    struct stat rel, full, byfd, in_dir;
    int ok = stat(at("same"), &rel) == 0 && stat(abs, &full) == 0 && fstat(fd, &byfd) == 0 &&
             fstatat(dfd, "same", &in_dir, 0) == 0;
    printf("same file: %s relative=%s absolute=%s at=%s\n", ok ? "ok" : strerrorname_np(errno),
           rel.st_dev == byfd.st_dev && rel.st_ino == byfd.st_ino ? "same" : "differ",
           full.st_dev == byfd.st_dev && full.st_ino == byfd.st_ino ? "same" : "differ",
           in_dir.st_dev == byfd.st_dev && in_dir.st_ino == byfd.st_ino ? "same" : "differ");
    close(fd);
    close(dfd);
}

// The umask survives execve.
static void umask_exec(const char *self) {
    fflush(stdout);
    umask(027);
    execl(self, self, g_dir, "umask-now", (char *)NULL);
    printf("umask exec: %s\n", strerrorname_np(errno));
}

// A program spawned (vfork and exec) starts with the spawner's umask.
static void umask_spawn(const char *self) {
    fflush(stdout);
    mode_t old = umask(027);
    char *const args[] = {(char *)self, (char *)g_dir, "umask-now", NULL};
    pid_t pid;
    int e = posix_spawn(&pid, self, NULL, NULL, args, environ);
    if (e == 0) waitpid(pid, NULL, 0);
    else printf("umask spawn: %s\n", strerrorname_np(e));
    umask(old);
}

static void epoll_answers(void) {
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {0}};
    int file = open(at("f"), O_RDONLY), dir = open(g_dir, O_RDONLY | O_DIRECTORY);
    printf("epoll file: %s", res(epoll_ctl(ep, EPOLL_CTL_ADD, file, &ev)));
    printf(" directory: %s\n", res(epoll_ctl(ep, EPOLL_CTL_ADD, dir, &ev)));
    int p[2];
    if (pipe(p) != 0) return;
    printf("epoll add: %s", res(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev)));
    printf(" again %s", res(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev)));
    printf(" mod %s", res(epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev)));
    printf(" del %s", res(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL)));
    printf(" del again %s", res(epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL)));
    printf(" mod unknown %s\n", res(epoll_ctl(ep, EPOLL_CTL_MOD, p[1], &ev)));
    // A closed descriptor leaves the set: its number used again is new to it.
    int q[2];
    if (pipe(q) != 0) return;
    int was = q[0];
    epoll_ctl(ep, EPOLL_CTL_ADD, q[0], &ev);
    close(q[0]);
    close(q[1]);
    if (pipe(q) != 0) return;
    printf("epoll number again: %s", q[0] == was ? "same" : "other");
    printf(" %s\n", res(epoll_ctl(ep, EPOLL_CTL_ADD, q[0], &ev)));
    close(q[0]);
    close(q[1]);
    printf("epoll_create1 flag 1: %s\n", res(epoll_create1(1)));
    // Readable and writable at once: one event holding both.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    (void)!write(sv[1], "x", 1);
    int efd = eventfd(1, 0);
    struct epoll_event both = {EPOLLIN | EPOLLOUT, {.u64 = 7}};
    epoll_ctl(ep, EPOLL_CTL_ADD, sv[0], &both);
    both.data.u64 = 8;
    epoll_ctl(ep, EPOLL_CTL_ADD, efd, &both);
    struct epoll_event out[8];
    int n = epoll_wait(ep, out, 8, 1000);
    unsigned seen[2] = {0, 0};
    for (int i = 0; i < n; i++)
        if (out[i].data.u64 == 7 || out[i].data.u64 == 8) seen[out[i].data.u64 - 7] |= out[i].events;
    printf("epoll in+out: %d events socket %#x eventfd %#x\n", n, seen[0], seen[1]);
    close(ep);
    close(file);
    close(dir);
}

static void small_answers(void) {
    int p[2];
    if (pipe(p) != 0) return;
    int file = open(at("f"), O_RDONLY);
    printf("F_GETPIPE_SZ: pipe %d file %s\n", fcntl(p[0], F_GETPIPE_SZ), res(fcntl(file, F_GETPIPE_SZ)));
    close(p[0]);
    close(p[1]);
    printf("closed: fchmod %s", res(fchmod(p[0], 0600)));
    printf(" fchown %s", res(fchown(p[0], getuid(), getgid())));
    printf(" tcgetpgrp %s", res(tcgetpgrp(p[0])));
    printf(" fchownat empty %s", res(fchownat(p[0], "", getuid(), getgid(), AT_EMPTY_PATH)));
    printf(" faccessat empty %s\n", res(faccessat(p[0], "", R_OK, AT_EMPTY_PATH)));
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, NULL, 0);
    struct rlimit rl;
    printf("prlimit: missing %s", res(prlimit(gone, RLIMIT_NOFILE, NULL, &rl)));
    printf(" self %s\n", res(prlimit(0, RLIMIT_NOFILE, NULL, &rl)));
    printf("chown: other group %s own group %s\n", res(fchown(file, -1, getgid() + 1)),
           res(fchown(file, -1, getgid())));
    close(file);
    // Started through a link, the program's own file is the link's target.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    const char *base = strrchr(exe, '/');
    printf("exe: %s", base ? base + 1 : exe);
    char by_pid[64];
    snprintf(by_pid, sizeof by_pid, "/proc/%d/exe", (int)getpid());
    char exe2[4096];
    n = readlink(by_pid, exe2, sizeof exe2 - 1);
    exe2[n > 0 ? n : 0] = 0;
    printf(" by pid %s\n", strcmp(exe, exe2) == 0 ? "same" : exe2);
}

static void unix_names(void) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = {AF_UNIX, ""};
    socklen_t len = sizeof a;
    printf("autobind: %s", res(bind(s, (struct sockaddr *)&a, sizeof(sa_family_t))));
    memset(&a, 0, sizeof a);
    getsockname(s, (struct sockaddr *)&a, &len);
    int hex = len == 8;
    for (int i = 1; hex && i < 6; i++) hex = strchr("0123456789abcdef", a.sun_path[i]) != NULL;
    printf(" len %u abstract %s five hex %s\n", len, a.sun_path[0] ? "no" : "yes", hex ? "yes" : "no");
    close(s);

    s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un b = {AF_UNIX, ""};
    int n = snprintf(b.sun_path + 1, sizeof b.sun_path - 1, "linux-answers-%d", getpid());
    socklen_t blen = (socklen_t)(sizeof(sa_family_t) + 1 + n);
    printf("abstract bind: %s", res(bind(s, (struct sockaddr *)&b, blen)));
    struct sockaddr_un got;
    len = sizeof got;
    getsockname(s, (struct sockaddr *)&got, &len);
    printf(" name %s\n", len == blen && memcmp(&got, &b, blen) == 0 ? "same" : "differs");
    close(s);

    s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un c = {AF_UNIX, ""};
    snprintf(c.sun_path, sizeof c.sun_path, "%s", at("sock"));
    struct stat st;
    printf("path bind: %s", res(bind(s, (struct sockaddr *)&c, sizeof c)));
    printf(" stat %s\n", stat(at("sock"), &st) != 0 ? strerrorname_np(errno)
                         : S_ISSOCK(st.st_mode)     ? "socket"
                                                    : "other");
    close(s);
}

// Opens socket pairs until the limit, then single descriptors for what is
// left: every descriptor lies below the limit reported, both calls end with
// EMFILE, and all is well after.
static void until_emfile(void) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    int first = -1, top = -1, sv[2], d;
    while (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        if (first < 0) first = sv[0];
        top = sv[1] > sv[0] ? sv[1] : sv[0];
    }
    const char *pairs = strerrorname_np(errno);
    while ((d = dup(0)) >= 0) top = d > top ? d : top;
    printf("until EMFILE: socketpair %s dup %s top+1==limit %s", pairs, strerrorname_np(errno),
           top + 1 == (int)rl.rlim_cur ? "yes" : "no");
    // Calls that need no descriptor of the guest's still work when all are taken.
    struct stat full;
    printf(" stat when full %s", res(stat(at("f"), &full)));
    int closed_bad = 0;
    for (int fd = first; first >= 0 && fd <= top; fd++) closed_bad += close(fd) != 0;
    int fd = open(at("f"), O_RDONLY);
    struct stat st;
    printf(" close errors %d after %s %s\n", closed_bad, res(fd),
           fd >= 0 && fstat(fd, &st) == 0 ? "ok" : "bad");
    close(fd);
}

// An open's answer: "ok" and whether the descriptor is a folder ("ok/dir")
// or a file, else the errno name.
static const char *opened(const char *path, int flags) {
    static char buf[4][32];
    static int next;
    char *b = buf[next++ % 4];
    int fd = open(path, flags, 0666);
    struct stat st;
    if (fd < 0) return strerrorname_np(errno);
    snprintf(b, sizeof buf[0], "ok/%s", fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "dir" : "file");
    close(fd);
    return b;
}

// Links to a folder and to a file opened in every way a program opens a
// folder: O_DIRECTORY (with and without O_NONBLOCK and O_NOFOLLOW), opendir,
// a trailing slash.
static void folder_links(void) {
    mkdir(at("ld"), 0755);
    close(open(at("ld/x"), O_CREAT | O_WRONLY, 0644));
    symlink("ld", at("ldl"));
    symlink("ld/x", at("lfl"));
    char slash[4096];
    snprintf(slash, sizeof slash, "%s/", at("ldl"));
    printf("link to folder: O_DIRECTORY %s", opened(at("ldl"), O_RDONLY | O_DIRECTORY));
    printf(" +O_NONBLOCK %s", opened(at("ldl"), O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    printf(" +O_NOFOLLOW %s", opened(at("ldl"), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    printf(" plain %s", opened(at("ldl"), O_RDONLY));
    printf(" slash %s", opened(slash, O_RDONLY));
    printf(" slash+O_NOFOLLOW %s\n", opened(slash, O_RDONLY | O_NOFOLLOW));
    DIR *d = opendir(at("ldl"));
    int names = 0;
    for (struct dirent *e; d && (e = readdir(d));) names += strcmp(e->d_name, "x") == 0;
    printf("opendir link: %s, x %s\n", d ? "ok" : strerrorname_np(errno), names == 1 ? "listed" : "missing");
    if (d) closedir(d);
    snprintf(slash, sizeof slash, "%s/", at("lfl"));
    printf("link to file: O_DIRECTORY %s slash %s plain %s\n", opened(at("lfl"), O_RDONLY | O_DIRECTORY),
           opened(slash, O_RDONLY), opened(at("lfl"), O_RDONLY));
}

// A trailing slash with O_CREAT, on missing names, folders, files and links.
static void slash_create(void) {
    mkdir(at("cd"), 0755);
    close(open(at("cf"), O_CREAT | O_WRONLY, 0644));
    symlink("cd", at("cdl"));
    const int make = O_WRONLY | O_CREAT | O_TRUNC;
    printf("create with slash: missing %s", opened(at("missing/"), make));
    printf(" folder %s", opened(at("cd/"), make));
    printf(" file %s", opened(at("cf/"), make));
    printf(" link %s", opened(at("cdl/"), make));
    printf(" excl %s\n", opened(at("missing/"), make | O_EXCL));
    printf("create without slash: folder %s missing+O_DIRECTORY %s read missing/ %s\n", opened(at("cd"), make),
           opened(at("missing2"), O_RDONLY | O_CREAT | O_DIRECTORY), opened(at("missing/"), O_RDONLY));
    struct stat st;
    printf("after: missing %s\n", stat(at("missing"), &st) == 0 ? "made" : strerrorname_np(errno));
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    g_dir = argv[1];
    if (getuid() == 0 && (setgid(10057) != 0 || setuid(10057) != 0)) return 2;
    for (int i = 2; i < argc; i++) {
        const char *c = argv[i];
        if (strcmp(c, "own") == 0)
            own_files();
        else if (strcmp(c, "same") == 0)
            same_file();
        else if (strcmp(c, "umask") == 0)
            umask_exec(argv[0]);
        else if (strcmp(c, "spawn") == 0)
            umask_spawn(argv[0]);
        else if (strcmp(c, "umask-now") == 0)
            printf("umask after exec: %03o\n", umask(0));
        else if (strcmp(c, "epoll") == 0)
            epoll_answers();
        else if (strcmp(c, "small") == 0)
            small_answers();
        else if (strcmp(c, "unix") == 0)
            unix_names();
        else if (strcmp(c, "emfile") == 0)
            until_emfile();
        else if (strcmp(c, "links") == 0)
            folder_links();
        else if (strcmp(c, "slash") == 0)
            slash_create();
        else
            printf("%s: unknown case\n", c);
        fflush(stdout);
    }
    return 0;
}
