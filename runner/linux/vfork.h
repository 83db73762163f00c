// vfork children running on their parent's thread.
#pragma once
#include <cstdint>

struct lx_call;

// clone with CLONE_VM and CLONE_VFORK without CLONE_THREAD: the child runs
// first, on this thread, on the caller's stack (none given, or the caller's
// own, as glibc's vfork gives) or on the stack given; 0 or -errno.
int64_t tarvel_vfork_start(const lx_call &c);

// A call of a vfork child (the thread has a vfork record): its result, or
// TARVEL_VF_NONE when the call runs as in any thread.
int64_t tarvel_vfork_call(const lx_call &c);
constexpr int64_t TARVEL_VF_NONE = INT64_MIN;
