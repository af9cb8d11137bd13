// Tiny files that claim huge pictures: each format's header is checked
// against what its data could carry, so a few bytes never cost gigabytes.
// Files that carry none of their pixels, or whose data was damaged, are no
// pictures. Real photographs, whole or cut short, must still convert.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "Tavrel.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/seam/seam.h"
#include "jpeg_writer.h"
#include "support.h"
#include "tiff_writer.h"
#include "tests/platform/posix/gdiplus/codecs/refusal_printer.h"

using namespace testing_support;
using Bytes = std::vector<uint8_t>;

namespace {


// A small JPEG from libjpeg: colour or grey, baseline, libjpeg's default
// progression, the 99-scan progression below, ten refinements of every AC
// coefficient, or baseline arithmetic-coded.
enum class Progression { Baseline, Default, NinetyNineScans, TenRefinements, Arithmetic };

Bytes EncodeSmallJpeg(int components, Progression progression) {
    JpegRecipe r;
    r.width = r.height = 16;
    r.components = components;
    r.in = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    r.progressive = progression == Progression::Default;
    if (progression == Progression::NinetyNineScans) {
        // DC at half precision, each AC coefficient alone, the DC refined,
        // then 34 coefficients refined: a legal script, far longer than any
        // encoder's.
        r.scans.push_back({1, {0}, 0, 0, 0, 1});
        for (int k = 1; k <= 63; ++k) r.scans.push_back({1, {0}, k, k, 0, 1});
        r.scans.push_back({1, {0}, 0, 0, 1, 0});
        for (int k = 1; k <= 34; ++k) r.scans.push_back({1, {0}, k, k, 1, 0});
    }
    if (progression == Progression::TenRefinements) {
        // Legal, and 12 scans, but 10 of them walk all 63 AC coefficients
        // of every block: 32 passes' work.
        r.scans.push_back({1, {0}, 0, 0, 0, 0});
        r.scans.push_back({1, {0}, 1, 63, 0, 10});
        for (int a = 10; a > 0; --a) r.scans.push_back({1, {0}, 1, 63, a, a - 1});
    }
    r.arithmetic = progression == Progression::Arithmetic;
    return EncodeJpegRows(r, [&](int y, uint8_t* row) {
        for (size_t i = 0; i < 16 * size_t(components); ++i) row[i] = uint8_t(i * 13 + y * 7);
    });
}


// An arithmetic-coded frame header's dimensions (WithJpegSize knows the
// Huffman ones).
Bytes WithArithmeticJpegSize(Bytes f, uint32_t w, uint32_t h) {
    for (size_t i = 2; i + 8 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xC9) {
            f[i + 5] = uint8_t(h >> 8);
            f[i + 6] = uint8_t(h);
            f[i + 7] = uint8_t(w >> 8);
            f[i + 8] = uint8_t(w);
            break;
        }
    return f;
}

// Zero bytes after the end marker: the file is then as long as the
// entropy-coded data of that picture could be, so only its scans' work is
// left to refuse it.
Bytes Padded(Bytes f, size_t bytes) {
    f.resize(f.size() + bytes, 0);
    return f;
}

Bytes PngClaiming(uint32_t w, uint32_t h) {
    Bytes f = MakePng(1, 1, [](int, int) { return Rgba{1, 2, 3, 255}; });
    Put32BE(f, 16, w);
    Put32BE(f, 20, h);
    Put32BE(f, 29, Crc32(f.data() + 12, 17));
    return f;
}

Bytes GifClaiming(uint32_t w, uint32_t h) {
    // Screen and frame of w x h, two colours, then a few bytes of LZW data.
    Bytes f = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
               0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};
    Put16LE(f, 6, w);
    Put16LE(f, 8, h);
    Put16LE(f, 24, w);
    Put16LE(f, 26, h);
    return f;
}

// A 1-bit grey PNG of w x h followed by `bytes` of data: as many as a flat
// 1-bit picture of that size compresses to.
Bytes OneBitPngClaiming(uint32_t w, uint32_t h, size_t bytes) {
    Bytes f = PngClaiming(w, h);
    f[24] = 1;  // bit depth
    f[25] = 0;  // grey
    Put32BE(f, 29, Crc32(f.data() + 12, 17));
    f.resize(33 + bytes, 0);
    return f;
}

