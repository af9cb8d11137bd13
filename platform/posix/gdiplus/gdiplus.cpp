#include "platform/gdiplus/gdiplus.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "shared/dibstride.h"
#include "platform/posix/gdi/adopt.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/gdiplus/composite.h"
#include "shared/guarded.h"
#include "platform/posix/kernel/pages.h"
#include "shared/lasting.h"
#include "platform/posix/seam/seam.h"

using namespace Gdiplus;

// An image is either a picture from a stream or a view of a caller's DIB,
// which must outlive it (as the platform's own does). A stream's picture is
// decoded at the first call that needs its pixels, as the platform's own
// library does: until then only its header has been read, and the image
// holds a reference to the stream.
struct Gdiplus::GpImage {
    enum class State { Header, Decoded, Failed };

    imaging::Picture picture;
    const BITMAPINFO* dibInfo = nullptr;
    const BYTE* dibBits = nullptr;
    IStream* stream = nullptr;
    imaging::Header header;
    bool applyProfile = false;
    State state = State::Header;
    Status failure = Ok;

    GpImage() = default;
    GpImage(const GpImage&) = delete;
    GpImage& operator=(const GpImage&) = delete;
    ~GpImage() {
        if (stream) stream->Release();
    }

    // The dimensions the decoded picture has. Before decoding they come from
    // the header, turned by the orientation when the header carries one
    // (JPEG's EXIF block, TIFF's tag); a PNG or WebP orientation is only
    // known once decoded, so those answer the stored size until then.
    UINT Width() const {
        if (dibInfo) return UINT(dibInfo->bmiHeader.biWidth);
        if (state == State::Decoded) return picture.width;
        return header.orientation >= 5 ? header.height : header.width;
    }
    UINT Height() const {
        if (dibInfo) {
            LONG h = dibInfo->bmiHeader.biHeight;
            return UINT(h < 0 ? -h : h);
        }
        if (state == State::Decoded) return picture.height;
        return header.orientation >= 5 ? header.width : header.height;
    }
};

namespace {

// {7c1e2f90-5a3d-4b8e-9f61-2d4a8b0c3e51}
constexpr CLSID kJpegEncoderClsid = {0x7c1e2f90, 0x5a3d, 0x4b8e, {0x9f, 0x61, 0x2d, 0x4a, 0x8b, 0x0c, 0x3e, 0x51}};
// {b96b3cae-0728-11d3-9d7b-0000f81ef32e} is the JPEG format's well-known id.
constexpr GUID kJpegFormatId = {0xb96b3cae, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

struct StartupState {
    std::mutex lock;
    std::set<ULONG_PTR> tokens;
    ULONG_PTR next = 0x4750;  // arbitrary non-zero start
};

StartupState& startup() { return platform::Lasting<StartupState>::Get(); }

__attribute__((destructor)) static void ReleaseStartup() { platform::Lasting<StartupState>::Free(); }

bool Started() {
    StartupState& s = startup();
    std::lock_guard<std::mutex> g(s.lock);
    return !s.tokens.empty();
}

struct EncoderRecord {
    std::u16string codecName, dllName, description, extension, mimeType;
    CLSID clsid;
    GUID formatId;
};

std::vector<EncoderRecord> EncoderList() {
    std::vector<EncoderRecord> list;
#if SEAM_ACTIVE
    std::vector<seam::EncoderEntry> substitute;
    if (seam::SubstitutedEncoders(&substitute)) {
        for (const auto& e : substitute)
            list.push_back({u"Substitute", u"", u"", u"", e.mimeType, e.clsid, GUID{}});
        return list;
    }
#endif
    list.push_back({u"Built-in JPEG Codec", u"", u"JPEG", u"*.JPG;*.JPEG;*.JPE;*.JFIF", u"image/jpeg",
                    kJpegEncoderClsid, kJpegFormatId});
    return list;
}

size_t StringBytes(const std::u16string& s) { return (s.size() + 1) * sizeof(WCHAR); }

size_t ListBytes(const std::vector<EncoderRecord>& list) {
    size_t bytes = list.size() * sizeof(ImageCodecInfo);
    for (const auto& e : list)
        bytes += StringBytes(e.codecName) + StringBytes(e.dllName) + StringBytes(e.description) +
                 StringBytes(e.extension) + StringBytes(e.mimeType);
    return bytes;
}

}  // namespace

Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
    if (!token || !input) return InvalidParameter;
    if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
    if (output) {
        output->NotificationHook = nullptr;
        output->NotificationUnhook = nullptr;
    }
    if (SEAM_FAILS("GdiplusStartup")) return GenericError;
    StartupState& s = startup();
    std::lock_guard<std::mutex> g(s.lock);
    ULONG_PTR t = ++s.next;
    s.tokens.insert(t);
    *token = t;
    return Ok;
}

