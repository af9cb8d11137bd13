#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/kernel/pages.h"
#include "shared/lasting.h"
#include "platform/posix/seam/seam.h"

namespace gdi {

Section::~Section() { pages::Free(bits, blockBytes); }

uintptr_t AddObject(Entry entry) {
    uintptr_t handle;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        handle = t.Add(std::move(entry));
    }
    SEAM_ADJUST("gdi.objects", 1);
    return handle;
}

HBITMAP AddBitmap(std::shared_ptr<Section> section) { return ToHandle<HBITMAP>(AddObject(Entry::Of(std::move(section)))); }

Table& table() { return platform::Lasting<Table>::Get(); }

__attribute__((destructor)) static void ReleaseTable() { platform::Lasting<Table>::Free(); }

uintptr_t Table::Add(Entry entry) {
    const uintptr_t tag = entry.kind == Kind::Bitmap ? 1 : entry.kind == Kind::Palette ? 2 : 3;
    const uintptr_t handle = (next_++ << 4) | tag;
    entries_.emplace(handle, std::move(entry));
    return handle;
}

Entry* Table::FindAny(uintptr_t handle) {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : &it->second;
}

Entry* Table::Find(uintptr_t handle, Kind kind) {
    Entry* e = FindAny(handle);
    return e && e->kind == kind ? e : nullptr;
}

uintptr_t Table::StockBitmap() {
    if (!stockBitmap_) {
        // A 1x1 monochrome device bitmap, as a new memory DC holds.
        auto s = std::make_shared<Section>();
        s->header.biSize = sizeof(BITMAPINFOHEADER);
        s->header.biWidth = 1;
        s->header.biHeight = 1;
        s->header.biPlanes = 1;
        s->header.biBitCount = 1;
        s->header.biCompression = BI_RGB;
        s->stride = 4;
        s->bytes = 4;
        s->header.biSizeImage = 4;
        s->bits = static_cast<BYTE*>(pages::Allocate(4, true));
        s->blockBytes = 4;
        if (!s->bits) throw std::bad_alloc();
        s->colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
        s->dib = false;
        s->stock = true;
        stockBitmap_ = Add(Entry::Of(std::move(s)));
    }
    return stockBitmap_;
}

uintptr_t Table::StockPalette() {
    if (!stockPalette_) {
        auto p = std::make_shared<Palette>();
        p->entries = DefaultPaletteEntries();
        p->stock = true;
        stockPalette_ = Add(Entry::Of(std::move(p)));
    }
    return stockPalette_;
}

}  // namespace gdi

using namespace gdi;
using platform::Guarded;

BOOL DeleteObject(HGDIOBJ ho) {
    return Guarded(BOOL(FALSE), [&]() -> BOOL {
        std::shared_ptr<Section> doomed;  // freed after the lock is dropped
        {
            Table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            Entry* e = t.FindAny(Key(ho));
            if (!e || e->kind == Kind::Dc) return FALSE;
            if (e->kind == Kind::Bitmap) {
                if (e->section->stock) return TRUE;
                if (e->section->selectedInto) return FALSE;
                doomed = std::move(e->section);
            } else {
                if (e->palette->stock) return TRUE;
                // A DC that still holds the palette falls back to the default one.
                const uintptr_t stock = t.StockPalette();
                t.ForEachDc([&](uintptr_t, Dc& dc) {
                    if (dc.palette == Key(ho)) dc.palette = stock;
                });
            }
            t.Remove(Key(ho));
            SEAM_ADJUST("gdi.objects", -1);
        }
        return TRUE;
    });
}

int GetObjectW(HGDIOBJ h, int c, LPVOID pv) {
    return Guarded(0, [&] {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* e = t.FindAny(Key(h));
        if (!e || c < 0) return 0;
        if (e->kind == Kind::Palette) {
            if (!pv) return int(sizeof(WORD));
            if (c < int(sizeof(WORD))) return 0;
            const WORD n = WORD(e->palette->entries.size());
            std::memcpy(pv, &n, sizeof(n));
            return int(sizeof(WORD));
        }
        if (e->kind != Kind::Bitmap) return 0;
        const Section& s = *e->section;
        BITMAP bm;
        std::memset(&bm, 0, sizeof(bm));
        bm.bmType = 0;
        bm.bmWidth = s.Width();
        bm.bmHeight = s.Height();
        bm.bmWidthBytes = s.dib ? LONG(s.stride) : 2;  // device bitmaps have word-aligned rows
        bm.bmPlanes = 1;
        bm.bmBitsPixel = s.header.biBitCount;
        bm.bmBits = s.dib ? s.bits : nullptr;
        if (!s.dib) {
            // A device bitmap has no DIBSECTION record.
            if (!pv) return int(sizeof(BITMAP));
            if (c < int(sizeof(BITMAP))) return 0;
            std::memcpy(pv, &bm, sizeof(bm));
            return int(sizeof(BITMAP));
        }
        if (!pv) return int(sizeof(DIBSECTION));
        if (c >= int(sizeof(DIBSECTION))) {
            DIBSECTION ds;
            std::memset(&ds, 0, sizeof(ds));
            ds.dsBm = bm;
            ds.dsBmih = s.header;
            if (s.header.biCompression == BI_BITFIELDS) std::memcpy(ds.dsBitfields, s.masks, sizeof(s.masks));
            ds.dshSection = nullptr;
            ds.dsOffset = 0;
            std::memcpy(pv, &ds, sizeof(ds));
            return int(sizeof(DIBSECTION));
        }
        if (c >= int(sizeof(BITMAP))) {
            std::memcpy(pv, &bm, sizeof(bm));
            return int(sizeof(BITMAP));
        }
        return 0;
    });
}

HGDIOBJ GetStockObject(int i) {
    return Guarded(HGDIOBJ(nullptr), [&]() -> HGDIOBJ {
        if (i != DEFAULT_PALETTE) return nullptr;
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        return ToHandle<HGDIOBJ>(t.StockPalette());
    });
}
