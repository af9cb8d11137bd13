// BMP files and the DIBs inside icons. Our own parser: every read is checked
// against the buffer, every size is computed in 64 bits.
#include <algorithm>
#include <cstring>

#include "platform/dibstride.h"
#include "platform/gdiplus/codecs/bytes.h"
#include "platform/gdiplus/codecs/decoder.h"
#include "platform/kernel/pages.h"

namespace imaging {
namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'

// Core (12), info (40), info with RGB / RGBA masks (52 / 56), OS/2 2.x (64),
// V4 (108) and V5 (124).
bool KnownHeaderSize(uint32_t s) { return s == 12 || s == 40 || s == 52 || s == 56 || s == 64 || s == 108 || s == 124; }

// One channel of a masked pixel, scaled to 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t low = 0;
    uint8_t scale[256] = {};

    void Set(uint32_t m) {
        mask = m;
        if (!m) return;
        int lo = __builtin_ctz(m);
        int bits = 32 - __builtin_clz(m) - lo;
        int keep = std::min(bits, 8);
        // Wider channels keep their top 8 bits; narrower ones are stretched.
        shift = lo + bits - keep;
        low = (1u << keep) - 1;
        for (uint32_t v = 0; v <= low; ++v) scale[v] = uint8_t((v * 255 + low / 2) / low);
    }
    uint8_t Get(uint32_t px) const { return mask ? scale[((px & mask) >> shift) & low] : 0; }
};

struct Dib {
    uint32_t width = 0;
    uint32_t height = 0;  // of the colour picture (half the stored height for icons)
    bool topDown = false;
    uint32_t bits = 0;
    uint32_t compression = kBiRgb;
    bool standard32 = false;  // 32-bit with B, G, R in bytes 0..2
    Channel r, g, b, a;
    uint8_t palette[256][3] = {};  // B, G, R; indexes past the table stay black
    uint64_t pixelOffset = 0;      // from the start of the DIB
};

uint32_t PictureRow(const Dib& d, uint32_t stored) { return d.topDown ? stored : d.height - 1 - stored; }

template <bool Bgra>
void Put(uint8_t* dst, uint32_t x, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    uint8_t* p = dst + size_t(x) * (Bgra ? 4 : 3);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    if (Bgra) p[3] = a;
}

// One stored row into one picture row.
template <bool Bgra>
void ConvertRow(const Dib& d, const uint8_t* src, uint8_t* dst, bool useAlpha) {
    const uint32_t w = d.width;
    switch (d.bits) {
        case 1:
        case 2:
        case 4:
        case 8: {
            const uint32_t bits = d.bits, mask = (1u << bits) - 1;
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t bit = x * bits;
                uint32_t idx = (src[bit >> 3] >> (8 - bits - (bit & 7))) & mask;
                const uint8_t* c = d.palette[idx];
                Put<Bgra>(dst, x, c[0], c[1], c[2], 255);
            }
            break;
        }
        case 16:
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t px = Le16(src + 2 * size_t(x));
                Put<Bgra>(dst, x, d.b.Get(px), d.g.Get(px), d.r.Get(px), useAlpha ? d.a.Get(px) : 255);
            }
            break;
        case 24:
            if (!Bgra) {
                std::memcpy(dst, src, size_t(w) * 3);
            } else {
                for (uint32_t x = 0; x < w; ++x) Put<Bgra>(dst, x, src[3 * x], src[3 * x + 1], src[3 * x + 2], 255);
            }
            break;
        case 32:
            if (d.standard32) {
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* s = src + 4 * size_t(x);
                    Put<Bgra>(dst, x, s[0], s[1], s[2], useAlpha ? d.a.Get(Le32(s)) : 255);
                }
            } else {
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t px = Le32(src + 4 * size_t(x));
                    Put<Bgra>(dst, x, d.b.Get(px), d.g.Get(px), d.r.Get(px), useAlpha ? d.a.Get(px) : 255);
                }
            }
            break;
    }
}

struct RleEnd {
    uint64_t written = 0;
    uint32_t rowsTouched = 0;  // rows that got at least one pixel
    bool truncated = false;
};

