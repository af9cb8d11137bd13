// The imaging stand-in's picture model and its format table. Each format is
// one file that decodes bytes into a Picture (its Loader); the table, listed
// once in formats.def, picks the format by its signature bytes, never by a
// file name, and the registry runs the loader (registry.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/limits.h"

namespace imaging {

// Straight (not premultiplied) alpha, bytes in memory order.
enum class PixelLayout { Bgr24, Bgra32 };

// Limits for untrusted input (shared/limits.h), checked from the header
// before any pixel memory is allocated: sides and pixels.
bool DimensionsAllowed(uint64_t width, uint64_t height);
// Which of those limits the dimensions break (None when allowed; a side of 0
// is damage, not a limit, and reads as Side).
limits::Refusal DimensionsRefusal(uint64_t width, uint64_t height);

// Whether `bytes` of coded data could carry a picture of `pixels` when every
// byte carries `pixelsPerByte` of them, the format's best case. A header
// that claims more is refused before the picture is allocated: a few bytes
// must not cost gigabytes. The ratios are in shared/limits.h.
inline bool DataCouldCarry(uint64_t pixels, uint64_t bytes, uint64_t pixelsPerByte) {
    return pixels / pixelsPerByte + (pixels % pixelsPerByte != 0) <= bytes;
}

// Owned pixel memory from pages::Allocate (16-byte aligned at least; large
// blocks from the pool of kept mappings); allocation failure is a result.
class PixelBuffer {
public:
    PixelBuffer() = default;
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;

    bool Allocate(size_t bytes);  // contents undefined
    void Reset();
    // Hands the block over; the new owner frees it with pages::Free(p, size()).
    uint8_t* Release();
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// What makes a refusal concrete, where the decoder knows it: the claim
// and what it was judged against, or the part or variant at fault.
struct Figures {
    uint32_t width = 0, height = 0;  // as the header claims
    uint64_t dataBytes = 0;          // the coded data the claim was judged against
    const char* what = nullptr;      // a variant or part, static text: "12-bit JPEG"
    char chunk[5] = {};              // a PNG chunk's type, as the file has it
};

// Why a header read or a decode failed: set where it is decided, kept by
// the registry when it empties the output. None with a usable result, and
// with OutOfMemory.
struct Refused {
    limits::Refusal refusal = limits::Refusal::None;
    Figures figures;
};

struct Picture : Refused {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelLayout layout = PixelLayout::Bgra32;
    size_t stride = 0;  // bytes per row; rows are stored top-down
    PixelBuffer pixels;
    std::vector<uint8_t> iccProfile;  // embedded profile; applied after decoding
    int orientation = 1;              // EXIF orientation 1..8; applied after decoding
    // Rows that got pixels from the data, counting a row reached by any pass
    // of an interlaced or progressive picture. Every decoder fills it; only
    // whether it is zero is judged, in one place (HasPixels). The rows below
    // it are blanked by the registry once the decoder returns, unless the
    // decoder blanked the whole picture first (BlankAll).
    uint32_t rowsDecoded = 0;
    bool blankedAll = false;

