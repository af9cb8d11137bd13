// Every limit the library puts on untrusted input, each with its reason.
// The two that fuzzing lowers are a run-time record; the rest never vary.
// Header only: both builds of the library and its host share it, and the
// host takes the constants alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace limits {

// Source files: a photograph fits, and the whole file is read into memory.
inline constexpr uint64_t kMaxSourceBytes = 10485760;
// Either side of a picture; the formats that store wider ones are damaged.
inline constexpr uint32_t kMaxDimension = 65535;
// One metadata block (ICC profile, EXIF, text chunk) kept or inflated.
inline constexpr size_t kMaxMetadataBytes = size_t(8) << 20;

// JPEG: a real file has a dozen scans at most; hundreds only make the
// decoder start over again and again.
inline constexpr int kMaxJpegScans = 100;
// JPEG: how often a multi-scan picture may have each of its blocks decoded,
// over all its scans. A scan is one pass over the blocks of the components
// it names; a refinement of an AC band also walks the band in every block
// and counts 1 + width / 32 passes (3 for coefficients 1 to 63), so that a
// pass costs about 20 ns a block whatever the scan (measured: 8 to 20 for
// first and DC scans, 54 for a refinement of the whole band). libjpeg's
// progressions take 10 (grey, CMYK) and 7.3 to 8.6 (colour, by sampling);
// an optimiser's, with two bands and three refinements of the luminance,
// 12. A hostile 16384 x 16384 grey file at the bound took 2.4 s of CPU,
// libjpeg's own progression of it 1.4 s, of 4:4:4 colour 3.3 s.
inline constexpr uint64_t kMaxJpegPassesPerBlock = 20;
// JPEG: a damaged photograph gives a handful of warnings; past this the
// stream is garbage and decoding it further only costs time.
inline constexpr long kMaxJpegWarnings = 1000;
// JPEG: libjpeg's whole-image coefficient buffer (progressive and multi-scan
// files) takes at most this much a pixel: 4 components at full resolution,
// 64 two-byte coefficients for each 64 pixels. libjpeg may use that much for
// any picture within the pixel limit (2 GiB at 2^28 pixels): none is
// refused for it.
inline constexpr uint64_t kJpegCoefficientBytesPerPixel = 8;
// JPEG: libjpeg's memory beside that buffer: tables, the saved metadata (at
// most the source file), row buffers (4 MB at 65,500 wide) and blocks padded
// to whole MCUs (17 MB at most within the pixel limit).
inline constexpr uint64_t kJpegLibraryStateBytes = uint64_t(64) << 20;

// ICO: directory entries looked at; real icons hold a dozen sizes at most.
inline constexpr size_t kMaxIconEntries = 256;
// ICO: distinct pictures whose headers are read when the best one's is
// refused; the first that reads is the one decoded.
inline constexpr size_t kMaxIconAttempts = 4;

// TIFF: entries in the first directory; real files have a few dozen.
inline constexpr uint64_t kMaxTiffDirectoryEntries = 1000;
// TIFF: what libtiff may allocate at once beyond the picture's own strip.
inline constexpr uint64_t kTiffAllocSlack = uint64_t(256) << 20;
// TIFF bi-level compressions (G3, G4, JBIG): pixels of a picture that need
// no more data than the coding itself does, and past that, the pixels one
// byte of strip data may carry. A G4 row that repeats the one above costs
// about a bit however wide, and JBIG's adaptive arithmetic coder holds a
// blank page of any size in a few hundred bytes: no ratio bounds a blank
// page, so this is a policy over real output. 2^26 pixels holds a blank A4
// page at 600 dpi (34.8 million) 1.9 times; past it, pages with anything on
// them stay far within the ratio (text at 1200 dpi: 1,300 pixels a byte in
// G4, 1,900 in JBIG; a fax: 110), while 402 bytes of JBIG or 2 KB of G4 no
// longer claim 2^28 pixels. Larger blank pages are refused (A4 at 1200 dpi,
// 139 million pixels in 1,758 bytes of G4): their thumbnail is a white square.
inline constexpr uint64_t kTiffBilevelFreePixels = uint64_t(1) << 26;
inline constexpr uint64_t kTiffBilevelPixelsPerByte = 65536;
// TIFF LZMA: bytes of decoded samples that need no more data than LZMA's own
// best (about 7,000:1); past them, the data must be what deflate's best
// (1032:1) could carry. A flat picture reaches 6,900:1 with libtiff's encoder,
// so 117 KB of strip held a 16384 x 16384 RGB picture, 4 s of liblzma here;
// 512 MiB holds a 16384 x 16384 grey one twice over, and LZMA beats deflate
// only on data that is nearly flat.
inline constexpr uint64_t kTiffLzmaFreeBytes = uint64_t(1) << 29;