// A GIF whose first frame, frameW x frameH, lies over a screen of
// screenW x screenH, with data enough for the screen.
Bytes GifFrameOverScreen(uint32_t screenW, uint32_t screenH, uint32_t frameW, uint32_t frameH) {
    Bytes f = GifClaiming(screenW, screenH);
    Put16LE(f, 24, frameW);
    Put16LE(f, 26, frameH);
    f.insert(f.end() - 1, 64 << 10, 0);
    return f;
}

// An animated WebP of a w x h canvas holding one frame of one pixel: the
// VP8L bitstream cwebp -lossless writes for one red pixel.
Bytes WebpOnePixelFrameOn(uint32_t w, uint32_t h) {
    const uint8_t vp8l[] = {0x2f, 0, 0, 0, 0, 0x07, 0x10, 0xfd, 0x8f, 0xfe, 0x07, 0x22, 0xa2, 0xff, 0x01};
    Bytes f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};
    f.insert(f.end(), {uint8_t(w - 1), uint8_t((w - 1) >> 8), uint8_t((w - 1) >> 16),
                       uint8_t(h - 1), uint8_t((h - 1) >> 8), uint8_t((h - 1) >> 16)});
    f.insert(f.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 255, 255, 255, 255, 0, 0});
    // ANMF: offset 0, 0; 1 x 1; 100 ms; then the frame's VP8L chunk (padded).
    f.insert(f.end(), {'A', 'N', 'M', 'F', 16 + 8 + 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0});
    f.insert(f.end(), {'V', 'P', '8', 'L', sizeof(vp8l), 0, 0, 0});
    f.insert(f.end(), vp8l, vp8l + sizeof(vp8l));
    f.push_back(0);
    Put32LE(f, 4, uint32_t(f.size() - 8));
    return f;
}

// A BMP whose header says w x h and whose file holds one row of it.
Bytes BmpWithOneRow(uint32_t w, uint32_t h) {
    Bytes f = MakeBmp24(int(w), 1, [](int x, int) { return Rgb{uint8_t(x), 7, 9}; });
    Put32LE(f, 22, h);
    return f;
}

// An 8-bit RLE BMP of w x h painting ten runs of 255 pixels, then ending.
Bytes RleClaiming(uint32_t w, uint32_t h) {
    Bytes f(14 + 40 + 256 * 4, 0);
    f[0] = 'B';
    f[1] = 'M';
    Put32LE(f, 10, uint32_t(f.size()));
    Put32LE(f, 14, 40);
    Put32LE(f, 18, w);
    Put32LE(f, 22, h);
    Put16LE(f, 26, 1);
    Put16LE(f, 28, 8);
    Put32LE(f, 30, 1);  // BI_RLE8
    for (int i = 0; i < 10; ++i) {
        f.push_back(255);
        f.push_back(uint8_t(i));
    }
    f.push_back(0);
    f.push_back(1);  // end of bitmap
    Put32LE(f, 2, uint32_t(f.size()));
    return f;
}

