// Information about other host processes.
#pragma once
#include <cstdint>

// Start time of a process in microseconds of the real-time clock, or -1.
int64_t tarvel_proc_start_us(int pid);

// The process's physical memory footprint in bytes (its private resident and
// swapped-out memory), or -1 when it cannot be read.
int64_t tarvel_proc_footprint(int pid);

// Whether the process is stopped (by SIGSTOP and its kin, or a tracer): it
// makes no progress until it is continued. False when it cannot be told.
bool tarvel_proc_stopped(int pid);

// The pid of the process at the other end of a connected Unix socket, or -1.
int tarvel_peer_pid(int fd);
