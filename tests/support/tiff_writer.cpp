#include "tiff_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace testing_support {

namespace {

// Growable in-memory file for libtiff.
struct MemFile {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    if (f->pos >= f->bytes.size()) return 0;
    size_t take = std::min<size_t>(size_t(n), f->bytes.size() - f->pos);
    std::memcpy(buf, f->bytes.data() + f->pos, take);
    f->pos += take;
    return tmsize_t(take);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    if (f->pos + n > f->bytes.size()) f->bytes.resize(f->pos + n);
    std::memcpy(f->bytes.data() + f->pos, buf, size_t(n));
    f->pos += n;
    return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    int64_t base = whence == SEEK_CUR ? int64_t(f->pos) : whence == SEEK_END ? int64_t(f->bytes.size()) : 0;
    f->pos = uint64_t(base + int64_t(off));
    return f->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}
// Its warnings (an ICC profile past a cap, say) are what some tests make on purpose.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* Open(MemFile& f, const char* mode) {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(o, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(o, Quiet, nullptr);
    TIFF* t = TIFFClientOpenExt("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap, o);
    TIFFOpenOptionsFree(o);
    return t;
}

}  // namespace

std::vector<uint8_t> EncodeTiffRows(const TiffRecipe& r, const std::function<void(uint32_t, uint8_t*)>& row) {
    MemFile f;
    TIFF* t = Open(f, "w");
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    const uint32_t w = r.width, h = r.height;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, r.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, r.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, r.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, r.compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, r.rowsPerStrip ? r.rowsPerStrip : h);
    if (r.fields) r.fields(t);
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &planar);
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const uint16_t planes = separate ? r.samples : 1;
    const size_t scan = size_t(TIFFScanlineSize(t));  // one plane's row
    std::vector<uint8_t> line(scan * planes);
    const size_t sampleBytes = separate ? r.bits / 8u : 0;
    // One plane's bytes of row y.
    auto planeRow = [&](uint32_t y, uint16_t s, uint8_t* to) {
        row(y, line.data());
        if (!separate) {
            std::memcpy(to, line.data(), scan);
            return;
        }
        for (uint32_t x = 0; x < w; ++x)
            std::memcpy(to + x * sampleBytes, &line[(size_t(x) * r.samples + s) * sampleBytes], sampleBytes);
    };
    if (TIFFIsTiled(t)) {
        EXPECT_FALSE(separate) << "tiles in separate planes are not written";
        uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        const size_t px = scan / w;
        std::vector<uint8_t> tile(size_t(TIFFTileSize(t))), band(scan * th);
        for (uint32_t ty = 0; ty < h; ty += th) {
            for (uint32_t y = 0; y < th && ty + y < h; ++y) planeRow(ty + y, 0, &band[y * scan]);
            for (uint32_t tx = 0; tx < w; tx += tw) {
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = 0; y < th && ty + y < h; ++y)
                    for (uint32_t x = 0; x < tw && tx + x < w; ++x)
                        std::memcpy(&tile[(size_t(y) * tw + x) * px], &band[y * scan + (tx + x) * px], px);
                EXPECT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
            }
        }
    } else {
        uint32_t rows = h;
        TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows);
        rows = std::min(rows, h);
        std::vector<uint8_t> strip(scan * rows);
        for (uint16_t s = 0; s < planes; ++s)
            for (uint32_t y0 = 0; y0 < h; y0 += rows) {
                const uint32_t n = std::min(rows, h - y0);
                for (uint32_t y = 0; y < n; ++y) planeRow(y0 + y, s, &strip[y * scan]);
                EXPECT_GE(TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, s), strip.data(), tmsize_t(scan * n)), 0);
            }
    }
    TIFFClose(t);
    return f.bytes;
}

std::vector<uint8_t> EncodeTiff(const TiffRecipe& r, const std::vector<uint8_t>& rows) {
    size_t stride = 0;
    return EncodeTiffRows(r, [&](uint32_t y, uint8_t* to) {
        if (!stride) stride = rows.size() / r.height;
        std::memcpy(to, &rows[y * stride], stride);
    });
}

std::vector<uint8_t> BilevelPage(uint32_t w, uint32_t h, uint16_t compression, uint32_t rowsPerStrip,
                                 uint32_t marksPerMillion) {
    const uint32_t strip = rowsPerStrip ? rowsPerStrip : h;
    // Each strip's marks drawn in turn, as a row at a time could not place them.
    std::vector<std::vector<uint32_t>> marks(h);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (uint32_t y0 = 0; y0 < h; y0 += strip) {
        const uint32_t rows = std::min(strip, h - y0);
        const uint64_t count = uint64_t(w) * rows * marksPerMillion / 1000000;
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t x = next() % w, y = next() % rows;
            marks[y0 + y].push_back(x);
        }
    }
    const TiffRecipe page{w, h, 1, 1, PHOTOMETRIC_MINISWHITE, compression, strip};
    return EncodeTiffRows(page, [&](uint32_t y, uint8_t* row) {
        std::memset(row, 0, (size_t(w) + 7) / 8);
        for (uint32_t x : marks[y]) row[x / 8] |= uint8_t(0x80 >> (x % 8));
    });
}

std::vector<std::vector<uint8_t>> RawTiffStrips(const std::vector<uint8_t>& file) {
    MemFile f;
    f.bytes = file;
    TIFF* t = Open(f, "r");
    if (!t) return {};
    std::vector<std::vector<uint8_t>> strips(TIFFNumberOfStrips(t));
    for (uint32_t s = 0; s < strips.size(); ++s) {
        strips[s].resize(TIFFGetStrileByteCount(t, s));
        if (TIFFReadRawStrip(t, s, strips[s].data(), tmsize_t(strips[s].size())) != tmsize_t(strips[s].size())) {
            strips.clear();
            break;
        }
    }
    TIFFClose(t);
    return strips;
}

}  // namespace testing_support
