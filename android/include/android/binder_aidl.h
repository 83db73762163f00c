// What the interface stand-ins have in common, in place of generated code:
// a proxy's call writes the in-arguments in order, sends, reads the status
// header and then the out-arguments (pointers) in order; a stub's answer
// reads the in-arguments, calls the method, and writes the status header and
// the out-arguments. Every read is checked, so a truncated or oversized
// request fails as a whole before the method runs.
#pragma once
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace ndk::aidl {

// The interface version and hash every stub answers.
enum : transaction_code_t { GET_INTERFACE_HASH = 0x00fffffd, GET_INTERFACE_VERSION = 0x00fffffe };

template <class T> constexpr bool is_out = std::is_pointer_v<std::remove_cvref_t<T>>;
template <class T>
using value_of =
    std::remove_cvref_t<std::conditional_t<is_out<T>, std::remove_pointer_t<std::remove_cvref_t<T>>, T>>;

template <class... A>
ScopedAStatus call(const SpAIBinder &binder, transaction_code_t code, binder_flags_t flags, A &&...args) {
    ScopedAParcel in, out;
    binder_status_t s = AIBinder_prepareTransaction(binder.get(), in.getR());
    [[maybe_unused]] auto put = [&](auto &&a) {
        if constexpr (!is_out<decltype(a)>)
            if (s == STATUS_OK) s = AParcel_writeData(in.get(), a);
    };
    (put(args), ...);
    if (s != STATUS_OK) return ScopedAStatus::fromStatus(s);
    s = AIBinder_transact(binder.get(), code, in.getR(), out.getR(), flags);
    if (s != STATUS_OK) return ScopedAStatus::fromStatus(s);
    if (flags & FLAG_ONEWAY) return ScopedAStatus::ok();
    AStatus *st = nullptr;
    if ((s = AParcel_readStatusHeader(out.get(), &st)) != STATUS_OK) return ScopedAStatus::fromStatus(s);
    ScopedAStatus status(st);
    if (!status.isOk()) return status;
    [[maybe_unused]] auto get = [&](auto &&a) {
        if constexpr (is_out<decltype(a)>)
            if (s == STATUS_OK) s = AParcel_readData(out.get(), a);
    };
    (get(args), ...);
    return s == STATUS_OK ? std::move(status) : ScopedAStatus::fromStatus(s);
}

template <class I, class... A, size_t... N>
binder_status_t serve_impl(I *self, ScopedAStatus (I::*m)(A...), const AParcel *in, AParcel *out, bool oneway,
                           std::index_sequence<N...>) {
    std::tuple<value_of<A>...> v;
    binder_status_t s = STATUS_OK;
    [[maybe_unused]] auto get = [&](auto &x, auto tag) {
        if constexpr (!is_out<std::tuple_element_t<decltype(tag)::value, std::tuple<A...>>>)
            if (s == STATUS_OK) s = AParcel_readData(in, &x);
    };
    (get(std::get<N>(v), std::integral_constant<size_t, N>{}), ...);
    if (s != STATUS_OK) return s;
    [[maybe_unused]] auto arg = [](auto &x, auto tag) -> decltype(auto) {
        if constexpr (is_out<std::tuple_element_t<decltype(tag)::value, std::tuple<A...>>>)
            return &x;
        else
            return std::as_const(x);
    };
    ScopedAStatus st = (self->*m)(arg(std::get<N>(v), std::integral_constant<size_t, N>{})...);
    if (oneway) return STATUS_OK;
    if ((s = AParcel_writeStatusHeader(out, st.get())) != STATUS_OK || !st.isOk()) return s;
    [[maybe_unused]] auto put = [&](auto &x, auto tag) {
        if constexpr (is_out<std::tuple_element_t<decltype(tag)::value, std::tuple<A...>>>)
            if (s == STATUS_OK) s = AParcel_writeData(out, x);
    };
    (put(std::get<N>(v), std::integral_constant<size_t, N>{}), ...);
    return s;
}

template <class I, class... A>
binder_status_t serve(I *self, ScopedAStatus (I::*m)(A...), const AParcel *in, AParcel *out) {
    return serve_impl(self, m, in, out, false, std::index_sequence_for<A...>{});
}
template <class I, class... A>
binder_status_t serve_oneway(I *self, ScopedAStatus (I::*m)(A...), const AParcel *in, AParcel *out) {
    return serve_impl(self, m, in, out, true, std::index_sequence_for<A...>{});
}

// The interface version and hash, answered for every stub.
inline binder_status_t serve_meta(transaction_code_t code, int32_t version, const char *hash, AParcel *out,
                                  bool *handled) {
    *handled = code == GET_INTERFACE_VERSION || code == GET_INTERFACE_HASH;
    if (!*handled) return STATUS_OK;
    ScopedAStatus ok = ScopedAStatus::ok();
    binder_status_t s = AParcel_writeStatusHeader(out, ok.get());
    if (s != STATUS_OK) return s;
    return code == GET_INTERFACE_VERSION ? AParcel_writeInt32(out, version)
                                         : AParcel_writeData(out, std::string(hash));
}

// The C++ object of a stub's local binder.
template <class Bn> Bn *self_of(AIBinder *b) {
    auto *d = static_cast<ICInterfaceData *>(AIBinder_getUserData(b));
    return d ? static_cast<Bn *>(d->interface.get()) : nullptr;
}

} // namespace ndk::aidl
