// Reading and writing every type of the generated interfaces: primitives and
// enums, strings, binders and interfaces, descriptors, arrays, nullable
// values, and parcelables (size-prefixed, fields in order; a reader stops at
// the size its writer gave and skips fields it does not know).
#pragma once
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ndk {

namespace internal {
// Turns C++ values into parcel data and back, choosing the wire form from the type at compile
// time. AParcel_writeData and AParcel_readData are the entry points; they recurse through arrays,
// nullable values and parcelables down to the C calls on AParcel. A parcelable gets its two
// methods from the macro at the end, which lead to writeParcelable and readParcelable and from
// there back to the entry points for each field. The read position lives in the parcel and moves
// even through a const pointer, so reads must follow the order of the writes. The first status
// other than STATUS_OK ends the work and is returned.
binder_status_t readString(const AParcel *p, std::string *out, bool *isNull);
// Bytes left to read.
int32_t available(const AParcel *p);

// These traits steer the if constexpr chains below; they match the exact template, so a type
// merely derived from std::vector is not seen as one.
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, size_t N> struct is_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_shared : std::false_type {};
template <class T> struct is_shared<std::shared_ptr<T>> : std::true_type {};

// Elements written packed, as byte[] is: bytes and byte-backed enums.
template <class T> constexpr bool packed_byte() {
    if constexpr (std::is_enum_v<T>)
        return sizeof(std::underlying_type_t<T>) == 1;
    else
        return std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>;
}

// A parcelable is recognised by its shape, not by a base class: both methods must exist and return
// exactly binder_status_t.
template <class T>
concept has_parcel_methods = requires(T t, const T ct, AParcel *p, const AParcel *cp) {
    { ct.writeToParcel(p) } -> std::same_as<binder_status_t>;
    { t.readFromParcel(cp) } -> std::same_as<binder_status_t>;
};
} // namespace internal

// Declared ahead because the array helpers call them for their elements. For an element such as
// int32_t, argument-dependent lookup would not find these ndk functions later.
template <class T> binder_status_t AParcel_writeData(AParcel *p, const T &v);
template <class T> binder_status_t AParcel_readData(const AParcel *p, T *v);

// Writes the count, then the elements. Five int32_t take 4 + 20 = 24 bytes; five int8_t are packed
// and padded, 4 + 8 = 12 bytes.
template <class T> binder_status_t writeArray(AParcel *p, const T *v, size_t n) {
    // The count travels as a signed 32-bit word, so a larger n would be cut by the casts below.
    if (n > INT32_MAX) return STATUS_BAD_VALUE;
    if constexpr (internal::packed_byte<T>()) return AParcel_writeByteArray(p, (const int8_t *)v, (int32_t)n);
    binder_status_t s = AParcel_writeInt32(p, (int32_t)n);
    for (size_t i = 0; s == STATUS_OK && i < n; i++) s = AParcel_writeData(p, v[i]);
    return s;
}

// Reads an array's count: -1 is null (refused unless nullable); a count
// that the rest of the parcel cannot hold is refused before anything is
// allocated for it.
template <class T> binder_status_t readArrayCount(const AParcel *p, bool nullable, int32_t *n) {
    binder_status_t s = AParcel_readInt32(p, n);
    if (s != STATUS_OK) return s;
    if (*n == -1) return nullable ? STATUS_OK : STATUS_UNEXPECTED_NULL;
    if (*n < 0) return STATUS_BAD_VALUE;
    // The least an element can take: one byte when packed, otherwise one word. It is only a lower
    // bound; larger elements are still checked as they are read.
    int32_t each = internal::packed_byte<T>() ? 1 : 4;
    // Dividing the bytes left avoids the overflow that multiplying the count could bring. With 20
    // bytes left, 5 words pass and 6 are refused.
    return *n <= internal::available(p) / each ? STATUS_OK : STATUS_BAD_VALUE;
}

// Reads n elements into v after readArrayCount has accepted the count; v must already have room
// for them. On a failure, the elements read before it stay in v.
template <class T> binder_status_t readArray(const AParcel *p, T *v, size_t n) {
    if constexpr (internal::packed_byte<T>()) {
        int32_t pos = AParcel_getDataPosition(p);
        // Packed bytes occupy whole words, so n is rounded up to a multiple of 4: 5 bytes need 8
        // in the parcel.
        if ((int32_t)((n + 3) & ~3ul) > internal::available(p)) return STATUS_BAD_VALUE;
        for (size_t i = 0; i < n; i++) {
            int32_t word;
            // Fetches the word that holds byte i. For i = 6 that is the word at pos + 4, and the
            // shift below is 8 * 2 = 16 bits, as the lowest byte comes first.
            AParcel_setDataPosition(p, pos + (int32_t)(i & ~3ul));
            AParcel_readInt32(p, &word);
            uint8_t b = (uint8_t)((uint32_t)word >> (8 * (i & 3)));
            // Copying the raw byte serves byte-backed enums as well as int8_t and uint8_t.
            memcpy((void *)&v[i], &b, 1);
        }
        // Steps over the padding too; otherwise the next value would be read from the middle of a
        // word.
        return AParcel_setDataPosition(p, pos + (int32_t)((n + 3) & ~3ul));
    } else {
        for (size_t i = 0; i < n; i++) {
            binder_status_t s = AParcel_readData(p, &v[i]);
            if (s != STATUS_OK) return s;
        }
        return STATUS_OK;
    }
}

template <class T> binder_status_t AParcel_writeData(AParcel *p, const T &v) {
    using namespace internal;
    if constexpr (std::is_same_v<T, bool>) {
        return AParcel_writeBool(p, v);
    } else if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        // An enum on its own takes a full word, or two when backed by 8 bytes, even if it is
        // byte-backed; only inside arrays are byte-backed enums packed.
        if constexpr (sizeof(U) == 8) return AParcel_writeInt64(p, (int64_t)v);
        return AParcel_writeInt32(p, (int32_t)(U)v);
    } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
        return AParcel_writeByte(p, (int8_t)v);
    } else if constexpr (std::is_same_v<T, char16_t>) {
        return AParcel_writeChar(p, v);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return AParcel_writeInt32(p, v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return AParcel_writeUint32(p, v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return AParcel_writeInt64(p, v);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return AParcel_writeUint64(p, v);
    } else if constexpr (std::is_same_v<T, float>) {
        return AParcel_writeFloat(p, v);
    } else if constexpr (std::is_same_v<T, double>) {
        return AParcel_writeDouble(p, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return AParcel_writeString(p, v.data(), (int32_t)v.size());
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return v ? AParcel_writeString(p, v->data(), (int32_t)v->size())
                 : AParcel_writeString(p, nullptr, -1);
    } else if constexpr (std::is_same_v<T, SpAIBinder>) {
        return AParcel_writeStrongBinder(p, v.get());
    } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
        return AParcel_writeParcelFileDescriptor(p, v.get());
    } else if constexpr (is_shared<T>::value) {
        // The temporary SpAIBinder lives until the end of this statement. For a local stub, which
        // keeps only a weak reference to its binder, it may be what holds the binder during the
        // write.
        return AParcel_writeStrongBinder(p, v ? v->asBinder().get() : nullptr);
    } else if constexpr (is_vector<T>::value || is_array<T>::value) {
        // A fixed-size array also carries its count, which the reader compares with its own size.
        return writeArray(p, v.data(), v.size());
    } else if constexpr (is_optional<T>::value) {
        using E = typename T::value_type;
        if constexpr (is_vector<E>::value) {
            // A null array is a count of -1, which keeps it distinct from an empty one with count
            // 0.
            return v ? writeArray(p, v->data(), v->size()) : AParcel_writeInt32(p, -1);
        } else {
            static_assert(has_parcel_methods<E>, "only parcelables, strings and arrays are nullable");
            // A null parcelable is the single word 0; a present one is the word 1 followed by its
            // size-prefixed body.
            if (!v) return AParcel_writeInt32(p, 0);
            binder_status_t s = AParcel_writeInt32(p, 1);
            return s == STATUS_OK ? v->writeToParcel(p) : s;
        }
    } else {
        // Every parcelable value carries the marker of a nullable one.
        static_assert(has_parcel_methods<T>, "a type the parcels do not know");
        // Thus T and std::optional<T> share one wire form, and a reader of plain T can refuse a
        // null.
        binder_status_t s = AParcel_writeInt32(p, 1);
        return s == STATUS_OK ? v.writeToParcel(p) : s;
    }
}

template <class T> binder_status_t AParcel_readData(const AParcel *p, T *v) {
    using namespace internal;
    if constexpr (std::is_same_v<T, bool>) {
        return AParcel_readBool(p, v);
    } else if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        if constexpr (sizeof(U) == 8) {
            int64_t x;
            binder_status_t s = AParcel_readInt64(p, &x);
            *v = (T)x;
            return s;
        } else {
            // The word is narrowed to the backing type and not compared with the declared
            // enumerators, so a value unknown to this enum is passed on.
            int32_t x;
            binder_status_t s = AParcel_readInt32(p, &x);
            *v = (T)(U)x;
            return s;
        }
    } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
        return AParcel_readByte(p, (int8_t *)v);
    } else if constexpr (std::is_same_v<T, char16_t>) {
        return AParcel_readChar(p, v);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return AParcel_readInt32(p, v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return AParcel_readUint32(p, v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return AParcel_readInt64(p, v);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return AParcel_readUint64(p, v);
    } else if constexpr (std::is_same_v<T, float>) {
        return AParcel_readFloat(p, v);
    } else if constexpr (std::is_same_v<T, double>) {
        return AParcel_readDouble(p, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        bool null = false;
        binder_status_t s = readString(p, v, &null);
        // A plain string has no way to express null, so a null on the wire becomes an error
        // instead of an empty string.
        return s == STATUS_OK && null ? STATUS_UNEXPECTED_NULL : s;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        bool null = false;
        std::string s8;
        binder_status_t s = readString(p, &s8, &null);
        // v changes only on success; after a failed read it keeps its earlier value.
        if (s == STATUS_OK) *v = null ? std::nullopt : std::optional<std::string>(std::move(s8));
        return s;
    } else if constexpr (std::is_same_v<T, SpAIBinder>) {
        AIBinder *b = nullptr;
        binder_status_t s = AParcel_readStrongBinder(p, &b);
        // set() adopts the reference that the read handed out, so no extra increment is needed.
        v->set(b);
        return s;
    } else if constexpr (std::is_same_v<T, ScopedFileDescriptor>) {
        int fd = -1;
        binder_status_t s = AParcel_readParcelFileDescriptor(p, &fd);
        v->reset(fd);
        return s;
    } else if constexpr (is_shared<T>::value) {
        SpAIBinder b;
        binder_status_t s = AParcel_readData(p, &b);
        if (s != STATUS_OK) return s;
        using I = typename T::element_type;
        *v = I::fromBinder(b);
        // A null binder is a valid null interface. A binder that is present but yields no
        // interface object is reported as the wrong type.
        return b.get() && !*v ? STATUS_BAD_TYPE : STATUS_OK;
    } else if constexpr (is_vector<T>::value) {
        int32_t n;
        binder_status_t s = readArrayCount<typename T::value_type>(p, false, &n);
        if (s != STATUS_OK) return s;
        // Allocation comes after the count check, so the element count is limited by what the
        // parcel still holds.
        v->resize((size_t)n);
        return readArray(p, v->data(), v->size());
    } else if constexpr (is_array<T>::value) {
        int32_t n;
        binder_status_t s = readArrayCount<typename T::value_type>(p, false, &n);
        if (s != STATUS_OK) return s;
        // The length belongs to the type: for std::array<T, 4>, counts of 3 and 5 are both
        // refused.
        if ((size_t)n != v->size()) return STATUS_BAD_VALUE;
        return readArray(p, v->data(), v->size());
    } else if constexpr (is_optional<T>::value) {
        using E = typename T::value_type;
        if constexpr (is_vector<E>::value) {
            int32_t n;
            binder_status_t s = readArrayCount<typename E::value_type>(p, true, &n);
            if (s != STATUS_OK) return s;
            // readArrayCount lets only -1 through as a negative count, so this is the null case.
            if (n < 0) {
                v->reset();
                return STATUS_OK;
            }
            v->emplace((size_t)n);
            return readArray(p, (*v)->data(), (*v)->size());
        } else {
            int32_t present;
            binder_status_t s = AParcel_readInt32(p, &present);
            if (s != STATUS_OK) return s;
            if (!present) {
                v->reset();
                return STATUS_OK;
            }
            // Starts from a default-constructed value, so fields the writer did not send do not
            // keep data from an earlier one. If the body then fails to read, v still holds the
            // partly filled value.
            v->emplace();
            return (*v)->readFromParcel(p);
        }
    } else {
        static_assert(has_parcel_methods<T>, "a type the parcels do not know");
        int32_t present;
        binder_status_t s = AParcel_readInt32(p, &present);
        if (s != STATUS_OK) return s;
        return present ? v->readFromParcel(p) : STATUS_UNEXPECTED_NULL;
    }
}

namespace internal {
// The bytes a value of T always takes; 0 when that depends on the value.
template <class T> constexpr int32_t fixed_size() {
    // These are bytes on the wire, not sizeof: bool and char16_t take a whole word. They must
    // agree with what AParcel_writeData writes, because the size word and the tracked read
    // position are computed from them. Strings, arrays and parcelables give 0.
    if constexpr (std::is_enum_v<T>)
        return sizeof(std::underlying_type_t<T>) == 8 ? 8 : 4;
    else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>)
        return 8;
    else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
                       std::is_same_v<T, char16_t> || std::is_same_v<T, int32_t> ||
                       std::is_same_v<T, uint32_t> || std::is_same_v<T, float>)
        return 4;
    else
        return 0;
}

// The bytes a value just read took, when that follows from its type (or, for
// an absent nullable one, from its marker word); -1 when only the parcel knows.
template <class T> int32_t read_size(const T &v) {
    // An absent nullable array or parcelable is just its marker word, hence 4. Nullable strings
    // are left out, so their size is asked of the parcel.
    if constexpr (fixed_size<T>() > 0)
        return fixed_size<T>();
    else if constexpr (is_optional<T>::value && !std::is_same_v<T, std::optional<std::string>>)
        return v ? -1 : 4;
    else
        return -1;
}
} // namespace internal

