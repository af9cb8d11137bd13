#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"

using namespace gdi;
using platform::Guarded;

namespace {

// Pixel memory, not cleared: every caller paints the pixels it reads, and
// clearing reused blocks cost about 1 ms of a 1-megapixel conversion. Big
// blocks come on their own mappings, and from the few kept from earlier
// pictures: fresh pages are what a large canvas costs most on these
// machines.
bool AllocatePixels(Section& s) {
    s.bits = static_cast<BYTE*>(pages::Allocate(s.bytes, false));
    s.blockBytes = s.bytes;
#if SEAM_ACTIVE
    const int marker = seam::NewPixelsFill();
    if (s.bits && marker >= 0) std::memset(s.bits, marker, s.bytes);
#endif
    return s.bits != nullptr;
}

bool ContiguousMask(DWORD m, int depth) {
    if (m == 0) return false;
    if (depth == 16 && m > 0xFFFFu) return false;
    const DWORD shifted = m >> __builtin_ctz(m);
    return (shifted & (shifted + 1)) == 0;
}

}  // namespace

// The offset only means something with a file mapping, which is refused.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, VOID** ppvBits, HANDLE hSection, DWORD) {
    if (ppvBits) *ppvBits = nullptr;
    if (SEAM_FAILS("CreateDIBSection")) return nullptr;
    return Guarded(HBITMAP(nullptr), [&]() -> HBITMAP {
        if (!pbmi || usage != DIB_RGB_COLORS || hSection) return nullptr;
        if (hdc) {
            Table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            if (!t.Find(Key(hdc), Kind::Dc)) return nullptr;
        }
        const BITMAPINFOHEADER& h = pbmi->bmiHeader;
        if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0) return nullptr;
        const int depth = h.biBitCount;
        if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return nullptr;
        if (h.biCompression == BI_BITFIELDS) {
            if (depth != 16 && depth != 32) return nullptr;
        } else if (h.biCompression != BI_RGB) {
            return nullptr;
        }
        const uint64_t height = h.biHeight < 0 ? uint64_t(-int64_t(h.biHeight)) : uint64_t(h.biHeight);
        const uint64_t stride = DibStride(uint64_t(depth), uint64_t(h.biWidth));
        const uint64_t bytes = stride * height;
        if (bytes >= (uint64_t(1) << 31)) return nullptr;

        auto s = std::make_shared<Section>();
        const BYTE* after = reinterpret_cast<const BYTE*>(pbmi);
        if (h.biCompression == BI_BITFIELDS) {
            std::memcpy(s->masks, after + sizeof(BITMAPINFOHEADER), sizeof(s->masks));
            for (DWORD m : s->masks)
                if (!ContiguousMask(m, depth)) return nullptr;
        }
        if (depth <= 8) {
            const DWORD most = DWORD(1) << depth;
            const DWORD n = h.biClrUsed ? h.biClrUsed : most;
            if (n > most) return nullptr;
            s->colors.resize(n);
            std::memcpy(s->colors.data(), after + h.biSize, n * sizeof(RGBQUAD));
        }
        s->header = h;
        s->header.biSize = sizeof(BITMAPINFOHEADER);
        s->header.biSizeImage = DWORD(bytes);
        s->stride = size_t(stride);
        s->bytes = size_t(bytes);
        if (!AllocatePixels(*s)) return nullptr;

        BYTE* bits = s->bits;
        HBITMAP handle = AddBitmap(std::move(s));
        if (ppvBits) *ppvBits = bits;
        return handle;
    });
}

UINT GetDIBColorTable(HDC hdc, UINT iStart, UINT cEntries, RGBQUAD* prgbq) {
    return Guarded(UINT(0), [&]() -> UINT {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        Entry* d = t.Find(Key(hdc), Kind::Dc);
        if (!d || !d->dc.bitmap || !prgbq) return 0;
        Entry* b = t.Find(d->dc.bitmap, Kind::Bitmap);
        if (!b || !b->section->dib) return 0;
        return CopyEntries(b->section->colors, iStart, cEntries, prgbq);
    });
}