// A little-endian TIFF of w x h, 8-bit grey, one deflate strip holding an
// empty zlib stream.
Bytes TiffClaiming(uint32_t w, uint32_t h) {
    const uint8_t zlib[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    const size_t n = 9, stripAt = 8 + 2 + 12 * n + 4;
    const Entry entries[n] = {{256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, 8}, {262, 3, 1},
                              {273, 4, uint32_t(stripAt)}, {277, 3, 1}, {278, 4, h}, {279, 4, sizeof(zlib)}};
    Bytes f(stripAt, 0);
    f[0] = f[1] = 'I';
    Put16LE(f, 2, 42);
    Put32LE(f, 4, 8);
    Put16LE(f, 8, uint16_t(n));
    for (size_t i = 0; i < n; ++i) {
        const size_t at = 10 + 12 * i;
        Put16LE(f, at, entries[i].tag);
        Put16LE(f, at + 2, entries[i].type);
        Put32LE(f, at + 4, 1);
        if (entries[i].type == 3)
            Put16LE(f, at + 8, entries[i].value);
        else
            Put32LE(f, at + 8, entries[i].value);
    }
    f.insert(f.end(), zlib, zlib + sizeof(zlib));
    return f;
}

// A simple lossy WebP: a key frame header of w x h and ten bytes of first
// partition.
Bytes WebpLossyClaiming(uint32_t w, uint32_t h) {
    const uint32_t partition = 10;
    Bytes vp8 = {0, 0, 0, 0x9D, 0x01, 0x2A, 0, 0, 0, 0};
    const uint32_t tag = 0 /* key frame */ | (0 << 1) /* version */ | (1 << 4) /* shown */ | (partition << 5);
    vp8[0] = uint8_t(tag);
    vp8[1] = uint8_t(tag >> 8);
    vp8[2] = uint8_t(tag >> 16);
    Put16LE(vp8, 6, w);
    Put16LE(vp8, 8, h);
    vp8.resize(vp8.size() + partition, 0);
    Bytes f(20 + vp8.size(), 0);
    std::memcpy(f.data(), "RIFF\0\0\0\0WEBPVP8 ", 16);
    Put32LE(f, 16, uint32_t(vp8.size()));
    std::copy(vp8.begin(), vp8.end(), f.begin() + 20);
    Put32LE(f, 4, uint32_t(f.size() - 8));
    return f;
}

// An icon whose one entry is a 32-bit DIB of w x h holding one row.
Bytes IcoClaiming(uint32_t w, uint32_t h) {
    Bytes f(22 + 40 + size_t(w) * 4, 0);
    Put16LE(f, 2, 1);
    Put16LE(f, 4, 1);
    f[6] = 16;
    f[7] = 16;
    Put16LE(f, 10, 1);
    Put16LE(f, 12, 32);
    Put32LE(f, 14, 40 + w * 4);
    Put32LE(f, 18, 22);
    Put32LE(f, 22, 40);
    Put32LE(f, 26, w);
    Put32LE(f, 30, 2 * h);
    Put16LE(f, 34, 1);
    Put16LE(f, 36, 32);
    return f;
}

// An LZMA TIFF of 16384 x 16384 RGB in one strip of 117,264 bytes: what
// libtiff's encoder makes of a flat picture that size (the strip's bytes are
// left zero, since the header alone refuses it).
Bytes LzmaFlatRgbTiff() {
    Bytes f = TiffClaiming(16384, 16384);
    Put16LE(f, 8 + 2 + 12 * 2 + 8, 8);                       // 8 bits a sample
    Put16LE(f, 8 + 2 + 12 * 3 + 8, 34925);                   // LZMA
    Put16LE(f, 8 + 2 + 12 * 4 + 8, 2);                       // RGB
    Put16LE(f, 8 + 2 + 12 * 6 + 8, 3);                       // three samples a pixel
    Put32LE(f, 8 + 2 + 12 * 8 + 8, 117264);                  // the strip's length
    f.resize(f.size() - 8 + 117264, 0);
    return f;
}

// A PNG of w x h at 1 bit of grey, every row blank, from libpng.
Bytes BlankPng1Bit(uint32_t w, uint32_t h) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, w, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row((w + 7) / 8, 0);
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// An icon of two PNGs: 16384 x 16384 whose image data is damaged, then a
// good 65535 x 4096 one, whose square canvas could never be made.
Bytes IcoDamagedBestBesideAWideOne() {
    const Bytes wide = BlankPng1Bit(65535, 4096);
    // An 8-bit grey picture, so that its header passes every data bound.
    Bytes best = BlankPng1Bit(1, 1);
    Put32BE(best, 16, 16384);
    Put32BE(best, 20, 16384);
    best[24] = 8;
    Put32BE(best, 29, Crc32(best.data() + 12, 17));
    // As much image data as the picture could need, none of it deflate.
    const Bytes end(best.end() - 12, best.end());
    best.resize(33);
    Bytes idat(8 + 270000, 0xFF);
    Put32BE(idat, 0, uint32_t(idat.size() - 8));
    std::memcpy(&idat[4], "IDAT\x78\x9C", 6);
    const uint32_t crc = Crc32(idat.data() + 4, idat.size() - 4);
    idat.resize(idat.size() + 4);
    Put32BE(idat, idat.size() - 4, crc);
    best.insert(best.end(), idat.begin(), idat.end());
    best.insert(best.end(), end.begin(), end.end());
    Bytes f(6 + 2 * 16, 0);
    Put16LE(f, 2, 1);
    Put16LE(f, 4, 2);
    uint32_t at = uint32_t(f.size());
    for (const Bytes* e : {static_cast<const Bytes*>(&best), static_cast<const Bytes*>(&wide)}) {
        const size_t entry = 6 + 16 * (e == &best ? 0 : 1);
        Put16LE(f, entry + 4, 1);
        Put16LE(f, entry + 6, 32);
        Put32LE(f, entry + 8, uint32_t(e->size()));
        Put32LE(f, entry + 12, at);
        at += uint32_t(e->size());
    }
    f.insert(f.end(), best.begin(), best.end());
    f.insert(f.end(), wide.begin(), wide.end());
    return f;
}

struct ChildOutcome {
    int converted;    // what ConvertSquareJpegImage returned
    int boxes;        // message boxes shown
    bool loadFailed;  // exactly the path, then "hBmp"
    long grewKb;      // peak resident memory gained during the conversion
};

// Converts in a forked child, so that its peak memory is its own.
ChildOutcome ConvertInChild(const std::string& source, const std::string& destination) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        ChildOutcome o{};
        o.converted = ConvertSquareJpegImage(U16(source).c_str(), U16(destination).c_str(), 0);
        getrusage(RUSAGE_SELF, &after);
        const auto boxes = seam::MessageBoxes();
        o.boxes = int(boxes.size());
        o.loadFailed = boxes == std::vector<std::u16string>{U16(source), u"hBmp"};
        o.grewKb = after.ru_maxrss - before.ru_maxrss;
        const ssize_t wrote = write(fds[1], &o, sizeof(o));
        _exit(wrote == ssize_t(sizeof(o)) ? 0 : 1);
    }
    close(fds[1]);
    ChildOutcome o{-1, -1, false, -1};
    const ssize_t got = read(fds[0], &o, sizeof(o));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == ssize_t(sizeof(o))) << source;
    return o;
}

