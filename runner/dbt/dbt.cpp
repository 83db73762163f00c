// The runner has no block translator yet: code that would need it ends the
// runner with a clear message instead of running wrongly.
#include "runner/dbt/dbt.h"

#include <unistd.h>

#include <cstdio>

void tarvel_dbt_init() {}

void tarvel_dbt_invalidate(uint64_t, uint64_t) {}

void tarvel_dbt_register(uint64_t, uint64_t) {}

void tarvel_dbt_native(uint64_t) {}

extern "C" void dbt_indirect() {
    static const char msg[] = "tarvel: this runner has no block translator (TARVEL_DBT_ALL)\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(2);
}