// Parcelables: a size word (counting itself), then the fields in order.
template <class... F> binder_status_t writeParcelable(AParcel *p, const F &...fields) {
    // Fields of fixed sizes only: the size word is known before them.
    if constexpr (((internal::fixed_size<F>() > 0) && ...)) {
        // The fold adds the 4 bytes of the size word itself: for int32_t, int64_t and bool it
        // gives 4 + 4 + 8 + 4 = 20. Without fields the size is 4.
        binder_status_t s = AParcel_writeInt32(p, (4 + ... + internal::fixed_size<F>()));
        ((s = s == STATUS_OK ? AParcel_writeData(p, fields) : s), ...);
        return s;
    }
    // The size is not known yet, so a 0 holds its place and is overwritten afterwards. Starting at
    // 100 with 20 bytes of fields, end is 124 and the word becomes 24.
    int32_t start = AParcel_getDataPosition(p);
    binder_status_t s = AParcel_writeInt32(p, 0);
    ((s = s == STATUS_OK ? AParcel_writeData(p, fields) : s), ...);
    if (s != STATUS_OK) return s;
    int32_t end = AParcel_getDataPosition(p);
    AParcel_setDataPosition(p, start);
    AParcel_writeInt32(p, end - start);
    // Returns to the end; otherwise the next write would land on the first field.
    return AParcel_setDataPosition(p, end);
}

