// PNG through libspng, decoded row by row so a file cut short keeps the rows
// that arrived, while a damaged one (a critical chunk whose CRC fails) fails.
// Gamma (gAMA), chromaticities and sBIT are not applied: the samples are
// taken as sRGB unless an ICC profile says otherwise.
#include <immintrin.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

namespace imaging {

namespace {

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

const uint32_t kPassXStart[7] = {0, 4, 0, 2, 0, 1, 0};
const uint32_t kPassXStep[7] = {8, 8, 4, 4, 2, 2, 1};

bool IsType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// What libspng may keep of the chunks it stores: one profile and one EXIF
// block at the cap.
constexpr size_t kChunkCacheBytes = 2 * limits::kMaxMetadataBytes + 4096;

// CRC-32 of a chunk's type and data, as stored after them.
uint32_t ChunkCrc(const uint8_t* chunk, size_t dataBytes) {
    return uint32_t(crc32_z(crc32_z(0, chunk + 4, 4), chunk + 8, dataBytes));
}

// A chunk whose stored CRC does not match what it carries: the file was
// damaged after it was written. Fuzzing builds pass every chunk, since
// mutated data would hardly ever reach the decoder behind its checksum.
bool Damaged(const uint8_t* chunk, size_t dataBytes) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    (void)chunk;
    (void)dataBytes;
    return false;
#else
    return Be32(chunk + 8 + dataBytes) != ChunkCrc(chunk, dataBytes);
#endif
}

bool IsCritical(const uint8_t* chunk) { return !(chunk[4] & 0x20); }

// Presents the file to libspng chunk by chunk:
// - without the chunks we never use, so text chunks are neither inflated nor
//   stored; on a second try the metadata chunks go too (a profile that
//   inflates past the cap stops libspng);
// - with a cut image-data chunk closed at the cut (its own length and CRC),
//   since libspng reads a whole chunk or nothing and would lose the rows the
//   cut chunk still holds;
// - with each whole critical chunk's CRC checked before libspng reads a byte
//   of it: libspng checks it only after inflating the data, so a damaged
//   IDAT would give rows of garbage first and then an error that looks like
//   a cut. A damaged chunk ends the stream (`damaged`).
struct ChunkFilter {
    struct Span {
        const uint8_t* p;
        size_t n;
    };

