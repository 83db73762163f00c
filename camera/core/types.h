// Small value types of the provider.
#pragma once
#include <cstdint>

namespace hw {

template <class T> struct Rect {
    T width;
    T height;
    bool operator==(const Rect &) const = default;
};

// A size crossing a function boundary as one word: width low, height high.
inline uint32_t packSize(Rect<uint16_t> s) { return (uint32_t)s.width | (uint32_t)s.height << 16; }
inline Rect<uint16_t> unpackSize(uint32_t v) { return {(uint16_t)v, (uint16_t)(v >> 16)}; }

} // namespace hw