class Bombs : public ConverterTest {
protected:
    TempDir dir;
};

TEST_F(Bombs, TinyFilesClaimingHugePicturesAreRefusedWithLittleMemory) {
    const size_t kMaxGrowthKb = 64 * 1024;
    const struct {
        const char* name;
        const char* ext;
        Bytes file;
        limits::Refusal why;  // what the header reader says
        // An icon's header may read while its picture's data then fails.
        imaging::DecodeResult header = imaging::DecodeResult::TooLarge;
    } bombs[] = {
        {"jpeg 26000 x 10000", "jpg", WithJpegSize(EncodeSmallJpeg(3, Progression::Baseline), 26000, 10000),
         limits::Refusal::Data},
        {"progressive jpeg 16384^2", "jpg", WithJpegSize(EncodeSmallJpeg(3, Progression::Default), 16384, 16384),
         limits::Refusal::Data},
        // As long as its 2^22 luminance blocks could need, but 99 scans over 2^28 pixels.
        {"jpeg 16384^2 of 99 scans", "jpg",
         Padded(WithJpegSize(EncodeSmallJpeg(1, Progression::NinetyNineScans), 16384, 16384), 600 << 10),
         limits::Refusal::Work},
        {"jpeg 16384^2, 10 refinements", "jpg",
         Padded(WithJpegSize(EncodeSmallJpeg(1, Progression::TenRefinements), 16384, 16384), 600 << 10),
         limits::Refusal::Work},
        // cjpeg -arithmetic writes a flat picture of that size in 214 bytes.
        {"arithmetic jpeg 16384^2", "jpg",
         WithArithmeticJpegSize(EncodeSmallJpeg(3, Progression::Arithmetic), 16384, 16384), limits::Refusal::Data},
        {"png 16384^2", "png", PngClaiming(16384, 16384), limits::Refusal::Data},
        {"png 65535 x 4096", "png", PngClaiming(65535, 4096), limits::Refusal::Data},
        // Passes deflate's ratio for its filtered rows (32.5 KB), not the pixel bound (195 KB).
        {"flat 1-bit png 16384^2", "png", OneBitPngClaiming(16384, 16384, 33 << 10), limits::Refusal::Data},
        {"gif 16384^2", "gif", GifClaiming(16384, 16384), limits::Refusal::Data},
        {"gif wide frame, 1-px screen", "gif", GifFrameOverScreen(1, 26754, 65535, 26754), limits::Refusal::Work},
        {"webp 1x1 on 16384^2 canvas", "webp", WebpOnePixelFrameOn(16384, 16384), limits::Refusal::Data},
        {"bmp 16384^2 holding one row", "bmp", BmpWithOneRow(16384, 16384), limits::Refusal::Data},
        {"rle8 bmp 16384^2", "bmp", RleClaiming(16384, 16384), limits::Refusal::Data},
        {"deflate tiff 16384^2", "tif", TiffClaiming(16384, 16384), limits::Refusal::Data},
        {"lossy webp 16383^2", "webp", WebpLossyClaiming(16383, 16383), limits::Refusal::Data},
        {"ico, 16384^2 dib with one row", "ico", IcoClaiming(16384, 16384), limits::Refusal::Data},
        {"jbig tiff 16384^2, blank", "tif", BilevelPage(16384, 16384, COMPRESSION_JBIG, 0, 0),
         limits::Refusal::Data},
        {"g4 tiff 16384^2, blank", "tif", BilevelPage(16384, 16384, COMPRESSION_CCITTFAX4, 0, 0),
         limits::Refusal::Data},
        {"g4 tiff 26754 x 10033, blank", "tif",
         BilevelPage(26754, 10033, COMPRESSION_CCITTFAX4, 16, 0), limits::Refusal::Data},
        {"lzma tiff 16384^2 rgb, flat", "tif", LzmaFlatRgbTiff(), limits::Refusal::Data},
        {"ico, damaged 16384^2 png first", "ico", IcoDamagedBestBesideAWideOne(), limits::Refusal::None,
         imaging::DecodeResult::Ok},
    };
    for (const auto& b : bombs) {
        SCOPED_TRACE(b.name);
        const std::string source = dir.File(std::string("bomb.") + b.ext);
        WriteFile(source, b.file);
        // bench/bombs.sh times tavrel on these files: it asks for a copy.
        if (const char* keep = std::getenv("TAVREL_KEEP_BOMBS")) {
            std::string name = b.name;
            for (char& c : name)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            WriteFile(std::string(keep) + "/" + name + "." + b.ext, b.file);
        }
        // The header alone says no: nothing is decoded, nothing allocated.
        imaging::Header header;
        EXPECT_EQ(imaging::ReadPictureHeader(b.file.data(), b.file.size(), header), b.header);
        EXPECT_EQ(header.refusal, b.why);
        // The decoder refuses for the same reason.
        imaging::Picture picture;
        if (b.header == imaging::DecodeResult::TooLarge) {
            EXPECT_EQ(imaging::DecodePicture(b.file.data(), b.file.size(), picture), b.header);
            EXPECT_EQ(picture.refusal, b.why);
        }
        seam::Reset();
        seam::RecordMessageBoxes(true);
        const ChildOutcome o = ConvertInChild(source, dir.File("out.jpg"));
        EXPECT_EQ(o.converted, 0);
        EXPECT_TRUE(o.loadFailed) << o.boxes << " boxes";
        EXPECT_GE(o.grewKb, 0);
        EXPECT_LT(size_t(o.grewKb), kMaxGrowthKb);
        EXPECT_FALSE(FileExists(dir.File("out.jpg")));
        std::printf("  %-28s %8zu bytes  refused, peak grew %ld KB\n", b.name, b.file.size(), o.grewKb);
    }
}