    const uint8_t* data;
    size_t size;
    bool keepMetadata = true;
    size_t pos = sizeof(kSignature);      // next chunk in `data`
    Span spans[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    int span = 0, spanCount = 0;
    uint8_t cutHeader[8] = {}, cutCrc[4] = {};
    bool damaged = false;
    char damagedType[5] = {};  // the first damaged chunk's

    ChunkFilter(const uint8_t* d, size_t s, bool keep) : data(d), size(s), keepMetadata(keep) {
        spans[0] = {d, sizeof(kSignature)};
        spanCount = 1;
    }

    bool Drop(const uint8_t* header) const {
        const uint8_t* type = header + 4;
        if (!(type[0] & 0x20)) return false;  // critical chunks always reach the decoder
        if (IsType(type, "tRNS")) return false;
        if (!keepMetadata) return true;
        if (IsType(type, "iCCP")) return false;
        if (IsType(type, "eXIf")) return Be32(header) > limits::kMaxMetadataBytes;
        return true;
    }

    // Queues the next chunk kept; false at the end of the data.
    bool NextChunk() {
        span = spanCount = 0;
        while (size - pos >= 8 && Drop(data + pos)) {
            uint64_t total = uint64_t(Be32(data + pos)) + 12;
            pos = total > size - pos ? size : pos + size_t(total);
        }
        const size_t left = size - pos;
        if (left == 0) return false;
        const uint8_t* chunk = data + pos;
        if (left < 8) {
            spans[spanCount++] = {chunk, left};
        } else {
            uint64_t length = Be32(chunk);
            if (length + 12 <= left) {
                if (IsCritical(chunk) && Damaged(chunk, size_t(length))) {
                    damaged = true;
                    std::memcpy(damagedType, chunk + 4, 4);
                    pos = size;
                    return false;
                }
                spans[spanCount++] = {chunk, size_t(length) + 12};
                pos += size_t(length) + 12;
                return true;
            }
            if (IsType(chunk + 4, "IDAT")) {
                const size_t kept = left - 8 < length ? left - 8 : size_t(length);
                PutBe32(cutHeader, uint32_t(kept));
                std::memcpy(cutHeader + 4, chunk + 4, 4);
                // CRC over the type, then the kept data.
                PutBe32(cutCrc, ChunkCrc(chunk, kept));
                spans[spanCount++] = {cutHeader, 8};
                spans[spanCount++] = {chunk + 8, kept};
                spans[spanCount++] = {cutCrc, 4};
            } else {
                spans[spanCount++] = {chunk, left};
            }
        }
        pos = size;
        return true;
    }

    static int Read(spng_ctx*, void* user, void* dest, size_t length) {
        ChunkFilter& f = *static_cast<ChunkFilter*>(user);
        uint8_t* out = static_cast<uint8_t*>(dest);
        while (length) {
            while (f.span < f.spanCount && f.spans[f.span].n == 0) ++f.span;
            if (f.span == f.spanCount) {
                if (!f.NextChunk()) return f.damaged ? SPNG_IO_ERROR : SPNG_IO_EOF;
                continue;
            }
            Span& s = f.spans[f.span];
            size_t n = s.n < length ? s.n : length;
            std::memcpy(out, s.p, n);
            s.p += n;
            s.n -= n;
            out += n;
            length -= n;
        }
        return 0;
    }

    // Whether the whole critical chunks libspng did not ask for (IEND, data
    // past the last row) are intact, up to IEND or a cut; the first damaged
    // one counts as `damaged`.
    bool RestIntact() {
        for (size_t p = pos; size - p >= 12;) {
            const uint8_t* chunk = data + p;
            const uint64_t length = Be32(chunk);
            if (length + 12 > size - p) break;
            if (IsCritical(chunk) && Damaged(chunk, size_t(length))) {
                damaged = true;
                std::memcpy(damagedType, chunk + 4, 4);
                return false;
            }
            if (IsType(chunk + 4, "IEND")) break;
            p += size_t(length) + 12;
        }
        return true;
    }
};

uint64_t FilteredBytes(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType) {
    static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t bits = uint64_t(w) * depth * (colorType < 7 ? kChannels[colorType] : 1);
    return uint64_t(h) * (1 + (bits + 7) / 8);
}

// The bytes after the header bound the filtered rows and their width, and,
// past the pixels any data may give, the pixels themselves: a row of under
// 8 bits a pixel is a fraction of a byte a pixel.
bool CouldCarry(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType, size_t size) {
    const size_t afterHeader = size > 33 ? size - 33 : 0;  // signature and IHDR
    const uint64_t pixels = uint64_t(w) * h;
    return DataCouldCarry(FilteredBytes(w, h, depth, colorType), afterHeader, limits::kPngDeflateRatio) &&
           (pixels <= limits::kPngPixelsFromAnyData ||
            DataCouldCarry(pixels - limits::kPngPixelsFromAnyData, afterHeader, limits::kPngPixelsPerByte));
}

struct CtxFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

inline uint8_t Reduce16(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }

// Whole rows (every row of a plain picture, the last pass of an interlaced
// one): four pixels per shuffle where the processor has one.
__attribute__((target("ssse3"))) uint32_t SwapRgbaSsse3(const uint8_t* src, uint32_t count, uint8_t* dst) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * k),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * k)), order));
    return k;
}

void SwapRgba(const uint8_t* __restrict src, uint32_t count, uint8_t* __restrict dst) {
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    for (uint32_t k = ssse3 ? SwapRgbaSsse3(src, count, dst) : 0; k < count; ++k) {
        dst[4 * k + 0] = src[4 * k + 2];
        dst[4 * k + 1] = src[4 * k + 1];
        dst[4 * k + 2] = src[4 * k + 0];
        dst[4 * k + 3] = src[4 * k + 3];
    }
}
void SwapRgb(const uint8_t* __restrict src, uint32_t count, uint8_t* __restrict dst) {
    for (uint32_t k = 0; k < count; ++k) {
        dst[3 * k + 0] = src[3 * k + 2];
        dst[3 * k + 1] = src[3 * k + 1];
        dst[3 * k + 2] = src[3 * k + 0];
    }
}

