// TIFF through libtiff's RGBA reader: first page, read from memory, every
// message sent to per-handle handlers that drop it.
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/gdiplus/codecs/opened.h"
#include "platform/posix/kernel/pages.h"

namespace imaging {
namespace {

// libtiff and the libraries it pulls in (zstd, lzma, Lerc, jbig, deflate)
// are loaded on the first TIFF, not at every start of every host.
#define TAVREL_TIFF_CALLS(X)                                                    \
    X(OpenOptionsAlloc, TIFFOpenOptionsAlloc, 0)                                \
    X(OpenOptionsSetMaxSingleMemAlloc, TIFFOpenOptionsSetMaxSingleMemAlloc, 0)  \
    X(OpenOptionsSetErrorHandlerExtR, TIFFOpenOptionsSetErrorHandlerExtR, 0)    \
    X(OpenOptionsSetWarningHandlerExtR, TIFFOpenOptionsSetWarningHandlerExtR, 0) \
    X(ClientOpenExt, TIFFClientOpenExt, 0)                                      \
    X(OpenOptionsFree, TIFFOpenOptionsFree, 0)                                  \
    X(Close, TIFFClose, 0)                                                      \
    X(RGBAImageEnd, TIFFRGBAImageEnd, 0)                                        \
    X(NumberOfStrips, TIFFNumberOfStrips, 0)                                    \
    X(GetStrileOffset, TIFFGetStrileOffset, 0)                                  \
    X(GetStrileByteCount, TIFFGetStrileByteCount, 0)                            \
    X(GetFieldDefaulted, TIFFGetFieldDefaulted, 0)                              \
    X(GetField, TIFFGetField, 0)                                                \
    X(RGBAImageOK, TIFFRGBAImageOK, 0)                                          \
    X(RGBAImageBegin, TIFFRGBAImageBegin, 0)                                    \
    X(IsTiled, TIFFIsTiled, 0)                                                  \
    X(StripSize64, TIFFStripSize64, 0)                                          \
    X(TileSize64, TIFFTileSize64, 0)                                            \
    X(RGBAImageGet, TIFFRGBAImageGet, 0)

struct TiffApi {
    TAVREL_TIFF_CALLS(TAVREL_CALL_SLOT)
};

// Null when the library cannot be loaded: then no TIFF decodes.
const TiffApi* Tiff() {
    static const CallName kCalls[] = {TAVREL_TIFF_CALLS(TAVREL_CALL_NAME)};
    return OpenOnce<TiffApi>({TAVREL_TIFF_SONAME}, kCalls);
}
bool Loaded() { return Tiff() != nullptr; }
const TiffApi& Lib() { return *Tiff(); }

struct MemoryStream {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n) {
    auto* s = static_cast<MemoryStream*>(h);
    if (n <= 0 || s->pos >= s->size) return 0;
    const uint64_t take = std::min<uint64_t>(s->size - s->pos, uint64_t(n));
    std::memcpy(buf, s->data + s->pos, size_t(take));
    s->pos += take;
    return tmsize_t(take);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekProc(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<MemoryStream*>(h);
    uint64_t base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = s->pos;
            break;
        case SEEK_END:
            base = s->size;
            break;
        default:
            return toff_t(-1);
    }
    // Relative seeks may be negative; positions past the end read nothing.
    const __int128 target = whence == SEEK_SET ? __int128(off) : __int128(base) + int64_t(off);
    if (target < 0 || target > INT64_MAX) return toff_t(-1);
    s->pos = uint64_t(target);
    return s->pos;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemoryStream*>(h)->size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// Returning 1 keeps libtiff from calling its process-wide handlers (stderr).
int Silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* Open(MemoryStream& s, uint64_t maxAlloc) {
    TIFFOpenOptions* opts = Lib().OpenOptionsAlloc();
    if (!opts) return nullptr;
    Lib().OpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(maxAlloc));
    Lib().OpenOptionsSetErrorHandlerExtR(opts, Silent, nullptr);
    Lib().OpenOptionsSetWarningHandlerExtR(opts, Silent, nullptr);
    s.pos = 0;
    // "m": no mapping, libtiff reads through ReadProc and never sees our buffer.
    TIFF* tif = Lib().ClientOpenExt("memory", "rm", &s, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                  UnmapProc, opts);
    Lib().OpenOptionsFree(opts);
    return tif;
}

struct Closer {
    TIFF* tif;
    ~Closer() {
        if (tif) Lib().Close(tif);
    }
};

struct RgbaEnd {
    TIFFRGBAImage* img;
    ~RgbaEnd() { Lib().RGBAImageEnd(img); }
};

// TIFFRGBAImage packs pixels as A<<24 | B<<16 | G<<8 | R.
void StoreRows(const uint32_t* raster, uint32_t w, uint32_t rows, bool premultiplied, Picture& out, uint32_t y0) {
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t* src = raster + size_t(y) * w;
        uint8_t* dst = out.Row(y0 + y);
        if (!out.HasAlpha()) {
            for (uint32_t x = 0; x < w; ++x, dst += 3) {
                const uint32_t p = src[x];
                dst[0] = uint8_t(p >> 16);
                dst[1] = uint8_t(p >> 8);
                dst[2] = uint8_t(p);
            }
            continue;
        }
        for (uint32_t x = 0; x < w; ++x, dst += 4) {
            const uint32_t p = src[x];
            uint32_t r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
            const uint32_t a = p >> 24;
            if (premultiplied && a != 255) {
                if (a == 0) {
                    r = g = b = 0;
                } else {
                    r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
                    g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
                    b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
                }
            }
            dst[0] = uint8_t(b);
            dst[1] = uint8_t(g);
            dst[2] = uint8_t(r);
            dst[3] = uint8_t(a);
        }
    }
}

// Strip (or tile) data inside the file. Strips never share bytes in a real
// file: a few KB whose strips all point at one compressed block would
// otherwise inflate to the pixel limit, so overlap reads as damage.
struct StripData {
    uint64_t total = 0;    // bytes present, all strips
    uint64_t largest = 0;  // of one strip: libtiff reads it whole before decoding
    bool overlapping = false;
};

StripData StripBytesPresent(TIFF* tif, uint64_t size) {
    StripData d;
    const uint32_t n = Lib().NumberOfStrips(tif);
    for (uint32_t s = 0; s < n; ++s) {
        const uint64_t at = Lib().GetStrileOffset(tif, s), len = Lib().GetStrileByteCount(tif, s);
        if (at >= size) continue;
        const uint64_t present = std::min(len, size - at);
        d.total += present;
        d.largest = std::max(d.largest, present);
        if (d.total > 2 * size + 65536) {
            d.overlapping = true;
            return d;
        }
    }
    return d;
}

// libjbig sizes its bit planes from each strip's own header (planes, width,
// height at bytes 2, 4 and 8), not from the TIFF's, and aborts the process
// when that allocation fails. A TIFF's JBIG strip is one plane within the
// picture; any other header is damage. libtiff hands libjbig the strip's bits
// reversed unless the fill order is LSB first, and so its encoder writes them.
bool JbigHeadersFit(TIFF* tif, const uint8_t* data, uint64_t size, uint32_t w, uint32_t h) {
    constexpr uint64_t kHeaderBytes = 20;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    Lib().GetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    const bool reversed = fillOrder != FILLORDER_LSB2MSB;
    auto byteAt = [&](const uint8_t* p) {
        uint8_t b = *p;
        if (!reversed) return b;
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i, b >>= 1) r = uint8_t((r << 1) | (b & 1));
        return r;
    };
    auto be32 = [&](const uint8_t* p) {
        return (uint32_t(byteAt(p)) << 24) | (uint32_t(byteAt(p + 1)) << 16) | (uint32_t(byteAt(p + 2)) << 8) |
               byteAt(p + 3);
    };
    const uint32_t n = Lib().NumberOfStrips(tif);
    for (uint32_t s = 0; s < n; ++s) {
        const uint64_t at = Lib().GetStrileOffset(tif, s), len = Lib().GetStrileByteCount(tif, s);
        // A shorter strip never gets past the header: libjbig waits for more.
        if (at >= size || std::min(len, size - at) < kHeaderBytes) continue;
        const uint8_t* head = data + at;
        if (byteAt(head + 2) != 1 || be32(head + 4) > w || be32(head + 8) > h) return false;
    }
    return true;
}

