#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/dibstride.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "shared/guarded.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"

namespace imaging {

namespace {
const Format kFormats[] = {
#define TAVREL_FORMAT(Name, name, ext) {#name, Sniff##Name, Read##Name##Header, Decode##Name},
#include "platform/posix/gdiplus/codecs/formats.def"
#undef TAVREL_FORMAT
};

// The signature, then the codec library: a format whose library cannot be
// opened reads as no picture.
bool Admits(const Loader& loader, const uint8_t* data, size_t size, Refused& why) {
    if (loader.sniff && !loader.sniff(data, size)) return Refuse(why, limits::Refusal::NotAPicture), false;
    if (loader.available && !loader.available()) return Refuse(why, limits::Refusal::CodecMissing), false;
    return true;
}

// What a failure keeps of the output: the refusal, with Invalid and
// TooLarge only.
Refused Kept(DecodeResult r, const Refused& out) {
    return r == DecodeResult::Invalid || r == DecodeResult::TooLarge ? out : Refused();
}

// What a header read leaves: all of it when Ok (the picture's own pixels
// counted at least), only the refusal otherwise.
void Settle(DecodeResult r, Header& out) {
    if (r == DecodeResult::Ok) {
        out.decodeBytes = std::max<uint64_t>(out.decodeBytes, 4 * uint64_t(out.width) * out.height);
        out.refusal = limits::Refusal::None;
        out.figures = Figures();
        return;
    }
    const Refused kept = Kept(r, out);
    out = Header();
    static_cast<Refused&>(out) = kept;
}

// One policy for what a decoder throws: its containers' allocations fail
// as memory, anything else is damage.
// A reader that threw says nothing of why: damaged data, whatever it set.
template <class Run>
DecodeResult Guarded(Run run, Refused& why) {
    bool returned = false;
    const DecodeResult r = platform::Guarded(DecodeResult::Invalid, [&] {
        return platform::GuardedAgainstBadAlloc(DecodeResult::OutOfMemory, [&] {
            const DecodeResult ran = run();
            returned = true;
            return ran;
        });
    });
    if (!returned && r == DecodeResult::Invalid) return Refuse(why, limits::Refusal::DamagedData);
    return r;
}
}  // namespace

DecodeResult RunReadHeader(const Loader& loader, const uint8_t* data, size_t size, Header& out) {
    out = Header();
    if (!Admits(loader, data, size, out)) return DecodeResult::Invalid;
    const DecodeResult r = Guarded([&] { return loader.readHeader(data, size, out); }, out);
    Settle(r, out);
    return r;
}

DecodeResult RunDecode(const Loader& loader, const uint8_t* data, size_t size, Picture& out) {
    out = Picture();
    if (!Admits(loader, data, size, out)) return DecodeResult::Invalid;
    const DecodeResult r = Guarded([&] { return loader.decode(data, size, out); }, out);
    if (!Usable(r)) {
        const Refused kept = Kept(r, out);
        out = Picture();
        static_cast<Refused&>(out) = kept;
        return r;
    }
    out.refusal = limits::Refusal::None;
    out.figures = Figures();
    // The rows the data did not reach: a cut file keeps the rows that arrived.
    if (!out.blankedAll) out.BlankRowsFrom(out.rowsDecoded);
    return r;
}

#define TAVREL_FORMAT(Name, name, ext)                                                   \
    DecodeResult Read##Name##Header(const uint8_t* data, size_t size, Header& out) {     \
        return RunReadHeader(k##Name##Loader, data, size, out);                          \
    }                                                                                    \
    DecodeResult Decode##Name(const uint8_t* data, size_t size, Picture& out) {          \
        return RunDecode(k##Name##Loader, data, size, out);                              \
    }
#include "platform/posix/gdiplus/codecs/formats.def"
#undef TAVREL_FORMAT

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

limits::Refusal DimensionsRefusal(uint64_t width, uint64_t height) {
    if (width == 0 || height == 0 || width > limits::kMaxDimension || height > limits::kMaxDimension)
        return limits::Refusal::Side;
    return width * height > limits::Current().maxPixels ? limits::Refusal::Pixels : limits::Refusal::None;
}

bool DimensionsAllowed(uint64_t width, uint64_t height) {
    return DimensionsRefusal(width, height) == limits::Refusal::None;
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
    size_t rowBytes = DibStride(bpp * 8, size_t(w));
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
    if (!format) return Refuse(out, limits::Refusal::NotAPicture);
    const DecodeResult r = format->readHeader(data, size, out);
    Settle(r, out);
    return r;
}

DecodeResult DecodePicture(const uint8_t* data, size_t size, Picture& out, bool applyProfile) {
    out = Picture();
    const Format* format = FindFormat(data, size);
    if (!format) return Refuse(out, limits::Refusal::NotAPicture);
    DecodeResult r = format->decode(data, size, out);
    if (!HasPixels(r, out)) {
        const Refused kept = out;
        out = Picture();
        if (Usable(r)) return Refuse(out, limits::Refusal::NoPixelData);
        static_cast<Refused&>(out) = kept;
        return r;
    }
    if (applyProfile && !ApplyColorProfile(out)) {
        out = Picture();
        return Refuse(out, limits::Refusal::ProfileNeedsCms);
    }
    out.iccProfile.clear();
    if (!ApplyOrientation(out)) {
        out = Picture();
        return DecodeResult::OutOfMemory;
    }
    return r;
}

}  // namespace imaging
