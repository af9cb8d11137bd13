#include <algorithm>
#include <cstring>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/seam/seam.h"

using namespace gdi;
using platform::Guarded;

namespace gdi {

std::vector<PALETTEENTRY> DefaultPaletteEntries() {
    // The 16 VGA colours with the four reserved system colours in the middle.
    static const BYTE kRgb[20][3] = {
        {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
        {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
        {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
        {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
    };
    std::vector<PALETTEENTRY> entries(20);
    for (int i = 0; i < 20; ++i) entries[i] = PALETTEENTRY{kRgb[i][0], kRgb[i][1], kRgb[i][2], 0};
    return entries;
}

}  // namespace gdi

namespace {

HPALETTE AddPalette(std::vector<PALETTEENTRY> entries) {
    auto p = std::make_shared<Palette>();
    p->entries = std::move(entries);
    return ToHandle<HPALETTE>(AddObject(Entry::Of(std::move(p))));
}

}  // namespace

HPALETTE CreatePalette(const LOGPALETTE* plpal) {
    if (SEAM_FAILS("CreatePalette")) return nullptr;
    return Guarded(HPALETTE(nullptr), [&]() -> HPALETTE {
        if (!plpal || plpal->palVersion != 0x300) return nullptr;
        const WORD n = plpal->palNumEntries;
        if (n < 1 || n > 1024) return nullptr;
        std::vector<PALETTEENTRY> entries(n);
        std::memcpy(entries.data(), reinterpret_cast<const BYTE*>(plpal) + offsetof(LOGPALETTE, palPalEntry),
                    n * sizeof(PALETTEENTRY));
        return AddPalette(std::move(entries));
    });
}

HPALETTE CreateHalftonePalette(HDC hdc) {
    return Guarded(HPALETTE(nullptr), [&]() -> HPALETTE {
        if (hdc) {
            Table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            if (!t.Find(Key(hdc), Kind::Dc)) return nullptr;
        }
        // A 6x6x6 colour cube, then 40 greys that fall between the cube's own.
        std::vector<PALETTEENTRY> entries;
        entries.reserve(256);
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b) entries.push_back(PALETTEENTRY{BYTE(r * 51), BYTE(g * 51), BYTE(b * 51), 0});
        for (int k = 1; k <= 40; ++k) {
            const BYTE v = BYTE((k * 255 + 20) / 41);
            entries.push_back(PALETTEENTRY{v, v, v, 0});
        }
        return AddPalette(std::move(entries));
    });
}

HPALETTE SelectPalette(HDC hdc, HPALETTE hPal, BOOL) {
    if (SEAM_FAILS("SelectPalette")) return nullptr;
    return Guarded(HPALETTE(nullptr), [&]() -> HPALETTE {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* d = t.Find(Key(hdc), Kind::Dc);
        if (!d || !t.Find(Key(hPal), Kind::Palette)) return nullptr;
        const uintptr_t previous = d->dc.palette;
        d->dc.palette = Key(hPal);
        return ToHandle<HPALETTE>(previous);
    });
}

UINT RealizePalette(HDC hdc) {
    if (SEAM_FAILS("RealizePalette")) return UINT(GDI_ERROR);
    return Guarded(UINT(GDI_ERROR), [&] {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* d = t.Find(Key(hdc), Kind::Dc);
        if (!d) return UINT(GDI_ERROR);
        Entry* p = t.Find(d->dc.palette, Kind::Palette);
        return p ? UINT(p->palette->entries.size()) : UINT(GDI_ERROR);
    });
}

UINT GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT cEntries, PALETTEENTRY* pPalEntries) {
    return Guarded(UINT(0), [&]() -> UINT {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* p = t.Find(Key(hpal), Kind::Palette);
        if (!p) return 0;
        const std::vector<PALETTEENTRY>& entries = p->palette->entries;
        if (!pPalEntries) return UINT(entries.size());
        return CopyEntries(entries, iStart, cEntries, pPalEntries);
    });
}
