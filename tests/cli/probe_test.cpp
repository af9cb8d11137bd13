// The host's own reading of picture headers (cli/probe.cpp): made-up headers,
// damaged ones, and whether its signatures agree with the library's.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdiplus/codecs/decoder.h"
#include "probe.h"
#include "support.h"

using namespace testing_support;
using tavrel_cli::PictureProbe;
using tavrel_cli::ProbeBytes;
using tavrel_cli::ProbeFile;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// A JPEG segment: marker, length, payload.
Bytes Segment(uint8_t marker, const Bytes& payload) {
    return Bytes{0xFF, marker} + Be16(uint32_t(payload.size() + 2)) + payload;
}
Bytes Frame(uint8_t marker, uint32_t w, uint32_t h) {
    return Segment(marker, Bytes{8} + Be16(h) + Be16(w) + Bytes{3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
}
const Bytes kSoi = {0xFF, 0xD8};
const Bytes kApp0 = Segment(0xE0, Text("JFIF\0\1\1\0\0\1\0\1\0\0") + Bytes{0});

const Bytes kPngSig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
Bytes Ihdr(uint32_t w, uint32_t h) { return Be32(13) + Text("IHDR") + Be32(w) + Be32(h) + Bytes{8, 6, 0, 0, 0} + Zeros(4); }

Bytes BmpFile(uint32_t headerSize, const Bytes& info) {
    return Text("BM") + Le32(uint32_t(14 + headerSize)) + Zeros(4) + Le32(14 + headerSize) + Le32(headerSize) + info;
}

// Classic TIFF: one IFD right after the header. Entries are tag, type, value.
Bytes Tiff(bool ii, const std::vector<std::array<uint32_t, 3>>& entries, uint32_t ifd = 8) {
    auto u16 = [ii](uint32_t v) { return ii ? Le16(v) : Be16(v); };
    auto u32 = [ii](uint32_t v) { return ii ? Le32(v) : Be32(v); };
    Bytes b = Text(ii ? "II" : "MM") + u16(42) + u32(ifd) + u16(uint32_t(entries.size()));
    for (const auto& e : entries) {
        b = b + u16(e[0]) + u16(e[1]) + u32(1);
        b = b + (e[1] == 3 ? u16(e[2]) + Zeros(2) : u32(e[2]));
    }
    return b + Zeros(4);
}

Bytes BigTiffLe(uint32_t w, uint32_t h) {
    auto entry = [](uint16_t tag, uint16_t type, uint64_t v) {
        return Le16(tag) + Le16(type) + Le32(1) + Le32(0) + Le32(uint32_t(v)) + Le32(uint32_t(v >> 32));
    };
    return Text("II") + Le16(43) + Le16(8) + Le16(0) + Le32(16) + Le32(0) + Le32(2) + Le32(0) + entry(256, 16, w) +
           entry(257, 4, h) + Zeros(8);
}

// An icon directory; each entry: width byte, height byte, and its picture.
Bytes Ico(uint16_t type, const std::vector<std::pair<std::array<uint8_t, 2>, Bytes>>& entries) {
    Bytes dir = Le16(0) + Le16(type) + Le16(uint32_t(entries.size())), pictures;
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const auto& e : entries) {
        dir = dir + Bytes{e.first[0], e.first[1], 0, 0} + Le16(1) + Le16(32) + Le32(uint32_t(e.second.size())) +
              Le32(offset);
        offset += uint32_t(e.second.size());
        pictures = pictures + e.second;
    }
    return dir + pictures;
}
Bytes IconDib(uint32_t w, uint32_t h) { return Le32(40) + Le32(w) + Le32(h * 2) + Le16(1) + Le16(32) + Zeros(24); }

Bytes Riff(const char* chunk, const Bytes& payload) {
    return Text("RIFF") + Le32(uint32_t(12 + payload.size())) + Text("WEBP") + Text(chunk) +
           Le32(uint32_t(payload.size())) + payload;
}
Bytes Vp8l(uint32_t w, uint32_t h) { return Bytes{0x2F} + Le32((w - 1) | ((h - 1) << 14)) + Zeros(4); }
Bytes Vp8x(uint32_t w, uint32_t h) {
    const uint32_t a = w - 1, b = h - 1;
    return Bytes{0x10, 0, 0, 0, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(b), uint8_t(b >> 8),
                 uint8_t(b >> 16)};
}
Bytes Vp8(uint32_t w, uint32_t h) { return Bytes{0x50, 0x02, 0x00, 0x9D, 0x01, 0x2A} + Le16(w) + Le16(h) + Zeros(8); }

struct Case {
    const char* name;
    Bytes bytes;
    const char* format;
    uint32_t width, height;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"jpeg baseline", kSoi + kApp0 + Frame(0xC0, 640, 480) + Bytes{0xFF, 0xD9}, "jpeg", 640, 480},
        // A table segment that looks like a frame header is skipped.
        {"jpeg progressive after DHT and fill bytes",
         kSoi + Segment(0xC4, Bytes{0, 1, 2, 3, 4, 5}) + Bytes{0xFF, 0xFF} + Frame(0xC2, 33, 44), "jpeg", 33, 44},
        {"jpeg no frame before the scan", kSoi + Segment(0xDA, Zeros(10)) + Frame(0xC0, 9, 9), "jpeg", 0, 0},
        {"jpeg height from DNL", kSoi + Frame(0xC0, 100, 0), "jpeg", 0, 0},
        {"jpeg bad segment length", kSoi + Bytes{0xFF, 0xE1, 0, 1} + Frame(0xC0, 9, 9), "jpeg", 0, 0},
        {"png", kPngSig + Ihdr(300, 200), "png", 300, 200},
        {"png first chunk not IHDR", kPngSig + Be32(0) + Text("IDAT") + Zeros(12), "png", 0, 0},
        {"gif screen", Text("GIF89a") + Le16(120) + Le16(80) + Bytes{0, 0, 0}, "gif", 120, 80},
        {"gif sized by its first image",
         Text("GIF87a") + Le16(0) + Le16(0) + Bytes{0x81, 0, 0} + Zeros(12) + Bytes{0x21, 0xF9, 4, 0, 0, 0, 0, 0} +
             Bytes{0x2C} + Le16(5) + Le16(6) + Le16(50) + Le16(40) + Bytes{0},
         "gif", 55, 46},
        {"gif neither", Text("GIF89a") + Le16(0) + Le16(7) + Bytes{0, 0, 0, 0x3B}, "gif", 0, 0},
        {"bmp info header, top-down", BmpFile(40, Le32(64) + Le32(uint32_t(-32)) + Le16(1) + Le16(24) + Zeros(24)),
         "bmp", 64, 32},
        {"bmp core header", BmpFile(12, Le16(20) + Le16(10) + Le16(1) + Le16(24)), "bmp", 20, 10},
        {"bmp v5 header", BmpFile(124, Le32(7) + Le32(5) + Le16(1) + Le16(32) + Zeros(108)), "bmp", 7, 5},
        {"bmp negative width", BmpFile(40, Le32(uint32_t(-4)) + Le32(4) + Le16(1) + Le16(24) + Zeros(24)), "bmp", 0,
         0},
        {"bmp unknown header size", BmpFile(41, Zeros(37)), nullptr, 0, 0},
        {"tiff II short and long", Tiff(true, {{256, 3, 1234}, {257, 4, 99999}}), "tiff", 1234, 99999},
        {"tiff MM long and short", Tiff(false, {{254, 4, 0}, {256, 4, 70000}, {257, 3, 600}}), "tiff", 70000, 600},
        {"tiff width of another type", Tiff(true, {{256, 5, 10}, {257, 3, 10}}), "tiff", 0, 0},
        {"tiff IFD past the end", Tiff(true, {{256, 3, 10}, {257, 3, 10}}, 4000), "tiff", 0, 0},
        {"bigtiff", BigTiffLe(5000, 3000), "tiff", 5000, 3000},
        {"ico largest entry, 0 for 256", Ico(1, {{{16, 16}, IconDib(16, 16)}, {{0, 0}, IconDib(256, 256)}}), "ico", 256,
         256},
        {"ico PNG entry's own header",
         Ico(1, {{{32, 32}, IconDib(32, 32)}, {{0, 0}, kPngSig + Ihdr(512, 384)}}), "ico", 512, 384},
        {"cursor", Ico(2, {{{48, 24}, IconDib(48, 24)}}), "ico", 48, 24},
        {"ico picture past the end", Ico(1, {{{16, 16}, Bytes{}}}) + Zeros(2), nullptr, 0, 0},
        {"ico first picture not one", Ico(1, {{{16, 16}, Zeros(40)}}), nullptr, 0, 0},
        {"webp lossless", Riff("VP8L", Vp8l(100, 50)), "webp", 100, 50},
        {"webp extended", Riff("VP8X", Vp8x(1000, 16000000)), "webp", 1000, 16000000},
        {"webp lossy", Riff("VP8 ", Vp8(320, 240)), "webp", 320, 240},
        {"webp lossy without start code", Riff("VP8 ", Zeros(16)), "webp", 0, 0},
        {"text", Text("hello, world, not a picture"), nullptr, 0, 0},
        {"one byte", Bytes{0xFF}, nullptr, 0, 0},
    };
    return cases;
}

