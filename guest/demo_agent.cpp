// The built-in guest's stand-in for Android's guest agent, for its one app:
// it publishes the app list (the demo app, with its icon) and the tasks
// file in /data/local/tmp, and obeys the display app's lines on the
// commands FIFO as Android would for that app. "start" runs the demo app
// (a child of this process) as a task over the whole display, or brings its
// task to the front; "close" and "force-stop" end it; when it ends by
// itself its task goes. The task keeps the whole display whatever size its
// window asks for ("resize"), as the demo app draws only there. App
// operations are answered in tarvel-install.txt: the built-in guest
// installs and uninstalls nothing.
//   demo_agent
#include "common/screen_layers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTmp[] = "/data/local/tmp";
constexpr char kPackage[] = "com.tarvel.demo";
constexpr char kLabel[] = "Demo";
constexpr char kProgram[] = "/system/bin/demo_app";
constexpr char kIcon[] = "/system/etc/demo_app.png";
constexpr int kTask = 1;

volatile sig_atomic_t g_ended = 0;

void on_end(int) {
    g_ended = 1;
}

struct Agent {
    int width = 0, height = 0; // the display, from the layer list's header
    pid_t app = 0;             // the demo app while it runs
};

void path_of(char *out, size_t n, const char *name) {
    snprintf(out, n, "%s/%s", kTmp, name);
}

// Writes an agent file whole: aside, then renamed into place.
bool put(const char *name, const void *data, size_t len) {
    char p[256], aside[264];
    path_of(p, sizeof p, name);
    snprintf(aside, sizeof aside, "%s.new", p);
    int fd = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data, len) == (ssize_t)len;
    ok = close(fd) == 0 && ok;
    if (ok && rename(aside, p) == 0) return true;
    fprintf(stderr, "demo_agent: %s not written: %s\n", name, strerror(errno));
    unlink(aside);
    return false;
}

bool put_text(const char *name, const char *text) {
    return put(name, text, strlen(text));
}

void write_tasks(const Agent &a) {
    char text[256];
    if (a.app > 0)
        snprintf(text, sizeof text, "task %d 0 0 %d %d %d %s\nend agent\n", kTask, a.width, a.height, (int)a.app,
                 kPackage);
    else
        snprintf(text, sizeof text, "end agent\n");
    put_text("tarvel-tasks.txt", text);
}

// Appends one whole result line to tarvel-install.txt.
void result(const char *op, const char *pkg, const char *outcome) {
    char p[256], line[512];
    path_of(p, sizeof p, "tarvel-install.txt");
    int n = snprintf(line, sizeof line, "%s %s: %s\n", op, pkg, outcome);
    int fd = open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (n > 0 && write(fd, line, (size_t)n) != n) fprintf(stderr, "demo_agent: a result not written\n");
    close(fd);
}

// The app list and the app's icon, copied from where the root's build put it.
void publish_apps() {
    char icons[256], icon[320];
    path_of(icons, sizeof icons, "tarvel-icons");
    mkdir(icons, 0755);
    snprintf(icon, sizeof icon, "tarvel-icons/%s.png", kPackage);
    int fd = open(kIcon, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (8 << 20)) {
        char *png = (char *)malloc((size_t)st.st_size);
        if (png && read(fd, png, (size_t)st.st_size) == st.st_size) put(icon, png, (size_t)st.st_size);
        free(png);
    }
    if (fd >= 0) close(fd);
    char list[256];
    snprintf(list, sizeof list, "app %s %s\nend\n", kPackage, kLabel);
    put_text("tarvel-apps.txt", list);
}

