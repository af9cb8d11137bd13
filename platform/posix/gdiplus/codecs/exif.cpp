// EXIF orientation: a minimal reader of the TIFF structure that only looks at
// IFD0, and the mirror/rotate step that turns a decoded picture upright.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

namespace imaging {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

template <int Bpp>
void ReverseRow(uint8_t* row, uint32_t width) {
    uint8_t* a = row;
    uint8_t* b = row + size_t(width - 1) * Bpp;
    while (a < b) {
        for (int i = 0; i < Bpp; ++i) std::swap(a[i], b[i]);
        a += Bpp;
        b -= Bpp;
    }
}

template <int Bpp>
void MirrorInPlace(Picture& p, bool horizontal, bool vertical) {
    if (vertical) {
        size_t rowBytes = size_t(p.width) * Bpp;
        for (uint32_t top = 0, bottom = p.height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(p.Row(top), p.Row(top) + rowBytes, p.Row(bottom));
    }
    if (horizontal)
        for (uint32_t y = 0; y < p.height; ++y) ReverseRow<Bpp>(p.Row(y), p.width);
}

// Orientations 5..8 swap the axes: destination row y comes from source
// column x = y (5, 6) or w - 1 - y (7, 8), read downwards (5, 8) or upwards
// (6, 7). Orientation 6 (rotate 90 clockwise to display) puts the stored
// top-left pixel at the top right, 8 at the bottom left. Written row by
// row, read in tiles so that the source rows stay in cache.
template <int Bpp>
void Turn(const Picture& src, Picture& dst, int orientation) {
    constexpr uint32_t kTile = 64;
    const uint32_t w = src.width, h = src.height;  // dst is h x w
    const bool columnFromLeft = orientation == 5 || orientation == 6;
    const bool downwards = orientation == 5 || orientation == 8;
    const ptrdiff_t step = downwards ? ptrdiff_t(src.stride) : -ptrdiff_t(src.stride);
    for (uint32_t tx = 0; tx < h; tx += kTile) {
        const uint32_t n = std::min(kTile, h - tx);
        const uint8_t* first = src.Row(downwards ? tx : h - 1 - tx);
        for (uint32_t y = 0; y < w; ++y) {
            const uint8_t* s = first + size_t(columnFromLeft ? y : w - 1 - y) * Bpp;
            uint8_t* d = dst.Row(y) + size_t(tx) * Bpp;
            for (uint32_t i = 0; i < n; ++i) std::memcpy(d + size_t(i) * Bpp, s + ptrdiff_t(i) * step, Bpp);
        }
    }
}

}  // namespace

int ReadExifOrientation(const uint8_t* tiff, size_t size) {
    if (!tiff || size < 8) return 1;
    ByteReader r{tiff, size, false};
    if (tiff[0] == 'M' && tiff[1] == 'M')
        r.bigEndian = true;
    else if (!(tiff[0] == 'I' && tiff[1] == 'I'))
        return 1;
    uint16_t magic = 0;
    uint32_t ifd = 0;
    if (!r.U16(2, &magic) || magic != 42 || !r.U32(4, &ifd)) return 1;
    uint16_t count = 0;
    if (ifd < 8 || !r.U16(ifd, &count)) return 1;
    // The whole entry table (12 bytes an entry) must lie inside the block.
    size_t entries = size_t(ifd) + 2;
    if (size - entries < size_t(count) * 12) return 1;  // entries <= size: the count was read
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = entries + size_t(i) * 12;
        uint16_t tag = 0, type = 0, value = 0;
        uint32_t n = 0;
        if (!r.U16(at, &tag) || !r.U16(at + 2, &type) || !r.U32(at + 4, &n) || !r.U16(at + 8, &value)) return 1;
        if (tag != kOrientationTag) continue;
        if (type != kTypeShort || n != 1 || value < 1 || value > 8) return 1;
        return value;
    }
    return 1;
}

bool ApplyOrientation(Picture& picture) {
    int o = picture.orientation;
    picture.orientation = 1;
    if (o < 2 || o > 8 || !picture.pixels.data() || picture.width == 0 || picture.height == 0) return true;
    const bool four = picture.layout == PixelLayout::Bgra32;
    if (o <= 4) {
        bool horizontal = o == 2 || o == 3;
        bool vertical = o == 3 || o == 4;
        if (four)
            MirrorInPlace<4>(picture, horizontal, vertical);
        else
            MirrorInPlace<3>(picture, horizontal, vertical);
        return true;
    }
    Picture turned;
    if (!turned.Allocate(picture.height, picture.width, picture.layout)) {
        picture.orientation = o;
        return false;
    }
    if (four)
        Turn<4>(picture, turned, o);
    else
        Turn<3>(picture, turned, o);
    picture.pixels = std::move(turned.pixels);
    picture.width = turned.width;
    picture.height = turned.height;
    picture.stride = turned.stride;
    return true;
}

}  // namespace imaging