void GdiplusShutdown(ULONG_PTR token) {
    StartupState& s = startup();
    std::lock_guard<std::mutex> g(s.lock);
    s.tokens.erase(token);
    // The last user gone: the pixel blocks kept for the next picture go back too.
    if (s.tokens.empty()) pages::Trim();
}

void* GdipAlloc(size_t size) {
    if (SEAM_FAILS("GdipAlloc")) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) SEAM_ADJUST("gdiplus.allocations", 1);
    return p;
}

void GdipFree(void* ptr) {
    if (ptr) SEAM_ADJUST("gdiplus.allocations", -1);
    std::free(ptr);
}

Status GdipGetImageEncodersSize(UINT* numEncoders, UINT* size) {
    if (!numEncoders || !size) return InvalidParameter;
    if (!Started()) return GdiplusNotInitialized;
    if (SEAM_FAILS("GdipGetImageEncodersSize")) return GenericError;
    std::vector<EncoderRecord> list = EncoderList();
    *numEncoders = UINT(list.size());
    *size = UINT(ListBytes(list));
    return Ok;
}

Status GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) {
    if (!encoders) return InvalidParameter;
    if (!Started()) return GdiplusNotInitialized;
    if (SEAM_FAILS("GdipGetImageEncoders")) return GenericError;
    std::vector<EncoderRecord> list = EncoderList();
    if (numEncoders != list.size() || size < ListBytes(list)) return InsufficientBuffer;
    // Records first, then the strings they point to, all in the caller's block.
    auto* strings = reinterpret_cast<BYTE*>(encoders + list.size());
    auto put = [&strings](const std::u16string& s) {
        auto* at = reinterpret_cast<WCHAR*>(strings);
        std::memcpy(at, s.c_str(), StringBytes(s));
        strings += StringBytes(s);
        return static_cast<const WCHAR*>(at);
    };
    for (size_t i = 0; i < list.size(); ++i) {
        ImageCodecInfo& info = encoders[i];
        std::memset(&info, 0, sizeof(info));
        info.Clsid = list[i].clsid;
        info.FormatID = list[i].formatId;
        info.CodecName = put(list[i].codecName);
        info.DllName = put(list[i].dllName);
        info.FormatDescription = put(list[i].description);
        info.FilenameExtension = put(list[i].extension);
        info.MimeType = put(list[i].mimeType);
        info.Flags = 0x00010001;  // encoder, built in
        info.Version = 1;
    }
    return Ok;
}