// Walks RLE8 / RLE4 data; put(x, row, index) for every pixel inside the
// picture. The cursor only moves forward, so each pixel is written once.
template <class PutFn>
RleEnd RunRle(const uint8_t* p, size_t n, bool rle4, uint32_t w, uint32_t h, PutFn put) {
    RleEnd end;
    size_t i = 0;
    uint32_t x = 0, y = 0;
    uint32_t lastTouched = UINT32_MAX;
    auto touch = [&](uint32_t todo) {
        if (todo && y != lastTouched) {
            lastTouched = y;
            ++end.rowsTouched;
        }
    };
    while (y < h) {
        if (n - i < 2) {
            end.truncated = true;
            return end;
        }
        const uint32_t count = p[i], value = p[i + 1];
        i += 2;
        if (count) {
            uint32_t todo = x < w ? std::min(count, w - x) : 0;
            for (uint32_t k = 0; k < todo; ++k) put(x + k, y, rle4 ? ((k & 1) ? value & 15 : value >> 4) : value);
            end.written += todo;
            touch(todo);
            x = std::min(w, x + count);
        } else if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap
            return end;
        } else if (value == 2) {  // delta
            if (n - i < 2) {
                end.truncated = true;
                return end;
            }
            x = std::min(w, x + p[i]);
            y += p[i + 1];
            i += 2;
        } else {  // absolute run, padded to 16 bits
            const size_t bytes = rle4 ? (value + 1) / 2 : value;
            const size_t have = std::min(bytes, n - i);
            const uint32_t pixels = rle4 ? uint32_t(std::min<size_t>(value, have * 2)) : uint32_t(have);
            uint32_t todo = x < w ? std::min(pixels, w - x) : 0;
            for (uint32_t k = 0; k < todo; ++k) {
                uint32_t v = rle4 ? p[i + k / 2] : p[i + k];
                put(x + k, y, rle4 ? ((k & 1) ? v & 15 : v >> 4) : v);
            }
            end.written += todo;
            touch(todo);
            x = std::min(w, x + value);
            if (have < bytes) {
                end.truncated = true;
                return end;
            }
            i += bytes;
            if ((bytes & 1) && i < n) ++i;
        }
    }
    return end;
}

DecodeResult DecodeRle(const Dib& d, const uint8_t* dib, size_t size, Picture& out) {
    const uint8_t* p = d.pixelOffset < size ? dib + d.pixelOffset : dib + size;
    const size_t n = d.pixelOffset < size ? size - size_t(d.pixelOffset) : 0;
    const bool rle4 = d.compression == kBiRle4;
    // A dry run tells whether every pixel gets a value; skipped ones are transparent.
    RleEnd dry = RunRle(p, n, rle4, d.width, d.height, [](uint32_t, uint32_t, uint32_t) {});
    const bool full = dry.written == uint64_t(d.width) * d.height;
    // No pixel painted: nothing to show, and nothing worth allocating for.
    if (dry.written == 0) return DecodeResult::Invalid;
    if (!out.Allocate(d.width, d.height, full ? PixelLayout::Bgr24 : PixelLayout::Bgra32))
        return DecodeResult::OutOfMemory;
    out.rowsDecoded = dry.rowsTouched;
    if (full) {
        RunRle(p, n, rle4, d.width, d.height, [&](uint32_t x, uint32_t y, uint32_t idx) {
            const uint8_t* c = d.palette[idx];
            Put<false>(out.Row(PictureRow(d, y)), x, c[0], c[1], c[2], 255);
        });
        return DecodeResult::Ok;
    }
    out.BlankAll();
    RunRle(p, n, rle4, d.width, d.height, [&](uint32_t x, uint32_t y, uint32_t idx) {
        const uint8_t* c = d.palette[idx];
        Put<true>(out.Row(PictureRow(d, y)), x, c[0], c[1], c[2], 255);
    });
    return dry.truncated ? DecodeResult::Truncated : DecodeResult::Ok;
}

