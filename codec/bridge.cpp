#include "codec/bridge.h"

#include <cstdlib>
#include <new>

#include "platform/gdiplus/gdiplus.h"
#include "platform/ole/objidl.h"

using namespace Gdiplus;

int FindJpegEncoder(CLSID* clsid) {
    UINT count = 0;
    UINT bytes = 0;
    GdipGetImageEncodersSize(&count, &bytes);
    if (bytes == 0) return -1;
    auto* list = static_cast<ImageCodecInfo*>(std::malloc(bytes));
    if (!list) return -1;
    if (GdipGetImageEncoders(count, bytes, list) != Ok) {
        std::free(list);
        return -1;
    }
    static const WCHAR kJpeg[] = TEXT("image/jpeg");
    for (UINT i = 0; i < count; ++i) {
        const WCHAR* mime = list[i].MimeType;
        if (!mime) continue;
        UINT k = 0;
        while (mime[k] == kJpeg[k] && kJpeg[k] != 0) ++k;
        if (mime[k] == kJpeg[k]) {
            *clsid = list[i].Clsid;
            std::free(list);
            return int(i);
        }
    }
    std::free(list);
    return -1;
}

BYTE* EncodeDibToJpeg(const BITMAPINFO* header, const void* bits, UINT* size, INT quality) {
    BYTE* buffer = nullptr;
    UINT count = 0;
    if (!header || !bits) {
        *size = 0;
        return nullptr;
    }
    CLSID encoder;
    if (FindJpegEncoder(&encoder) == -1) {
        *size = 0;
        return nullptr;
    }
    EncoderParameters parameters;
    parameters.Count = 1;
    parameters.Parameter[0].Guid = EncoderQuality;
    parameters.Parameter[0].NumberOfValues = 1;
    parameters.Parameter[0].Type = EncoderParameterValueTypeLong;
    parameters.Parameter[0].Value = &quality;

    bool readFailed = false;
    IStream* stream = nullptr;
    Bitmap* holder = nullptr;
    if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        holder = Bitmap::FromBITMAPINFO(header, const_cast<void*>(bits));
        if (holder && holder->GetLastStatus() == Ok &&
            holder->Save(stream, &encoder, &parameters) == Ok) {
            LARGE_INTEGER zero;
            zero.QuadPart = 0;
            STATSTG stat;
            if (SUCCEEDED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)) &&
                SUCCEEDED(stream->Stat(&stat, STATFLAG_DEFAULT))) {
                count = stat.cbSize.u.LowPart;
                buffer = new (std::nothrow) BYTE[count ? count : 1];
                if (!buffer || FAILED(stream->Read(buffer, count, nullptr))) readFailed = true;
            }
        }
    }
    if (stream) stream->Release();
    delete holder;
    if (readFailed) {
        delete[] buffer;
        *size = 0;
        return nullptr;
    }
    *size = count;
    return buffer;
}

HBITMAP DecodeImageBytes(const BYTE* bytes, UINT length, UINT maxSide) {
    if (!bytes || length == 0) return nullptr;
    HBITMAP bitmap = nullptr;
    IStream* stream = nullptr;
    Bitmap* holder = nullptr;
    if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
        SUCCEEDED(stream->Write(bytes, length, nullptr))) {
        // Handed over positioned after its last byte: the library reads from the start.
        holder = Bitmap::FromStream(stream, TRUE);
        // The imaging library reads a picture's header when the image is made
        // and its pixels only when they are first needed.
        if (holder && holder->GetType() != ImageTypeUnknown &&
            (maxSide == 0 || (holder->GetWidth() <= maxSide && holder->GetHeight() <= maxSide)))
            holder->GetHBITMAP(Color(0xFFFFFFFF), &bitmap);
    }
    if (stream) stream->Release();
    delete holder;
    return bitmap;
}
