#include "codec/bridge.h"

#include <cstdlib>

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

void EncodedJpeg::Reset() {
    if (data_) GlobalUnlock(block_);
    if (stream_) stream_->Release();
    stream_ = nullptr;
    block_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

bool EncodeDibToJpeg(const BITMAPINFO* header, const void* bits, INT quality, EncodedJpeg& out) {
    out.Reset();
    if (!header || !bits) return false;
    CLSID encoder;
    if (FindJpegEncoder(&encoder) == -1) return false;
    EncoderParameters parameters;
    parameters.Count = 1;
    parameters.Parameter[0].Guid = EncoderQuality;
    parameters.Parameter[0].NumberOfValues = 1;
    parameters.Parameter[0].Type = EncoderParameterValueTypeLong;
    parameters.Parameter[0].Value = &quality;

    bool saved = false;
    IStream* stream = nullptr;
    if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        out.stream_ = stream;
        Bitmap* holder = Bitmap::FromBITMAPINFO(header, const_cast<void*>(bits));
        saved = holder && holder->GetLastStatus() == Ok && holder->Save(out.stream_, &encoder, &parameters) == Ok;
        delete holder;
    }
    // The stream's length, not its block's, which the platform may round up.
    STATSTG stat;
    if (saved && SUCCEEDED(out.stream_->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart > 0 &&
        stat.cbSize.QuadPart <= 0xFFFFFFFFu && SUCCEEDED(GetHGlobalFromStream(out.stream_, &out.block_)) &&
        stat.cbSize.QuadPart <= GlobalSize(out.block_)) {
        out.data_ = static_cast<const BYTE*>(GlobalLock(out.block_));
        out.size_ = UINT(stat.cbSize.QuadPart);
    }
    if (!out.data_) {
        out.Reset();
        return false;
    }
    return true;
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