// The library's own verdict on the same bytes.
const char* LibraryFormat(const Bytes& b) {
    const imaging::Format* f = imaging::FindFormat(b.data(), b.size());
    return f ? f->name : nullptr;
}

std::string Name(const char* format) { return format ? format : "(none)"; }

TEST(Probe, ReadsFormatAndSizeFromHeaders) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const PictureProbe p = ProbeBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Name(p.format), Name(c.format));
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(Name(p.format), Name(LibraryFormat(c.bytes)));
    }
    EXPECT_EQ(ProbeBytes(nullptr, 10).format, nullptr);
    EXPECT_EQ(ProbeBytes(Bytes{}.data(), 0).format, nullptr);
}

// Every prefix and every byte set to 0x00 or 0xFF, each in a buffer of its
// exact size so that the sanitizers see any read past it. A prefix shows the
// size in full or not at all (an icon's directory may lose its larger entry),
// and the format always matches the library's.
TEST(Probe, DamagedHeadersReadNothingOutside) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const PictureProbe full = ProbeBytes(c.bytes.data(), c.bytes.size());
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            const Bytes prefix(c.bytes.begin(), c.bytes.begin() + long(n));
            const std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
            if (n) std::memcpy(exact.get(), prefix.data(), n);
            const PictureProbe p = ProbeBytes(exact.get(), n);
            ASSERT_EQ(Name(p.format), Name(LibraryFormat(prefix))) << "prefix " << n;
            if (p.format && std::strcmp(p.format, "ico") != 0) {
                const bool none = p.width == 0 && p.height == 0;
                const bool all = p.width == full.width && p.height == full.height;
                ASSERT_TRUE(none || all) << "prefix " << n << ": " << p.width << " x " << p.height;
            }
        }
        for (size_t i = 0; i < c.bytes.size(); ++i)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF)}) {
                Bytes damaged = c.bytes;
                damaged[i] = v;
                const std::unique_ptr<uint8_t[]> exact(new uint8_t[damaged.size()]);
                std::memcpy(exact.get(), damaged.data(), damaged.size());
                const PictureProbe p = ProbeBytes(exact.get(), damaged.size());
                ASSERT_EQ(Name(p.format), Name(LibraryFormat(damaged))) << "byte " << i << " = " << int(v);
            }
    }
}

