// The host sandbox of a guest: the platform step that puts a runner, before
// its program is executed, into a domain the host's kernel enforces, so that
// code of the guest that gets past the runner (a raw system call, a write
// into the runner's own state) still reaches only what a guest may touch.
// Here the domain is a Landlock one; on the target host it is the system's
// sandbox profile.
//
// The guest domain allows: the guest root (read, write, make), its socket
// directory, the runner's scratch folder, the shared Mac folders that
// TARVEL_MOUNTS names, the host GL folder of TARVEL_ANGLE (read and map), and
// what the runner and the emulator read to start (their own files and
// libraries, the binfmt interpreter, /proc, a few devices); where the kernel
// has scopes, no signal to a process outside the domain and no connection to
// an abstract socket made outside it. An app's own domain, entered inside the
// guest domain, narrows the root to its system parts read-only and the app's
// own data, cache and the shared storage read-write.
//
// Domains are inherited across fork and execve and never widen. Two domains
// entered one after the other by the same starter are siblings, whose
// processes may not signal each other: a starter that starts several runners
// of one guest starts them through one spawner (below).
#pragma once
#include <cstddef>

// The Landlock ABI the kernel offers, 0 when it has none (or refuses it).
int tarvel_confine_abi();

// What the kernel of that ABI does not enforce, as one sentence ending in a
// full stop; empty when it enforces everything the domains ask.
const char *tarvel_confine_gaps(int abi);

// Whether a missing or partial sandbox is an error (TARVEL_CONFINE_REQUIRE=1).
bool tarvel_confine_required();

// What a domain is built from.
struct tarvel_confine_opts {
    const char *root = nullptr;    // the guest root, as given to the runner
    const char *program = nullptr; // the runner (read and execute); may be null
    const char *spec = nullptr;    // its launch spec (read); may be null
    const char *spec_dirs[2] = {}; // folders the starter writes launch specs in (read)
    const char *app = nullptr;     // the package of an app's own domain, or null
};

// The ruleset descriptors of a domain, made in the starter before any fork.
struct tarvel_domain {
    int guest = -1; // the guest domain's ruleset, -1 without Landlock
    int app = -1;   // the app's own ruleset, -1 when none is asked or possible
    int abi = 0;
};

// Builds the rulesets. Returns 0; -1 with a reason in why when a ruleset
// cannot be made although the kernel has Landlock (a root that cannot be
// opened, a package name that is not one). Without Landlock it returns 0
// with no rulesets: the runner then runs as the kernel lets it.
int tarvel_confine_prepare(const tarvel_confine_opts &o, tarvel_domain *d, char *why, size_t whylen);

// The app's own ruleset (o.app) alone, for a starter whose guest domain is
// made already: a descriptor or -1 with a reason in why.
int tarvel_confine_app_ruleset(const tarvel_confine_opts &o, char *why, size_t whylen);

// Enters a ruleset: no new privileges, then the domain. Async-signal-safe
// (for a child between fork and exec). 0, or -1 with errno.
int tarvel_confine_enter(int ruleset);

void tarvel_confine_close(tarvel_domain *d);

// A process inside a guest domain that starts programs for its starter, so
// that every runner the starter starts shares the one domain. The starter
// becomes a subreaper: what the spawner starts is the starter's child, which
// it waits for and signals as its own.
struct tarvel_spawner {
    int sock = -1;
    int pid = -1;
};

// Forks the spawner, which enters ruleset (-1: none) and serves requests
// until the socket closes or the starter dies. 0, or -1 with errno.
int tarvel_spawner_start(int ruleset, tarvel_spawner *s);

// Starts path with argv and envp: its descriptors 0, 1 and 2 are fds[0..2]
// (-1 keeps the spawner's /dev/null), every other descriptor is closed; it
// enters app_ruleset first when that is not -1 and leads a process group of
// its own when new_group. Returns the pid (a child of the starter) or -1.
// Not safe to call from two threads at once.
int tarvel_spawner_run(tarvel_spawner *s, const char *path, char *const argv[], char *const envp[],
                       const int fds[3], int app_ruleset, bool new_group);

void tarvel_spawner_stop(tarvel_spawner *s);
