#include "dib/dib.h"

#include <cstring>

#include "shared/dibstride.h"

IMPLEMENT_DYNAMIC(NDib, CGdiObject)

namespace {

// A palette record for n colour-table entries; freed with HeapFree.
LOGPALETTE* NewPaletteRecord(const RGBQUAD* table, INT n) {
    auto* record = static_cast<LOGPALETTE*>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(WORD) * 2 + sizeof(PALETTEENTRY) * size_t(n)));
    if (!record) return nullptr;
    record->palVersion = 0x300;
    record->palNumEntries = WORD(n);
    for (INT i = 0; i < n; ++i) {
        record->palPalEntry[i].peRed = table[i].rgbRed;
        record->palPalEntry[i].peGreen = table[i].rgbGreen;
        record->palPalEntry[i].peBlue = table[i].rgbBlue;
        record->palPalEntry[i].peFlags = 0;
    }
    return record;
}

}  // namespace

INT DibStride(const BITMAPINFOHEADER& header) {
    // Signed 32-bit as the layout rule has it; the sizes the system makes stay far below overflow.
    return INT(DibStride(UINT(header.biBitCount), UINT(header.biWidth)));
}

INT DibColorCount(const BITMAPINFOHEADER& header) {
    if (header.biClrUsed != 0) return INT(header.biClrUsed);
    if (header.biBitCount <= 8) return 1 << header.biBitCount;
    return 0;
}

NDib::~NDib() {
    if (m_hObject) ReleaseAttached();
}

BOOL NDib::ReleaseAttached() {
    HGDIOBJ bitmap = Detach();
    if (m_pBMI) {
        HeapFree(GetProcessHeap(), 0, m_pBMI);
        m_pBMI = nullptr;
    }
    if (m_hPalette) {
        ::DeleteObject(m_hPalette);
        m_hPalette = nullptr;
    }
    m_pBits = nullptr;
    m_nUsage = 0;
    return ::DeleteObject(bitmap);
}

BOOL NDib::Destroy() {
    if (!m_hObject) return FALSE;
    return ReleaseAttached();
}

BOOL NDib::Create(INT width, INT height) {
    Destroy();
    BITMAPINFOHEADER header;
    std::memset(&header, 0, sizeof(header));
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    return CreateFromInfo(reinterpret_cast<const BITMAPINFO*>(&header)) == 1 ? TRUE : FALSE;
}

BOOL NDib::CreateFromInfo(const BITMAPINFO* info) {
    // A header block held without a handle stays: it is the new section's header.
    if (m_hObject) ReleaseAttached();
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, info, m_nUsage, &bits, nullptr, 0);
    m_pBits = static_cast<BYTE*>(bits);
    if (!section) {
        m_pBits = nullptr;
        return FALSE;
    }
    return AttachBitmap(section);
}

BOOL NDib::AttachBitmap(HBITMAP bitmap) {
    if (!Attach(bitmap)) return FALSE;
    if (!m_pBMI && !BuildInfo()) return FALSE;
    if (DibColorCount(m_pBMI->bmiHeader) > 0) BuildPalette();  // a bitmap without a palette is still usable
    if (!m_pBits) {
        DIBSECTION ds;
        std::memset(&ds, 0, sizeof(ds));
        if (GetObjectW(m_hObject, sizeof(ds), &ds)) m_pBits = static_cast<BYTE*>(ds.dsBm.bmBits);
    }
    return TRUE;
}

BOOL NDib::BuildInfo() {
    if (!m_hObject) return FALSE;
    if (m_pBMI) {
        HeapFree(GetProcessHeap(), 0, m_pBMI);
        m_pBMI = nullptr;
    }
    DIBSECTION ds;
    std::memset(&ds, 0, sizeof(ds));
    if (!GetObjectW(m_hObject, sizeof(ds), &ds)) return FALSE;
    const size_t maskBytes = ds.dsBmih.biCompression == BI_BITFIELDS ? 12 : 0;
    const INT colors = DibColorCount(ds.dsBmih);
    const size_t bytes = ds.dsBmih.biSize + 4 * size_t(colors) + maskBytes;
    m_pBMI = static_cast<BITMAPINFO*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
    if (!m_pBMI) return FALSE;
    std::memcpy(m_pBMI, &ds.dsBmih, sizeof(BITMAPINFOHEADER));
    if (maskBytes) std::memcpy(reinterpret_cast<BYTE*>(m_pBMI) + 40, ds.dsBitfields, 12);
    if (colors == 0) return TRUE;

    HDC dc = CreateCompatibleDC(nullptr);
    UINT read = 0;
    if (dc) {
        SelectObject(dc, m_hObject);
        read = GetDIBColorTable(dc, 0, UINT(colors), reinterpret_cast<RGBQUAD*>(reinterpret_cast<BYTE*>(m_pBMI) + 40));
        DeleteDC(dc);
    }
    if (read == 0) {
        HeapFree(GetProcessHeap(), 0, m_pBMI);
        m_pBMI = nullptr;
        return FALSE;
    }
    return TRUE;
}

