// The system's in-memory bitmap: a DIB section with a heap copy of its
// header block, an optional logical palette and its pixel memory.
#pragma once

#include "platform/afx/afx.h"

class NDib : public CGdiObject {
    DECLARE_DYNAMIC(NDib)
public:
    NDib() = default;
    ~NDib() override;

    BOOL Create(INT width, INT height);
    BOOL CreateFromInfo(const BITMAPINFO* info);
    BOOL AttachBitmap(HBITMAP bitmap);
    BOOL BuildInfo();
    BOOL BuildPalette();
    static HPALETTE CreateBitmapPalette(HBITMAP bitmap);
    BOOL Destroy();
    BOOL CopyFromBitmap(HBITMAP source);
    INT ImageSize() const;

    BOOL Stretch(HDC hdc, INT dstWidth, INT dstHeight, INT srcWidth, INT srcHeight);

    BITMAPINFO* m_pBMI = nullptr;
    HPALETTE m_hPalette = nullptr;
    BYTE* m_pBits = nullptr;
    UINT m_nUsage = 0;

private:
    // Release steps 2 to 6: detach, free the header and palette, delete the section.
    BOOL ReleaseAttached();
};

// Row stride of a header: rows rounded up to 4 bytes.
INT DibStride(const BITMAPINFOHEADER& header);
// Colour count: biClrUsed, else 2^bits for 8 bits or fewer, else 0.
INT DibColorCount(const BITMAPINFOHEADER& header);

// Clipped copy of `source` into `destination` with the source's top-left
// pixel at (x, y) of the destination (columns from the left, rows from the top).
BOOL PasteDib(const NDib* source, NDib* destination, INT x, INT y);
