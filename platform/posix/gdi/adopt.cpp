#include "platform/posix/gdi/adopt.h"

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"

namespace gdi {

HBITMAP CreateSectionOver(const BITMAPINFO* info, BYTE* bits, size_t bytes) {
    if (!bits) return nullptr;
    bool owned = false;  // once true, the section frees the block
    const auto adopt = [&]() -> HBITMAP {
        const BITMAPINFOHEADER* h = info ? &info->bmiHeader : nullptr;
        const uint64_t height = !h ? 0 : h->biHeight < 0 ? uint64_t(-int64_t(h->biHeight)) : uint64_t(h->biHeight);
        const uint64_t stride = h ? DibStride(uint64_t(h->biBitCount), uint64_t(h->biWidth > 0 ? h->biWidth : 0)) : 0;
        if (SEAM_FAILS("CreateDIBSection") || !h || h->biWidth <= 0 || height == 0 || !IsPlainRgb(*h) ||
            stride * height >= (uint64_t(1) << 31) || bytes < stride * height) {
            pages::Free(bits, bytes);
            return nullptr;
        }
        auto s = std::make_shared<Section>();
        s->header = *h;
        s->header.biSize = sizeof(BITMAPINFOHEADER);
        s->header.biSizeImage = DWORD(stride * height);
        s->header.biClrUsed = 0;
        s->stride = size_t(stride);
        s->bytes = size_t(stride * height);
        s->bits = bits;
        s->blockBytes = bytes;
        owned = true;

        return AddBitmap(std::move(s));
    };
    return platform::Guarded(HBITMAP(nullptr), adopt, [&] {
        if (!owned) pages::Free(bits, bytes);
    });
}

}  // namespace gdi
