// Processes and their ids.
#pragma once
#include <cstdint>

void tarvel_set_guest_ids(int64_t uid, int64_t gid);
// Start-up: a guest uid or gid still unset becomes the host's.
void tarvel_ids_init();
void tarvel_pdeathsig_init();
// The parent-death signal (prctl PR_SET_PDEATHSIG, PR_GET_PDEATHSIG).
void tarvel_pdeathsig_set(int sig);
int tarvel_pdeathsig_get();
int64_t tarvel_guest_uid();
int64_t tarvel_guest_gid();
// Fills g_ids and the capability words on first use.
void tarvel_ids_fill();
