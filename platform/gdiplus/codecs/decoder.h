// The imaging stand-in's picture model and its format table. Each format is
// one file that decodes bytes into a Picture; the table picks the format by
// its signature bytes, never by a file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// Straight (not premultiplied) alpha, bytes in memory order.
enum class PixelLayout { Bgr24, Bgra32 };

// Limits for untrusted input, checked from the header before any pixel
// memory is allocated. 2^28 pixels admits 256-megapixel photographs; the
// whole conversion of such a picture stays within a few GiB.
#ifdef TAVREL_FUZZ_LIMITS
inline constexpr uint64_t kMaxPixels = uint64_t(1) << 24;
#else
inline constexpr uint64_t kMaxPixels = uint64_t(1) << 28;
#endif
inline constexpr uint32_t kMaxDimension = 65535;
// Cap on one metadata block (ICC profile, EXIF, text chunk) kept or inflated.
inline constexpr size_t kMaxMetadataBytes = size_t(8) << 20;

bool DimensionsAllowed(uint64_t width, uint64_t height);

// Owned pixel memory from pages::Allocate (16-byte aligned at least; large
// blocks on their own huge-page mappings); allocation failure is a result.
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

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelLayout layout = PixelLayout::Bgra32;
    size_t stride = 0;  // bytes per row; rows are stored top-down
    PixelBuffer pixels;
    std::vector<uint8_t> iccProfile;  // embedded profile; applied after decoding
    int orientation = 1;              // EXIF orientation 1..8; applied after decoding

    // Checks the limits, then allocates rows of width * bytes-per-pixel
    // (stride rounded up to 4). Returns false when refused or out of memory.
    bool Allocate(uint32_t w, uint32_t h, PixelLayout l);
    uint8_t* Row(uint32_t y) const { return pixels.data() + size_t(y) * stride; }
    int BytesPerPixel() const { return layout == PixelLayout::Bgr24 ? 3 : 4; }
    bool HasAlpha() const { return layout == PixelLayout::Bgra32; }
    // Blanks rows [from, height): white for Bgr24, transparent for Bgra32.
    // Used when a picture is cut short after its dimensions.
    void BlankRowsFrom(uint32_t from);
};

enum class DecodeResult {
    Ok,
    Truncated,    // cut short after the dimensions: the rows decoded so far are usable, the rest blank
    Invalid,      // no picture of this format, or corrupt before any pixel
    TooLarge,     // refused by the limits before pixel memory was allocated
    OutOfMemory,
};

inline bool Usable(DecodeResult r) { return r == DecodeResult::Ok || r == DecodeResult::Truncated; }

struct Format {
    const char* name;
    bool (*sniff)(const uint8_t* data, size_t size);
    DecodeResult (*decode)(const uint8_t* data, size_t size, Picture& out);
};

// The table: every format the stand-in decodes.
const Format* Formats(size_t* count);
const Format* FindFormat(const uint8_t* data, size_t size);

// Sniffs the format, decodes, then applies the embedded colour profile (when
// asked) and the orientation. Anything but Ok/Truncated leaves `out` empty.
DecodeResult DecodePicture(const uint8_t* data, size_t size, Picture& out, bool applyProfile = true);

// Per-format entry points (one file each).
bool SniffJpeg(const uint8_t* data, size_t size);
DecodeResult DecodeJpeg(const uint8_t* data, size_t size, Picture& out);
bool SniffPng(const uint8_t* data, size_t size);
DecodeResult DecodePng(const uint8_t* data, size_t size, Picture& out);
bool SniffGif(const uint8_t* data, size_t size);
DecodeResult DecodeGif(const uint8_t* data, size_t size, Picture& out);
bool SniffBmp(const uint8_t* data, size_t size);
DecodeResult DecodeBmp(const uint8_t* data, size_t size, Picture& out);
bool SniffTiff(const uint8_t* data, size_t size);
DecodeResult DecodeTiff(const uint8_t* data, size_t size, Picture& out);
bool SniffIco(const uint8_t* data, size_t size);
DecodeResult DecodeIco(const uint8_t* data, size_t size, Picture& out);
bool SniffWebp(const uint8_t* data, size_t size);
DecodeResult DecodeWebp(const uint8_t* data, size_t size, Picture& out);

// A DIB as stored in a BMP file after its 14-byte file header, or as an icon
// image. With `iconMask` the stored height is doubled and an AND mask
// follows the colour bits (1 = transparent), as in icon resources.
DecodeResult DecodeBmpDib(const uint8_t* dib, size_t size, bool iconMask, Picture& out);

// Colour and orientation, shared by the formats (color.cpp, exif.cpp).
// Converts the pixels to sRGB with the embedded profile; a missing, damaged
// or unsuitable profile leaves the pixels as they are.
void ApplyColorProfile(Picture& picture);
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