// What the data after a header can carry at the format's best compression;
// a header that claims more is refused before the picture is allocated, so
// a few bytes never cost gigabytes. TIFF's, one per compression, are in
// BestRatio (platform/posix/gdiplus/codecs/tiff.cpp), beside libtiff's names.
//
// Uncompressed pixels (BMP, TIFF) must lie in the file; a cut file keeps its
// rows down to a sixteenth of its pixel data.
inline constexpr uint64_t kCutHeadroom = 16;
// JPEG: every 8 x 8 luminance block costs at least one bit of Huffman code
// (its DC difference).
inline constexpr uint64_t kJpegLumaBlocksPerByte = 8;
// JPEG, arithmetic-coded: the coder drops the zero bytes that end a scan,
// so a flat picture of any size takes 11 bytes and no ratio admits them all.
// This one is a policy: cjpeg -arithmetic of photographs, scans and
// screenshots gives under 1 luminance block a byte, of a text page or a
// product shot on white 24 to 56, of a mostly white 1920 x 1200 graphic 327
// (the most found; a 600 x 400 picture on white 16384 x 16384, 156). Up to
// kJpegArithmeticFreeLumaBlocks (a 4096 x 4096 picture: what 32 KB of
// Huffman data may claim) any file passes, flat ones too.
inline constexpr uint64_t kJpegArithmeticLumaBlocksPerByte = 1024;
inline constexpr uint64_t kJpegArithmeticFreeLumaBlocks = uint64_t(1) << 18;
// PNG: deflate does not beat about 1032:1 (a 258-byte match in two bits),
// and every filtered row starts with a filter byte.
inline constexpr uint64_t kPngDeflateRatio = 1032;
// PNG: past kPngPixelsFromAnyData, each pixel needs the data a whole
// filtered byte (an 8-bit pixel) does: below 8 bits a pixel is a fraction
// of one, so the ratio above alone would let a 1-bit picture claim 8 times
// the pixels (16384^2 from 32 KB: seconds of decoding, 1.5 GB). Detailed
// low-depth pictures stay far under it: a 1-bit text page at 600 dpi gives
// 99 pixels a byte, the same page scanned (speckled) 71.
inline constexpr uint64_t kPngPixelsPerByte = kPngDeflateRatio;
// PNG: the pixels any data may give, for flat pictures (a flat 1-bit one
// reaches 8,200 pixels a byte): they convert up to 8192 x 8192, as does an
// A4 page at 600 dpi holding one line of text (35 megapixels, 1842 a byte).
inline constexpr uint64_t kPngPixelsFromAnyData = uint64_t(1) << 26;
// GIF: a 12-bit LZW code names a string of at most 4096 pixels, so a byte
// carries at most 2^12 / 12 x 8 of them.
inline constexpr uint64_t kGifLzwPixelsPerByte = 2731;
// GIF: the first frame's pixels decoded (whole rows, up to the last one on
// the logical screen) may be this many times those it shows: writers place
// frames on their screen, and one twice the screen's width and height
// still decodes, while a 65535^2 frame over a 1-pixel-wide screen (1.6 MB,
// 12 s of decoding for 65535 pixels shown) is refused.
inline constexpr uint64_t kGifFramePixelsPerShown = 4;
// GIF: frame pixels decoded whatever they show, a few milliseconds' work.
inline constexpr uint64_t kGifFramePixelsAnyScreen = uint64_t(1) << 20;
// WebP lossy: every 16 x 16 macroblock's modes cost over a bit with a key
// frame's fixed probabilities; lossless has no such bound.
inline constexpr uint64_t kWebpLossyPixelsPerByte = 8 * 16 * 16;
// WebP: an animation's canvas past this many pixels must be covered by its
// frames' rectangles added up (a lossy one's counted no larger than its data
// carries), kWebpCanvasPerFramePixel times over: each frame's data gives at
// most its own rectangle, and a 1 x 1 frame on a 16384^2 canvas (92 bytes)
// would cost 1.5 GB.
inline constexpr uint64_t kWebpCanvasPixelsAnyFrames = uint64_t(1) << 20;
// WebP: an animation may leave most of its canvas transparent: gif2webp
// without key frames writes a sprite moving over a 1500^2 canvas as twenty
// 101^2 frames, 11 canvas pixels for each frame pixel.
inline constexpr uint64_t kWebpCanvasPerFramePixel = 16;
// BMP RLE: a run is two bytes for at most 255 pixels; skipped pixels carry
// no picture and are not counted.
inline constexpr uint64_t kBmpRlePixelsPerTwoBytes = 255;

