// Byte-order reads for the formats' own parsers. The plain readers take a
// pointer whose bytes the caller has checked are there; ByteReader checks
// every read against its buffer (BMP and ICO read through it alone).
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// n bytes (1..8) in either order, as TIFF stores its fields.
inline uint64_t Unsigned(const uint8_t* p, int n, bool bigEndian) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * (bigEndian ? n - 1 - i : i));
    return v;
}

// Reads that fail rather than leave the buffer. The ...At reads fail for
// good: one past the end gives 0 and sets `failed`, so a parser can read
// its fields and ask once whether they were all there.
struct ByteReader {
    const uint8_t* data;
    size_t size;
    bool bigEndian;
    bool failed = false;

    bool Has(uint64_t at, uint64_t n) const { return at <= size && size - at >= n; }
    bool U16(size_t at, uint16_t* v) const {
        if (!Has(at, 2)) return false;
        *v = bigEndian ? Be16(data + at) : Le16(data + at);
        return true;
    }
    bool U32(size_t at, uint32_t* v) const {
        if (!Has(at, 4)) return false;
        *v = bigEndian ? Be32(data + at) : Le32(data + at);
        return true;
    }

    // Bytes from `at` to the end; 0 past it.
    uint64_t Left(uint64_t at) const { return at < size ? size - at : 0; }
    uint8_t U8At(uint64_t at) {
        if (at >= size) return Fail();
        return data[at];
    }
    uint16_t U16At(uint64_t at) {
        if (!Has(at, 2)) return Fail();
        return bigEndian ? Be16(data + at) : Le16(data + at);
    }
    uint32_t U32At(uint64_t at) {
        if (!Has(at, 4)) return Fail();
        return bigEndian ? Be32(data + at) : Le32(data + at);
    }
    // The `n` bytes at `at`, or null (and failed) when they are not all there.
    const uint8_t* Span(uint64_t at, uint64_t n) {
        if (!Has(at, n)) return Fail(), nullptr;
        return data + at;
    }
    // The bytes from `at`, at most `n` of them, as a reader of their own in
    // the same order; empty past the end. Never fails: the clipped reader's
    // reads do.
    ByteReader Sub(uint64_t at, uint64_t n = UINT64_MAX) const {
        const uint64_t left = Left(at);
        return ByteReader{left ? data + at : data + size, size_t(n < left ? n : left), bigEndian};
    }

private:
    uint8_t Fail() {
        failed = true;
        return 0;
    }
};

}  // namespace imaging