namespace {

// The stream's bytes, from its first byte wherever it stands; unlocked when
// done with.
class StreamBytes {
public:
    explicit StreamBytes(IStream* stream) {
        if (SUCCEEDED(GetHGlobalFromStream(stream, &block_))) data_ = static_cast<const uint8_t*>(GlobalLock(block_));
        if (data_) size_ = GlobalSize(block_);
    }
    ~StreamBytes() {
        if (data_) GlobalUnlock(block_);
    }
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;
    bool ok() const { return data_ != nullptr; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    HGLOBAL block_ = nullptr;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

Status CreateFromStream(IStream* stream, GpBitmap** bitmap, bool applyProfile) {
    if (!bitmap) return InvalidParameter;
    *bitmap = nullptr;
    if (!stream) return InvalidParameter;
    if (!Started()) return GdiplusNotInitialized;
    if (SEAM_FAILS("GdipCreateBitmapFromStreamICM")) return OutOfMemory;
    StreamBytes bytes(stream);
    if (!bytes.ok()) return InvalidParameter;
    imaging::Header header;
    // Only the header now: the format, the dimensions and what needs no pixel.
    imaging::DecodeResult r = imaging::ReadPictureHeader(bytes.data(), bytes.size(), header);
    if (r != imaging::DecodeResult::Ok) return r == imaging::DecodeResult::OutOfMemory ? OutOfMemory : UnknownImageFormat;
    auto* image = new (std::nothrow) GpImage;
    if (!image) return OutOfMemory;
    image->header = header;
    image->applyProfile = applyProfile;
    image->stream = stream;
    stream->AddRef();
    SEAM_ADJUST("gdiplus.images", 1);
    *bitmap = image;
    return Ok;
}

// Decodes a stream's picture at the first call that needs its pixels; a
// failure stays with the image.
Status EnsureDecoded(GpImage* image) {
    if (image->dibInfo || image->state == GpImage::State::Decoded) return Ok;
    if (image->state == GpImage::State::Failed) return image->failure;
    StreamBytes bytes(image->stream);
    imaging::DecodeResult r = bytes.ok() ? imaging::DecodePicture(bytes.data(), bytes.size(), image->picture,
                                                                  image->applyProfile)
                                         : imaging::DecodeResult::Invalid;
    if (!imaging::Usable(r)) {
        image->state = GpImage::State::Failed;
        image->failure = r == imaging::DecodeResult::OutOfMemory ? OutOfMemory : GenericError;
        return image->failure;
    }
    image->state = GpImage::State::Decoded;
    // The bytes are no longer needed.
    image->stream->Release();
    image->stream = nullptr;
    return Ok;
}

}  // namespace

Status GdipCreateBitmapFromStreamICM(IStream* stream, GpBitmap** bitmap) {
    return CreateFromStream(stream, bitmap, true);
}

Status GdipCreateBitmapFromStream(IStream* stream, GpBitmap** bitmap) {
    return CreateFromStream(stream, bitmap, false);
}

Status GdipCreateBitmapFromGdiDib(const BITMAPINFO* gdiBitmapInfo, VOID* gdiBitmapData, GpBitmap** bitmap) {
    if (!bitmap) return InvalidParameter;
    *bitmap = nullptr;
    if (!gdiBitmapInfo || !gdiBitmapData) return InvalidParameter;
    if (!Started()) return GdiplusNotInitialized;
    const BITMAPINFOHEADER& h = gdiBitmapInfo->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1 ||
        h.biBitCount != 24 || h.biCompression != BI_RGB)
        return InvalidParameter;
    if (SEAM_FAILS("GdipCreateBitmapFromGdiDib")) return OutOfMemory;
    auto* image = new (std::nothrow) GpImage;
    if (!image) return OutOfMemory;
    image->dibInfo = gdiBitmapInfo;
    image->dibBits = static_cast<const BYTE*>(gdiBitmapData);
    SEAM_ADJUST("gdiplus.images", 1);
    *bitmap = image;
    return Ok;
}

Status GdipGetImageType(GpImage* image, ImageType* type) {
    if (!image || !type) return InvalidParameter;
    *type = ImageTypeBitmap;
    return Ok;
}

Status GdipGetImageWidth(GpImage* image, UINT* width) {
    if (!image || !width) return InvalidParameter;
    *width = image->Width();
    return Ok;
}

Status GdipGetImageHeight(GpImage* image, UINT* height) {
    if (!image || !height) return InvalidParameter;
    *height = image->Height();
    return Ok;
}

Status GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbmReturn, ARGB background) {
    if (!hbmReturn) return InvalidParameter;
    *hbmReturn = nullptr;
    if (!bitmap || bitmap->dibInfo) return InvalidParameter;  // only decoded pictures are converted
    if (!Started()) return GdiplusNotInitialized;
    if (Status decoded = EnsureDecoded(bitmap); decoded != Ok) return decoded;
    imaging::Picture& p = bitmap->picture;
    // The pixels move into the first bitmap made from them (below), so there
    // is nothing left for a second one.
    if (!p.pixels.data()) return WrongState;
    if (SEAM_FAILS("GdipCreateHBITMAPFromBitmap")) return OutOfMemory;

    BITMAPINFO info;
    std::memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = LONG(p.width);
    info.bmiHeader.biHeight = -LONG(p.height);  // top-down, as the picture's rows are
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const size_t stride = DibStride(size_t(24), size_t(p.width));
    // The block becomes the new bitmap's memory (and is freed when that fails).
    auto handOver = [&](BYTE* block, size_t blockBytes) {
        HBITMAP hbm = gdi::CreateSectionOver(&info, block, blockBytes);
        if (!hbm) return OutOfMemory;
        *hbmReturn = hbm;
        return Ok;
    };

    if (p.layout == imaging::PixelLayout::Bgr24 && p.stride == stride) {
        // An opaque picture is already what the bitmap holds: its memory
        // becomes the bitmap's, with no copy.
        const size_t bytes = p.pixels.size();
        return handOver(p.pixels.Release(), bytes);
    }

    const size_t bytes = stride * p.height;
    if (p.layout == imaging::PixelLayout::Bgra32) {
        // Composited in place (rows of 4-byte pixels are at least as long as
        // the bitmap's); the block is then cut to the bitmap's size and
        // becomes the bitmap's memory.
        const size_t had = p.pixels.size();
        BYTE* block = p.pixels.data();
        composite::OverInPlace(block, p.width, p.height, p.stride, stride, background);
        auto* bits = static_cast<BYTE*>(pages::Shrink(block, had, bytes));
        if (!bits) {
            p.pixels.Reset();  // already overwritten: no second bitmap from it
            return OutOfMemory;
        }
        p.pixels.Release();
        return handOver(bits, bytes);
    }

    // Opaque rows of another length: copied into rows of the bitmap's.
    auto* bits = static_cast<BYTE*>(pages::Allocate(bytes, false));
    if (!bits) return OutOfMemory;
    for (uint32_t y = 0; y < p.height; ++y) {
        BYTE* dst = bits + size_t(y) * stride;
        std::memcpy(dst, p.Row(y), size_t(p.width) * 3);
        std::memset(dst + size_t(p.width) * 3, 0, stride - size_t(p.width) * 3);
    }
    return handOver(bits, bytes);
}

