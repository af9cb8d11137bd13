// Bytes in one row of a device-independent bitmap: rows are padded to whole
// 32-bit words. Pure arithmetic, for the bitmap code above the platform (on
// both builds) and for the stand-in; the unsigned type is the caller's, so
// each keeps the width its sizes are checked in.
#pragma once

#include <type_traits>

template <class U>
constexpr U DibStride(U bitsPerPixel, U width) {
    static_assert(std::is_unsigned<U>::value, "row sizes are unsigned arithmetic");
    return ((bitsPerPixel * width + 31) >> 3) & ~U(3);
}
