// Every Linux system call the runner knows, as the one list in calls.def
// expands it: the classes, the handlers' declarations, the table entry that
// the dispatcher and the tools read alike, and the per-call flags that the
// trace, the signal paths, the vfork child and the hang report ask about.
#pragma once
#include "runner/linux/callnr.h"
#include "runner/linux/syscall.h"

#include <array>
#include <cstdint>

enum lx_class : uint8_t {
    LX_UNIMPL,   // reported (at most three times per number), -ENOSYS
    LX_HANDLED,  // routed to its handler
    LX_QUIET,    // -ENOSYS without a report and uncounted
    LX_ACCEPT,   // 0, nothing done, arguments not examined
};

// A call's flags, one word (the row's flags column):
//   bits 0-1 the traced argument's kind, 2-4 its index
//   5 may not return, 6 never restarted, 7 EINTR kept
//   8 SIGPIPE on EPIPE, 9 not with MSG_NOSIGNAL, 10-12 the flags argument
//   13 watched memory call, 14-15 what a hang report describes
//   16-18 the vfork child's kind, 19-24 its argument mask, 25-27 the
//   close-on-exec argument (6 never, 7 always), 28 the bit is memfd's
using lx_flags = uint64_t;

enum lx_trace_kind : uint8_t { LX_TRACE_NONE, LX_TRACE_PATH, LX_TRACE_SOCKADDR };
enum lx_hang_kind : uint8_t { LX_HANG_NONE, LX_HANG_FUTEX, LX_HANG_POLL, LX_HANG_EPOLL };
enum lx_vf_kind : uint8_t {
    LX_VF_PLAIN,     // served as in any thread
    LX_VF_FD_ARGS,   // the arguments in the mask are descriptors
    LX_VF_DIR_ARGS,  // the arguments in the mask are directory descriptors (AT_FDCWD passes)
    LX_VF_MAKES_FD,  // the result is a new descriptor; the mask names the directory argument
    LX_VF_IGNORED,   // the child's change would be the parent's: nothing is done, 0
    LX_VF_OWN,       // served on the child's own state by the vfork code
};

constexpr lx_flags LXF_MAY_NOT_RETURN = 1ull << 5, LXF_NEVER_RESTARTED = 1ull << 6, LXF_EINTR_KEPT = 1ull << 7,
                   LXF_SIGPIPE = 1ull << 8, LXF_SIGPIPE_UNLESS = 1ull << 9, LXF_WATCHED_MEMORY = 1ull << 13,
                   LXF_VF_MFD_BIT = 1ull << 28;
constexpr int LXF_VF_NEVER = 6, LXF_VF_ALWAYS = 7;

constexpr lx_trace_kind lx_trace_of(lx_flags f) { return (lx_trace_kind)(f & 3); }
constexpr int lx_trace_arg(lx_flags f) { return (int)(f >> 2 & 7); }
constexpr lx_hang_kind lx_hang_of(lx_flags f) { return (lx_hang_kind)(f >> 14 & 3); }
constexpr lx_vf_kind lx_vf_of(lx_flags f) { return (lx_vf_kind)(f >> 16 & 7); }
constexpr uint8_t lx_vf_mask(lx_flags f) { return (uint8_t)(f >> 19 & 63); }
constexpr int lx_vf_cloexec_arg(lx_flags f) { return (int)(f >> 25 & 7); }
constexpr uint64_t lx_vf_cloexec_bit(lx_flags f) { return f & LXF_VF_MFD_BIT ? 1 : 02000000; }
// Whether an EPIPE of the call with these arguments raises SIGPIPE.
constexpr bool lx_raises_sigpipe(lx_flags f, const uint64_t *a) {
    constexpr uint64_t MSG_NOSIGNAL_ = 0x4000;
    if (!(f & LXF_SIGPIPE)) return false;
    return !(f & LXF_SIGPIPE_UNLESS) || !(a[f >> 10 & 7] & MSG_NOSIGNAL_);
}