// The most one byte of strip data can carry, in decoded bytes, pixels or
// rows (0: no bound of that kind).
struct Carries {
    uint64_t bytes = 0, pixels = 0, rows = 0;
    bool Fit(uint64_t b, uint64_t p, uint64_t r, uint64_t present) const {
        return (!bytes || DataCouldCarry(b, present, bytes)) && (!pixels || DataCouldCarry(p, present, pixels)) &&
               (!rows || DataCouldCarry(r, present, rows));
    }
};
// Each compression's best case; for those whose best is far beyond any real
// picture's, a tighter bound past a size (shared/limits.h says why).
// Schemes not listed (LERC, WebP, JPEG XL, PixarLog, SGILog, ...) get no
// bound here; the pixel limit and libtiff's allocation cap hold.
struct Ratio {
    Carries best;
    Carries large;
    uint64_t freePixels = UINT64_MAX, freeBytes = UINT64_MAX;  // past either, `large` holds too
};
Ratio BestRatio(uint16_t compression) {
    // A 258-byte match in two bits.
    constexpr uint64_t kDeflate = 1032;
    Ratio r;
    switch (compression) {
        // Uncompressed samples must lie in the file.
        case COMPRESSION_NONE: r.best.bytes = limits::kCutHeadroom; break;
        // A two-byte run repeats one byte 128 times.
        case COMPRESSION_PACKBITS: r.best.bytes = 64; break;
        // 12-bit codes at most, each naming a string of at most 4096 bytes.
        case COMPRESSION_LZW: r.best.bytes = 2731; break;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: r.best.bytes = kDeflate; break;
        // At least one bit per 8 x 8 luminance block, as in JPEG files.
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG: r.best.pixels = 8 * 64; break;
        // Group 4 codes a row that repeats the one above in one bit; group 3
        // and modified Huffman rows cost more. JBIG has no best case.
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: r.best.rows = 8; [[fallthrough]];
        case COMPRESSION_JBIG:
            r.large.pixels = limits::kTiffBilevelPixelsPerByte;
            r.freePixels = limits::kTiffBilevelFreePixels;
            break;
        // An RLE block: 4 bytes for up to 128 KiB.
        case COMPRESSION_ZSTD: r.best.bytes = 32768; break;
        // Its range coder's likeliest bit still costs 0.022 bits (11-bit
        // probabilities adapting by 1/32), and a 273-byte match takes 14
        // decisions: about 7100:1.
        case COMPRESSION_LZMA:
            r.best.bytes = 8192;
            r.large.bytes = kDeflate;
            r.freeBytes = limits::kTiffLzmaFreeBytes;
            break;
        default: break;
    }
    return r;
}

