#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/seam/seam.h"

namespace gdi {

void StretchNearest(const PixelView& src, PixelView& dst, const StretchJob& job) {
    // The source pixel under each destination pixel's centre.
    std::vector<size_t> column(size_t(job.clipX1 - job.clipX0));
    for (int x = job.clipX0; x < job.clipX1; ++x) {
        const int64_t o = x - job.dstX;
        column[size_t(x - job.clipX0)] = size_t(job.srcX + (2 * o + 1) * job.srcW / (2 * job.dstW)) * size_t(src.bpp);
    }
    for (int y = job.clipY0; y < job.clipY1; ++y) {
        const int64_t o = y - job.dstY;
        const BYTE* from = src.Row(int(job.srcY + (2 * o + 1) * job.srcH / (2 * job.dstH)));
        BYTE* to = dst.Row(y) + size_t(job.clipX0) * size_t(dst.bpp);
        for (size_t i = 0; i < column.size(); ++i, to += dst.bpp) {
            std::memcpy(to, from + column[i], 3);
            if (dst.bpp == 4) to[3] = 0;
        }
    }
}

// The destination is the DIB section selected into a memory DC, 24-bit or
// 32-bit B,G,R,x. A DC without one (a display or screen DC, or a memory DC
// still holding its stock bitmap) cannot be drawn on: GDI_ERROR, so a
// caller never takes an undrawn bitmap for a drawn one.
int StretchDIBitsWith(const HalftoneOptions& options, HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight,
                      int xSrc, int ySrc, int SrcWidth, int SrcHeight, const VOID* lpBits, const BITMAPINFO* lpbmi,
                      UINT iUsage, DWORD rop) {
    if (SEAM_FAILS("StretchDIBits")) return GDI_ERROR;
    return platform::Guarded(GDI_ERROR, [&] {
        std::shared_ptr<Section> target;
        int mode = 0;
        {
            Table& t = table();
            std::lock_guard<std::mutex> g(t.lock);
            if (Entry* d = t.Find(Key(hdc), Kind::Dc)) {
                mode = d->dc.mode;
                if (d->dc.kind == DcKind::Memory)
                    if (Entry* b = t.Find(d->dc.bitmap, Kind::Bitmap))
                        if (b->section->dib) target = b->section;
            }
        }
        SEAM_OBSERVE_STRETCH(xDest, yDest, DestWidth, DestHeight, xSrc, ySrc, SrcWidth, SrcHeight, lpBits, lpbmi, iUsage,
                             rop, mode);
        if (rop != SRCCOPY || !lpBits || !lpbmi || iUsage != DIB_RGB_COLORS || !target) return GDI_ERROR;
        if (DestWidth <= 0 || DestHeight <= 0 || SrcWidth <= 0 || SrcHeight <= 0) return GDI_ERROR;
        const BITMAPINFOHEADER& h = lpbmi->bmiHeader;
        if (h.biSize < sizeof(BITMAPINFOHEADER) || !IsPlainRgb(h) || h.biWidth <= 0 || h.biHeight == 0 ||
            h.biHeight == INT32_MIN)
            return GDI_ERROR;
        if (!IsPlainRgb(target->header)) return GDI_ERROR;

        PixelView src;
        src.bits = static_cast<const BYTE*>(lpBits);
        src.width = h.biWidth;
        src.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        src.topDown = h.biHeight < 0;
        src.bpp = h.biBitCount / 8;
        src.stride = size_t(DibStride(uint64_t(h.biBitCount), uint64_t(h.biWidth)));
        // The source rectangle lies inside the picture; a bottom-up picture
        // measures it from its lower-left corner.
        if (xSrc < 0 || ySrc < 0 || int64_t(xSrc) + SrcWidth > src.width || int64_t(ySrc) + SrcHeight > src.height)
            return GDI_ERROR;

        PixelView dst;
        dst.bits = target->bits;
        dst.width = target->Width();
        dst.height = target->Height();
        dst.topDown = target->TopDown();
        dst.bpp = target->header.biBitCount / 8;
        dst.stride = target->stride;

        StretchJob job;
        job.srcX = xSrc;
        job.srcY = src.topDown ? ySrc : src.height - ySrc - SrcHeight;
        job.srcW = SrcWidth;
        job.srcH = SrcHeight;
        job.dstX = xDest;
        job.dstY = yDest;
        job.dstW = DestWidth;
        job.dstH = DestHeight;
        job.clipX0 = int(std::max<int64_t>(0, xDest));
        job.clipY0 = int(std::max<int64_t>(0, yDest));
        job.clipX1 = int(std::min<int64_t>(dst.width, int64_t(xDest) + DestWidth));
        job.clipY1 = int(std::min<int64_t>(dst.height, int64_t(yDest) + DestHeight));
        if (job.clipX0 >= job.clipX1 || job.clipY0 >= job.clipY1) return 0;

        if (mode == HALFTONE)
            StretchArea(src, dst, job, options);
        else
            StretchNearest(src, dst, job);
        return job.clipY1 - job.clipY0;
    });
}

}  // namespace gdi

int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                  int SrcHeight, const VOID* lpBits, const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop) {
    return gdi::StretchDIBitsWith(gdi::HalftoneOptions{}, hdc, xDest, yDest, DestWidth, DestHeight, xSrc, ySrc,
                                  SrcWidth, SrcHeight, lpBits, lpbmi, iUsage, rop);
}
