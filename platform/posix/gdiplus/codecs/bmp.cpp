// BMP files and the DIBs inside icons. Our own parser: every read is checked
// against the buffer, every size is computed in 64 bits.
#include <algorithm>
#include <cstring>

#include "shared/dibstride.h"
#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/kernel/pages.h"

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

// One stored row (`src`, at least a row's bytes) into one picture row.
template <bool Bgra>
void ConvertRow(const Dib& d, ByteReader src, uint8_t* dst, bool useAlpha) {
    const uint32_t w = d.width;
    switch (d.bits) {
        case 1:
        case 2:
        case 4:
        case 8: {
            const uint32_t bits = d.bits, mask = (1u << bits) - 1;
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t bit = x * bits;
                uint32_t idx = (src.U8At(bit >> 3) >> (8 - bits - (bit & 7))) & mask;
                const uint8_t* c = d.palette[idx];
                Put<Bgra>(dst, x, c[0], c[1], c[2], 255);
            }
            break;
        }
        case 16:
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t px = src.U16At(2 * uint64_t(x));
                Put<Bgra>(dst, x, d.b.Get(px), d.g.Get(px), d.r.Get(px), useAlpha ? d.a.Get(px) : 255);
            }
            break;
        case 24:
            if (!Bgra) {
                if (const uint8_t* row = src.Span(0, uint64_t(w) * 3)) std::memcpy(dst, row, size_t(w) * 3);
            } else {
                for (uint32_t x = 0; x < w; ++x)
                    Put<Bgra>(dst, x, src.U8At(3 * uint64_t(x)), src.U8At(3 * uint64_t(x) + 1),
                              src.U8At(3 * uint64_t(x) + 2), 255);
            }
            break;
        case 32:
            if (d.standard32) {
                for (uint32_t x = 0; x < w; ++x) {
                    const uint32_t px = src.U32At(4 * uint64_t(x));
                    Put<Bgra>(dst, x, uint8_t(px), uint8_t(px >> 8), uint8_t(px >> 16), useAlpha ? d.a.Get(px) : 255);
                }
            } else {
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t px = src.U32At(4 * uint64_t(x));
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
RleEnd RunRle(ByteReader p, bool rle4, uint32_t w, uint32_t h, PutFn put) {
    RleEnd end;
    const size_t n = p.size;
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
        const uint32_t count = p.U8At(i), value = p.U8At(i + 1);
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
            x = std::min(w, x + p.U8At(i));
            y += p.U8At(i + 1);
            i += 2;
        } else {  // absolute run, padded to 16 bits
            const size_t bytes = rle4 ? (value + 1) / 2 : value;
            const size_t have = std::min(bytes, n - i);
            const uint32_t pixels = rle4 ? uint32_t(std::min<size_t>(value, have * 2)) : uint32_t(have);
            uint32_t todo = x < w ? std::min(pixels, w - x) : 0;
            for (uint32_t k = 0; k < todo; ++k) {
                uint32_t v = p.U8At(rle4 ? i + k / 2 : i + k);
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

DecodeResult DecodeRle(const Dib& d, ByteReader dib, Picture& out) {
    const ByteReader p = dib.Sub(d.pixelOffset);
    const bool rle4 = d.compression == kBiRle4;
    // A dry run tells whether every pixel gets a value; skipped ones are transparent.
    RleEnd dry = RunRle(p, rle4, d.width, d.height, [](uint32_t, uint32_t, uint32_t) {});
    const bool full = dry.written == uint64_t(d.width) * d.height;
    // No pixel painted: nothing to show, and nothing worth allocating for.
    if (dry.written == 0) return Refuse(out, limits::Refusal::NoPixelData);
    if (!out.Allocate(d.width, d.height, full ? PixelLayout::Bgr24 : PixelLayout::Bgra32))
        return DecodeResult::OutOfMemory;
    out.rowsDecoded = dry.rowsTouched;
    if (full) {
        RunRle(p, rle4, d.width, d.height, [&](uint32_t x, uint32_t y, uint32_t idx) {
            const uint8_t* c = d.palette[idx];
            Put<false>(out.Row(PictureRow(d, y)), x, c[0], c[1], c[2], 255);
        });
        return DecodeResult::Ok;
    }
    out.BlankAll();
    RunRle(p, rle4, d.width, d.height, [&](uint32_t x, uint32_t y, uint32_t idx) {
        const uint8_t* c = d.palette[idx];
        Put<true>(out.Row(PictureRow(d, y)), x, c[0], c[1], c[2], 255);
    });
    return dry.truncated ? DecodeResult::Truncated : DecodeResult::Ok;
}

DecodeResult DecodeUncompressed(const Dib& d, ByteReader dib, bool iconMask, Picture& out) {
    const uint32_t w = d.width, h = d.height;
    const uint64_t stride = DibStride(uint64_t(d.bits), uint64_t(w));
    const ByteReader pix = dib.Sub(d.pixelOffset);
    const uint32_t rows = uint32_t(std::min<uint64_t>(h, pix.size / stride));
    // Not one row: nothing to show, and nothing worth allocating for.
    if (rows == 0) return Refuse(out, limits::Refusal::NoPixelData);
    auto storedRow = [&](uint32_t i) { return pix.Sub(i * stride, stride); };

    // The alpha channel counts only when some pixel has a non-zero alpha:
    // many writers leave the byte at zero for opaque pictures.
    bool useAlpha = false, anyTranslucent = false;
    if (d.a.mask && (d.bits == 16 || d.bits == 32)) {
        const uint32_t bpp = d.bits / 8;
        for (uint32_t i = 0; i < rows; ++i) {
            ByteReader s = storedRow(i);
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t px = bpp == 4 ? s.U32At(4 * uint64_t(x)) : s.U16At(2 * uint64_t(x));
                if (px & d.a.mask) useAlpha = true;
                if (d.a.Get(px) != 255) anyTranslucent = true;
            }
        }
        if (!useAlpha) anyTranslucent = false;
    }

    // Icon AND mask: 1-bit rows after the colour rows; 1 = transparent.
    const uint64_t maskStride = DibStride(uint64_t(1), uint64_t(w));
    ByteReader mask = dib.Sub(dib.size);
    uint32_t maskRows = 0;
    bool useMask = false;
    auto maskBit = [&](ByteReader& m, uint32_t x) { return (m.U8At(x >> 3) & (0x80 >> (x & 7))) != 0; };
    if (iconMask && !useAlpha && rows == h) {
        mask = dib.Sub(d.pixelOffset + stride * h);
        maskRows = uint32_t(std::min<uint64_t>(h, mask.size / maskStride));
        for (uint32_t i = 0; i < maskRows && !useMask; ++i) {
            ByteReader m = mask.Sub(i * maskStride, maskStride);
            for (uint32_t x = 0; x < w; ++x)
                if (maskBit(m, x)) {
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
            ConvertRow<true>(d, storedRow(i), dst, useAlpha);
        else
            ConvertRow<false>(d, storedRow(i), dst, useAlpha);
    }
    if (useMask) {
        for (uint32_t i = 0; i < maskRows; ++i) {
            ByteReader m = mask.Sub(i * maskStride, maskStride);
            uint8_t* dst = out.Row(PictureRow(d, i));
            for (uint32_t x = 0; x < w; ++x)
                if (maskBit(m, x)) std::memset(dst + 4 * size_t(x), 0, 4);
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

// The fields of the header that place the pixels and the colour table.
struct DibFields {
    uint32_t headerSize = 0;
    uint32_t colorsUsed = 0;
    int64_t height = 0;  // as stored, signed
};

// Size, sides and depth from the header; the height's sign gives the row order.
DecodeResult ReadFields(ByteReader& dib, bool iconMask, Dib& d, DibFields& f, Refused& why) {
    if (!dib.data || dib.size < 16) return Refuse(why, limits::Refusal::HeaderCut);
    const uint32_t hs = f.headerSize = dib.U32At(0);
    if (!KnownHeaderSize(hs)) return Refuse(why, limits::Refusal::BadHeader, What("DIB header size"));
    if (hs > dib.size) return Refuse(why, limits::Refusal::HeaderCut);
    int64_t height;
    if (hs == 12) {
        d.width = dib.U16At(4);
        height = dib.U16At(6);
        d.bits = dib.U16At(10);
    } else {
        const int32_t w = int32_t(dib.U32At(4));
        height = int32_t(dib.U32At(8));
        if (w <= 0) return Refuse(why, limits::Refusal::BadHeader, What("width of 0 or less"));
        d.width = uint32_t(w);
        d.bits = dib.U16At(14);
        d.compression = dib.U32At(16);
        f.colorsUsed = dib.U32At(32);
        // OS/2 2.x reuses 3 and 4 for Huffman and RLE24.
        if (hs == 64 && (d.compression == 3 || d.compression == 4))
            return Refuse(why, limits::Refusal::Unsupported, What("OS/2 Huffman or RLE24 BMP"));
    }
    if (height < 0) {
        d.topDown = true;
        height = -height;
    }
    if (iconMask) height /= 2;
    if (d.width == 0 || height == 0) return Refuse(why, limits::Refusal::BadHeader, Claim(d.width, uint64_t(height)));
    f.height = height;
    return DecodeResult::Ok;
}

// The depths each compression stores, then the limits on the sides.
DecodeResult CheckVariant(bool iconMask, Dib& d, const DibFields& f, Refused& why) {
    const uint32_t c = d.compression, bits = d.bits;
    const bool paletted = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    bool supported = false;
    if (c == kBiRgb) supported = paletted || bits == 16 || bits == 24 || bits == 32;
    if (c == kBiRle8) supported = bits == 8 && !iconMask;
    if (c == kBiRle4) supported = bits == 4 && !iconMask;
    if (c == kBiBitfields || c == kBiAlphaBitfields) supported = bits == 16 || bits == 32;
    if (!supported) {
        const bool known = c == kBiRgb || c == kBiRle8 || c == kBiRle4 || c == kBiBitfields || c == kBiAlphaBitfields;
        return Refuse(why, limits::Refusal::Unsupported,
                      What(!known ? "BMP compression" : iconMask && (c == kBiRle8 || c == kBiRle4) ? "RLE icon"
                                                                                              : "BMP bit depth"));
    }
    if (const limits::Refusal r = DimensionsRefusal(d.width, uint64_t(f.height)); r != limits::Refusal::None)
        return Refuse(why, r, Claim(d.width, uint64_t(f.height)));
    d.height = uint32_t(f.height);
    return DecodeResult::Ok;
}

// Masks: inside the header from 52 bytes on, else right after it (then the
// colour table starts after them). The masks' defaults and the alpha they
// leave.
DecodeResult ReadMasks(ByteReader& dib, bool iconMask, const DibFields& f, Dib& d, uint64_t& tableStart,
                       Refused& why) {
    const uint32_t hs = f.headerSize, c = d.compression, bits = d.bits;
    tableStart = hs;
    uint32_t rm = 0, gm = 0, bm = 0, am = 0;
    if (c == kBiBitfields || c == kBiAlphaBitfields) {
        if (hs >= 52) {
            rm = dib.U32At(40);
            gm = dib.U32At(44);
            bm = dib.U32At(48);
            if (hs >= 56) am = dib.U32At(52);
        } else {
            const uint32_t n = c == kBiAlphaBitfields ? 4 : 3;
            if (!dib.Has(hs, 4 * n)) return Refuse(why, limits::Refusal::HeaderCut, What("bit masks"));
            rm = dib.U32At(hs);
            gm = dib.U32At(hs + 4);
            bm = dib.U32At(hs + 8);
            if (n == 4) am = dib.U32At(hs + 12);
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
        if (bits == 32 && c == kBiRgb && hs >= 56 && dib.U32At(52) != 0) am = 0xFF000000;
    }
    // 32-bit icons keep their alpha in the fourth byte.
    if (iconMask && bits == 32 && !am) am = 0xFF000000 & ~(rm | gm | bm);
    if (bits == 32 && rm == 0x00FF0000 && gm == 0x0000FF00 && bm == 0x000000FF) d.standard32 = true;
    d.r.Set(rm);
    d.g.Set(gm);
    d.b.Set(bm);
    d.a.Set(am);
    return DecodeResult::Ok;
}

// Colour table: RGBTRIPLEs after a core header, RGBQUADs otherwise; then
// where the pixels start (the file header's offset when it is sound).
void ReadPalette(ByteReader& dib, const DibFields& f, uint64_t tableStart, int64_t pixelOffsetHint, Dib& d) {
    const uint32_t hs = f.headerSize, bits = d.bits;
    const bool paletted = bits == 1 || bits == 2 || bits == 4 || bits == 8;
    const uint32_t entrySize = hs == 12 ? 3 : 4;
    uint64_t entries = 0;  // stored
    if (paletted) {
        const uint32_t most = 1u << bits;
        entries = (hs == 12 || f.colorsUsed == 0) ? most : std::min(f.colorsUsed, most);
    } else if (hs != 12) {
        entries = f.colorsUsed;  // optional table before true-colour pixels
    }
    d.pixelOffset = tableStart + entries * entrySize;
    if (pixelOffsetHint >= 0 && uint64_t(pixelOffsetHint) >= tableStart && uint64_t(pixelOffsetHint) <= dib.size)
        d.pixelOffset = uint64_t(pixelOffsetHint);
    if (!paletted) return;
    // The table never runs into the pixels or past the data.
    const uint64_t end = std::min<uint64_t>(d.pixelOffset, dib.size);
    const uint64_t fit = end > tableStart ? (end - tableStart) / entrySize : 0;
    const uint64_t n = std::min(entries, fit);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t e = tableStart + i * entrySize;
        d.palette[i][0] = dib.U8At(e);
        d.palette[i][1] = dib.U8At(e + 1);
        d.palette[i][2] = dib.U8At(e + 2);
    }
}

// Not one row in the file is no picture; more claimed than the data could
// hold is a refusal by size.
DecodeResult CheckData(const Dib& d, size_t size, Refused& why) {
    if (CouldCarry(d, size)) return DecodeResult::Ok;
    const uint64_t stride = DibStride(uint64_t(d.bits), uint64_t(d.width));
    const bool rle = d.compression == kBiRle8 || d.compression == kBiRle4;
    const uint64_t avail = d.pixelOffset < size ? size - d.pixelOffset : 0;
    if (avail == 0 || (!rle && avail < stride)) return Refuse(why, limits::Refusal::NoPixelData);
    return Refuse(why, limits::Refusal::Data, Claim(d.width, d.height, avail));
}

// A V5 header's embedded profile, when it lies in the data.
void ReadProfile(ByteReader& dib, const DibFields& f, Picture& out) {
    if (f.headerSize < 124 || dib.U32At(56) != kProfileEmbedded) return;
    const uint64_t at = dib.U32At(112), len = dib.U32At(116);
    if (len == 0 || len > limits::kMaxMetadataBytes) return;
    if (const uint8_t* p = dib.Span(at, len)) out.iccProfile.assign(p, p + len);
}

// pixelOffsetHint: where the file header says the pixels start (from the
// start of the DIB), or -1. With `out` null only the header is checked.
DecodeResult ParseDib(ByteReader dib, bool iconMask, int64_t pixelOffsetHint, Dib& d, Picture* out, Refused& why) {
    DibFields f;
    DecodeResult r = ReadFields(dib, iconMask, d, f, why);
    if (r == DecodeResult::Ok) r = CheckVariant(iconMask, d, f, why);
    uint64_t tableStart = 0;
    if (r == DecodeResult::Ok) r = ReadMasks(dib, iconMask, f, d, tableStart, why);
    if (r != DecodeResult::Ok) return r;
    ReadPalette(dib, f, tableStart, pixelOffsetHint, d);
    if ((r = CheckData(d, dib.size, why)) != DecodeResult::Ok) return r;
    if (out) ReadProfile(dib, f, *out);
    return DecodeResult::Ok;
}

DecodeResult DecodeDib(ByteReader dib, bool iconMask, int64_t pixelOffsetHint, Picture& out) {
    Dib d;
    const DecodeResult r = ParseDib(dib, iconMask, pixelOffsetHint, d, &out, out);
    if (r != DecodeResult::Ok) return r;
    if (d.compression == kBiRle8 || d.compression == kBiRle4) return DecodeRle(d, dib, out);
    return DecodeUncompressed(d, dib, iconMask, out);
}

DecodeResult DibHeader(ByteReader dib, bool iconMask, int64_t pixelOffsetHint, Header& out) {
    Dib d;
    const DecodeResult r = ParseDib(dib, iconMask, pixelOffsetHint, d, nullptr, out);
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

// The file header (14 bytes, the signature sniffed), then the DIB.
constexpr size_t kFileHeader = 14;

int64_t PixelOffsetHint(ByteReader file) {
    const uint32_t offBits = file.U32At(10);
    return offBits >= kFileHeader ? int64_t(offBits) - int64_t(kFileHeader) : -1;
}

DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) {
    const ByteReader file{data, size, false};
    return DibHeader(file.Sub(kFileHeader), false, PixelOffsetHint(file), out);
}
DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    const ByteReader file{data, size, false};
    return DecodeDib(file.Sub(kFileHeader), false, PixelOffsetHint(file), out);
}

// A DIB alone has no signature; its header is checked as it is parsed.
template <bool IconMask>
DecodeResult LoadDibHeader(const uint8_t* dib, size_t size, Header& out) {
    return DibHeader(ByteReader{dib, size, false}, IconMask, -1, out);
}
template <bool IconMask>
DecodeResult LoadDib(const uint8_t* dib, size_t size, Picture& out) {
    return DecodeDib(ByteReader{dib, size, false}, IconMask, -1, out);
}
// By iconMask.
const Loader kDibLoaders[2] = {{nullptr, nullptr, LoadDibHeader<false>, LoadDib<false>},
                               {nullptr, nullptr, LoadDibHeader<true>, LoadDib<true>}};

}  // namespace

bool SniffBmp(const uint8_t* data, size_t size) {
    if (!data) return false;
    ByteReader file{data, size, false};
    return size >= 18 && file.U8At(0) == 'B' && file.U8At(1) == 'M' && KnownHeaderSize(file.U32At(14));
}

const Loader kBmpLoader = {SniffBmp, nullptr, LoadHeader, Load};

DecodeResult ReadBmpDibHeader(const uint8_t* dib, size_t size, bool iconMask, Header& out) {
    return RunReadHeader(kDibLoaders[iconMask], dib, size, out);
}

DecodeResult DecodeBmpDib(const uint8_t* dib, size_t size, bool iconMask, Picture& out) {
    return RunDecode(kDibLoaders[iconMask], dib, size, out);
}

}  // namespace imaging
