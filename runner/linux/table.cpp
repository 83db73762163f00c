// The system-call table, expanded from calls.def. Numbers not listed, and the
// UNIMPL rows, are unimplemented.
#include "runner/linux/calls.h"

#include <array>

namespace {

using namespace lx_row;

#define LX_FN_HANDLED(fn) fn
#define LX_FN_ACCEPT(fn) nullptr
#define LX_FN_QUIET(fn) nullptr
#define LX_FN_UNIMPL(fn) nullptr
constexpr lx_entry k_calls[] = {
#define X(nr, name, cls, fn, flags, note) {nr, #name, LX_##cls, LX_FN_##cls(fn), flags, note},
#include LX_CALLS_DEF
#undef X
};

constexpr int k_ncalls = sizeof k_calls / sizeof k_calls[0];

// The list's own rules, checked as it is compiled: numbers rising and inside
// the table, flag fields inside their ranges.
constexpr bool rows_well_formed() {
    int last = LX_TABLE_LO - 1;
    for (const lx_entry &e : k_calls) {
        if (e.nr <= last || e.nr > LX_TABLE_HI) return false;
        last = e.nr;
        lx_flags f = e.flags;
        if (lx_trace_of(f) == 3 || lx_trace_arg(f) > 5 || lx_vf_of(f) > LX_VF_OWN) return false;
        if (lx_trace_of(f) == LX_TRACE_NONE && lx_trace_arg(f)) return false;
        if ((f & LXF_SIGPIPE_UNLESS) && !(f & LXF_SIGPIPE)) return false;
        lx_vf_kind k = lx_vf_of(f);
        if ((k == LX_VF_FD_ARGS || k == LX_VF_DIR_ARGS) && !lx_vf_mask(f)) return false;
        if (k != LX_VF_MAKES_FD && lx_vf_cloexec_arg(f)) return false;
    }
    return true;
}
static_assert(rows_well_formed(), "calls.def: rows out of number order, outside the table, or with a bad flag");
static_assert(k_ncalls < 65535);

// Number to table index + 1; one 16-bit load per call.
constexpr auto k_route = [] {
    std::array<uint16_t, LX_TABLE_HI + 1> r{};
    for (int i = 0; i < k_ncalls; i++) r[k_calls[i].nr] = (uint16_t)(i + 1);
    return r;
}();

}  // namespace

constinit const std::array<lx_flags, LX_TABLE_HI + 1> tarvel_call_flag_words = [] {
    std::array<lx_flags, LX_TABLE_HI + 1> w{};
    for (const lx_entry &e : k_calls) w[e.nr] = e.flags;
    return w;
}();

namespace {

const lx_entry *row_of(uint64_t nr) {
    if (nr < LX_TABLE_LO || nr > LX_TABLE_HI) return nullptr;
    uint16_t i = k_route[nr];
    return i ? &k_calls[i - 1] : nullptr;
}

}  // namespace

const lx_entry *tarvel_call_entry(uint64_t nr) {
    const lx_entry *e = row_of(nr);
    return e && e->cls != LX_UNIMPL ? e : nullptr;
}

lx_class tarvel_call_class(uint64_t nr) {
    const lx_entry *e = row_of(nr);
    return e ? e->cls : LX_UNIMPL;
}

const lx_entry *tarvel_call_rows(int *count) {
    *count = k_ncalls;
    return k_calls;
}