// libjpeg's default progressions, 10 scans for colour and 6 for grey, pass
// the scan bound at the largest picture allowed.
TEST(ScanBound, DefaultProgressionsPassAtThePixelLimit) {
    for (int components : {1, 3}) {
        const Bytes f = Padded(WithJpegSize(EncodeSmallJpeg(components, Progression::Default), 16384, 16384), 600 << 10);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadPictureHeader(f.data(), f.size(), header), imaging::DecodeResult::Ok) << components;
        EXPECT_EQ(header.width, 16384u);
    }
}

// Something like a photograph: smooth light with fine texture over it, so
// that it compresses as photographs do (a few bits a pixel).
Rgb PhotoPixel(int x, int y, std::mt19937& noise) {
    const int n = int(noise() % 24) - 12;
    auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    return Rgb{clamp(120 + (x / 9) % 90 + n), clamp(80 + (y / 7) % 120 + n), clamp(60 + ((x + y) / 13) % 100 + n)};
}

Bytes CameraLikeJpeg(int w, int h) {
    std::mt19937 noise(7);
    std::vector<uint8_t> bgr(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgb p = PhotoPixel(x, y, noise);
            uint8_t* d = bgr.data() + (size_t(y) * w + x) * 3;
            d[0] = p.b;
            d[1] = p.g;
            d[2] = p.r;
        }
    Bytes f;
    EXPECT_TRUE(imaging::EncodeJpeg(bgr.data(), ptrdiff_t(w) * 3, uint32_t(w), uint32_t(h), 90, f));
    return f;
}

