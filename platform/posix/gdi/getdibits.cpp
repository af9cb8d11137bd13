#include <algorithm>
#include <cstring>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"

using namespace gdi;
using platform::Guarded;

namespace {

// One colour channel of a bit-field pixel, widened to 8 bits by repeating
// its bits (so a full channel reads 255 and zero reads 0).
struct Channel {
    DWORD mask = 0;
    int shift = 0;
    int bits = 0;
    BYTE widen[256] = {};

    explicit Channel(DWORD m = 0) : mask(m) {
        if (!m) return;
        shift = __builtin_ctz(m);
        bits = __builtin_popcount(m);
        if (bits >= 8) return;
        for (DWORD v = 0; v < (DWORD(1) << bits); ++v) {
            DWORD out = 0;
            for (int pos = 8 - bits; pos > -bits; pos -= bits) out |= pos >= 0 ? v << pos : v >> -pos;
            widen[v] = BYTE(out);
        }
    }
    BYTE operator()(DWORD pixel) const {
        const DWORD v = (pixel & mask) >> shift;
        return bits >= 8 ? BYTE(v >> (bits - 8)) : widen[v];
    }
};

// Converts rows of a section into 24-bit or 32-bit B,G,R rows.
class RowConverter {
public:
    RowConverter(const Section& s, int targetBytes) : s_(s), out_(targetBytes) {
        const BITMAPINFOHEADER& h = s.header;
        if (h.biBitCount <= 8) {
            // Indices past the table read black.
            for (size_t i = 0; i < s.colors.size() && i < 256; ++i) table_[i] = s.colors[i];
        } else if (h.biBitCount == 16 || (h.biBitCount == 32 && h.biCompression == BI_BITFIELDS)) {
            DWORD m[3] = {0x7C00u, 0x03E0u, 0x001Fu};
            if (h.biCompression == BI_BITFIELDS) std::memcpy(m, s.masks, sizeof(m));
            red_ = Channel(m[0]);
            green_ = Channel(m[1]);
            blue_ = Channel(m[2]);
            fields_ = true;
        }
    }

    // Writes one target row of `stride` bytes, padding zeroed.
    void Row(const BYTE* src, BYTE* dst, size_t stride) const {
        const LONG w = s_.Width();
        const size_t used = size_t(w) * size_t(out_);
        std::memset(dst + used, 0, stride - used);
        if (s_.header.biBitCount == 24 && out_ == 3) {
            std::memcpy(dst, src, used);
            return;
        }
        Convert(src, dst, w);
    }

private:
    void Convert(const BYTE* src, BYTE* dst, LONG w) const {
        const int depth = s_.header.biBitCount;
        for (LONG x = 0; x < w; ++x, dst += out_) {
            BYTE b, g, r;
            if (depth <= 8) {
                unsigned index;
                if (depth == 8)
                    index = src[x];
                else if (depth == 4)
                    index = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
                else
                    index = (src[x >> 3] >> (7 - (x & 7))) & 1;
                const RGBQUAD& q = table_[index];
                b = q.rgbBlue, g = q.rgbGreen, r = q.rgbRed;
            } else if (fields_) {
                DWORD p;
                if (depth == 16) {
                    p = DWORD(src[2 * x]) | DWORD(src[2 * x + 1]) << 8;
                } else {
                    std::memcpy(&p, src + 4 * size_t(x), 4);
                }
                b = blue_(p), g = green_(p), r = red_(p);
            } else {
                const BYTE* p = src + size_t(x) * (depth / 8);
                b = p[0], g = p[1], r = p[2];
            }
            dst[0] = b;
            dst[1] = g;
            dst[2] = r;
            if (out_ == 4) dst[3] = 0;
        }
    }

    const Section& s_;
    int out_;
    RGBQUAD table_[256] = {};
    Channel red_, green_, blue_;
    bool fields_ = false;
};

}  // namespace

int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, BITMAPINFO* lpbmi, UINT usage) {
    if (SEAM_FAILS("GetDIBits")) return 0;
    return Guarded(0, [&] {
        if (!lpbmi || usage != DIB_RGB_COLORS) return 0;
        std::shared_ptr<Section> section;
        {
            Table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            Entry* b = t.Find(Key(hbm), Kind::Bitmap);
            if (!t.Find(Key(hdc), Kind::Dc) || !b) return 0;
            section = b->section;
        }
        const Section& s = *section;
        BITMAPINFOHEADER& h = lpbmi->bmiHeader;
        if (h.biSize < sizeof(BITMAPINFOHEADER)) return 0;

        if (!lpvBits && h.biBitCount == 0) {
            const DWORD size = h.biSize;
            h = s.header;
            h.biSize = size;
            return int(s.Height());
        }
        // Targets: 24-bit or 32-bit B,G,R,0, of the bitmap's width, either row order.
        if (!IsPlainRgb(h) || h.biWidth != s.Width() || h.biHeight == 0 || h.biHeight == INT32_MIN) return 0;
        const LONG targetHeight = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        const size_t targetStride = size_t(DibStride(uint64_t(h.biBitCount), uint64_t(h.biWidth)));
        const uint64_t targetBytes = uint64_t(targetStride) * uint64_t(targetHeight);
        if (targetBytes >= (uint64_t(1) << 32)) return 0;
        h.biSizeImage = DWORD(targetBytes);
        if (!lpvBits) return int(targetHeight);

        if (start >= UINT(s.Height())) return 0;
        const LONG n = LONG(std::min<uint64_t>({uint64_t(cLines), uint64_t(s.Height() - LONG(start)),
                                                uint64_t(targetHeight)}));
        if (n <= 0) return 0;
        const RowConverter convert(s, h.biBitCount / 8);
        BYTE* out = static_cast<BYTE*>(lpvBits);
        pages::Prepare(out, size_t(n) * targetStride);
        const bool targetTopDown = h.biHeight < 0;
        for (LONG k = 0; k < n; ++k) {
            const LONG line = LONG(start) + (targetTopDown ? n - 1 - k : k);
            convert.Row(s.ScanLine(line), out + size_t(k) * targetStride, targetStride);
        }
        return int(n);
    });
}
