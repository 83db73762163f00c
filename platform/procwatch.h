// Process-exit watches: a set of processes whose ends one thread waits for
// (the host's process-exit events; here pidfds in an epoll set).
#pragma once

// A new watch set (close-on-exec), or -1 with errno.
int tarvel_pw_create();
// Adds pid: 0, or -errno (-ESRCH when the process no longer exists).
int tarvel_pw_add(int set, int pid);
// Waits for an ended process of the set and drops it from the set: its pid,
// or -errno (-EINTR included).
int tarvel_pw_wait(int set);
