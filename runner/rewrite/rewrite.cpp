#include "runner/rewrite/rewrite.h"

#include "platform/page.h"
#include "platform/slots.h"
#include "platform/vm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int tarvel_tp_slot, tarvel_scs_slot, tarvel_x18_slot, tarvel_exa_slot, tarvel_exv_slot, tarvel_hoststack_slot;

[[noreturn]] static void die(const char *msg) {
    fprintf(stderr, "tarvel: rewrite: %s\n", msg);
    exit(2);
}

void tarvel_rewrite_init() {
    if (!tarvel_slots_check()) die("TSD slot out of range");
    if (tarvel_slots[TARVEL_SLOT_TP] != 0)
        die("the fixed thread-specific slot for the guest's thread pointer is in use");
    tarvel_x18_slot = TARVEL_SLOT_X18;
    tarvel_exa_slot = TARVEL_SLOT_EXA;
    tarvel_exv_slot = TARVEL_SLOT_EXV;
    tarvel_scs_slot = TARVEL_SLOT_SCS;
    tarvel_hoststack_slot = TARVEL_SLOT_HOSTSTACK;
    tarvel_tp_slot = TARVEL_SLOT_TP;
}

void tarvel_thread_setup() {
    void *p = tarvel_vm_map_aligned(0x48000, TARVEL_PAGE, PROT_NONE);
    if (!p || mprotect((char *)p + TARVEL_PAGE, 0x40000, PROT_READ | PROT_WRITE) != 0) die("scs alloc");
    tarvel_slots[TARVEL_SLOT_SCS] = (uint64_t)(uintptr_t)p + TARVEL_PAGE;
    uint64_t fp = (uint64_t)(uintptr_t)__builtin_frame_address(0);
    tarvel_slots[TARVEL_SLOT_HOSTSTACK] = (fp - 4096) & ~15ull;
}

void tarvel_rewrite(uint64_t, uint64_t) {}

int tarvel_rewrite_try(uint64_t, uint64_t) { return 1; }

void tarvel_spare_add(uint64_t, uint64_t) {}

int tarvel_arena_overlap(uint64_t, uint64_t) { return 0; }