// Whether `present` bytes of strip data could carry a picture of `pixels`
// in `rows`, `bytes` of decoded samples.
bool RatioAllows(const Ratio& r, uint64_t pixels, uint64_t rows, uint64_t bytes, uint64_t present) {
    if (!r.best.Fit(bytes, pixels, rows, present)) return false;
    return (pixels <= r.freePixels && bytes <= r.freeBytes) || r.large.Fit(bytes, pixels, rows, present);
}

// Rows read at once: a strip or a row of tiles, so that a damaged one keeps
// the rows above and no strip is decoded twice.
uint32_t BandRows(TIFF* tif, uint32_t h) {
    uint32_t band = 0;
    if (Lib().IsTiled(tif)) {
        if (!Lib().GetField(tif, TIFFTAG_TILELENGTH, &band)) band = 0;
    } else {
        Lib().GetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
    }
    return band == 0 ? h : std::min(band, h);
}

// libtiff's buffer for one strip or tile as decoded, every plane of it (the
// RGBA reader reads separate planes into one block). Its own sizes, so that
// subsampled YCbCr and odd depths count as libtiff counts them.
uint64_t DecodedStripBytes(TIFF* tif) {
    uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    Lib().GetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    Lib().GetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t one = Lib().IsTiled(tif) ? Lib().TileSize64(tif) : Lib().StripSize64(tif);
    return planar == PLANARCONFIG_SEPARATE ? one * samples : one;
}

// The most the decode holds at once (DecodeOpened): the picture, our RGBA
// band, libtiff's decoded strip and the compressed one it reads first, and
// what the codec keeps beside them: LZMA's dictionary and zstd's window fill
// up to a strip, JBIG decodes the whole page into its own bit planes, and
// libjpeg may hold a strip's coefficients (2 bytes a sample); then 4 MiB for
// libtiff's directory, the reader's tables and the codecs' state (at most
// 1.2 MB measured). Peak resident growth of a decode over a tiny TIFF's,
// against this model, in MiB: RGB in 32-row LZW strips, 4000 x 3000, 36 of
// 52; in 16-row strips, 12000 x 9000, 310 of 417; in one LZW strip 198 of
// 247; tiled 40 of 55; separate planes 38 of 56; JPEG 40 of 55; 16-bit RGBA in
// one strip, 12000 x 9000, 1236 of 1653; grey in one deflate strip, 16384 x
// 16384, 1792 of 2308; RGB in one LZMA strip, 8192 x 8192, 448 of 900 (its
// dictionary was 8 MiB, not the strip); G4 text at 1200 dpi 939 of 1085,
// the same in JBIG 955 of 1118; a G3 fax 28 of 37.
uint64_t DecodeBytes(TIFF* tif, uint32_t w, uint32_t h, uint16_t compression, const StripData& strips) {
    const uint64_t picture = pages::HeldLength(4 * size_t(w) * h);
    const uint64_t band = pages::HeldLength(4 * size_t(w) * BandRows(tif, h));
    const uint64_t strip = DecodedStripBytes(tif);
    uint64_t codec = 0;
    if (compression == COMPRESSION_LZMA || compression == COMPRESSION_ZSTD) codec = strip;
    if (compression == COMPRESSION_JBIG) codec = 2 * ((uint64_t(w) + 7) / 8) * h;
    if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) codec = 2 * strip;
    constexpr uint64_t kLibraryState = uint64_t(4) << 20;
    return picture + band + strip + strips.largest + codec + kLibraryState;
}