// Converts `count` pixels of a decoded row, starting at column `x0` and
// stepping `step` columns (an Adam7 pass fills every step-th column; libspng
// leaves its pixels at their final columns in `src`).
void ConvertRow(const uint8_t* src, int fmt, uint32_t x0, uint32_t step, uint32_t count, bool alpha, uint8_t* dst) {
    if (step == 1 && x0 == 0 && fmt == SPNG_FMT_RGBA8 && alpha) return SwapRgba(src, count, dst);
    if (step == 1 && x0 == 0 && fmt == SPNG_FMT_RGB8 && !alpha) return SwapRgb(src, count, dst);
    const size_t bpp = alpha ? 4 : 3;
    const size_t srcBpp = fmt == SPNG_FMT_RGBA16 ? 8 : fmt == SPNG_FMT_RGBA8 ? 4 : 3;
    src += size_t(x0) * srcBpp;
    dst += size_t(x0) * bpp;
    const size_t srcStep = size_t(step) * srcBpp, dstStep = size_t(step) * bpp;
    if (fmt == SPNG_FMT_RGBA16) {
        for (uint32_t k = 0; k < count; ++k, src += srcStep, dst += dstStep) {
            uint16_t px[4];
            std::memcpy(px, src, 8);
            dst[0] = Reduce16(px[2]);
            dst[1] = Reduce16(px[1]);
            dst[2] = Reduce16(px[0]);
            if (alpha) dst[3] = Reduce16(px[3]);
        }
    } else if (fmt == SPNG_FMT_RGBA8) {
        for (uint32_t k = 0; k < count; ++k, src += srcStep, dst += dstStep) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = src[3];
        }
    } else {  // RGB8
        for (uint32_t k = 0; k < count; ++k, src += srcStep, dst += dstStep) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
}

bool ReadExif(spng_ctx* ctx, Picture& out) {
    spng_exif exif;
    if (spng_get_exif(ctx, &exif) != 0 || !exif.data || exif.length > limits::kMaxMetadataBytes) return false;
    out.orientation = ReadExifOrientation(reinterpret_cast<const uint8_t*>(exif.data), exif.length);
    return true;
}

enum class Attempt { Done, RetryWithoutMetadata };

// A cut in the data shows as an end of input, or as image data that stops
// before the last row.
bool IsCut(int err) { return err == SPNG_IO_EOF || err == SPNG_EIDAT_TOO_SHORT; }

// libspng's context over the filter, with our limits; null when out of
// memory or when it refuses the stream.
Ctx OpenContext(ChunkFilter& filter, Picture& out, DecodeResult& result) {
    Ctx ctx(spng_ctx_new(0));
    if (!ctx) {
        result = DecodeResult::OutOfMemory;
        return ctx;
    }
    spng_set_image_limits(ctx.get(), limits::kMaxDimension, limits::kMaxDimension);
    spng_set_chunk_limits(ctx.get(), limits::kMaxMetadataBytes, kChunkCacheBytes);
    // The filter has checked the critical chunks, so libspng need not sum
    // the image data again. A damaged ancillary chunk is dropped and the
    // picture kept, as libspng and libpng do by default: what it carries
    // (a profile, transparency, the orientation) is lost, not the pixels.
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_DISCARD);
    if (spng_set_png_stream(ctx.get(), ChunkFilter::Read, &filter)) {
        result = Refuse(out, limits::Refusal::BadHeader);
        ctx.reset();
    }
    return ctx;
}

// What the chunks before the image data say.
struct Layout {
    spng_ihdr ihdr;
    bool alpha = false;
    bool cut = false;  // the file ends before its image data
};

// Reads the chunks up to the image data. Done with `result` set when the
// decode ends here.
bool ReadLayout(spng_ctx* ctx, bool keepMetadata, Layout& layout, Picture& out, DecodeResult& result,
                Attempt& attempt) {
    // The header reader has passed the same IHDR (Load).
    if (spng_get_ihdr(ctx, &layout.ihdr)) {
        result = Refuse(out, limits::Refusal::BadHeader, What("IHDR"));
        return false;
    }
    spng_trns trns;
    const int err = spng_get_trns(ctx, &trns);
    if (err == SPNG_ECHUNK_LIMITS && keepMetadata) {
        attempt = Attempt::RetryWithoutMetadata;
        return false;
    }
    layout.cut = IsCut(err);
    if (err && err != SPNG_ECHUNKAVAIL && !layout.cut) {
        result = Refuse(out, limits::Refusal::DamagedData);
        return false;
    }
    layout.alpha = err == 0 || layout.ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                   layout.ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    return true;
}

// The profile and the orientation, taken before the image data: once past
// it, libspng's getters fail whenever the chunks after it are damaged or
// missing. Whether an EXIF block was found.
bool TakeMetadata(spng_ctx* ctx, Picture& out) {
    spng_iccp iccp;
    if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile && iccp.profile_len <= limits::kMaxMetadataBytes) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(iccp.profile);
        out.iccProfile.assign(p, p + iccp.profile_len);
    }
    return ReadExif(ctx, out);
}