BOOL NDib::BuildPalette() {
    if (!m_hObject || !m_pBMI) return FALSE;
    if (m_hPalette) {
        ::DeleteObject(m_hPalette);
        m_hPalette = nullptr;
    }
    const INT colors = DibColorCount(m_pBMI->bmiHeader);
    if (colors <= 0) return FALSE;
    LOGPALETTE* record =
        NewPaletteRecord(reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(m_pBMI) + 40), colors);
    if (!record) return FALSE;
    m_hPalette = CreatePalette(record);
    HeapFree(GetProcessHeap(), 0, record);
    return m_hPalette ? TRUE : FALSE;
}

HPALETTE NDib::CreateBitmapPalette(HBITMAP bitmap) {
    if (!bitmap) return nullptr;
    BITMAP bm;
    std::memset(&bm, 0, sizeof(bm));
    if (!GetObjectW(bitmap, sizeof(bm), &bm)) return nullptr;
    if (INT(bm.bmPlanes) * INT(bm.bmBitsPixel) > 8) return nullptr;

    HDC screen = GetDC(nullptr);
    if (!screen) return nullptr;
    // The bitmap's own colour table, read through a memory context it is
    // selected into, so 8-bit sources keep their real colours.
    RGBQUAD table[256];
    UINT read = 0;
    HDC memory = CreateCompatibleDC(screen);
    if (memory) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        if (previous) {
            read = GetDIBColorTable(memory, 0, 256, table);
            SelectObject(memory, previous);
        }
        DeleteDC(memory);
    }
    HPALETTE palette = nullptr;
    if (INT(read) <= 0) {
        palette = CreateHalftonePalette(screen);
    } else {
        LOGPALETTE* record = NewPaletteRecord(table, INT(read));
        if (record) {
            palette = CreatePalette(record);
            HeapFree(GetProcessHeap(), 0, record);
        }
    }
    ReleaseDC(nullptr, screen);
    return palette;
}

BOOL NDib::CopyFromBitmap(HBITMAP source) {
    Destroy();
    if (!source) return FALSE;

    m_hPalette = CreateBitmapPalette(source);
    if (!m_hPalette) m_hPalette = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));

    BITMAP bm;
    std::memset(&bm, 0, sizeof(bm));
    GetObjectW(source, sizeof(bm), &bm);

    BOOL ok = FALSE;
    m_pBMI = static_cast<BITMAPINFO*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BITMAPINFOHEADER)));
    if (m_pBMI) {
        BITMAPINFOHEADER& h = m_pBMI->bmiHeader;
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = bm.bmWidth;
        h.biHeight = bm.bmHeight;
        h.biPlanes = 1;
        h.biBitCount = 24;

        HDC screen = GetDC(nullptr);
        HPALETTE previous = nullptr;
        if (screen && m_hPalette) {
            previous = SelectPalette(screen, m_hPalette, FALSE);
            RealizePalette(screen);
        }
        if (screen && GetDIBits(screen, source, 0, UINT(h.biHeight), nullptr, m_pBMI, DIB_RGB_COLORS) != 0) {
            if (h.biSizeImage == 0) h.biSizeImage = DWORD(DibStride(h) * h.biHeight);
            if (CreateFromInfo(m_pBMI) &&
                GetDIBits(screen, source, 0, UINT(m_pBMI->bmiHeader.biHeight), m_pBits, m_pBMI, DIB_RGB_COLORS) != 0)
                ok = TRUE;
        }
        if (screen) {
            if (previous) SelectPalette(screen, previous, FALSE);
            ReleaseDC(nullptr, screen);
        }
    }
    if (!ok) {
        // Nothing of the attempt is kept.
        if (m_hObject) {
            ReleaseAttached();
        } else {
            if (m_pBMI) HeapFree(GetProcessHeap(), 0, m_pBMI);
            m_pBMI = nullptr;
            if (m_hPalette) ::DeleteObject(m_hPalette);
            m_hPalette = nullptr;
            m_pBits = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

INT NDib::ImageSize() const {
    if (!m_pBMI) return 0;
    const BITMAPINFOHEADER& h = m_pBMI->bmiHeader;
    if (h.biSizeImage != 0) return INT(h.biSizeImage);
    return DibStride(h) * h.biHeight;
}