DecodeResult DecodeUncompressed(const Dib& d, const uint8_t* dib, size_t size, bool iconMask, Picture& out) {
    const uint32_t w = d.width, h = d.height;
    const uint64_t stride = DibStride(uint64_t(d.bits), uint64_t(w));
    const uint64_t avail = d.pixelOffset < size ? size - d.pixelOffset : 0;
    const uint32_t rows = uint32_t(std::min<uint64_t>(h, avail / stride));
    const uint8_t* pix = dib + std::min<uint64_t>(d.pixelOffset, size);
    // Not one row: nothing to show, and nothing worth allocating for.
    if (rows == 0) return DecodeResult::Invalid;

    // The alpha channel counts only when some pixel has a non-zero alpha:
    // many writers leave the byte at zero for opaque pictures.
    bool useAlpha = false, anyTranslucent = false;
    if (d.a.mask && (d.bits == 16 || d.bits == 32)) {
        const uint32_t bpp = d.bits / 8;
        for (uint32_t i = 0; i < rows; ++i) {
            const uint8_t* s = pix + i * stride;
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t px = bpp == 4 ? Le32(s + 4 * size_t(x)) : Le16(s + 2 * size_t(x));
                if (px & d.a.mask) useAlpha = true;
                if (d.a.Get(px) != 255) anyTranslucent = true;
            }
        }
        if (!useAlpha) anyTranslucent = false;
    }

    // Icon AND mask: 1-bit rows after the colour rows; 1 = transparent.
    const uint64_t maskStride = DibStride(uint64_t(1), uint64_t(w));
    const uint8_t* mask = nullptr;
    uint32_t maskRows = 0;
    bool useMask = false;
    if (iconMask && !useAlpha && rows == h) {
        const uint64_t maskStart = d.pixelOffset + stride * h;
        const uint64_t maskAvail = maskStart < size ? size - maskStart : 0;
        maskRows = uint32_t(std::min<uint64_t>(h, maskAvail / maskStride));
        mask = dib + std::min<uint64_t>(maskStart, size);
        for (uint32_t i = 0; i < maskRows && !useMask; ++i) {
            const uint8_t* m = mask + i * maskStride;
            for (uint32_t x = 0; x < w; ++x)
                if (m[x >> 3] & (0x80 >> (x & 7))) {
                    useMask = true;
                    break;
                }
        }
    }

    const bool bgra = anyTranslucent || useMask;
    if (!out.Allocate(w, h, bgra ? PixelLayout::Bgra32 : PixelLayout::Bgr24)) return DecodeResult::OutOfMemory;
    out.rowsDecoded = rows;
    // Stored rows run bottom-up unless the height is negative: a cut
    // bottom-up file has lost its top rows, which stay blank.
    if (rows < h && !d.topDown) out.BlankAll();
    for (uint32_t i = 0; i < rows; ++i) {
        uint8_t* dst = out.Row(PictureRow(d, i));
        if (bgra)
            ConvertRow<true>(d, pix + i * stride, dst, useAlpha);
        else
            ConvertRow<false>(d, pix + i * stride, dst, useAlpha);
    }
    if (useMask) {
        for (uint32_t i = 0; i < maskRows; ++i) {
            const uint8_t* m = mask + i * maskStride;
            uint8_t* dst = out.Row(PictureRow(d, i));
            for (uint32_t x = 0; x < w; ++x)
                if (m[x >> 3] & (0x80 >> (x & 7))) std::memset(dst + 4 * size_t(x), 0, 4);
        }
    }
    if (rows < h) return DecodeResult::Truncated;
    if (iconMask && !useAlpha && maskRows < h) return DecodeResult::Truncated;
    return DecodeResult::Ok;
}

// Whether the bytes after the pixel offset could hold the declared picture.
// Uncompressed pixels must lie in the file; the escapes of RLE that skip
// pixels (delta, end of line, end of bitmap) leave them transparent.
bool CouldCarry(const Dib& d, size_t size) {
    const uint64_t avail = d.pixelOffset < size ? size - d.pixelOffset : 0;
    const uint64_t pixels = uint64_t(d.width) * d.height;
    if (d.compression == kBiRle8 || d.compression == kBiRle4)
        return DataCouldCarry(2 * pixels, avail, limits::kBmpRlePixelsPerTwoBytes);
    const uint64_t stride = DibStride(uint64_t(d.bits), uint64_t(d.width));
    return avail >= stride && DataCouldCarry(stride * d.height, avail, limits::kCutHeadroom);
}

