// Services started and stopped by ctl. properties, each from a launch spec of
// its own; the reaping of every child; and the stop handler.
#include "initd/initd.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Runs services as child processes out of a fixed table. service_control turns a property into a
// start or a kill, and start_service records the new pid in a slot. The slot is released later,
// when reap_children collects the exit and service_reaped clears the pid. Both ends of that path
// publish the state as init.svc.<name>. The stop handler reads the same table from signal context.
void zygote_kill_all();

namespace {
constexpr int SERVICES_MAX = 32;
constexpr size_t SERVICE_NAME_MAX = 63;

struct service {
    char name[SERVICE_NAME_MAX + 1];
    // Volatile because stop_handler can read it between any two steps of the main code.
    volatile int pid; // 0 = not running
};
service g_services[SERVICES_MAX];

service *find_service(const char *name) {
    for (service &s : g_services)
        if (s.name[0] && strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

void set_state(const char *name, const char *state) {
    char prop[128];
    snprintf(prop, sizeof prop, "init.svc.%s", name);
    prop_store(prop, state, true);
}

void start_service(const char *name) {
    service *s = find_service(name);
    if (s && s->pid > 0) return;
    // A slot is free when its service has stopped, even if it still bears that name. With all 32
    // running, s stays null and the check below ends the start.
    if (!s)
        for (service &e : g_services)
            if (!e.name[0] || e.pid == 0) {
                s = &e;
                break;
            }
    char spec[4200], out[4200], err[4200];
    snprintf(spec, sizeof spec, "%s/svc-%s.spec", g_specdir, name);
    if (!s || access(spec, R_OK) != 0) {
        say("no launch spec for service %s (%s): not started\n", name, spec);
        return;
    }
    snprintf(out, sizeof out, "%s/svc-%s.out", g_logdir, name);
    snprintf(err, sizeof err, "%s/svc-%s.err", g_logdir, name);
    int ofd = open_log(out), efd = open_log(err);
    int pid = ofd >= 0 && efd >= 0 ? spawn_runner(spec, ofd, efd, spawn_env{}) : -1;
    if (ofd >= 0) close(ofd);
    if (efd >= 0) close(efd);
    if (pid < 0) {
        say("service %s: cannot start it (log %s)\n", name, err);
        return;
    }
    // The slot is written only after the spawn worked, so a failed start leaves it as it was.
    snprintf(s->name, sizeof s->name, "%s", name);
    s->pid = pid;
    set_state(name, "running");
    say("started service %s as pid %d\n", name, pid);
}

// Runs in signal context, so it keeps to calls such as kill and _exit that are allowed there;
// zygote_kill_all is bound by the same rule.
void stop_handler(int) {
    for (const service &s : g_services)
        if (s.pid > 0) kill(s.pid, SIGKILL);
    zygote_kill_all();
    _exit(0);
}
} // namespace

void service_control(const char *name, const char *value) {
    if (!g_runner || strlen(value) > SERVICE_NAME_MAX) return;
    const char *action = name + 4;
    char svc[SERVICE_NAME_MAX + 1];
    // ctl.interface_start with aidl/foo becomes a start of aidl-foo, whose spec is
    // svc-aidl-foo.spec.
    if (strcmp(action, "interface_start") == 0 && strncmp(value, "aidl/", 5) == 0) {
        snprintf(svc, sizeof svc, "aidl-%s", value + 5);
        action = "start";
    } else {
        snprintf(svc, sizeof svc, "%s", value);
    }
    // The name goes into the spec and log paths, so a slash would lead to another directory.
    if (strchr(svc, '/') || !svc[0]) return;
    if (strcmp(action, "start") == 0) start_service(svc);
    if (strcmp(action, "stop") == 0) {
        service *s = find_service(svc);
        if (s && s->pid > 0) kill(s->pid, SIGKILL);
    }
}

bool service_reaped(int pid, int status) {
    for (service &s : g_services)
        if (s.pid == pid && pid > 0) {
            s.pid = 0;
            set_state(s.name, "stopped");
            say("service %s (pid %d) exited, status %#x\n", s.name, pid, status);
            return true;
        }
    return false;
}

void reap_children() {
    int status, pid;
    // One pass collects all children that have exited so far; waitpid gives 0 when the rest still
    // run and -1 when there are none.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        lmkd_forget(pid);
        if (!zygote_reaped(pid, status)) service_reaped(pid, status);
    }
}

void stop_handler_install() {
    struct sigaction sa = {};
    sa.sa_handler = stop_handler;
    sigfillset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}
