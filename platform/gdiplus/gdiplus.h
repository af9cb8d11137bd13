// Imaging-library stand-in: start-up, the encoder list, images decoded from
// streams or made from DIBs, conversion into bitmap handles, and saving.
#pragma once

#ifdef _WIN32
#include "platform/win/platform.h"
#else

#include "platform/gdi/wingdi.h"
#include "platform/ole/objidl.h"
#include "platform/wintypes.h"

namespace Gdiplus {

enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
};
typedef Status GpStatus;

enum ImageType { ImageTypeUnknown = 0, ImageTypeBitmap = 1, ImageTypeMetafile = 2 };

enum EncoderParameterValueType {
    EncoderParameterValueTypeByte = 1,
    EncoderParameterValueTypeASCII = 2,
    EncoderParameterValueTypeShort = 3,
    EncoderParameterValueTypeLong = 4,
    EncoderParameterValueTypeRational = 5,
};

typedef void (*DebugEventProc)(int level, char* message);

struct GdiplusStartupInput {
    UINT GdiplusVersion = 1;
    DebugEventProc DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
    void* NotificationHook;
    void* NotificationUnhook;
};

struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR* CodecName;
    const WCHAR* DllName;
    const WCHAR* FormatDescription;
    const WCHAR* FilenameExtension;
    const WCHAR* MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE* SigPattern;
    const BYTE* SigMask;
};

struct EncoderParameter {
    GUID Guid;
    ULONG NumberOfValues;
    ULONG Type;
    VOID* Value;
};

struct EncoderParameters {
    UINT Count;
    EncoderParameter Parameter[1];
};

typedef DWORD ARGB;

class Color {
public:
    Color() : argb_(0xFF000000u) {}
    Color(ARGB argb) : argb_(argb) {}
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb_((ARGB(a) << 24) | (ARGB(r) << 16) | (ARGB(g) << 8) | b) {}
    ARGB GetValue() const { return argb_; }

private:
    ARGB argb_;
};

// The library's own image object; opaque to callers.
struct GpImage;
typedef GpImage GpBitmap;

}  // namespace Gdiplus

// {1d5be4b5-fa4a-452d-9cdd-5db35105e7eb}
inline constexpr GUID EncoderQuality = {0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};

// Flat interface.
Gdiplus::Status GdiplusStartup(ULONG_PTR* token, const Gdiplus::GdiplusStartupInput* input,
                               Gdiplus::GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);
// The platform declares start-up and shutdown in its namespace.
namespace Gdiplus {
using ::GdiplusShutdown;
using ::GdiplusStartup;
}  // namespace Gdiplus

void* GdipAlloc(size_t size);
void GdipFree(void* ptr);

Gdiplus::Status GdipGetImageEncodersSize(UINT* numEncoders, UINT* size);
Gdiplus::Status GdipGetImageEncoders(UINT numEncoders, UINT size, Gdiplus::ImageCodecInfo* encoders);

Gdiplus::Status GdipCreateBitmapFromStreamICM(IStream* stream, Gdiplus::GpBitmap** bitmap);
Gdiplus::Status GdipCreateBitmapFromStream(IStream* stream, Gdiplus::GpBitmap** bitmap);
Gdiplus::Status GdipCreateBitmapFromGdiDib(const BITMAPINFO* gdiBitmapInfo, VOID* gdiBitmapData,
                                           Gdiplus::GpBitmap** bitmap);
Gdiplus::Status GdipGetImageType(Gdiplus::GpImage* image, Gdiplus::ImageType* type);
Gdiplus::Status GdipGetImageWidth(Gdiplus::GpImage* image, UINT* width);
Gdiplus::Status GdipGetImageHeight(Gdiplus::GpImage* image, UINT* height);
Gdiplus::Status GdipCreateHBITMAPFromBitmap(Gdiplus::GpBitmap* bitmap, HBITMAP* hbmReturn, Gdiplus::ARGB background);
Gdiplus::Status GdipSaveImageToStream(Gdiplus::GpImage* image, IStream* stream, const CLSID* clsidEncoder,
                                      const Gdiplus::EncoderParameters* encoderParams);
Gdiplus::Status GdipDisposeImage(Gdiplus::GpImage* image);

namespace Gdiplus {

// Wrapper objects live in the library's own allocator; a failed allocation
// yields no object.
class GdiplusBase {
public:
    static void* operator new(size_t size) noexcept { return GdipAlloc(size); }
    static void operator delete(void* p) noexcept { GdipFree(p); }
    static void* operator new[](size_t size) noexcept { return GdipAlloc(size); }
    static void operator delete[](void* p) noexcept { GdipFree(p); }
};

class Image : public GdiplusBase {
public:
    virtual ~Image() { GdipDisposeImage(nativeImage); }

    ImageType GetType() const {
        ImageType type = ImageTypeUnknown;
        SetStatus(GdipGetImageType(nativeImage, &type));
        return type;
    }
    UINT GetWidth() const {
        UINT w = 0;
        SetStatus(GdipGetImageWidth(nativeImage, &w));
        return w;
    }
    UINT GetHeight() const {
        UINT h = 0;
        SetStatus(GdipGetImageHeight(nativeImage, &h));
        return h;
    }
    Status Save(IStream* stream, const CLSID* clsidEncoder, const EncoderParameters* params = nullptr) {
        return SetStatus(GdipSaveImageToStream(nativeImage, stream, clsidEncoder, params));
    }
    Status GetLastStatus() const {
        Status s = lastResult;
        lastResult = Ok;
        return s;
    }

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

protected:
    Image() = default;
    Status SetStatus(Status status) const {
        if (status != Ok) lastResult = status;
        return status;
    }

    GpImage* nativeImage = nullptr;
    mutable Status lastResult = Ok;
};

class Bitmap : public Image {
public:
    Bitmap(IStream* stream, BOOL useEmbeddedColorManagement = FALSE) {
        GpBitmap* bitmap = nullptr;
        lastResult = useEmbeddedColorManagement ? GdipCreateBitmapFromStreamICM(stream, &bitmap)
                                                : GdipCreateBitmapFromStream(stream, &bitmap);
        nativeImage = bitmap;
    }
    Bitmap(const BITMAPINFO* gdiBitmapInfo, VOID* gdiBitmapData) {
        GpBitmap* bitmap = nullptr;
        lastResult = GdipCreateBitmapFromGdiDib(gdiBitmapInfo, gdiBitmapData, &bitmap);
        nativeImage = bitmap;
    }
    static Bitmap* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE) {
        return new Bitmap(stream, useEmbeddedColorManagement);
    }
    static Bitmap* FromBITMAPINFO(const BITMAPINFO* gdiBitmapInfo, VOID* gdiBitmapData) {
        return new Bitmap(gdiBitmapInfo, gdiBitmapData);
    }
    Status GetHBITMAP(const Color& colorBackground, HBITMAP* hbmReturn) {
        return SetStatus(GdipCreateHBITMAPFromBitmap(nativeImage, hbmReturn, colorBackground.GetValue()));
    }
};

}  // namespace Gdiplus

#endif  // _WIN32
