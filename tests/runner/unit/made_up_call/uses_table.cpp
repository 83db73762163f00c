// A program on the call table expanded from made_up.def. Built with
// DEFINE_HANDLER it links; without, the table's reference to the missing
// handler must fail the link.
#include "runner/linux/calls.h"

#ifdef DEFINE_HANDLER
int64_t lx_made_up_call(const lx_call &) { return 7; }
#endif

int main() {
    lx_call c{LX_NR_made_up_call, {}, nullptr, nullptr};
    const lx_entry *e = tarvel_call_entry(LX_NR_made_up_call);
    return e && e->fn(c) == 7 ? 0 : 1;
}
