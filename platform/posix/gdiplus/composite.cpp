#include "platform/posix/gdiplus/composite.h"

#include <immintrin.h>

#include <cstring>

namespace composite {

namespace {

// Straight-alpha pixel over an opaque background, rounded to nearest.
inline uint8_t Over(unsigned src, unsigned alpha, unsigned background) {
    unsigned v = src * alpha + background * (255 - alpha) + 127;
    return uint8_t((v + (v >> 8) + 1) >> 8);  // v / 255 for v < 65536
}

// Composites 4 pixels at a time over the background, writing 3-byte pixels
// at or before the 4-byte ones read (in place); returns how many pixels it
// did. Each 16-byte store carries 4 bytes past its 12, which the next store
// (or the caller's tail and row padding) overwrites: they never reach bytes
// not yet read, since the output runs at least one pixel per 4 behind.
__attribute__((target("ssse3"))) uint32_t OverRowSsse3(const uint8_t* src, uint8_t* dst, uint32_t width,
                                                      unsigned bgB, unsigned bgG, unsigned bgR) {
    if (width < 4) return 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255), half = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
    const __m128i bg = _mm_setr_epi16(short(bgB), short(bgG), short(bgR), 0, short(bgB), short(bgG), short(bgR), 0);
    const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    auto blend = [&](__m128i c) {
        // a per channel, then v = c * a + bg * (255 - a) + 127 and v / 255 as in Over.
        const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
        __m128i v = _mm_add_epi16(_mm_mullo_epi16(c, a), _mm_mullo_epi16(bg, _mm_sub_epi16(full, a)));
        v = _mm_add_epi16(v, half);
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), one), 8);
    };
    uint32_t x = 0;
    for (; x + 4 <= width; x += 4, src += 16, dst += 12) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i out = _mm_packus_epi16(blend(_mm_unpacklo_epi8(px, zero)), blend(_mm_unpackhi_epi8(px, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(out, compact));
    }
    return x;
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

}  // namespace

void OverInPlace(uint8_t* block, uint32_t width, uint32_t height, size_t fromStride, size_t toStride,
                 uint32_t background) {
    const unsigned bgB = background & 0xFF, bgG = (background >> 8) & 0xFF, bgR = (background >> 16) & 0xFF;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = block + size_t(y) * fromStride;
        uint8_t* dst = block + size_t(y) * toStride;
        const uint32_t done = HaveSsse3() ? OverRowSsse3(src, dst, width, bgB, bgG, bgR) : 0;
        src += size_t(done) * 4;
        dst += size_t(done) * 3;
        for (uint32_t x = done; x < width; ++x, src += 4, dst += 3) {
            const unsigned b = src[0], g = src[1], r = src[2], a = src[3];
            dst[0] = Over(b, a, bgB);
            dst[1] = Over(g, a, bgG);
            dst[2] = Over(r, a, bgR);
        }
        std::memset(dst, 0, toStride - size_t(width) * 3);
    }
}

}  // namespace composite