// pixelOffsetHint: where the file header says the pixels start (from the
// start of the DIB), or -1. With `out` null only the header is checked.
DecodeResult ParseDib(const uint8_t* dib, size_t size, bool iconMask, int64_t pixelOffsetHint, Dib& d,
                      Picture* out, limits::Refusal* refusal) {
    if (!dib || size < 16) return DecodeResult::Invalid;
    const uint32_t hs = Le32(dib);
    if (!KnownHeaderSize(hs) || hs > size) return DecodeResult::Invalid;

    uint32_t clrUsed = 0;
    int64_t height;
    if (hs == 12) {
        d.width = Le16(dib + 4);
        height = Le16(dib + 6);
        d.bits = Le16(dib + 10);
    } else {
        const int32_t w = int32_t(Le32(dib + 4));
        height = int32_t(Le32(dib + 8));
        if (w <= 0) return DecodeResult::Invalid;
        d.width = uint32_t(w);
        d.bits = Le16(dib + 14);
        d.compression = Le32(dib + 16);
        clrUsed = Le32(dib + 32);
        // OS/2 2.x reuses 3 and 4 for Huffman and RLE24.
        if (hs == 64 && (d.compression == 3 || d.compression == 4)) return DecodeResult::Invalid;
    }
    if (height < 0) {
        d.topDown = true;
        height = -height;
    }
    if (iconMask) height /= 2;
    if (d.width == 0 || height == 0) return DecodeResult::Invalid;

    const uint32_t c = d.compression, bits = d.bits;
    const bool paletted = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    bool supported = false;
    if (c == kBiRgb) supported = paletted || bits == 16 || bits == 24 || bits == 32;
    if (c == kBiRle8) supported = bits == 8 && !iconMask;
    if (c == kBiRle4) supported = bits == 4 && !iconMask;
    if (c == kBiBitfields || c == kBiAlphaBitfields) supported = bits == 16 || bits == 32;
    if (!supported) return DecodeResult::Invalid;
    if (!DimensionsAllowed(d.width, uint64_t(height))) {
        *refusal = DimensionsRefusal(d.width, uint64_t(height));
        return DecodeResult::TooLarge;
    }
    d.height = uint32_t(height);

    // Masks: inside the header from 52 bytes on, else right after it.
    uint64_t tableStart = hs;
    uint32_t rm = 0, gm = 0, bm = 0, am = 0;
    if (c == kBiBitfields || c == kBiAlphaBitfields) {
        if (hs >= 52) {
            rm = Le32(dib + 40);
            gm = Le32(dib + 44);
            bm = Le32(dib + 48);
            if (hs >= 56) am = Le32(dib + 52);
        } else {
            const uint32_t n = c == kBiAlphaBitfields ? 4 : 3;
            if (hs + 4 * n > size) return DecodeResult::Invalid;
            rm = Le32(dib + hs);
            gm = Le32(dib + hs + 4);
            bm = Le32(dib + hs + 8);
            if (n == 4) am = Le32(dib + hs + 12);
            tableStart += 4 * n;
        }
    }
    if (!(rm | gm | bm)) {
        if (bits == 16) {
            rm = 0x7C00;
            gm = 0x03E0;
            bm = 0x001F;
        } else {
            rm = 0x00FF0000;
            gm = 0x0000FF00;
            bm = 0x000000FF;
        }
        // An uncompressed 32-bit picture has alpha only when a V4/V5 header
        // names an alpha mask.
        if (bits == 32 && c == kBiRgb && hs >= 56 && Le32(dib + 52) != 0) am = 0xFF000000;
    }
    // 32-bit icons keep their alpha in the fourth byte.
    if (iconMask && bits == 32 && !am) am = 0xFF000000 & ~(rm | gm | bm);
    if (bits == 32 && rm == 0x00FF0000 && gm == 0x0000FF00 && bm == 0x000000FF) d.standard32 = true;
    d.r.Set(rm);
    d.g.Set(gm);
    d.b.Set(bm);
    d.a.Set(am);

    // Colour table: RGBTRIPLEs after a core header, RGBQUADs otherwise.
    const uint32_t entrySize = hs == 12 ? 3 : 4;
    uint64_t entries = 0;  // stored
    if (paletted) {
        const uint32_t most = 1u << bits;
        entries = (hs == 12 || clrUsed == 0) ? most : std::min(clrUsed, most);
    } else if (hs != 12) {
        entries = clrUsed;  // optional table before true-colour pixels
    }
    d.pixelOffset = tableStart + entries * entrySize;
    if (pixelOffsetHint >= 0 && uint64_t(pixelOffsetHint) >= tableStart && uint64_t(pixelOffsetHint) <= size)
        d.pixelOffset = uint64_t(pixelOffsetHint);
    if (paletted) {
        // The table never runs into the pixels or past the data.
        const uint64_t end = std::min<uint64_t>(d.pixelOffset, size);
        const uint64_t fit = end > tableStart ? (end - tableStart) / entrySize : 0;
        const uint64_t n = std::min(entries, fit);
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* e = dib + tableStart + i * entrySize;
            d.palette[i][0] = e[0];
            d.palette[i][1] = e[1];
            d.palette[i][2] = e[2];
        }
    }

    if (!CouldCarry(d, size)) {
        // Not one row in the file is no picture; more claimed than the
        // data could hold is a refusal by size.
        const uint64_t stride = DibStride(uint64_t(d.bits), uint64_t(d.width));
        const bool rle = c == kBiRle8 || c == kBiRle4;
        const uint64_t avail = d.pixelOffset < size ? size - d.pixelOffset : 0;
        if (avail == 0 || (!rle && avail < stride)) return DecodeResult::Invalid;
        *refusal = limits::Refusal::Data;
        return DecodeResult::TooLarge;
    }

    if (out && hs >= 124 && Le32(dib + 56) == kProfileEmbedded) {
        const uint64_t at = Le32(dib + 112), len = Le32(dib + 116);
        if (len > 0 && len <= limits::kMaxMetadataBytes && at <= size && len <= size - at)
            out->iccProfile.assign(dib + at, dib + at + len);
    }
    return DecodeResult::Ok;
}