// Row by row into the picture, each pass row of an interlaced one at its
// columns. The rows (or pass rows) written; `err` is how the rows ended.
uint32_t DecodeRows(spng_ctx* ctx, const spng_ihdr& ihdr, int fmt, bool alpha, PixelBuffer& row, Picture& out,
                    int& err) {
    const bool interlaced = ihdr.interlace_method == SPNG_INTERLACE_ADAM7;
    // Passes leave gaps until the last one; blank first so a cut shows blank gaps.
    if (interlaced) out.BlankAll();
    uint32_t rowsDone = 0;
    for (;;) {
        spng_row_info info;
        err = spng_get_row_info(ctx, &info);
        if (err) break;
        err = spng_decode_row(ctx, row.data(), row.size());
        if (err && err != SPNG_EOI) break;
        if (info.row_num < ihdr.height) {
            uint32_t x0 = 0, step = 1;
            if (interlaced) {
                x0 = kPassXStart[info.pass];
                step = kPassXStep[info.pass];
            }
            uint32_t count = ihdr.width > x0 ? (ihdr.width - x0 + step - 1) / step : 0;
            ConvertRow(row.data(), fmt, x0, step, count, alpha, out.Row(info.row_num));
            ++rowsDone;
        }
        if (err == SPNG_EOI) break;
    }
    return rowsDone;
}

Attempt DecodeThrough(ChunkFilter& filter, Picture& out, DecodeResult& result) {
    const bool keepMetadata = filter.keepMetadata;
    out = Picture();
    result = DecodeResult::Invalid;
    Ctx ctx = OpenContext(filter, out, result);
    if (!ctx) return Attempt::Done;
    Layout layout;
    Attempt attempt = Attempt::Done;
    if (!ReadLayout(ctx.get(), keepMetadata, layout, out, result, attempt)) return attempt;
    const spng_ihdr& ihdr = layout.ihdr;
    if (layout.cut) {  // no image data at all: no row, nothing worth allocating
        result = DecodeResult::Truncated;
        return Attempt::Done;
    }
    if (!out.Allocate(ihdr.width, ihdr.height, layout.alpha ? PixelLayout::Bgra32 : PixelLayout::Bgr24)) {
        result = DecodeResult::OutOfMemory;
        return Attempt::Done;
    }
    const bool haveExif = keepMetadata && TakeMetadata(ctx.get(), out);

    // 16-bit samples are reduced here with rounding; libspng would truncate.
    const int fmt = ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16 : layout.alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
    const size_t pixelBytes = fmt == SPNG_FMT_RGBA16 ? 8 : fmt == SPNG_FMT_RGBA8 ? 4 : 3;
    PixelBuffer row;
    if (!row.Allocate(size_t(ihdr.width) * pixelBytes)) {
        result = DecodeResult::OutOfMemory;
        return Attempt::Done;
    }
    int err = spng_decode_image(ctx.get(), nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (err) {
        // A cut: no row arrived, and the picture stays blank.
        result = IsCut(err) ? DecodeResult::Truncated
                 : err == SPNG_EMEM ? DecodeResult::OutOfMemory
                                    : Refuse(out, limits::Refusal::DamagedData);
        return Attempt::Done;
    }
    const uint32_t rowsDone = DecodeRows(ctx.get(), ihdr, fmt, layout.alpha, row, out, err);

    // Of an interlaced picture, every row a pass reached counts: the first
    // pass alone gives a coarse picture.
    out.rowsDecoded = rowsDone < ihdr.height ? rowsDone : ihdr.height;
    if (err != SPNG_EOI) {
        if (rowsDone == 0 && !IsCut(err)) {
            result = err == SPNG_EMEM ? DecodeResult::OutOfMemory : Refuse(out, limits::Refusal::DamagedData);
            return Attempt::Done;
        }
        result = DecodeResult::Truncated;
    } else {
        result = DecodeResult::Ok;
    }

    // EXIF may also follow the image data; reading on past it is allowed to fail.
    if (keepMetadata && !haveExif && result == DecodeResult::Ok) ReadExif(ctx.get(), out);
    return Attempt::Done;
}

// A damaged critical chunk fails the whole file, as libspng's own decode
// does, however many rows came before it: a cut keeps its rows, damage does
// not.
Attempt DecodeOnce(const uint8_t* data, size_t size, bool keepMetadata, Picture& out, DecodeResult& result) {
    ChunkFilter filter(data, size, keepMetadata);
    const Attempt attempt = DecodeThrough(filter, out, result);
    if (filter.damaged || (Usable(result) && !filter.RestIntact())) {
        Figures chunk;
        std::memcpy(chunk.chunk, filter.damagedType, 4);
        result = Refuse(out, limits::Refusal::BadCrc, chunk);
        return Attempt::Done;
    }
    return attempt;
}

}  // namespace

bool SniffPng(const uint8_t* data, size_t size) {
    return data && size >= sizeof(kSignature) && std::memcmp(data, kSignature, sizeof(kSignature)) == 0;
}