// The display's size, once the HAL service has made the layer list.
bool read_display(Agent &a) {
    char p[256];
    path_of(p, sizeof p, "screen.layers");
    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    void *m = mmap(nullptr, sizeof(tarvel_layer_list), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return false;
    const tarvel_layer_list *l = (const tarvel_layer_list *)m;
    bool ok = __atomic_load_n(&l->magic, __ATOMIC_ACQUIRE) == TARVEL_LAYERS_MAGIC && l->width > 0 && l->height > 0;
    if (ok) a.width = (int)l->width, a.height = (int)l->height;
    munmap(m, sizeof(tarvel_layer_list));
    return ok;
}

void start_app(Agent &a) {
    if (a.app > 0) {
        write_tasks(a); // its task comes to the front: it is the only one
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execl(kProgram, kProgram, (char *)nullptr);
        fprintf(stderr, "demo_agent: %s: %s\n", kProgram, strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        fprintf(stderr, "demo_agent: the app not started: %s\n", strerror(errno));
        return;
    }
    a.app = pid;
    printf("demo_agent: started %s as pid %d\n", kPackage, (int)pid);
    fflush(stdout);
    write_tasks(a);
}

void stop_app(Agent &a) {
    if (a.app <= 0) return;
    kill(a.app, SIGTERM);
}

// The app ended (by itself or when it was stopped): its task goes.
void reap(Agent &a) {
    int status;
    while (a.app > 0 && waitpid(a.app, &status, WNOHANG) == a.app) {
        printf("demo_agent: %s ended\n", kPackage);
        fflush(stdout);
        a.app = 0;
        write_tasks(a);
    }
}

void command(Agent &a, const char *line) {
    int id;
    if (!strncmp(line, "start ", 6)) {
        if (!strcmp(line + 6, kPackage)) start_app(a);
    } else if (sscanf(line, "close %d", &id) == 1) {
        if (id == kTask) stop_app(a);
    } else if (!strncmp(line, "force-stop ", 11)) {
        if (!strcmp(line + 11, kPackage)) stop_app(a);
    } else if (!strncmp(line, "install ", 8)) {
        // The first staged path names the install, as Android's answer does.
        char first[256] = "-";
        sscanf(line + 8, "%255s", first);
        result("install", first, "Failure [INSTALL_FAILED_INTERNAL_ERROR: the built-in guest installs no apps]");
    } else if (!strcmp(line, "install-cancel")) {
        result("install", "-", "cancelled");
    } else if (!strncmp(line, "uninstall ", 10)) {
        result("uninstall", line + 10, "Failure [the built-in guest keeps its app]");
    } else if (!strncmp(line, "clear-cache ", 12)) {
        result("clear-cache", line + 12, "Success 0");
    } else if (!strncmp(line, "clear-data ", 11)) {
        result("clear-data", line + 11, "Success");
    }
    // Every other line (pointer, keys, resize, front, hide, locale, ...)
    // asks nothing of this app.
}

} // namespace

// Ended itself (the launch script's SIGTERM): its app ends with it, as
// Android's apps end with Android.
void end_app(Agent &a) {
    stop_app(a);
    for (int i = 0; a.app > 0 && i < 40; i++) {
        usleep(50000);
        reap(a);
    }
    if (a.app > 0) kill(a.app, SIGKILL);
}

int main() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction end = {};
    end.sa_handler = on_end;
    sigaction(SIGTERM, &end, nullptr);
    sigaction(SIGINT, &end, nullptr);
    Agent a;
    // The HAL service makes the layer list before the display app starts.
    for (int i = 0; !read_display(a); i++) {
        if (i == 600) {
            fprintf(stderr, "demo_agent: no layer list in %s\n", kTmp);
            return 1;
        }
        usleep(100000);
    }
    write_tasks(a);
    publish_apps();
    char p[256];
    path_of(p, sizeof p, "tarvel-cmd");
    // Read-write, so that the FIFO never reads as ended between writers.
    int fd = open(p, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "demo_agent: %s: %s\n", p, strerror(errno));
        return 1;
    }
    printf("demo_agent: ready, display %dx%d\n", a.width, a.height);
    fflush(stdout);
    static char line[8192];
    size_t have = 0;
    while (!g_ended) {
        pollfd in = {fd, POLLIN, 0};
        int n = poll(&in, 1, 250);
        reap(a);
        if (n <= 0) continue;
        ssize_t got = read(fd, line + have, sizeof line - 1 - have);
        if (got <= 0) continue;
        have += (size_t)got;
        line[have] = 0;
        char *start = line, *nl;
        while ((nl = strchr(start, '\n'))) {
            *nl = 0;
            command(a, start);
            start = nl + 1;
        }
        have = strlen(start);
        memmove(line, start, have);
        // A line longer than the buffer asks nothing of this app.
        if (have == sizeof line - 1) have = 0;
    }
    end_app(a);
    return 0;
}
