/* A stand-in for Android's guest agent: reads the display app's lines from
   the commands FIFO and answers through the agent files, as the agent would.
   The task set starts from agent-tasks.txt ("task id l t r b pids pkg
   [words]", "self" in pids standing for this process); resize, close and
   front lines change it and the tasks file is written anew. Every line read
   is appended to agent-log.txt, with what the clip and window-kinds files
   held when "clipfile" and "solo" came. Lines starting "x-" come from tests:
   x-task <task line> (add or replace), x-state <id> <word> (the state word of
   the next tasks file), x-file <name> <text...> (write an agent file),
   x-keep <id> (close lines for the task are not obeyed), x-quit.
   The app list: agent-apps.txt, when there, is published as tarvel-apps.txt
   at the start and again on x-apps (the icons in tarvel-icons are the
   test's). App operations are obeyed as Android would and answered in
   tarvel-install.txt: start (the app's task comes to the front, or a new
   one is made), install (each guest path is read; its size is logged; the
   answer names the first),
   install-cancel, uninstall (the app leaves the list), clear-cache,
   clear-data, force-stop (the app's tasks go). x-answer <outcome> sets the
   outcome of the next answer ("Success" otherwise).
   Usage: guest_agent <agent folder> */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_TASKS 16

struct task {
    int id, l, t, r, b;
    char pids[128], pkg[128], words[128], state[16];
};

static struct task tasks[MAX_TASKS];
static int ntasks;
static const char *dir;
static int log_fd = -1;
static int kept_id = -1;
static int next_id = 100;
static char answer[1024];

static void path_of(char *out, size_t n, const char *name) { snprintf(out, n, "%s/%s", dir, name); }

static void put(const char *name, const char *text) {
    char p[512], tmp[520];
    path_of(p, sizeof p, name);
    snprintf(tmp, sizeof tmp, "%s.new", p);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (write(fd, text, strlen(text)) < 0) perror("guest_agent: write");
    close(fd);
    rename(tmp, p);
}

static void log_text(const char *text) {
    if (log_fd >= 0 && write(log_fd, text, strlen(text)) < 0) perror("guest_agent: log");
}

static void write_tasks(void) {
    static char text[8192];
    size_t off = 0;
    for (int i = 0; i < ntasks; i++) {
        struct task *t = &tasks[i];
        off += snprintf(text + off, sizeof text - off, "task %d %d %d %d %d %s %s%s%s%s%s\n", t->id, t->l, t->t,
                        t->r, t->b, t->pids, t->pkg, t->state[0] ? " " : "", t->state, t->words[0] ? " " : "",
                        t->words);
        t->state[0] = 0;
    }
    snprintf(text + off, sizeof text - off, "end agent\n");
    put("tarvel-tasks.txt", text);
}

static struct task *find(int id) {
    for (int i = 0; i < ntasks; i++)
        if (tasks[i].id == id) return &tasks[i];
    return NULL;
}

/* "task id l t r b pids pkg [words]" into the table. */
static void take_task(const char *line) {
    struct task t = {0};
    int used = 0;
    if (sscanf(line, "task %d %d %d %d %d %127s %127s %n", &t.id, &t.l, &t.t, &t.r, &t.b, t.pids, t.pkg, &used) < 7)
        return;
    if (used > 0) snprintf(t.words, sizeof t.words, "%s", line + used);
    if (!strcmp(t.pids, "self")) snprintf(t.pids, sizeof t.pids, "%d", (int)getpid());
    struct task *old = find(t.id);
    if (old)
        *old = t;
    else if (ntasks < MAX_TASKS)
        tasks[ntasks++] = t;
}

static void append_file(const char *name) {
    char p[512], buf[4096];
    path_of(p, sizeof p, name);
    int fd = open(p, O_RDONLY);
    if (fd < 0) return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return;
    buf[n] = 0;
    log_text(name);
    log_text(": ");
    log_text(buf);
}

/* Appends one whole result line. */
static void result(const char *op, const char *pkg, const char *success) {
    char p[512], text[2048];
    path_of(p, sizeof p, "tarvel-install.txt");
    snprintf(text, sizeof text, "%s %s: %s\n", op, pkg, answer[0] ? answer : success);
    answer[0] = 0;
    int fd = open(p, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, text, strlen(text)) < 0) perror("guest_agent: result");
    close(fd);
}

/* agent-apps.txt as the app list, without the apps uninstalled since. */
static char removed[32][128];
static int nremoved;
static void publish_apps(void) {
    char p[512];
    path_of(p, sizeof p, "agent-apps.txt");
    FILE *f = fopen(p, "r");
    if (!f) return;
    static char text[1 << 20];
    size_t off = 0;
    char line[1024];
    while (fgets(line, sizeof line, f) && off + strlen(line) < sizeof text) {
        char pkg[256] = "";
        int skip = 0;
        if (sscanf(line, "app %255s", pkg) == 1)
            for (int i = 0; i < nremoved; i++) skip |= !strcmp(pkg, removed[i]);
        if (skip) continue;
        memcpy(text + off, line, strlen(line));
        off += strlen(line);
    }
    fclose(f);
    text[off] = 0;
    put("tarvel-apps.txt", text);
}

static void start_app(const char *pkg) {
    for (int i = 0; i < ntasks; i++)
        if (!strcmp(tasks[i].pkg, pkg)) {
            struct task k = tasks[i];
            memmove(&tasks[1], &tasks[0], i * sizeof tasks[0]);
            tasks[0] = k;
            write_tasks();
            return;
        }
    if (ntasks >= MAX_TASKS) return;
    memmove(&tasks[1], &tasks[0], ntasks * sizeof tasks[0]);
    struct task t = {next_id++, 0, 0, 480, 800, "0", "", "", ""};
    snprintf(t.pkg, sizeof t.pkg, "%s", pkg);
    tasks[0] = t;
    ntasks++;
    write_tasks();
}