namespace {

// What the decode holds at once. The model: the picture at 4 bytes a pixel;
// rows of the width (libspng's two scanlines of the widest pass, its output
// row for Adam7, ours: 32 bytes a pixel at 16-bit RGBA); libspng's context
// and zlib's window; whole 2 MB pages for the large blocks; the metadata
// libspng keeps (MetadataBytes). Measured as the peak RSS a decode adds
// (DecodePicture in a child process, its peak reset first), against the
// model:
//   4096^2 RGBA8 64.4 MB plain, Adam7 alike (model 68.4); RGBA16 64.5
//   4096^2 RGB8 48.4, 1-bit alike (68.4)
//   65535 x 64 RGBA16 17.9 plain, 18.1 Adam7 (23.2); RGB8 12.9
//   512^2 RGB8 with a 6 MB profile 13.1 (21.3); 1 x 1 0.4 (4.3)
constexpr uint64_t kRowBytesPerPixel = 48;
constexpr uint64_t kFixedBytes = (uint64_t(4) << 20) + (uint64_t(256) << 10);

// A profile chunk's inflated size is at most the cap; libspng stores it
// and the EXIF blocks within its cache limit, and the profile is copied
// into the picture.
uint64_t MetadataBytes(const uint8_t* data, size_t size) {
    uint64_t icc = 0, exif = 0;
    for (size_t pos = sizeof(kSignature); size - pos >= 12;) {
        const uint64_t length = Be32(data + pos);
        const uint8_t* type = data + pos + 4;
        if (IsType(type, "iCCP") && icc == 0)
            icc = std::min<uint64_t>(limits::kMaxMetadataBytes, length * limits::kPngDeflateRatio);
        else if (IsType(type, "eXIf") && length <= limits::kMaxMetadataBytes)
            exif += length;
        if (length + 12 > size - pos) break;
        pos += size_t(length) + 12;
    }
    return std::min<uint64_t>(icc + exif, kChunkCacheBytes) + icc;
}

// PNG puts IHDR first: a file that does not open with it is refused here
// and, since the decode starts here, there too (libspng would find an IHDR
// behind an ancillary chunk, which ChunkFilter drops).
DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) {
    if (size < 33) return Refuse(out, limits::Refusal::HeaderCut);
    if (Be32(data + 8) != 13 || !IsType(data + 12, "IHDR")) return Refuse(out, limits::Refusal::BadHeader, What("IHDR"));
    const uint8_t* h = data + 16;
    if (Be32(h + 13) != ChunkCrc(data + 8, 13)) {
        Figures chunk;
        std::memcpy(chunk.chunk, "IHDR", 4);
        return Refuse(out, limits::Refusal::BadCrc, chunk);
    }
    const uint32_t w = Be32(h), height = Be32(h + 4);
    const uint8_t depth = h[8], type = h[9];
    // The combinations PNG allows, and its one compression, filter and two interlace methods.
    const bool grey = type == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16);
    const bool palette = type == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8);
    const bool other = (type == 2 || type == 4 || type == 6) && (depth == 8 || depth == 16);
    if (w == 0 || height == 0 || w > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return Refuse(out, limits::Refusal::BadHeader, Claim(w, height));
    if (!(grey || palette || other)) return Refuse(out, limits::Refusal::BadHeader, What("colour type and bit depth"));
    if (h[10] != 0 || h[11] != 0 || h[12] > 1)
        return Refuse(out, limits::Refusal::BadHeader, What("compression, filter or interlace method"));
    if (const limits::Refusal r = DimensionsRefusal(w, height); r != limits::Refusal::None)
        return Refuse(out, r, Claim(w, height));
    if (size == 33) return Refuse(out, limits::Refusal::NoPixelData);  // nothing after the header
    if (!CouldCarry(w, height, depth, type, size)) return Refuse(out, limits::Refusal::Data, Claim(w, height, size - 33));
    out.width = w;
    out.height = height;
    out.decodeBytes = 4 * uint64_t(w) * height + kRowBytesPerPixel * w + kFixedBytes + MetadataBytes(data, size);
    return DecodeResult::Ok;
}

DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    Header header;
    if (const DecodeResult checked = LoadHeader(data, size, header); checked != DecodeResult::Ok)
        return Pass(header, out, checked);
    DecodeResult result;
    if (DecodeOnce(data, size, true, out, result) == Attempt::RetryWithoutMetadata)
        DecodeOnce(data, size, false, out, result);
    return result;
}

}  // namespace

const Loader kPngLoader = {SniffPng, nullptr, LoadHeader, Load};

}  // namespace imaging