Bytes PhotoLikePng(int w, int h) {
    std::mt19937 noise(8);
    return MakePng(w, h, [&](int x, int y) {
        const Rgb p = PhotoPixel(x, y, noise);
        return Rgba{p.r, p.g, p.b, 255};
    });
}

bool IsWhite(const Rgb& p) { return p.r > 245 && p.g > 245 && p.b > 245; }

// A photo cut short keeps the rows that arrived, the rest white: worth a
// thumbnail, and well within what the data could carry.
TEST_F(Bombs, RealPhotosCutShortStillConvert) {
    const struct {
        const char* name;
        Bytes file;
        int pictureTop, pictureBottom;  // the picture's rows in the 500 x 500 square
    } photos[] = {
        {"camera-like jpeg 3000 x 2000", CameraLikeJpeg(3000, 2000), 84, 416},
        {"photo-like png 800 x 600", PhotoLikePng(800, 600), 63, 437},
    };
    for (const auto& photo : photos) {
        for (int percent : {100, 50, 3}) {
            SCOPED_TRACE(std::string(photo.name) + " cut to " + std::to_string(percent) + "%");
            const Bytes cut(photo.file.begin(), photo.file.begin() + photo.file.size() * percent / 100);
            const std::string source = dir.File("photo"), out = dir.File("photo.jpg");
            WriteFile(source, cut);
            seam::Reset();
            seam::RecordMessageBoxes(true);
            ASSERT_EQ(Convert(source, out), 1);
            EXPECT_TRUE(Boxes().empty());
            Decoded d;
            ASSERT_TRUE(DecodeFile(out, d));
            EXPECT_FALSE(IsWhite(d.At(250, photo.pictureTop + 4)));  // the first rows arrived
            EXPECT_EQ(IsWhite(d.At(250, photo.pictureBottom - 4)), percent < 100);
            std::remove(out.c_str());
        }
    }
}

// A photo whose image data was damaged after it was written (4 bytes
// overwritten in its third chunk, the CRC left as it was) fails to load,
// where it once came out as the first rows over a white square; an existing
// destination keeps its content.
TEST_F(Bombs, DamagedPngFailsToLoad) {
    Bytes png = PhotoLikePng(800, 600);
    size_t idat = 8;
    for (int seen = 0; idat + 12 <= png.size(); ) {
        const size_t length = size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3];
        if (std::memcmp(png.data() + idat + 4, "IDAT", 4) == 0 && seen++ == 2) {
            ASSERT_GT(length, 100u);
            break;
        }
        idat += 12 + length;
    }
    ASSERT_LT(idat + 12, png.size()) << "libpng wrote fewer than three IDAT chunks";
    for (int k = 0; k < 4; ++k) png[idat + 8 + 50 + k] = 0;
    const std::string source = dir.File("damaged.png"), out = dir.File("damaged.jpg");
    WriteFile(source, png);
    const Bytes before = {'o', 'l', 'd'};
    WriteFile(out, before);
    seam::Reset();
    seam::RecordMessageBoxes(true);
    EXPECT_EQ(Convert(source, out), 0);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"}));
    EXPECT_EQ(ReadFile(out), before);
}