DecodeResult DecodeDib(const uint8_t* dib, size_t size, bool iconMask, int64_t pixelOffsetHint, Picture& out) {
    Dib d;
    limits::Refusal refusal = limits::Refusal::None;
    const DecodeResult r = ParseDib(dib, size, iconMask, pixelOffsetHint, d, &out, &refusal);
    if (r != DecodeResult::Ok) return r;
    if (d.compression == kBiRle8 || d.compression == kBiRle4) return DecodeRle(d, dib, size, out);
    return DecodeUncompressed(d, dib, size, iconMask, out);
}

DecodeResult DibHeader(const uint8_t* dib, size_t size, bool iconMask, int64_t pixelOffsetHint, Header& out) {
    Dib d;
    const DecodeResult r = ParseDib(dib, size, iconMask, pixelOffsetHint, d, nullptr, &out.refusal);
    if (r != DecodeResult::Ok) return r;
    out.width = d.width;
    out.height = d.height;
    // The rows are converted from the file's bytes in place (RLE walks them
    // twice, holding nothing), so the picture is all the decode holds: 32-bit
    // at most, in whole huge pages, and 1 MiB for the heap and page tables
    // around it. Peak resident growth of a decode, in KB, against this: an
    // icon's 32-bit 4000 x 4000 picture 63492 of 64512, 2000 x 2000 16488 of
    // 17408; 24-bit 3000 x 2000 18500 of 25600; a 1-bit 8000 x 8000 one
    // 188532 of 252928.
    constexpr uint64_t kAround = uint64_t(1) << 20;
    out.decodeBytes = pages::HeldLength(DibStride(size_t(32), size_t(d.width)) * d.height) + kAround;
    return DecodeResult::Ok;
}

int64_t PixelOffsetHint(const uint8_t* data) {
    const uint32_t offBits = Le32(data + 10);
    return offBits >= 14 ? int64_t(offBits) - 14 : -1;
}

DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) {
    return DibHeader(data + 14, size - 14, false, PixelOffsetHint(data), out);
}
DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    return DecodeDib(data + 14, size - 14, false, PixelOffsetHint(data), out);
}

// A DIB alone has no signature; its header is checked as it is parsed.
template <bool IconMask>
DecodeResult LoadDibHeader(const uint8_t* dib, size_t size, Header& out) {
    return DibHeader(dib, size, IconMask, -1, out);
}
template <bool IconMask>
DecodeResult LoadDib(const uint8_t* dib, size_t size, Picture& out) {
    return DecodeDib(dib, size, IconMask, -1, out);
}
// By iconMask.
const Loader kDibLoaders[2] = {{nullptr, nullptr, LoadDibHeader<false>, LoadDib<false>},
                               {nullptr, nullptr, LoadDibHeader<true>, LoadDib<true>}};

}  // namespace

bool SniffBmp(const uint8_t* data, size_t size) {
    return data && size >= 18 && data[0] == 'B' && data[1] == 'M' && KnownHeaderSize(Le32(data + 14));
}

const Loader kBmpLoader = {SniffBmp, nullptr, LoadHeader, Load};

DecodeResult ReadBmpDibHeader(const uint8_t* dib, size_t size, bool iconMask, Header& out) {
    return RunReadHeader(kDibLoaders[iconMask], dib, size, out);
}

DecodeResult DecodeBmpDib(const uint8_t* dib, size_t size, bool iconMask, Picture& out) {
    return RunDecode(kDibLoaders[iconMask], dib, size, out);
}

}  // namespace imaging