Status GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* clsidEncoder,
                             const EncoderParameters* encoderParams) {
    if (!image || !stream || !clsidEncoder) return InvalidParameter;
    if (!Started()) return GdiplusNotInitialized;
    if (!(*clsidEncoder == kJpegEncoderClsid)) return FileNotFound;  // no such encoder

    int quality = 75;
    if (encoderParams) {
        for (UINT i = 0; i < encoderParams->Count; ++i) {
            const EncoderParameter& prm = encoderParams->Parameter[i];
            if (prm.Guid == EncoderQuality) {
                if (prm.Type != EncoderParameterValueTypeLong || prm.NumberOfValues != 1 || !prm.Value)
                    return InvalidParameter;
                quality = int(*static_cast<const LONG*>(prm.Value));
            }
        }
    }
    SEAM_OBSERVE_SAVE(encoderParams);
    if (quality < 0 || quality > 100) return InvalidParameter;
    if (SEAM_FAILS("GdipSaveImageToStream")) return GenericError;
    if (Status decoded = EnsureDecoded(image); decoded != Ok) return decoded;
    // The pixels moved into a bitmap made from the image.
    if (!image->dibInfo && !image->picture.pixels.data()) return WrongState;

    std::vector<uint8_t> jpeg;
    // The encoder's buffers may run out of memory; that is the call's OutOfMemory.
    const Status encoded = platform::GuardedAgainstBadAlloc(OutOfMemory, [&] {
        bool ok;
        if (image->dibInfo) {
            const BITMAPINFOHEADER& h = image->dibInfo->bmiHeader;
            const ptrdiff_t stride = ptrdiff_t(DibStride(size_t(24), size_t(h.biWidth)));
            const UINT height = image->Height();
            const BYTE* top = h.biHeight > 0 ? image->dibBits + (height - 1) * stride : image->dibBits;
            ok = imaging::EncodeJpeg(top, h.biHeight > 0 ? -stride : stride, UINT(h.biWidth), height, quality, jpeg);
        } else {
            const imaging::Picture& p = image->picture;
            if (p.layout == imaging::PixelLayout::Bgr24) {
                ok = imaging::EncodeJpeg(p.Row(0), ptrdiff_t(p.stride), p.width, p.height, quality, jpeg);
            } else {
                // JPEG keeps no alpha: the colour channels are written as they are.
                std::vector<uint8_t> bgr(size_t(p.width) * 3 * p.height);
                for (uint32_t y = 0; y < p.height; ++y) {
                    const uint8_t* s = p.Row(y);
                    uint8_t* d = bgr.data() + size_t(y) * p.width * 3;
                    for (uint32_t x = 0; x < p.width; ++x, s += 4, d += 3) {
                        d[0] = s[0];
                        d[1] = s[1];
                        d[2] = s[2];
                    }
                }
                ok = imaging::EncodeJpeg(bgr.data(), ptrdiff_t(p.width) * 3, p.width, p.height, quality, jpeg);
            }
        }
        return ok ? Ok : GenericError;
    });
    if (encoded != Ok) return encoded;
    if (jpeg.empty() || jpeg.size() > 0xFFFFFFFFu) return GenericError;
    if (FAILED(stream->Write(jpeg.data(), ULONG(jpeg.size()), nullptr))) return Win32Error;
    return Ok;
}

Status GdipDisposeImage(GpImage* image) {
    if (!image) return InvalidParameter;
    SEAM_ADJUST("gdiplus.images", -1);
    delete image;
    return Ok;
}
