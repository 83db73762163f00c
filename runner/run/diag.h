// Diagnostics hooks used at start-up.
#pragma once
#include <signal.h>

// Registers the private descriptor that mirrors the guest's standard output.
void tarvel_stdio_mirror_set(int fd);
extern int g_stdio_mirror;

// SIGUSR1: dump requests and signals posted by other runners.
void tarvel_dump_handler(int sig, siginfo_t *si, void *uc);

// The statistics written when the runner ends the process: with TARVEL_STATS
// set, the exit line with the rewriter's counters, the W^X line and the
// code-sharing line.
void tarvel_report_exit(int status);