// The words the flags column of calls.def is written in.
namespace lx_row {
constexpr lx_flags PATH_ARG(int i) { return LX_TRACE_PATH | (lx_flags)i << 2; }
constexpr lx_flags SOCKADDR_ARG(int i) { return LX_TRACE_SOCKADDR | (lx_flags)i << 2; }  // length at i + 1
constexpr lx_flags MAY_NOT_RETURN = LXF_MAY_NOT_RETURN, NEVER_RESTARTED = LXF_NEVER_RESTARTED,
                   EINTR_KEPT = LXF_EINTR_KEPT, SIGPIPE_ON_EPIPE = LXF_SIGPIPE, WATCHED_MEMORY = LXF_WATCHED_MEMORY;
constexpr lx_flags SIGPIPE_UNLESS_NOSIGNAL(int flags_arg) {
    return LXF_SIGPIPE | LXF_SIGPIPE_UNLESS | (lx_flags)flags_arg << 10;
}
constexpr lx_flags HANG_FUTEX = (lx_flags)LX_HANG_FUTEX << 14, HANG_POLL = (lx_flags)LX_HANG_POLL << 14,
                   HANG_EPOLL = (lx_flags)LX_HANG_EPOLL << 14;
constexpr lx_flags vf_kind(lx_vf_kind k) { return (lx_flags)k << 16; }
template <typename... I> constexpr lx_flags vf_args(I... i) { return ((1ull << (19 + i)) | ... | 0); }
template <typename... I> constexpr lx_flags VF_FDS(I... i) { return vf_kind(LX_VF_FD_ARGS) | vf_args(i...); }
template <typename... I> constexpr lx_flags VF_DIRS(I... i) { return vf_kind(LX_VF_DIR_ARGS) | vf_args(i...); }
constexpr lx_flags CLOEXEC_IN(int i) { return (lx_flags)i << 25; }  // the flag is 0x80000, as O_CLOEXEC
constexpr lx_flags MFD_CLOEXEC_IN(int i) { return (lx_flags)i << 25 | LXF_VF_MFD_BIT; }
constexpr lx_flags CLOEXEC_NEVER = (lx_flags)LXF_VF_NEVER << 25, CLOEXEC_ALWAYS = (lx_flags)LXF_VF_ALWAYS << 25;
constexpr lx_flags VF_NEW_FD(lx_flags cloexec) { return vf_kind(LX_VF_MAKES_FD) | cloexec; }
constexpr lx_flags VF_NEW_FD_AT(int dir_arg, lx_flags cloexec) { return VF_NEW_FD(cloexec) | vf_args(dir_arg); }
constexpr lx_flags VF_IGNORED = vf_kind(LX_VF_IGNORED), VF_OWN = vf_kind(LX_VF_OWN);
}  // namespace lx_row

constexpr int LX_TABLE_LO = 5, LX_TABLE_HI = 441;

struct lx_entry {
    uint16_t nr;
    const char *name;
    lx_class cls;
    lx_handler fn;  // for LX_HANDLED
    lx_flags flags;
    const char *note;  // how the call is answered
};

// The table entry of a number, or null (unimplemented).
const lx_entry *tarvel_call_entry(uint64_t nr);
// The class of a number as the dispatcher treats it.
lx_class tarvel_call_class(uint64_t nr);
// The flags of every number of the table, for the query below: one load on
// every call's path.
extern const std::array<lx_flags, LX_TABLE_HI + 1> tarvel_call_flag_words;
// The flags of a number; 0 for one the list does not have.
inline lx_flags tarvel_call_flags(uint64_t nr) { return nr <= LX_TABLE_HI ? tarvel_call_flag_words[nr] : 0; }
// Every row of the list, in number order, and their count.
const lx_entry *tarvel_call_rows(int *count);
// Serves a call through the table alone, as dispatch does after the vfork
// child's turn.
int64_t tarvel_call_run(const lx_call &c);

// The handlers, one per HANDLED row, named lx_<call>; each area defines its
// own in its file.
#define LX_DECLARE_HANDLED(fn) int64_t fn(const lx_call &c);
#define LX_DECLARE_ACCEPT(fn)
#define LX_DECLARE_QUIET(fn)
#define LX_DECLARE_UNIMPL(fn)
#define X(nr, name, cls, fn, flags, note) LX_DECLARE_##cls(fn)
#include LX_CALLS_DEF
#undef X
