#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/seam/seam.h"

using namespace gdi;
using platform::Guarded;

namespace {

bool IsDisplayDriver(LPCWSTR name) {
    static const char kDisplay[] = "DISPLAY";
    if (!name) return false;
    for (int i = 0; kDisplay[i]; ++i) {
        WCHAR c = name[i];
        if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
        if (c != WCHAR(kDisplay[i])) return false;
    }
    return name[7] == 0;
}

HDC NewDc(DcKind kind) {
    Table& t = table();
    uintptr_t handle;
    {
        std::lock_guard<std::mutex> g(t.lock);
        Entry e;
        e.kind = Kind::Dc;
        e.dc.kind = kind;
        e.dc.palette = t.StockPalette();
        e.dc.bitmap = kind == DcKind::Memory ? t.StockBitmap() : 0;
        handle = t.Add(std::move(e));
    }
    SEAM_ADJUST("gdi.dcs", 1);
    return ToHandle<HDC>(handle);
}

// Frees a DC; whatever bitmap it held is simply no longer selected.
bool FreeDc(HDC hdc, bool screenOnly) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    Entry* e = t.Find(Key(hdc), Kind::Dc);
    if (!e || (screenOnly && e->dc.kind != DcKind::Screen)) return false;
    if (e->dc.bitmap) {
        Entry* b = t.Find(e->dc.bitmap, Kind::Bitmap);
        if (b && b->section->selectedInto == Key(hdc)) b->section->selectedInto = 0;
    }
    t.Remove(Key(hdc));
    SEAM_ADJUST("gdi.dcs", -1);
    return true;
}

}  // namespace

HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR, LPCWSTR, const void*) {
    if (SEAM_FAILS("CreateDCW")) return nullptr;
    return Guarded(HDC(nullptr), [&]() -> HDC {
        if (!IsDisplayDriver(pwszDriver)) return nullptr;
        return NewDc(DcKind::Display);
    });
}

HDC CreateCompatibleDC(HDC hdc) {
    if (SEAM_FAILS("CreateCompatibleDC")) return nullptr;
    return Guarded(HDC(nullptr), [&]() -> HDC {
        if (hdc) {
            Table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            if (!t.Find(Key(hdc), Kind::Dc)) return nullptr;
        }
        return NewDc(DcKind::Memory);
    });
}

BOOL DeleteDC(HDC hdc) {
    return Guarded(BOOL(FALSE), [&]() -> BOOL { return FreeDc(hdc, false) ? TRUE : FALSE; });
}

HDC GetDC(HWND hWnd) {
    if (SEAM_FAILS("GetDC")) return nullptr;
    return Guarded(HDC(nullptr), [&]() -> HDC {
        if (hWnd) return nullptr;  // there are no windows here, only the screen
        return NewDc(DcKind::Screen);
    });
}

// Only DCs from GetDC are released here; the others go through DeleteDC.
int ReleaseDC(HWND, HDC hDC) {
    return Guarded(0, [&] { return FreeDc(hDC, true) ? 1 : 0; });
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    return Guarded(HGDIOBJ(nullptr), [&]() -> HGDIOBJ {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* d = t.Find(Key(hdc), Kind::Dc);
        Entry* b = t.Find(Key(h), Kind::Bitmap);
        if (!d || !b || d->dc.kind != DcKind::Memory) return nullptr;
        Section& s = *b->section;
        const uintptr_t previous = d->dc.bitmap;
        if (previous == Key(h)) return h;
        if (!s.stock && s.selectedInto) return nullptr;  // held by another DC
        if (Entry* p = t.Find(previous, Kind::Bitmap)) {
            if (p->section->selectedInto == Key(hdc)) p->section->selectedInto = 0;
        }
        if (!s.stock) s.selectedInto = Key(hdc);
        d->dc.bitmap = Key(h);
        return ToHandle<HGDIOBJ>(previous);
    });
}

int SetStretchBltMode(HDC hdc, int mode) {
    return Guarded(0, [&] {
        if (mode < BLACKONWHITE || mode > HALFTONE) return 0;
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* d = t.Find(Key(hdc), Kind::Dc);
        if (!d) return 0;
        const int previous = d->dc.mode;
        d->dc.mode = mode;
        return previous;
    });
}

int GetStretchBltMode(HDC hdc) {
    return Guarded(0, [&] {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* d = t.Find(Key(hdc), Kind::Dc);
        return d ? d->dc.mode : 0;
    });
}