    // Checks the limits, then allocates rows of width * bytes-per-pixel
    // (stride rounded up to 4). Returns false when refused or out of memory.
    bool Allocate(uint32_t w, uint32_t h, PixelLayout l);
    uint8_t* Row(uint32_t y) const { return pixels.data() + size_t(y) * stride; }
    int BytesPerPixel() const { return layout == PixelLayout::Bgr24 ? 3 : 4; }
    bool HasAlpha() const { return layout == PixelLayout::Bgra32; }
    // Blanks rows [from, height): white for Bgr24, transparent for Bgra32.
    // Used when a picture is cut short after its dimensions.
    void BlankRowsFrom(uint32_t from);
    // Blanks every row before a decoder places rows out of top-down order
    // (interlaced passes, a frame inside a larger canvas, bottom-up rows):
    // then rowsDecoded says nothing about where the decoded rows are.
    void BlankAll() {
        BlankRowsFrom(0);
        blankedAll = true;
    }
};

enum class DecodeResult {
    Ok,
    Truncated,    // cut short after the dimensions: the rows decoded so far are usable, the rest blank
    Invalid,      // no picture of this format, or corrupt before any pixel
    TooLarge,     // refused by the limits before pixel memory was allocated
    OutOfMemory,
};

inline bool Usable(DecodeResult r) { return r == DecodeResult::Ok || r == DecodeResult::Truncated; }

// A file that declares a picture but none of whose pixels arrived is no
// picture: a blank one would pass for a thumbnail of it. One decoded row is
// enough, since a partly uploaded photo is still worth one.
inline bool HasPixels(DecodeResult r, const Picture& p) { return Usable(r) && p.rowsDecoded > 0; }

// What the picture's header says, read without decoding any pixel; with
// TooLarge or Invalid, why (Refused).
struct Header : Refused {
    uint32_t width = 0;   // as stored
    uint32_t height = 0;
    int orientation = 1;  // when the header carries it (JPEG's EXIF block); else 1
    // The most memory its decode holds at once: the picture's own pixels and
    // the decoder's buffers (coefficients, strips, a frame's canvas). With Ok.
    uint64_t decodeBytes = 0;
};

// The refusal `why` with its figures; TooLarge for a limit, else Invalid.
inline DecodeResult Refuse(Refused& out, limits::Refusal why, const Figures& figures = Figures()) {
    out.refusal = why;
    out.figures = figures;
    return limits::IsLimit(why) ? DecodeResult::TooLarge : DecodeResult::Invalid;
}

// The claim of a picture against its coded data, for a Data refusal.
inline Figures Claim(uint64_t width, uint64_t height, uint64_t dataBytes = 0) {
    Figures f;
    f.width = uint32_t(width > UINT32_MAX ? UINT32_MAX : width);
    f.height = uint32_t(height > UINT32_MAX ? UINT32_MAX : height);
    f.dataBytes = dataBytes;
    return f;
}
inline Figures What(const char* what) {
    Figures f;
    f.what = what;
    return f;
}

// A refusal that another reader decided, taken over with its result.
inline DecodeResult Pass(const Refused& from, Refused& to, DecodeResult r) {
    to.refusal = from.refusal;
    to.figures = from.figures;
    return r;
}

// The refusal as a line: its figures, then its text ("26000 x 10000 pixels
// in 745 bytes of JPEG data: its header claims more pixels than its data can
// hold"). `format` names the data ("jpeg"), or null. Writes at most `n`
// bytes with the terminating zero and returns the length it needed, as
// snprintf does.
size_t DescribeRefusal(const Refused& why, const char* format, char* out, size_t n);

struct Format {
    const char* name;
    bool (*sniff)(const uint8_t* data, size_t size);
    // Dimensions and the checks that need no pixels: limits, and whether the
    // data could carry that many pixels. Ok, Invalid or TooLarge.
    DecodeResult (*readHeader)(const uint8_t* data, size_t size, Header& out);
    DecodeResult (*decode)(const uint8_t* data, size_t size, Picture& out);
};

// The table: every format the stand-in decodes.
const Format* Formats(size_t* count);
const Format* FindFormat(const uint8_t* data, size_t size);

// Sniffs the format and reads its header. With TooLarge only the refusal is
// kept; with Ok, decodeBytes is at least the picture's own 32-bit pixels.
DecodeResult ReadPictureHeader(const uint8_t* data, size_t size, Header& out);

// Sniffs the format, decodes, then applies the embedded colour profile (when
// asked) and the orientation. Anything but Ok/Truncated leaves `out` empty;
// so does a picture with no decoded row (then Invalid).
DecodeResult DecodePicture(const uint8_t* data, size_t size, Picture& out, bool applyProfile = true);

// What a format's file provides: the format work only. The registry runs it
// (RunReadHeader, RunDecode) and owns the rest of the contract: it empties
// the output first, checks the signature and that the codec library opened,
// maps std::bad_alloc to OutOfMemory and any other exception to Invalid,
// empties the output unless the result is usable, and blanks the rows below
// rowsDecoded.
struct Loader {
    bool (*sniff)(const uint8_t* data, size_t size);  // null: no signature of its own
    bool (*available)();                              // null: the library is linked in
    DecodeResult (*readHeader)(const uint8_t* data, size_t size, Header& out);
    DecodeResult (*decode)(const uint8_t* data, size_t size, Picture& out);
};
DecodeResult RunReadHeader(const Loader& loader, const uint8_t* data, size_t size, Header& out);
DecodeResult RunDecode(const Loader& loader, const uint8_t* data, size_t size, Picture& out);

// Per format (formats.def): SniffName and kNameLoader in its own file; the
// entry points ReadNameHeader and DecodeName run that loader (registry.cpp).
#define TAVREL_FORMAT(Name, name, ext)                                          \
    bool Sniff##Name(const uint8_t* data, size_t size);                         \
    DecodeResult Read##Name##Header(const uint8_t* data, size_t size, Header& out); \
    DecodeResult Decode##Name(const uint8_t* data, size_t size, Picture& out);  \
    extern const Loader k##Name##Loader;
#include "platform/posix/gdiplus/codecs/formats.def"
#undef TAVREL_FORMAT

// A DIB as stored in a BMP file after its 14-byte file header, or as an icon
// image. With `iconMask` the stored height is doubled and an AND mask
// follows the colour bits (1 = transparent), as in icon resources.
DecodeResult DecodeBmpDib(const uint8_t* dib, size_t size, bool iconMask, Picture& out);
DecodeResult ReadBmpDibHeader(const uint8_t* dib, size_t size, bool iconMask, Header& out);

// Colour and orientation, shared by the formats (color.cpp, exif.cpp).
// Converts the pixels to sRGB with the embedded profile; a missing, damaged
// or unsuitable profile leaves the pixels as they are. False when the
// profile may change the colours but lcms2 cannot be loaded: the picture
// would come out in wrong colours, so it is refused instead.
bool ApplyColorProfile(Picture& picture);
// The profile is sRGB by its own description (conservatively: only the
// descriptions sRGB profiles are known to carry, on an RGB display profile).
bool IsSrgbProfile(const uint8_t* profile, size_t size);
// Orientation tag of a TIFF-structured EXIF block (starting at "II" or "MM");
// 1 when absent or unreadable.
int ReadExifOrientation(const uint8_t* tiff, size_t size);
// Turns the picture upright; false only when out of memory.
bool ApplyOrientation(Picture& picture);

// JPEG encoder: rows of 24-bit BGR pixels; `rowStep` is the signed distance
// in bytes from one picture row (top first) to the next, so a bottom-up DIB
// passes its last memory row and a negative stride.
bool EncodeJpeg(const uint8_t* topRow, ptrdiff_t rowStep, uint32_t width, uint32_t height, int quality,
                std::vector<uint8_t>& out);

}  // namespace imaging
