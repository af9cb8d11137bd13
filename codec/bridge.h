// Decoding image bytes into a bitmap handle laid over white, and encoding a
// DIB into JPEG bytes, wholly in memory.
#pragma once

#include "platform/gdi/wingdi.h"
#include "platform/wintypes.h"

// Index of the JPEG encoder in the imaging library's list, or -1.
int FindJpegEncoder(CLSID* clsid);
// The bytes of a complete JPEG file (array-new; the caller frees them), or
// null. *size is written on every path: the length, or 0.
BYTE* EncodeDibToJpeg(const BITMAPINFO* header, const void* bits, UINT* size, INT quality);
// A new bitmap of the picture over opaque white, or null. With `maxSide`, a
// picture whose longer side is larger is refused from its header, before any
// of its pixels are decoded.
HBITMAP DecodeImageBytes(const BYTE* bytes, UINT length, UINT maxSide = 0);