// A picture declared but none of its pixel data present: a white square
// would pass for a thumbnail of it, so the load fails instead.
TEST_F(Bombs, FilesWithNoPixelDataFailToLoad) {
    const Bytes png = MakePng(8, 8, [](int x, int y) { return Rgba{uint8_t(x * 30), uint8_t(y * 30), 5, 255}; });
    size_t idat = 8;
    while (idat + 8 <= png.size() && std::memcmp(png.data() + idat + 4, "IDAT", 4) != 0)
        idat += 12 + (size_t(png[idat]) << 24 | size_t(png[idat + 1]) << 16 | size_t(png[idat + 2]) << 8 | png[idat + 3]);
    ASSERT_LT(idat + 8, png.size());
    const Bytes jpeg = EncodeSmallJpeg(3, Progression::Baseline);
    const Bytes progressive = EncodeSmallJpeg(3, Progression::Default);
    auto beforeFirstScan = [](const Bytes& f) {
        for (size_t i = 2; i + 1 < f.size(); ++i)
            if (f[i] == 0xFF && f[i + 1] == 0xDA) return Bytes(f.begin(), f.begin() + i);
        return f;
    };
    auto afterFirstScanHeader = [](const Bytes& f) {
        for (size_t i = 2; i + 3 < f.size(); ++i)
            if (f[i] == 0xFF && f[i + 1] == 0xDA) return Bytes(f.begin(), f.begin() + i + 2 + (f[i + 2] << 8 | f[i + 3]));
        return f;
    };
    // A screen and a colour table, then the trailer.
    const Bytes gifWithoutImage = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 8, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B};
    const Bytes gif = GifClaiming(8, 8);
    const Bytes bmp = MakeBmp24(8, 8, [](int, int) { return Rgb{1, 2, 3}; });
    Bytes tiffStripPastTheEnd = TiffClaiming(8, 8);
    Put16LE(tiffStripPastTheEnd, 8 + 2 + 12 * 3 + 8, 1);            // uncompressed
    Put32LE(tiffStripPastTheEnd, 8 + 2 + 12 * 5 + 8, 1u << 20);     // the strip starts far past the end
    Put32LE(tiffStripPastTheEnd, 8 + 2 + 12 * 8 + 8, 64);
    const struct {
        const char* name;
        const char* ext;
        Bytes file;
        limits::Refusal why;  // what the decoder says
    } cases[] = {
        {"png cut after its header", "png", Bytes(png.begin(), png.begin() + 33), limits::Refusal::NoPixelData},
        {"png cut as its image data begins", "png", Bytes(png.begin(), png.begin() + idat + 8),
         limits::Refusal::NoPixelData},
        {"jpeg cut before its first scan", "jpg", beforeFirstScan(jpeg), limits::Refusal::HeaderCut},
        {"jpeg cut after its first scan header", "jpg", afterFirstScanHeader(jpeg), limits::Refusal::NoPixelData},
        {"progressive jpeg cut after its first scan header", "jpg", afterFirstScanHeader(progressive),
         limits::Refusal::NoPixelData},
        {"gif without an image", "gif", gifWithoutImage, limits::Refusal::NoPixelData},
        {"gif cut after its image descriptor", "gif", Bytes(gif.begin(), gif.begin() + 29),
         limits::Refusal::NoPixelData},
        {"bmp cut where its pixels begin", "bmp", Bytes(bmp.begin(), bmp.begin() + 54), limits::Refusal::NoPixelData},
        {"bmp cut inside its first stored row", "bmp", Bytes(bmp.begin(), bmp.begin() + 54 + 20),
         limits::Refusal::NoPixelData},
        {"tiff whose strip lies past the end", "tif", tiffStripPastTheEnd, limits::Refusal::NoPixelData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::Picture p;
        EXPECT_FALSE(imaging::Usable(imaging::DecodePicture(c.file.data(), c.file.size(), p)));
        EXPECT_EQ(p.pixels.data(), nullptr);
        EXPECT_EQ(p.refusal, c.why);
        const std::string source = dir.File(std::string("empty.") + c.ext);
        WriteFile(source, c.file);
        seam::Reset();
        seam::RecordMessageBoxes(true);
        EXPECT_EQ(Convert(source, dir.File("out.jpg")), 0);
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"}));
        EXPECT_FALSE(FileExists(dir.File("out.jpg")));
        std::remove(dir.File("out.jpg").c_str());
    }
}

}  // namespace