// Why a picture is refused: one name per cause. The first are the limits
// above that a header breaks (TooLarge); the rest are what a decoder found
// wrong with the file (Invalid). A host shows the text as the failure's
// reason; the values are stable, since hosts pass them on as numbers.
enum class Refusal : uint8_t {
    None,
    Side,    // kMaxDimension
    Pixels,  // Limits::maxPixels
    Canvas,  // Limits::maxCanvasBytes
    Data,    // the format's best ratio (the k...PerByte constants above)
    Work,    // scans or passes over the pixels
    Memory,  // the decoder's own buffers
    NotAPicture,    // no format's signature
    CodecMissing,   // the format's codec library cannot be opened
    HeaderCut,      // the file ends inside the header
    BadHeader,      // a header field no picture can have
    BadCrc,         // a critical chunk's checksum fails
    Unsupported,    // a variant of the format the decoders do not read
    NoPixelData,    // the header is whole, but no pixel of it arrived
    DamagedData,    // the pixel data fails before its first row
    ProfileNeedsCms,  // a colour profile that changes the colours, and no lcms2
};
inline constexpr Refusal kLastRefusal = Refusal::ProfileNeedsCms;

// The limits' refusals: with those the result is TooLarge, else Invalid.
inline constexpr bool IsLimit(Refusal r) { return r >= Refusal::Side && r <= Refusal::Memory; }

inline constexpr const char* RefusalText(Refusal r) {
    switch (r) {
        case Refusal::None: return "";
        case Refusal::Side: return "wider or taller than 65,535 pixels, the library's limit";
        case Refusal::Pixels: return "more than 268,435,456 pixels (16384 x 16384), the library's limit";
        case Refusal::Canvas: return "longer side over 26,754 pixels: its square canvas would pass 2 GB, the library's limit";
        case Refusal::Data: return "its header claims more pixels than its data can hold";
        case Refusal::Work: return "decoding it would pass over its pixels more often than the library allows";
        case Refusal::Memory: return "its decoder would need more working memory than the library allows";
        case Refusal::NotAPicture: return "not a known picture format";
        case Refusal::CodecMissing: return "its codec library cannot be loaded";
        case Refusal::HeaderCut: return "the file ends inside its header";
        case Refusal::BadHeader: return "its header is damaged";
        case Refusal::BadCrc: return "bad CRC, damaged after it was written";
        case Refusal::Unsupported: return "a variant the library does not decode";
        case Refusal::NoPixelData: return "none of its pixel data is in the file";
        case Refusal::DamagedData: return "its pixel data is damaged";
        case Refusal::ProfileNeedsCms: return "its colour profile needs lcms2, which cannot be loaded";
    }
    return "";
}

// Short names, for logs and hosts that match on them.
inline constexpr const char* RefusalName(Refusal r) {
    switch (r) {
        case Refusal::None: return "none";
        case Refusal::Side: return "side";
        case Refusal::Pixels: return "pixels";
        case Refusal::Canvas: return "canvas";
        case Refusal::Data: return "data";
        case Refusal::Work: return "work";
        case Refusal::Memory: return "memory";
        case Refusal::NotAPicture: return "not_a_picture";
        case Refusal::CodecMissing: return "codec_missing";
        case Refusal::HeaderCut: return "header_cut";
        case Refusal::BadHeader: return "bad_header";
        case Refusal::BadCrc: return "bad_crc";
        case Refusal::Unsupported: return "unsupported";
        case Refusal::NoPixelData: return "no_pixel_data";
        case Refusal::DamagedData: return "damaged_data";
        case Refusal::ProfileNeedsCms: return "profile_needs_cms";
    }
    return "";
}

// The limits a host of the library may lower (the fuzzers do, to keep a run
// within their memory limit). Set before the first conversion: they are read
// without a lock.
struct Limits {
    // Pixels of a picture, checked from its header before any pixel memory
    // is taken: 2^28 admits 256-megapixel photographs, whose conversion
    // stays within a few GiB.
    uint64_t maxPixels;
    // Bytes of the square canvas, which grows with the square of the longer
    // side, past what the pixel limit bounds: a bitmap's image size is a
    // signed 32-bit number.
    uint64_t maxCanvasBytes;
};
inline constexpr Limits kDefaultLimits = {uint64_t(1) << 28, 0x7FFFFFFF};

namespace detail {
inline Limits& Record() {
    static Limits record = kDefaultLimits;
    return record;
}
}  // namespace detail

inline const Limits& Current() { return detail::Record(); }
inline void Set(const Limits& limits) { detail::Record() = limits; }

}  // namespace limits