// A JPEG written by libjpeg with three full-size APP segments before its
// frame header: the probe has to walk past 192 KB to find the size.
Bytes JpegBehindLargeSegments(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    const Bytes payload(65533, 'x');
    for (int i = 0; i < 3; ++i) jpeg_write_marker(&c, JPEG_APP0 + 1 + i, payload.data(), unsigned(payload.size()));
    const Bytes row(size_t(w) * 3, 128);
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row.data())};
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(Probe, FilesAsTheirBytesAndNothingForWhatIsNotAFile) {
    TempDir dir;
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t width, height;
    } files[] = {
        {"behind.jpg", JpegBehindLargeSegments(70, 30), 70, 30},
        {"real.png", MakePng(13, 17, [](int, int) { return Rgba{1, 2, 3, 255}; }), 13, 17},
        {"real.bmp", MakeBmp24(9, 4, [](int, int) { return Rgb{1, 2, 3}; }), 9, 4},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        WriteFile(dir.File(f.name), f.bytes);
        const PictureProbe p = ProbeFile(dir.File(f.name));
        ASSERT_NE(p.format, nullptr);
        EXPECT_STREQ(p.format, LibraryFormat(f.bytes));
        EXPECT_EQ(p.width, f.width);
        EXPECT_EQ(p.height, f.height);
    }
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        WriteFile(dir.File("case"), c.bytes);
        const PictureProbe a = ProbeFile(dir.File("case")), b = ProbeBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Name(a.format), Name(b.format));
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
    }
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);  // must not wait for a writer
    for (const std::string& path : {dir.File("missing.png"), dir.path(), dir.File("fifo")})
        EXPECT_EQ(ProbeFile(path).format, nullptr) << path;
}

}  // namespace