// The header's checks: limits, and whether the strip data in the file could
// carry the picture. A picture whose strips all lie outside the file has no
// pixel in it. The dimensions are libtiff's, read as the decode reads them
// whatever the type of their tags.
DecodeResult CheckOpened(TIFF* tif, const uint8_t* data, uint64_t size, Header& out) {
    uint32_t w = 0, h = 0;
    if (!Lib().GetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !Lib().GetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return Refuse(out, limits::Refusal::BadHeader, What("no image width or length"));
    if (!w || !h) return Refuse(out, limits::Refusal::BadHeader, Claim(w, h));
    if (!DimensionsAllowed(w, h)) return Refuse(out, DimensionsRefusal(w, h), Claim(w, h));
    const StripData strips = StripBytesPresent(tif, size);
    if (strips.total == 0) return Refuse(out, limits::Refusal::NoPixelData);
    if (strips.overlapping) return Refuse(out, limits::Refusal::BadHeader, What("overlapping strips"));
    uint16_t compression = COMPRESSION_NONE, bits = 1, samples = 1;
    Lib().GetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    Lib().GetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    Lib().GetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t rowBytes = (uint64_t(w) * bits * samples + 7) / 8;
    if (!RatioAllows(BestRatio(compression), uint64_t(w) * h, h, rowBytes * h, strips.total))
        return Refuse(out, limits::Refusal::Data, Claim(w, h, strips.total));
    if (compression == COMPRESSION_JBIG && !JbigHeadersFit(tif, data, size, w, h))
        return Refuse(out, limits::Refusal::BadHeader, What("JBIG strip header"));
    // A layout the RGBA reader cannot convert (16-bit CMYK, odd depths) is
    // no picture to the header either; starting the reader decodes nothing.
    {
        char message[1024];
        TIFFRGBAImage img;
        std::memset(&img, 0, sizeof img);
        if (!Lib().RGBAImageOK(tif, message) || !Lib().RGBAImageBegin(&img, tif, 1, message))
            return Refuse(out, limits::Refusal::Unsupported, What("TIFF sample layout"));
        Lib().RGBAImageEnd(&img);
    }
    uint16_t orientation = ORIENTATION_TOPLEFT;
    Lib().GetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    out.width = w;
    out.height = h;
    out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    out.decodeBytes = DecodeBytes(tif, w, h, compression, strips);
    return DecodeResult::Ok;
}

DecodeResult DecodeOpened(TIFF* tif, Picture& out) {
    uint32_t w = 0, h = 0;
    Lib().GetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    Lib().GetField(tif, TIFFTAG_IMAGELENGTH, &h);

    // The orientation is applied after decoding, so libtiff must not flip.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    Lib().GetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;

    uint32_t iccSize = 0;
    void* icc = nullptr;
    if (Lib().GetField(tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0 &&
        iccSize <= limits::kMaxMetadataBytes) {
        const uint8_t* p = static_cast<const uint8_t*>(icc);
        out.iccProfile.assign(p, p + iccSize);
    }

    char message[1024];
    if (!Lib().RGBAImageOK(tif, message)) return Refuse(out, limits::Refusal::Unsupported, What("TIFF sample layout"));
    TIFFRGBAImage img;
    std::memset(&img, 0, sizeof img);
    if (!Lib().RGBAImageBegin(&img, tif, 1, message))
        return Refuse(out, limits::Refusal::Unsupported, What("TIFF sample layout"));
    RgbaEnd end{&img};
    img.req_orientation = img.orientation;

    // The RGBA reader premultiplies unassociated RGB alpha itself; stored
    // associated alpha comes out as it is.
    const bool alpha = img.alpha != 0;
    const bool premultiplied = img.alpha == EXTRASAMPLE_ASSOCALPHA ||
                               (img.alpha == EXTRASAMPLE_UNASSALPHA && img.photometric == PHOTOMETRIC_RGB);

    const uint32_t band = BandRows(tif, h);

    PixelBuffer raster;
    if (!raster.Allocate(size_t(w) * band * 4)) return DecodeResult::OutOfMemory;
    const uint32_t* pixels = reinterpret_cast<const uint32_t*>(raster.data());
    for (uint32_t row = 0; row < h; row += band) {
        const uint32_t rows = std::min(band, h - row);
        img.row_offset = int(row);
        img.col_offset = 0;
        if (!Lib().RGBAImageGet(&img, reinterpret_cast<uint32_t*>(raster.data()), w, rows)) {
            // The rows above keep their pixels.
            return row == 0 ? Refuse(out, limits::Refusal::DamagedData) : DecodeResult::Truncated;
        }
        // Output memory only once the first rows decode.
        if (row == 0 && !out.Allocate(w, h, alpha ? PixelLayout::Bgra32 : PixelLayout::Bgr24))
            return DecodeResult::OutOfMemory;
        StoreRows(pixels, w, rows, premultiplied, out, row);
        out.rowsDecoded = row + rows;
    }
    return DecodeResult::Ok;
}

// How many entries the first directory says it has, before libtiff parses
// it: libtiff re-sorts its tag table for every unknown tag, so 4000 of them
// take over half a second; real files have a few dozen. Nothing else is
// read here: the dimensions are libtiff's alone. Invalid when it does not.
DecodeResult FirstDirectoryFits(const uint8_t* data, size_t size, Header& out) {
    const bool be = data[0] != 'I';
    auto get = [&](uint64_t at, int n) { return Unsigned(data + at, n, be); };
    const bool big = get(2, 2) == 43;
    const int offSize = big ? 8 : 4, countSize = big ? 8 : 2;
    if (size < uint64_t(big ? 16 : 8)) return Refuse(out, limits::Refusal::HeaderCut);
    const uint64_t at = get(big ? 8 : 4, offSize);
    if (at > size || size - at < uint64_t(countSize)) return Refuse(out, limits::Refusal::HeaderCut, What("first directory"));
    if (get(at, countSize) > limits::kMaxTiffDirectoryEntries)
        return Refuse(out, limits::Refusal::BadHeader, What("first directory of more entries than real files hold"));
    return DecodeResult::Ok;
}

DecodeResult Decode(const uint8_t* data, size_t size, Picture* picture, Header& header) {
    if (FirstDirectoryFits(data, size, header) != DecodeResult::Ok) return DecodeResult::Invalid;
    // What libtiff allocates while it reads the directory stays within the
    // slack; the checks run on what it read.
    MemoryStream stream{data, size, 0};
    Closer tif{Open(stream, limits::kTiffAllocSlack)};
    if (!tif.tif) return Refuse(header, limits::Refusal::BadHeader, What("first directory"));
    const DecodeResult checked = CheckOpened(tif.tif, data, size, header);
    if (checked != DecodeResult::Ok || !picture) return picture ? Pass(header, *picture, checked) : checked;
    // A strip larger than the slack (a whole picture in one) needs libtiff's
    // cap raised to hold it, which only opening again can do.
    const uint64_t strip = DecodedStripBytes(tif.tif);
    if (strip > limits::kTiffAllocSlack) {
        Lib().Close(tif.tif);
        tif.tif = Open(stream, limits::kTiffAllocSlack + strip);
        if (!tif.tif) return Refuse(*picture, limits::Refusal::BadHeader, What("first directory"));
    }
    return DecodeOpened(tif.tif, *picture);
}

}  // namespace

bool SniffTiff(const uint8_t* data, size_t size) {
    if (!data || size < 8) return false;
    const bool ii = data[0] == 'I' && data[1] == 'I', mm = data[0] == 'M' && data[1] == 'M';
    if (!ii && !mm) return false;
    const uint16_t version = ii ? Le16(data + 2) : Be16(data + 2);
    if (version == 42) return true;
    // BigTIFF: offset size 8, then a zero word.
    if (version != 43) return false;
    const uint16_t offsetSize = ii ? Le16(data + 4) : Be16(data + 4);
    return offsetSize == 8 && data[6] == 0 && data[7] == 0;
}

namespace {

DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) { return Decode(data, size, nullptr, out); }

DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    Header header;
    const DecodeResult r = Decode(data, size, &out, header);
    // Refused before the picture was opened: the header says why.
    if (r == DecodeResult::Invalid && out.refusal == limits::Refusal::None) return Pass(header, out, r);
    return r;
}

}  // namespace

const Loader kTiffLoader = {SniffTiff, Loaded, LoadHeader, Load};

}  // namespace imaging