template <class... F> binder_status_t readParcelable(const AParcel *p, F &...fields) {
    int32_t start = AParcel_getDataPosition(p), size;
    binder_status_t s = AParcel_readInt32(p, &size);
    if (s != STATUS_OK) return s;
    // The size counts its own word, which is already read, so only size - 4 bytes must remain: a
    // size of 20 needs 16 more. Testing for less than 4 first also keeps the subtraction from
    // overflowing.
    if (size < 4 || size - 4 > internal::available(p)) return STATUS_BAD_VALUE;
    // The position is asked for only after a field whose size the type does
    // not tell: a parcelable of many small fields is read in half the calls.
    int32_t pos = start + 4;
    // Reads one field and advances pos, where -1 means that the parcel must be asked. After a
    // failure, the remaining calls do nothing.
    [[maybe_unused]] auto one = [&](auto &f) {
        if (s != STATUS_OK) return;
        if (pos < 0) pos = AParcel_getDataPosition(p);
        // An older writer may have sent fewer fields. With size 8 and two int32_t fields, pos -
        // start is 8 after the first, so the second is left as it was.
        if (pos - start >= size) return;
        s = AParcel_readData(p, &f);
        // Looks at the value just read, since an absent nullable one has a known size and a
        // present one does not.
        int32_t took = internal::read_size(f);
        pos = took < 0 ? -1 : pos + took;
    };
    (one(fields), ...);
    if (s != STATUS_OK) return s;
    // Skips fields added by a newer writer: with size 12 and one int32_t known here, pos is start
    // + 8 and the reader moves on to start + 12. An unknown pos of -1 never matches, so the
    // position is then set explicitly.
    return pos == start + size ? STATUS_OK : AParcel_setDataPosition(p, start + size);
}

} // namespace ndk

// The fields of a parcelable, in its declared order.
#define TARVEL_PARCELABLE_FIELDS(...)                                                                        \
    binder_status_t writeToParcel(AParcel *p) const {                                                        \
        return ::ndk::writeParcelable(p __VA_OPT__(, ) __VA_ARGS__);                                         \
    }                                                                                                        \
    binder_status_t readFromParcel(const AParcel *p) {                                                       \
        return ::ndk::readParcelable(p __VA_OPT__(, ) __VA_ARGS__);                                          \
    }                                                                                                        \
    auto fieldsTied() const {                                                                                \
        return std::tie(__VA_ARGS__);                                                                        \
    }                                                                                                        \
    bool operator==(const auto &o) const {                                                                   \
        return fieldsTied() == o.fieldsTied();                                                               \
    }
