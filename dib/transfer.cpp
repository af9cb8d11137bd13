#include <cstring>

#include "dib/dib.h"

BOOL PasteDib(const NDib* source, NDib* destination, INT x, INT y) {
    const BITMAPINFOHEADER& s = source->m_pBMI->bmiHeader;
    const BITMAPINFOHEADER& d = destination->m_pBMI->bmiHeader;
    const INT Ws = s.biWidth, Hs = s.biHeight;
    const INT Wd = d.biWidth, Hd = d.biHeight;
    const INT B = INT(s.biBitCount) / 8;
    const INT Ss = DibStride(s), Sd = DibStride(d);

    INT w = Ws, h = Hs, sx = 0, sy = 0;
    if (x < 0) {
        w = Ws + x;
        sx = -x;
        x = 0;
    }
    if (x + w > Wd) w = Wd - x;
    if (y < 0) {
        h = Hs + y;
        sy = -y;
        y = 0;
    }
    if (y + h > Hd) h = Hd - y;
    if (w <= 0 || h <= 0) return TRUE;

    // Rows are stored bottom-up: the band moves from its bottom row upward.
    const BYTE* from = source->m_pBits + ptrdiff_t(Hs - h - sy) * Ss + ptrdiff_t(B) * sx;
    BYTE* to = destination->m_pBits + ptrdiff_t(Hd - h - y) * Sd + ptrdiff_t(B) * x;
    const size_t bytes = size_t(B) * size_t(w);
    for (INT i = 0; i < h; ++i, from += Ss, to += Sd) std::memcpy(to, from, bytes);
    return TRUE;
}

BOOL NDib::Stretch(HDC hdc, INT dstWidth, INT dstHeight, INT srcWidth, INT srcHeight) {
    const BITMAPINFOHEADER& h = m_pBMI->bmiHeader;
    if (srcWidth == 0) srcWidth = h.biWidth;
    if (srcHeight == 0) srcHeight = h.biHeight;

    HPALETTE previousPalette = nullptr;
    if (m_hPalette) {
        previousPalette = SelectPalette(hdc, m_hPalette, FALSE);
        RealizePalette(hdc);
    }
    const int previousMode = SetStretchBltMode(hdc, HALFTONE);
    const int lines = StretchDIBits(hdc, 0, 0, dstWidth, dstHeight, 0, h.biHeight - srcHeight, srcWidth, srcHeight,
                                    m_pBits, m_pBMI, m_nUsage, SRCCOPY);
    if (previousPalette) SelectPalette(hdc, previousPalette, FALSE);
    SetStretchBltMode(hdc, previousMode);
    return lines != int(GDI_ERROR) ? TRUE : FALSE;
}
