#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "support.h"

using namespace imaging;

using testing_support::AppendLE;
using testing_support::Put32LE;

namespace {

using Bytes = std::vector<uint8_t>;


// Stored rows (first stored row first) of pixel values packed at `bits`
// per pixel, each row padded to 4 bytes. 24-bit values are 0xRRGGBB.
Bytes Rows(int bits, const std::vector<std::vector<uint32_t>>& rows) {
    Bytes out;
    for (const auto& row : rows) {
        Bytes r;
        if (bits < 8) {
            r.assign((row.size() * bits + 7) / 8, 0);
            for (size_t x = 0; x < row.size(); ++x) r[x * bits / 8] |= uint8_t(row[x] << (8 - bits - (x * bits) % 8));
        } else {
            for (uint32_t v : row) AppendLE(r, v, bits / 8);
        }
        r.resize((r.size() + 3) & ~size_t(3), 0);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Colour table of B, G, R(, 0) entries from 0xRRGGBB values.
Bytes Table(const std::vector<uint32_t>& colours, bool triples = false) {
    Bytes t;
    for (uint32_t c : colours) {
        AppendLE(t, c, 3);
        if (!triples) t.push_back(0);
    }
    return t;
}

struct DibSpec {
    uint32_t headerSize = 40;
    int32_t width = 2, height = 2;  // negative height: top-down
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    std::vector<uint32_t> masks;  // in the header from 52 bytes on, else after it
    Bytes table;
    Bytes pixels;
};

Bytes Header(const DibSpec& s) {
    Bytes h;
    AppendLE(h, s.headerSize, 4);
    if (s.headerSize == 12) {
        AppendLE(h, uint32_t(s.width), 2);
        AppendLE(h, uint32_t(s.height), 2);
        AppendLE(h, 1, 2);
        AppendLE(h, s.bits, 2);
        return h;
    }
    AppendLE(h, uint32_t(s.width), 4);
    AppendLE(h, uint32_t(s.height), 4);
    AppendLE(h, 1, 2);
    AppendLE(h, s.bits, 2);
    AppendLE(h, s.compression, 4);
    AppendLE(h, uint32_t(s.pixels.size()), 4);
    AppendLE(h, 2835, 4);
    AppendLE(h, 2835, 4);
    AppendLE(h, s.clrUsed, 4);
    AppendLE(h, 0, 4);
    for (size_t i = 0; s.headerSize >= 52 && i < 4; ++i)
        if (40 + 4 * i < s.headerSize) AppendLE(h, i < s.masks.size() ? s.masks[i] : 0, 4);
    h.resize(s.headerSize, 0);
    if (s.headerSize == 40)
        for (uint32_t m : s.masks) AppendLE(h, m, 4);
    return h;
}

Bytes Dib(const DibSpec& s) {
    Bytes d = Header(s);
    d.insert(d.end(), s.table.begin(), s.table.end());
    d.insert(d.end(), s.pixels.begin(), s.pixels.end());
    return d;
}

// A BMP file; `gap` bytes between the table and the pixels, `offBits`
// overriding the file header's pixel offset when not -1.
Bytes Bmp(const DibSpec& s, size_t gap = 0, int64_t offBits = -1) {
    Bytes h = Header(s);
    Bytes f = {'B', 'M'};
    const size_t pixelsAt = 14 + h.size() + s.table.size() + gap;
    AppendLE(f, uint32_t(pixelsAt + s.pixels.size()), 4);
    AppendLE(f, 0, 4);
    AppendLE(f, offBits >= 0 ? uint32_t(offBits) : uint32_t(pixelsAt), 4);
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), s.table.begin(), s.table.end());
    f.insert(f.end(), gap, 0xEE);
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    return f;
}

struct Px {
    int b, g, r, a;
    bool operator==(const Px& o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
    return os << "(b" << p.b << " g" << p.g << " r" << p.r << " a" << p.a << ")";
}

Px Rgb(uint32_t c, int a = 255) { return {int(c & 0xFF), int((c >> 8) & 0xFF), int(c >> 16), a}; }
const Px kClear = {0, 0, 0, 0};
const Px kWhite = Rgb(0xFFFFFF);

Px At(const Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* q = p.Row(y) + size_t(x) * p.BytesPerPixel();
    return {q[0], q[1], q[2], p.HasAlpha() ? q[3] : 255};
}

// Expected pixels top-down.
void ExpectPicture(const Picture& p, uint32_t w, uint32_t h, const std::vector<Px>& want) {
    ASSERT_EQ(p.width, w);
    ASSERT_EQ(p.height, h);
    ASSERT_EQ(want.size(), size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(At(p, x, y), want[y * w + x]) << "at " << x << "," << y;
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00;

struct DepthCase {
    const char* what;
    DibSpec spec;
    PixelLayout layout;
    std::vector<Px> want;  // 2x2, top row first
};

TEST(BmpDecode, EveryDepthAndHeaderGivesTheExactColours) {
    const std::vector<Px> four = {Rgb(kRed), Rgb(kGreen), Rgb(kBlue), Rgb(kYellow)};
    // Bottom-up: the first stored row is the picture's bottom row.
    const std::vector<std::vector<uint32_t>> rgb = {{kBlue, kYellow}, {kRed, kGreen}};
    const std::vector<std::vector<uint32_t>> idx = {{2, 3}, {0, 1}};
    const Bytes palette = Table({kRed, kGreen, kBlue, kYellow});
    const std::vector<uint32_t> bgr565 = {0xF800, 0x07E0, 0x001F};
    const std::vector<uint32_t> swapped = {0x000000FF, 0x0000FF00, 0x00FF0000};
    const std::vector<uint32_t> rgba = {0xFF00, 0xFF0000, 0xFF000000, 0xFF};
    const std::vector<uint32_t> argb = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    Bytes fullTable = palette;
    fullTable.resize(1024, 0);

    DepthCase cases[] = {
        {"core header, 24-bit", {12, 2, 2, 24, 0, 0, {}, {}, Rows(24, rgb)}, PixelLayout::Bgr24, four},
        {"core header, 8-bit, triples",
         {12, 2, 2, 8, 0, 0, {}, Table({kRed, kGreen, kBlue, kYellow}, true), Rows(8, idx)},
         PixelLayout::Bgr24,
         four},
        {"1-bit",
         {40, 2, 2, 1, 0, 2, {}, Table({kRed, kBlue}), Rows(1, {{1, 0}, {0, 1}})},
         PixelLayout::Bgr24,
         {Rgb(kRed), Rgb(kBlue), Rgb(kBlue), Rgb(kRed)}},
        {"2-bit", {40, 2, 2, 2, 0, 4, {}, palette, Rows(2, idx)}, PixelLayout::Bgr24, four},
        {"4-bit", {40, 2, 2, 4, 0, 4, {}, palette, Rows(4, idx)}, PixelLayout::Bgr24, four},
        {"8-bit, full table", {40, 2, 2, 8, 0, 0, {}, fullTable, Rows(8, idx)}, PixelLayout::Bgr24, four},
        {"16-bit 5-5-5",
         {40, 2, 2, 16, 0, 0, {}, {}, Rows(16, {{0x001F, 0x7FE0}, {0x7C00, 0x03E0}})},
         PixelLayout::Bgr24,
         four},
        {"16-bit 5-6-5 bitfields",
         {40, 2, 2, 16, 3, 0, bgr565, {}, Rows(16, {{0x001F, 0xFFE0}, {0xF800, 0x07E0}})},
         PixelLayout::Bgr24,
         four},
        {"24-bit top-down",
         {40, 2, -2, 24, 0, 0, {}, {}, Rows(24, {{kRed, kGreen}, {kBlue, kYellow}})},
         PixelLayout::Bgr24,
         four},
        {"32-bit, fourth byte unused",
         {40, 2, 2, 32, 0, 0, {}, {}, Rows(32, {{0x110000FF, 0x22FFFF00}, {0x33FF0000, 0x4400FF00}})},
         PixelLayout::Bgr24,
         four},
        {"32-bit bitfields in a 52-byte header, red in the low byte",
         {52, 2, 2, 32, 3, 0, swapped, {}, Rows(32, {{0xFF0000, 0x00FFFF}, {0x0000FF, 0x00FF00}})},
         PixelLayout::Bgr24,
         four},
        {"16-bit 4-4-4-4 with alpha, 56-byte header",
         {56, 2, 2, 16, 3, 0, {0x0F00, 0x00F0, 0x000F, 0xF000}, {}, Rows(16, {{0x000F, 0x8FF0}, {0xFF00, 0x00F0}})},
         PixelLayout::Bgra32,
         {Rgb(kRed), Rgb(kGreen, 0), Rgb(kBlue, 0), Rgb(kYellow, 0x88)}},
        {"V4, 32-bit uncompressed with an alpha mask",
         {108, 2, 2, 32, 0, 0, argb, {}, Rows(32, {{0x800000FF, 0x00FFFF00}, {0xFFFF0000, 0x0100FF00}})},
         PixelLayout::Bgra32,
         {Rgb(kRed), Rgb(kGreen, 1), Rgb(kBlue, 0x80), Rgb(kYellow, 0)}},
        {"V5 bitfields with an alpha mask but every alpha zero",
         {124, 2, 2, 32, 3, 0, argb, {}, Rows(32, {{0x0000FF, 0xFFFF00}, {0xFF0000, 0x00FF00}})},
         PixelLayout::Bgr24,
         four},
        {"alpha bitfields after a 40-byte header",
         {40, 2, 2, 32, 6, 0, rgba, {}, Rows(32, {{0xFF000040, 0x00FFFFFF}, {0x0000FFFF, 0x00FF00FF}})},
         PixelLayout::Bgra32,
         {Rgb(kRed), Rgb(kGreen), Rgb(kBlue, 0x40), Rgb(kYellow)}},
        {"OS/2 2.x header, 24-bit", {64, 2, 2, 24, 0, 0, {}, {}, Rows(24, rgb)}, PixelLayout::Bgr24, four},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = Bmp(c.spec);
        ASSERT_TRUE(SniffBmp(file.data(), file.size()));
        Picture p;
        ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
        EXPECT_EQ(p.layout, c.layout);
        ExpectPicture(p, 2, 2, c.want);
    }
}

TEST(BmpDecode, ColourTableIsClampedAndNeverOverread) {
    Picture p;
    // Two entries used: indexes 2 and 255 fall past the table and come out black.
    Bytes small = Bmp({40, 4, 1, 8, 0, 2, {}, Table({kRed, kGreen}), Rows(8, {{0, 1, 2, 255}})});
    ASSERT_EQ(DecodeBmp(small.data(), small.size(), p), DecodeResult::Ok);
    ExpectPicture(p, 4, 1, {Rgb(kRed), Rgb(kGreen), Rgb(0), Rgb(0)});

    // A count past 2^bits is clamped to 256; the file header finds the pixels.
    Bytes table = Table({kRed, kGreen});
    table.resize(300 * 4, 0x77);
    Bytes many = Bmp({40, 2, 1, 8, 0, 300, {}, table, Rows(8, {{1, 255}})});
    ASSERT_EQ(DecodeBmp(many.data(), many.size(), p), DecodeResult::Ok);
    ExpectPicture(p, 2, 1, {Rgb(kGreen), Rgb(0x777777)});

    // 4-bit with a table of 16 by its count, but the pixels start after two
    // entries: the table stops where the pixels begin.
    DibSpec cut = {40, 4, 1, 4, 0, 0, {}, Table({kRed, kGreen}), Rows(4, {{0, 1, 2, 15}})};
    Bytes shortTable = Bmp(cut);
    ASSERT_EQ(DecodeBmp(shortTable.data(), shortTable.size(), p), DecodeResult::Ok);
    ExpectPicture(p, 4, 1, {Rgb(kRed), Rgb(kGreen), Rgb(0), Rgb(0)});

    // The same DIB as an icon image has no file header: the table runs to
    // 16 entries and eats the pixels, which are then missing.
    Bytes dib = Dib({40, 4, 2, 4, 0, 0, {}, Table({kRed, kGreen}), Rows(4, {{0, 1, 2, 15}})});
    EXPECT_EQ(DecodeBmpDib(dib.data(), dib.size(), true, p), DecodeResult::Invalid);
}

TEST(BmpDecode, PixelOffsetFromTheFileHeaderOnlyWhenSane) {
    DibSpec s = {40, 2, 1, 24, 0, 0, {}, {}, Rows(24, {{kRed, kBlue}})};
    Picture p;
    Bytes gap = Bmp(s, 6);  // six bytes of 0xEE before the pixels
    ASSERT_EQ(DecodeBmp(gap.data(), gap.size(), p), DecodeResult::Ok);
    ExpectPicture(p, 2, 1, {Rgb(kRed), Rgb(kBlue)});

    // Zero, inside the header, or past the end: the pixels follow the table.
    for (int64_t off : {int64_t(0), int64_t(20), int64_t(1000000)}) {
        SCOPED_TRACE(off);
        Bytes bad = Bmp(s, 0, off);
        ASSERT_EQ(DecodeBmp(bad.data(), bad.size(), p), DecodeResult::Ok);
        ExpectPicture(p, 2, 1, {Rgb(kRed), Rgb(kBlue)});
    }
}

TEST(BmpDecode, RunLengthEscapesAndSkippedPixels) {
    const Bytes palette = Table({0x000000, kRed, kGreen, kBlue});
    Picture p;
    // 4x3 RLE8, bottom-up. Bottom row: a run of 6 clipped to 4. Middle:
    // absolute 2,3,2 (padded), then end of line. Top: delta 2 right, a run
    // of two blues, end of bitmap.
    Bytes rle8 = {0x06, 1, 0, 0, 0, 3, 2, 3, 2, 0, 0, 0, 0, 2, 2, 0, 0x02, 3, 0, 1};
    Bytes file = Bmp({40, 4, 3, 8, 1, 4, {}, palette, rle8});
    ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    const Px r = Rgb(kRed), g = Rgb(kGreen), b = Rgb(kBlue);
    ExpectPicture(p, 4, 3, {kClear, kClear, b, b, g, b, g, kClear, r, r, r, r});

    // A delta that moves down a row leaves the rest of the row transparent.
    Bytes down = {0x01, 2, 0, 2, 1, 1, 0x02, 3, 0, 1};
    file = Bmp({40, 4, 2, 8, 1, 4, {}, palette, down});
    ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
    ExpectPicture(p, 4, 2, {kClear, kClear, b, b, g, kClear, kClear, kClear});

    // 4x2 RLE4: a run alternating two nibbles, then an absolute run of three.
    Bytes rle4 = {0x04, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 1};
    file = Bmp({40, 4, 2, 4, 2, 4, {}, palette, rle4});
    ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
    ExpectPicture(p, 4, 2, {b, r, g, kClear, r, g, r, g});

    // Every pixel written: no transparency, so no alpha channel.
    Bytes full = {0x02, 1, 0, 0, 0x01, 3, 0x01, 2, 0, 1};
    file = Bmp({40, 2, 2, 8, 1, 4, {}, palette, full});
    ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ExpectPicture(p, 2, 2, {b, g, r, r});

    // Cut after the bottom row: Truncated, the rest transparent.
    file = Bmp({40, 4, 3, 8, 1, 4, {}, palette, rle8});
    ASSERT_EQ(DecodeBmp(file.data(), file.size() - rle8.size() + 4, p), DecodeResult::Truncated);
    ExpectPicture(p, 4, 3, {kClear, kClear, kClear, kClear, kClear, kClear, kClear, kClear, r, r, r, r});
    // Cut inside an absolute run: the pixels that arrived are kept.
    ASSERT_EQ(DecodeBmp(file.data(), file.size() - rle8.size() + 8, p), DecodeResult::Truncated);
    ExpectPicture(p, 4, 3, {kClear, kClear, kClear, kClear, g, b, kClear, kClear, r, r, r, r});

    // RLE with the wrong depth is not decodable.
    file = Bmp({40, 4, 3, 24, 1, 0, {}, {}, rle8});
    EXPECT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Invalid);
}

TEST(BmpDecode, CutShortKeepsTheRowsThatArrived) {
    // 3x4, 24-bit: row y has colour kColours[y] (top first).
    const uint32_t colours[4] = {kRed, kGreen, kBlue, kYellow};
    std::vector<std::vector<uint32_t>> bottomUp, topDown;
    for (int y = 3; y >= 0; --y) bottomUp.push_back(std::vector<uint32_t>(3, colours[y]));
    for (int y = 0; y < 4; ++y) topDown.push_back(std::vector<uint32_t>(3, colours[y]));
    const size_t rowBytes = 12;
    Picture p;

    // Bottom-up loses its top rows: 1.5 stored rows are the bottom row.
    Bytes up = Bmp({40, 3, 4, 24, 0, 0, {}, {}, Rows(24, bottomUp)});
    ASSERT_EQ(DecodeBmp(up.data(), up.size() - 2 * rowBytes - rowBytes / 2, p), DecodeResult::Truncated);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(At(p, x, y), y == 3 ? Rgb(kYellow) : kWhite) << x << "," << y;

    // Top-down keeps its top rows.
    Bytes down = Bmp({40, 3, -4, 24, 0, 0, {}, {}, Rows(24, topDown)});
    ASSERT_EQ(DecodeBmp(down.data(), down.size() - rowBytes + 1, p), DecodeResult::Truncated);
    for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(At(p, 1, y), y < 3 ? Rgb(colours[y]) : kWhite) << y;

    // Not one row of pixels: nothing to show.
    EXPECT_EQ(DecodeBmp(down.data(), 54 + rowBytes - 1, p), DecodeResult::Invalid);
    EXPECT_EQ(p.pixels.data(), nullptr);

    // Cut before the dimensions: nothing to show.
    for (size_t n : {size_t(0), size_t(2), size_t(14), size_t(17), size_t(25), size_t(53)}) {
        EXPECT_EQ(DecodeBmp(up.data(), n, p), DecodeResult::Invalid) << n;
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
}

TEST(BmpDecode, EveryPrefixDecodesOrFailsCleanly) {
    const Bytes palette = Table({kRed, kGreen, kBlue, kYellow});
    const Bytes files[] = {
        Bmp({40, 3, 3, 8, 1, 4, {}, palette, {0x03, 1, 0, 0, 0, 3, 2, 3, 2, 0, 0, 0, 0x02, 3, 0, 1}}),
        Bmp({40, 5, 2, 4, 2, 4, {}, palette, {0x05, 0x12, 0, 0, 0, 5, 0x31, 0x20, 0x30, 0, 0, 1}}),
        Bmp({124, 3, 2, 32, 3, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, Rows(32, {{1, 2, 3}, {4, 5, 0x80000000}})}),
        Bmp({40, 5, 3, 1, 0, 2, {}, Table({kRed, kBlue}), Rows(1, {{1, 0, 1, 0, 1}, {0}, {1, 1, 1, 1, 1}})}),
    };
    for (const Bytes& file : files) {
        Picture whole;
        ASSERT_EQ(DecodeBmp(file.data(), file.size(), whole), DecodeResult::Ok);
        for (size_t n = 0; n < file.size(); ++n) {
            // A copy of exactly n bytes, so the sanitizer sees any overread.
            Bytes prefix(file.begin(), file.begin() + n);
            Picture p;
            DecodeResult r = DecodeBmp(prefix.data(), prefix.size(), p);
            if (Usable(r)) {
                EXPECT_EQ(p.width, whole.width);
                EXPECT_EQ(p.height, whole.height);
            } else {
                // No row in the prefix, or far less data than the header claims.
                EXPECT_TRUE(r == DecodeResult::Invalid || r == DecodeResult::TooLarge) << n;
                EXPECT_EQ(p.pixels.data(), nullptr);
            }
        }
    }
}

TEST(BmpDecode, HugeDeclaredPicturesAreRefusedBeforeAllocating) {
    struct Case {
        int32_t w, h;
    } cases[] = {{60000, 60000}, {16385, 16384}, {65536, 1}, {1, -65536}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Bytes file = Bmp({40, c.w, c.h, 24, 0, 0, {}, {}, Bytes(64, 0)});
        Picture p;
        EXPECT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::TooLarge);
        EXPECT_EQ(p.pixels.data(), nullptr);
        EXPECT_EQ(DecodePicture(file.data(), file.size(), p), DecodeResult::TooLarge);
    }
    // An icon image's stored height counts the mask too.
    Bytes icon = Dib({40, 60000, 120000, 32, 0, 0, {}, {}, Bytes(64, 0)});
    Picture p;
    EXPECT_EQ(DecodeBmpDib(icon.data(), icon.size(), true, p), DecodeResult::TooLarge);
    // Nonsense dimensions are not a picture at all.
    for (int32_t w : {0, -5}) {
        Bytes bad = Bmp({40, w, 2, 24, 0, 0, {}, {}, Bytes(64, 0)});
        EXPECT_EQ(DecodeBmp(bad.data(), bad.size(), p), DecodeResult::Invalid);
    }
    Bytes noHeight = Bmp({40, 2, 0, 24, 0, 0, {}, {}, Bytes(64, 0)});
    EXPECT_EQ(DecodeBmp(noHeight.data(), noHeight.size(), p), DecodeResult::Invalid);
}

// Icon images: colour rows, then the 1-bit AND mask (1 = transparent).
Bytes IconDib(DibSpec s, const std::vector<std::vector<uint32_t>>& mask) {
    s.height *= 2;
    Bytes m = Rows(1, mask);
    s.pixels.insert(s.pixels.end(), m.begin(), m.end());
    return Dib(s);
}

TEST(BmpIconImage, MaskAndAlphaGiveTransparency) {
    const Bytes palette = Table({kRed, kGreen, kBlue, kYellow});
    const std::vector<std::vector<uint32_t>> idx = {{2, 3}, {0, 1}};
    const Px r = Rgb(kRed), g = Rgb(kGreen), b = Rgb(kBlue), y = Rgb(kYellow);
    Picture p;

    // Mask bit set on the top-left pixel (stored last, bottom-up).
    Bytes masked = IconDib({40, 2, 2, 8, 0, 4, {}, palette, Rows(8, idx)}, {{0, 0}, {1, 0}});
    ASSERT_EQ(DecodeBmpDib(masked.data(), masked.size(), true, p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    ExpectPicture(p, 2, 2, {kClear, g, b, y});

    // A clear mask: opaque.
    Bytes opaque = IconDib({40, 2, 2, 4, 0, 4, {}, palette, Rows(4, idx)}, {{0, 0}, {0, 0}});
    ASSERT_EQ(DecodeBmpDib(opaque.data(), opaque.size(), true, p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ExpectPicture(p, 2, 2, {r, g, b, y});

    // 32-bit with alpha: the alpha wins over a mask that hides everything.
    Bytes alpha = IconDib({40, 2, 2, 32, 0, 0, {}, {}, Rows(32, {{0xFF0000FF, 0x80FFFF00}, {0x00FF0000, 0xFF00FF00}})},
                          {{1, 1}, {1, 1}});
    ASSERT_EQ(DecodeBmpDib(alpha.data(), alpha.size(), true, p), DecodeResult::Ok);
    ExpectPicture(p, 2, 2, {Rgb(kRed, 0), g, b, Rgb(kYellow, 0x80)});

    // 32-bit with every alpha zero: the mask decides.
    Bytes noAlpha =
        IconDib({40, 2, 2, 32, 0, 0, {}, {}, Rows(32, {{0x0000FF, 0xFFFF00}, {0xFF0000, 0x00FF00}})}, {{0, 1}, {0, 0}});
    ASSERT_EQ(DecodeBmpDib(noAlpha.data(), noAlpha.size(), true, p), DecodeResult::Ok);
    ExpectPicture(p, 2, 2, {r, g, b, kClear});

    // Mask missing: the colours are all there but the file is short.
    Bytes noMask = Dib({40, 2, 4, 8, 0, 4, {}, palette, Rows(8, idx)});
    ASSERT_EQ(DecodeBmpDib(noMask.data(), noMask.size(), true, p), DecodeResult::Truncated);
    ExpectPicture(p, 2, 2, {r, g, b, y});

    // The same bytes outside icon mode are a 2x4 picture missing two rows.
    EXPECT_EQ(DecodeBmpDib(noMask.data(), noMask.size(), false, p), DecodeResult::Truncated);
    EXPECT_EQ(p.height, 4u);
}

TEST(BmpDecode, EmbeddedProfileIsKept) {
    DibSpec s = {124, 1, 1, 24, 0, 0, {}, {}, Rows(24, {{kRed}})};
    Bytes profile(200);
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i);
    Bytes file = Bmp(s);
    file.insert(file.end(), profile.begin(), profile.end());
    const size_t h = 14;
    Put32LE(file, h + 56, 0x4D424544);                                   // 'MBED'
    Put32LE(file, h + 112, uint32_t(file.size() - profile.size() - h));  // from the header's start
    Put32LE(file, h + 116, uint32_t(profile.size()));
    Picture p;
    ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.iccProfile, profile);
    ExpectPicture(p, 1, 1, {Rgb(kRed)});

    // A profile running past the end is dropped, the picture kept.
    Put32LE(file, h + 116, uint32_t(profile.size() + 1));
    ASSERT_EQ(DecodeBmp(file.data(), file.size(), p), DecodeResult::Ok);
    EXPECT_TRUE(p.iccProfile.empty());
}

TEST(BmpDecode, FilesFromAnotherWriter) {
    // Made by ImageMagick, see tests/fixtures/bmp/README.txt.
    Picture p;
    Bytes rle = testing_support::ReadFile(std::string(TAVREL_FIXTURES) + "/bmp/rle8.bmp");
    ASSERT_EQ(DecodeBmp(rle.data(), rle.size(), p), DecodeResult::Ok);
    const Px r = Rgb(kRed), w = kWhite;
    ExpectPicture(p, 4, 4, {Rgb(kBlue), r, r, r, r, w, w, r, r, w, w, r, r, r, r, Rgb(kGreen)});

    Bytes alpha = testing_support::ReadFile(std::string(TAVREL_FIXTURES) + "/bmp/alpha.bmp");
    ASSERT_EQ(DecodeBmp(alpha.data(), alpha.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    ASSERT_EQ(p.width, 3u);
    ASSERT_EQ(p.height, 2u);
    EXPECT_EQ(At(p, 0, 0), Rgb(kBlue));
    EXPECT_EQ(At(p, 1, 0), Rgb(kRed, 127));
    EXPECT_EQ(At(p, 2, 0), Rgb(kRed, 127));
    EXPECT_EQ(At(p, 0, 1), Rgb(kYellow));
    EXPECT_EQ(At(p, 1, 1), Rgb(kGreen, 64));
    EXPECT_EQ(At(p, 2, 1).a, 0);
}

TEST(BmpSniff, SignatureAndHeaderSize) {
    Bytes good = Bmp({40, 1, 1, 24, 0, 0, {}, {}, Rows(24, {{0}})});
    EXPECT_TRUE(SniffBmp(good.data(), good.size()));
    EXPECT_FALSE(SniffBmp(good.data(), 17));
    Bytes odd = good;
    Put32LE(odd, 14, 41);
    EXPECT_FALSE(SniffBmp(odd.data(), odd.size()));
    const char text[] = "BMW and other cars, a plain text file";
    EXPECT_FALSE(SniffBmp(reinterpret_cast<const uint8_t*>(text), sizeof text - 1));
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1};
    EXPECT_FALSE(SniffBmp(png, sizeof png));
    Picture p;
    EXPECT_EQ(DecodeBmp(png, sizeof png, p), DecodeResult::Invalid);
    const Format* f = FindFormat(good.data(), good.size());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "bmp");
}

}  // namespace
