// Shared state of the graphics-interface stand-in: the handle table and the
// objects behind the handles. Not for code outside platform/gdi.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "shared/dibstride.h"
#include "platform/gdi/wingdi.h"
#include "shared/guarded.h"

namespace gdi {

// A DIB section, or the stock 1x1 bitmap (dib false), which has the same
// shape so every bitmap call can treat both alike.
struct Section {
    BITMAPINFOHEADER header{};  // biSize 40, biSizeImage = pixel bytes
    DWORD masks[3] = {0, 0, 0};  // BI_BITFIELDS only
    std::vector<RGBQUAD> colors;  // depth <= 8 only
    BYTE* bits = nullptr;
    size_t bytes = 0;
    size_t stride = 0;
    size_t blockBytes = 0;  // the block behind bits, from pages::Allocate
    bool dib = true;
    bool stock = false;
    uintptr_t selectedInto = 0;  // memory DC holding it, or 0

    Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section();

    LONG Width() const { return header.biWidth; }
    LONG Height() const { return header.biHeight < 0 ? -header.biHeight : header.biHeight; }
    bool TopDown() const { return header.biHeight < 0; }
    // Row of scan line s (0 is the bottom row of the picture).
    const BYTE* ScanLine(LONG s) const {
        const LONG row = TopDown() ? Height() - 1 - s : s;
        return bits + size_t(row) * stride;
    }
};

struct Palette {
    std::vector<PALETTEENTRY> entries;
    bool stock = false;
};

enum class DcKind { Display, Memory, Screen };

struct Dc {
    DcKind kind = DcKind::Memory;
    uintptr_t bitmap = 0;  // memory DCs only
    uintptr_t palette = 0;
    int mode = BLACKONWHITE;
};

enum class Kind { Bitmap, Palette, Dc };

struct Entry {
    Kind kind = Kind::Bitmap;
    std::shared_ptr<Section> section;
    std::shared_ptr<Palette> palette;
    Dc dc;

    static Entry Of(std::shared_ptr<Section> s) {
        Entry e;
        e.kind = Kind::Bitmap;
        e.section = std::move(s);
        return e;
    }
    static Entry Of(std::shared_ptr<Palette> p) {
        Entry e;
        e.kind = Kind::Palette;
        e.palette = std::move(p);
        return e;
    }
};

// The process-wide handle table. Handles are serial numbers with a kind tag,
// never reused, so a deleted handle stays unknown for good.
class Table {
public:
    std::mutex lock;

    // All below: the caller holds `lock`.
    uintptr_t Add(Entry entry);
    Entry* Find(uintptr_t handle, Kind kind);
    Entry* FindAny(uintptr_t handle);
    void Remove(uintptr_t handle) { entries_.erase(handle); }
    template <class F>
    void ForEachDc(F f) {
        for (auto& [handle, e] : entries_)
            if (e.kind == Kind::Dc) f(handle, e.dc);
    }
    uintptr_t StockBitmap();
    uintptr_t StockPalette();

private:
    std::unordered_map<uintptr_t, Entry> entries_;
    uintptr_t next_ = 0x4d10;
    uintptr_t stockBitmap_ = 0;
    uintptr_t stockPalette_ = 0;
};

Table& table();

// Enter a new bitmap or palette in the table and count it as live; may
// throw std::bad_alloc.
uintptr_t AddObject(Entry entry);
HBITMAP AddBitmap(std::shared_ptr<Section> section);

inline uintptr_t Key(const void* h) { return reinterpret_cast<uintptr_t>(h); }
template <class H>
H ToHandle(uintptr_t v) {
    return reinterpret_cast<H>(v);
}

// Copies entries start.. of a colour table into a caller's array, at most
// count of them and none past the table's end; how many it copied.
template <class T>
UINT CopyEntries(const std::vector<T>& table, UINT start, UINT count, T* out) {
    if (start >= table.size()) return 0;
    const UINT n = UINT(std::min<size_t>(count, table.size() - start));
    std::memcpy(out, table.data() + start, n * sizeof(T));
    return n;
}

// The stock default palette's 20 entries.
std::vector<PALETTEENTRY> DefaultPaletteEntries();

// Pixel formats StretchDIBits reads and writes: 24-bit, or 32-bit B,G,R,x.
inline bool IsPlainRgb(const BITMAPINFOHEADER& h) {
    return h.biCompression == BI_RGB && (h.biBitCount == 24 || h.biBitCount == 32);
}

// What the drawing kernels of StretchDIBits see of a bitmap's pixels (not
// the imaging library's decoded pictures): width x height pixels of `bpp`
// bytes (3 or 4), reached through Row(y), y counted from the top, for the
// source and for the destination whose clipped part is written.
struct PixelView {
    const BYTE* bits = nullptr;
    size_t stride = 0;
    int width = 0;
    int height = 0;
    int bpp = 3;
    bool topDown = false;
    const BYTE* Row(int y) const { return bits + size_t(topDown ? y : height - 1 - y) * stride; }
    BYTE* Row(int y) { return const_cast<BYTE*>(bits) + size_t(topDown ? y : height - 1 - y) * stride; }
};

// The source rectangle (picture coordinates from the top-left) drawn onto the
// destination rectangle; only destination pixels inside [clip) are written.
struct StretchJob {
    int srcX = 0, srcY = 0, srcW = 0, srcH = 0;
    int64_t dstX = 0, dstY = 0, dstW = 0, dstH = 0;
    int clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;  // destination pixels
};

// Which of the area average's paths run; every choice gives the same
// pixels. The defaults are what StretchDIBits takes; tests and benchmarks
// name the others.
struct HalftoneOptions {
    bool portableOnly = false;  // the portable kernels even where the AVX2 ones could run
    bool uniformRows = true;    // rows of one colour take the shortcut instead of being summed
};

// Area average (the halftone mode). Throws std::bad_alloc only.
void StretchArea(const PixelView& src, PixelView& dst, const StretchJob& job, const HalftoneOptions& options = {});
// Nearest source pixel (every other mode).
void StretchNearest(const PixelView& src, PixelView& dst, const StretchJob& job);

// StretchDIBits with the halftone's paths chosen; StretchDIBits is this
// with the defaults.
int StretchDIBitsWith(const HalftoneOptions& options, HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight,
                      int xSrc, int ySrc, int SrcWidth, int SrcHeight, const VOID* lpBits, const BITMAPINFO* lpbmi,
                      UINT iUsage, DWORD rop);

}  // namespace gdi