static void install(char *paths) {
    char first[512] = "", *save = NULL;
    int missing = 0;
    for (char *g = strtok_r(paths, " ", &save); g; g = strtok_r(NULL, " ", &save)) {
        struct stat st;
        char note[600];
        if (stat(g, &st) != 0 || st.st_size == 0) missing = 1;
        snprintf(note, sizeof note, "agent: staged %s %lld\n", g, missing ? -1LL : (long long)st.st_size);
        log_text(note);
        if (!first[0]) snprintf(first, sizeof first, "%s", g);
    }
    result("install", first, missing ? "Failure [INSTALL_PARSE_FAILED_NOT_APK: no file]" : "Success");
}

static void command(char *line) {
    int id, l, t, r, b;
    log_text(line);
    log_text("\n");
    if (sscanf(line, "resize %d %d %d %d %d", &id, &l, &t, &r, &b) == 5) {
        struct task *k = find(id);
        if (k) {
            k->l = l, k->t = t, k->r = r, k->b = b;
            write_tasks();
        }
    } else if (sscanf(line, "close %d", &id) == 1 && id != kept_id) {
        for (int i = 0; i < ntasks; i++)
            if (tasks[i].id == id) {
                memmove(&tasks[i], &tasks[i + 1], (ntasks - i - 1) * sizeof tasks[0]);
                ntasks--;
                write_tasks();
                break;
            }
    } else if (sscanf(line, "front %d", &id) == 1) {
        for (int i = 0; i < ntasks; i++)
            if (tasks[i].id == id && i > 0) {
                struct task k = tasks[i];
                memmove(&tasks[1], &tasks[0], i * sizeof tasks[0]);
                tasks[0] = k;
                write_tasks();
                break;
            }
    } else if (!strcmp(line, "clipfile")) {
        append_file("tarvel-clip-mac.txt");
    } else if (!strcmp(line, "solo")) {
        append_file("tarvel-solo.txt");
    } else if (!strncmp(line, "x-task ", 7)) {
        take_task(line + 7);
        write_tasks();
    } else if (!strncmp(line, "x-state ", 8)) {
        char word[16];
        struct task *k;
        if (sscanf(line + 8, "%d %15s", &id, word) == 2 && (k = find(id))) {
            snprintf(k->state, sizeof k->state, "%s", word);
            write_tasks();
        }
    } else if (!strncmp(line, "x-file ", 7)) {
        char name[128];
        int used = 0;
        if (sscanf(line + 7, "%127s %n", name, &used) == 1 && used > 0 && !strchr(name, '/')) {
            char text[4096];
            snprintf(text, sizeof text, "%s\n", line + 7 + used);
            put(name, text);
        }
    } else if (!strncmp(line, "start ", 6)) {
        start_app(line + 6);
    } else if (!strncmp(line, "install ", 8)) {
        install(line + 8);
    } else if (!strcmp(line, "install-cancel")) {
        result("install", "-", "cancelled");
    } else if (!strncmp(line, "uninstall ", 10)) {
        if (nremoved < 32) snprintf(removed[nremoved++], sizeof removed[0], "%s", line + 10);
        publish_apps();
        result("uninstall", line + 10, "Success");
    } else if (!strncmp(line, "clear-cache ", 12)) {
        result("clear-cache", line + 12, "Success 2048");
    } else if (!strncmp(line, "clear-data ", 11)) {
        result("clear-data", line + 11, "Success");
    } else if (!strncmp(line, "force-stop ", 11)) {
        int changed = 0;
        for (int i = ntasks - 1; i >= 0; i--)
            if (!strcmp(tasks[i].pkg, line + 11) && tasks[i].id != kept_id) {
                memmove(&tasks[i], &tasks[i + 1], (ntasks - i - 1) * sizeof tasks[0]);
                ntasks--;
                changed = 1;
            }
        if (changed) write_tasks();
    } else if (!strncmp(line, "x-answer ", 9)) {
        snprintf(answer, sizeof answer, "%s", line + 9);
    } else if (!strcmp(line, "x-apps")) {
        publish_apps();
    } else if (sscanf(line, "x-keep %d", &id) == 1) {
        kept_id = id;
    } else if (!strcmp(line, "x-quit")) {
        exit(0);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: guest_agent <agent folder>\n");
        return 2;
    }
    dir = argv[1];
    char p[512];
    path_of(p, sizeof p, "agent-log.txt");
    log_fd = open(p, O_WRONLY | O_CREAT | O_APPEND, 0644);
    path_of(p, sizeof p, "agent-tasks.txt");
    FILE *f = fopen(p, "r");
    char line[4096];
    while (f && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        take_task(line);
    }
    if (f) fclose(f);
    write_tasks();
    publish_apps();
    path_of(p, sizeof p, "tarvel-cmd");
    /* Read-write, so the FIFO never reads as ended between writers. */
    int fd = open(p, O_RDWR);
    if (fd < 0) {
        perror("guest_agent: commands FIFO");
        return 1;
    }
    log_text("ready\n");
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, line + have, sizeof line - 1 - have);
        if (n <= 0) return 1;
        have += (size_t)n;
        line[have] = 0;
        char *start = line, *nl;
        while ((nl = strchr(start, '\n'))) {
            *nl = 0;
            command(start);
            start = nl + 1;
        }
        have = strlen(start);
        memmove(line, start, have);
        if (have == sizeof line - 1) have = 0;
    }
}
