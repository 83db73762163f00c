// What the generated GL adapters (hostgl_gen) are made of. An adapter takes
// the address of an argument block: one 8-byte slot per parameter in
// prototype order, 32-bit integers in the low half of theirs, pointers and
// 64-bit integers whole. It calls the host GL function of its name with those
// values and returns 0.
#pragma once
#include <cstdint>
#include <type_traits>

struct tarvel_adapter {
    const char *name; // "tarvel_adapt_" and the GL name
    uint64_t (*fn)(const uint64_t *block);
};
// The table, in ASCII order of the GL names.
extern const tarvel_adapter g_adapters[];
extern const int g_nadapters;

// The value of a slot as a parameter of type T.
template <typename T> inline T slot(uint64_t v) {
    if constexpr (std::is_pointer_v<T>)
        return (T)(uintptr_t)v;
    else if constexpr (sizeof(T) <= 4)
        return (T)(uint32_t)v;
    else
        return (T)v;
}

// Parameters of a function type that take an integer register or stack slot.
template <typename F> struct tarvel_wide_of;
template <typename R, typename... A> struct tarvel_wide_of<R(A...)> {
    static constexpr int n = (0 + ... + (std::is_floating_point_v<A> ? 0 : 1));
};
template <typename F> constexpr int wide_params() {
    return tarvel_wide_of<F>::n;
}

// The host function of an adapter, looked up on its first call and kept.
// Null when the host GL lacks it (said once): the adapter then does nothing.
void *tarvel_adapter_lookup(const char *gl_name);
template <typename F> F *tarvel_adapter_target(F **cache, const char *gl_name) {
    F *const missing = reinterpret_cast<F *>(uintptr_t(1));
    F *p = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (!p) {
        p = (F *)tarvel_adapter_lookup(gl_name);
        if (!p) p = missing;
        __atomic_store_n(cache, p, __ATOMIC_RELAXED);
    }
    return p == missing ? nullptr : p;
}
