#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/gdiplus/codecs/decoder.h"
#include "platform/kernel/pages.h"
#include "platform/seam/seam.h"

namespace imaging {

namespace {
// Most specific signatures first; ICO and TGA-like weak signatures last.
const Format kFormats[] = {
    {"jpeg", SniffJpeg, ReadJpegHeader, DecodeJpeg}, {"png", SniffPng, ReadPngHeader, DecodePng},
    {"gif", SniffGif, ReadGifHeader, DecodeGif},     {"webp", SniffWebp, ReadWebpHeader, DecodeWebp},
    {"tiff", SniffTiff, ReadTiffHeader, DecodeTiff}, {"bmp", SniffBmp, ReadBmpHeader, DecodeBmp},
    {"ico", SniffIco, ReadIcoHeader, DecodeIco},
};
}  // namespace

const Format* Formats(size_t* count) {
    *count = sizeof(kFormats) / sizeof(kFormats[0]);
    return kFormats;
}

const Format* FindFormat(const uint8_t* data, size_t size) {
    if (!data || size == 0) return nullptr;
    for (const Format& f : kFormats)
        if (f.sniff(data, size)) return &f;
    return nullptr;
}

bool DimensionsAllowed(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= limits::kMaxDimension && height <= limits::kMaxDimension &&
           width * height <= limits::Current().maxPixels;
}

PixelBuffer::~PixelBuffer() { Reset(); }

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
        Reset();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

bool PixelBuffer::Allocate(size_t bytes) {
    Reset();
    if (bytes == 0) return false;
    void* p = pages::Allocate(bytes, false);
    if (!p) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = bytes;
    // Kilobytes of pixel memory taken, for tests to see when it happens.
    SEAM_ADJUST("imaging.pixel_kilobytes", long((bytes + 1023) / 1024));
    return true;
}

void PixelBuffer::Reset() {
    pages::Free(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

uint8_t* PixelBuffer::Release() {
    uint8_t* p = data_;
    data_ = nullptr;
    size_ = 0;
    return p;
}

bool Picture::Allocate(uint32_t w, uint32_t h, PixelLayout l) {
    if (!DimensionsAllowed(w, h)) return false;
    size_t bpp = l == PixelLayout::Bgr24 ? 3 : 4;
    size_t rowBytes = (size_t(w) * bpp + 3) & ~size_t(3);
    if (!pixels.Allocate(rowBytes * h)) return false;
    width = w;
    height = h;
    layout = l;
    stride = rowBytes;
    return true;
}

void Picture::BlankRowsFrom(uint32_t from) {
    if (from >= height) return;
    std::memset(Row(from), layout == PixelLayout::Bgr24 ? 0xFF : 0x00, size_t(height - from) * stride);
}

DecodeResult ReadPictureHeader(const uint8_t* data, size_t size, Header& out) {
    out = Header();
    const Format* format = FindFormat(data, size);
    if (!format) return DecodeResult::Invalid;
    DecodeResult r = format->readHeader(data, size, out);
    if (r != DecodeResult::Ok) out = Header();
    return r;
}

DecodeResult DecodePicture(const uint8_t* data, size_t size, Picture& out, bool applyProfile) {
    out = Picture();
    const Format* format = FindFormat(data, size);
    if (!format) return DecodeResult::Invalid;
    DecodeResult r = format->decode(data, size, out);
    if (!HasPixels(r, out)) {
        out = Picture();
        return Usable(r) ? DecodeResult::Invalid : r;
    }
    if (applyProfile && !ApplyColorProfile(out)) {
        out = Picture();
        return DecodeResult::Invalid;
    }
    out.iccProfile.clear();
    if (!ApplyOrientation(out)) {
        out = Picture();
        return DecodeResult::OutOfMemory;
    }
    return r;
}

}  // namespace imaging
