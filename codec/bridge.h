// Decoding image bytes into a bitmap handle laid over white, and encoding a
// DIB into JPEG bytes, wholly in memory.
#pragma once

#include "platform/gdi/wingdi.h"
#include "platform/ole/objidl.h"
#include "platform/wintypes.h"

// Index of the JPEG encoder in the imaging library's list, or -1.
int FindJpegEncoder(CLSID* clsid);
// A complete JPEG file, read where the imaging library wrote it: in the
// memory of its stream, which it keeps until it goes.
class EncodedJpeg {
public:
    EncodedJpeg() = default;
    ~EncodedJpeg() { Reset(); }
    EncodedJpeg(const EncodedJpeg&) = delete;
    EncodedJpeg& operator=(const EncodedJpeg&) = delete;

    const BYTE* data() const { return data_; }
    UINT size() const { return size_; }
    // Empty again, its stream released.
    void Reset();

private:
    friend bool EncodeDibToJpeg(const BITMAPINFO*, const void*, INT, EncodedJpeg&);
    IStream* stream_ = nullptr;
    HGLOBAL block_ = nullptr;
    const BYTE* data_ = nullptr;
    UINT size_ = 0;
};

// Encodes the DIB into `out`; false, with `out` empty, on failure.
bool EncodeDibToJpeg(const BITMAPINFO* header, const void* bits, INT quality, EncodedJpeg& out);
// A new bitmap of the picture over opaque white, or null. With `maxSide`, a
// picture whose longer side is larger is refused from its header, before any
// of its pixels are decoded.
HBITMAP DecodeImageBytes(const BYTE* bytes, UINT length, UINT maxSide = 0);
