#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peak.h"
#include "support.h"
#include "tiff_writer.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/kernel/pages.h"

using namespace imaging;
using testing_support::BilevelPage;
using testing_support::EncodeTiff;
using testing_support::RawTiffStrips;
using testing_support::TiffRecipe;

namespace {

// Extra samples of one kind: alpha, straight or premultiplied.
TiffRecipe WithAlpha(TiffRecipe r, uint16_t kind) {
    r.fields = [kind](TIFF* t) { TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind); };
    return r;
}

struct Px {
    int b, g, r, a;
};

Px At(const Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* q = p.Row(y) + size_t(x) * p.BytesPerPixel();
    return {q[0], q[1], q[2], p.HasAlpha() ? q[3] : 255};
}

void ExpectPixels(const Picture& p, const std::vector<Px>& want, int tolerance = 0) {
    ASSERT_EQ(size_t(p.width) * p.height, want.size());
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const Px got = At(p, x, y), w = want[y * p.width + x];
            EXPECT_NEAR(got.b, w.b, tolerance) << "at " << x << "," << y;
            EXPECT_NEAR(got.g, w.g, tolerance) << "at " << x << "," << y;
            EXPECT_NEAR(got.r, w.r, tolerance) << "at " << x << "," << y;
            EXPECT_NEAR(got.a, w.a, tolerance) << "at " << x << "," << y;
        }
}

// 2x2 RGB: red, green / blue, a grey that is not symmetric in its channels.
const std::vector<uint8_t> kRgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
const std::vector<Px> kRgbPx = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {30, 20, 10, 255}};

TEST(TiffDecode, RgbWithEveryLosslessCompression) {
    for (uint16_t c : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
        SCOPED_TRACE(c);
        std::vector<uint8_t> file = EncodeTiff(TiffRecipe{2, 2, 3, 8, PHOTOMETRIC_RGB, c}, kRgb);
        ASSERT_TRUE(SniffTiff(file.data(), file.size()));
        Picture p;
        ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Ok);
        EXPECT_EQ(p.layout, PixelLayout::Bgr24);
        ExpectPixels(p, kRgbPx);
        EXPECT_EQ(p.orientation, 1);
        EXPECT_TRUE(p.iccProfile.empty());
    }
}

TEST(TiffDecode, GreyPaletteBilevelAndSixteenBitExpandToBgr) {
    Picture p;
    // 8-bit grey.
    std::vector<uint8_t> grey = EncodeTiff(TiffRecipe{2, 1, 1, 8, PHOTOMETRIC_MINISBLACK}, {0x00, 0x7F});
    ASSERT_EQ(DecodeTiff(grey.data(), grey.size(), p), DecodeResult::Ok);
    ExpectPixels(p, {{0, 0, 0, 255}, {0x7F, 0x7F, 0x7F, 255}});

    // 1-bit, white is zero: 0b10 -> black, white.
    std::vector<uint8_t> bilevel = EncodeTiff(TiffRecipe{2, 1, 1, 1, PHOTOMETRIC_MINISWHITE}, {0x80});
    ASSERT_EQ(DecodeTiff(bilevel.data(), bilevel.size(), p), DecodeResult::Ok);
    ExpectPixels(p, {{0, 0, 0, 255}, {255, 255, 255, 255}});

    // 8-bit palette with 16-bit map entries.
    std::vector<uint16_t> red(256, 0), green(256, 0), blue(256, 0);
    red[1] = 0xFFFF;
    green[2] = 0x8080;
    blue[2] = 0x4040;
    const TiffRecipe palette{3, 1, 1, 8, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 1, [&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }};
    std::vector<uint8_t> pal = EncodeTiff(palette, {1, 2, 0});
    ASSERT_EQ(DecodeTiff(pal.data(), pal.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ExpectPixels(p, {{0, 0, 255, 255}, {0x40, 0x80, 0, 255}, {0, 0, 0, 255}});

    // 16-bit RGB keeps the high byte.
    std::vector<uint8_t> wide;
    for (uint8_t v : kRgb) {
        wide.push_back(v);  // little-endian samples: low byte first
        wide.push_back(v);
    }
    std::vector<uint8_t> rgb16 = EncodeTiff(TiffRecipe{2, 2, 3, 16, PHOTOMETRIC_RGB}, wide);
    ASSERT_EQ(DecodeTiff(rgb16.data(), rgb16.size(), p), DecodeResult::Ok);
    ExpectPixels(p, kRgbPx);
}

TEST(TiffDecode, TiledPlanarAndJpegLayouts) {
    // 20x20 in 16x16 tiles: the picture's edges cut the tiles.
    std::vector<uint8_t> samples(20 * 20 * 3);
    std::vector<Px> want;
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 20; ++x) {
            uint8_t* s = &samples[(y * 20 + x) * 3];
            s[0] = uint8_t(x * 12);
            s[1] = uint8_t(y * 12);
            s[2] = uint8_t(x + y);
            want.push_back({s[2], s[1], s[0], 255});
        }
    const TiffRecipe tiled{20, 20, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 1, [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    }};
    std::vector<uint8_t> file = EncodeTiff(tiled, samples);
    Picture p;
    ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Ok);
    ExpectPixels(p, want);

    // Separate planes, a strip each: all reds, then greens, then blues.
    const TiffRecipe planar{2, 2, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 2,
                            [](TIFF* t) { TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE); }};
    const std::vector<uint8_t> planes = EncodeTiff(planar, kRgb);
    ASSERT_EQ(RawTiffStrips(planes).size(), 3u);
    ASSERT_EQ(DecodeTiff(planes.data(), planes.size(), p), DecodeResult::Ok);
    ExpectPixels(p, kRgbPx);

    // JPEG inside TIFF, YCbCr: lossy, a flat colour stays close.
    std::vector<uint8_t> flat(16 * 16 * 3);
    for (size_t i = 0; i < flat.size(); i += 3) {
        flat[i] = 200;
        flat[i + 1] = 100;
        flat[i + 2] = 50;
    }
    const TiffRecipe jpeg{16, 16, 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 16, [](TIFF* t) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }};
    std::vector<uint8_t> jfile = EncodeTiff(jpeg, flat);
    ASSERT_EQ(DecodeTiff(jfile.data(), jfile.size(), p), DecodeResult::Ok);
    ASSERT_EQ(p.width, 16u);
    ExpectPixels(p, std::vector<Px>(256, {50, 100, 200, 255}), 4);
}

TEST(TiffDecode, AlphaComesOutStraight) {
    // Unassociated: stored straight, libtiff premultiplies, we undo it.
    std::vector<uint8_t> straight = {200, 100, 50, 128, 10, 20, 30, 255, 90, 90, 90, 0, 255, 255, 255, 1};
    std::vector<uint8_t> una =
        EncodeTiff(WithAlpha(TiffRecipe{2, 2, 4, 8, PHOTOMETRIC_RGB}, EXTRASAMPLE_UNASSALPHA), straight);
    Picture p;
    ASSERT_EQ(DecodeTiff(una.data(), una.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    ExpectPixels(p, {{50, 100, 200, 128}, {30, 20, 10, 255}, {0, 0, 0, 0}, {255, 255, 255, 1}}, 1);

    // Associated: stored premultiplied.
    std::vector<uint8_t> premul = {100, 50, 25, 128, 10, 20, 30, 255, 0, 0, 0, 0, 64, 32, 0, 64};
    std::vector<uint8_t> asc = EncodeTiff(WithAlpha(TiffRecipe{2, 2, 4, 8, PHOTOMETRIC_RGB}, EXTRASAMPLE_ASSOCALPHA), premul);
    ASSERT_EQ(DecodeTiff(asc.data(), asc.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    ExpectPixels(p, {{50, 100, 199, 128}, {30, 20, 10, 255}, {0, 0, 0, 0}, {0, 128, 255, 64}}, 1);

    // Grey with unassociated alpha is passed through untouched.
    std::vector<uint8_t> ga =
        EncodeTiff(WithAlpha(TiffRecipe{2, 1, 2, 8, PHOTOMETRIC_MINISBLACK}, EXTRASAMPLE_UNASSALPHA), {200, 100, 50, 255});
    ASSERT_EQ(DecodeTiff(ga.data(), ga.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    ExpectPixels(p, {{200, 200, 200, 100}, {50, 50, 50, 255}});

    // Grey with associated alpha is stored premultiplied.
    std::vector<uint8_t> gp =
        EncodeTiff(WithAlpha(TiffRecipe{1, 1, 2, 8, PHOTOMETRIC_MINISBLACK}, EXTRASAMPLE_ASSOCALPHA), {50, 100});
    ASSERT_EQ(DecodeTiff(gp.data(), gp.size(), p), DecodeResult::Ok);
    ExpectPixels(p, {{128, 128, 128, 100}}, 1);
}

TEST(TiffDecode, OrientationIsReportedNotApplied) {
    for (uint16_t o : {ORIENTATION_TOPLEFT, ORIENTATION_BOTLEFT, ORIENTATION_RIGHTTOP, ORIENTATION_LEFTBOT}) {
        SCOPED_TRACE(o);
        const TiffRecipe tags{2, 2, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, [o](TIFF* t) {
            TIFFSetField(t, TIFFTAG_ORIENTATION, o);
        }};
        std::vector<uint8_t> file = EncodeTiff(tags, kRgb);
        Picture p;
        ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Ok);
        EXPECT_EQ(p.orientation, o);
        ExpectPixels(p, kRgbPx);  // stored order
    }
}

TEST(TiffDecode, IccProfileKeptUpToTheCap) {
    std::vector<uint8_t> profile(3000);
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
    const TiffRecipe tags{2, 2, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, [&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(profile.size()), profile.data());
    }};
    std::vector<uint8_t> file = EncodeTiff(tags, kRgb);
    Picture p;
    ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.iccProfile, profile);

    profile.assign(limits::kMaxMetadataBytes + 1, 0x55);
    file = EncodeTiff(tags, kRgb);
    ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Ok);
    EXPECT_TRUE(p.iccProfile.empty());
    ExpectPixels(p, kRgbPx);
}

// A TIFF laid out by hand: header, one directory at offset 8, the values
// that do not fit in an entry, then `tail`. Values marked inTail are offsets
// into the tail.
struct Field {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG, or any other TIFF type: values are stored in its width
    std::vector<uint32_t> v;
    bool inTail = false;
};

int TypeWidth(uint16_t type) {
    switch (type) {
        case TIFF_SHORT:
        case TIFF_SSHORT: return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_IFD: return 4;
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8: return 8;
        default: return 1;
    }
}

// With `bigEndian` only the header and directory are written big-endian;
// the tail is as given.
std::vector<uint8_t> RawTiff(std::vector<Field> fields, const std::vector<uint8_t>& tail, bool bigEndian = false) {
    std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    auto bytesOf = [](const Field& f) { return f.v.size() * TypeWidth(f.type); };
    size_t outOfLine = 0;
    for (const Field& f : fields)
        if (bytesOf(f) > 4) outOfLine += (bytesOf(f) + 1) & ~size_t(1);
    const size_t ifdEnd = 8 + 2 + 12 * fields.size() + 4;
    const uint32_t tailAt = uint32_t(ifdEnd + outOfLine);
    std::vector<uint8_t> out = bigEndian ? std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                         : std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [&](std::vector<uint8_t>& to, uint64_t v, int n) {
        bigEndian ? testing_support::AppendBE(to, v, n) : testing_support::AppendLE(to, v, n);
    };
    std::vector<uint8_t> extra;
    put(out, uint32_t(fields.size()), 2);
    for (const Field& f : fields) {
        put(out, f.tag, 2);
        put(out, f.type, 2);
        put(out, uint32_t(f.v.size()), 4);
        std::vector<uint8_t> value;
        for (uint32_t v : f.v) put(value, f.inTail ? v + tailAt : v, TypeWidth(f.type));
        if (value.size() <= 4) {
            value.resize(4, 0);
            out.insert(out.end(), value.begin(), value.end());
        } else {
            put(out, uint32_t(ifdEnd + extra.size()), 4);
            extra.insert(extra.end(), value.begin(), value.end());
            if (extra.size() & 1) extra.push_back(0);
        }
    }
    put(out, 0, 4);
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Grey strips of `rowsPerStrip` rows, data in the tail in order.
std::vector<uint8_t> StripedGrey(uint32_t w, uint32_t h, uint32_t rowsPerStrip, uint16_t compression,
                                 const std::vector<std::vector<uint8_t>>& strips) {
    std::vector<uint8_t> tail;
    std::vector<uint32_t> offsets, counts;
    for (const auto& s : strips) {
        offsets.push_back(uint32_t(tail.size()));
        counts.push_back(uint32_t(s.size()));
        tail.insert(tail.end(), s.begin(), s.end());
    }
    return RawTiff({{256, 4, {w}},
                    {257, 4, {h}},
                    {258, 3, {8}},
                    {259, 3, {compression}},
                    {262, 3, {PHOTOMETRIC_MINISBLACK}},
                    {273, 4, offsets, true},
                    {278, 4, {rowsPerStrip}},
                    {279, 4, counts}},
                   tail);
}

TEST(TiffDecode, CutShortKeepsTheStripsThatArrived) {
    // 4x8 grey in LZW strips of two rows, directory first as a writer that
    // streams would place it.
    std::vector<uint8_t> rows(4 * 8);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 8);
    std::vector<uint8_t> lzw = EncodeTiff(TiffRecipe{4, 8, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 2}, rows);
    const std::vector<std::vector<uint8_t>> strips = RawTiffStrips(lzw);
    ASSERT_EQ(strips.size(), 4u);
    std::vector<uint8_t> file = StripedGrey(4, 8, 2, COMPRESSION_LZW, strips);
    Picture p;
    ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Ok);
    for (uint32_t y = 0; y < 8; ++y) EXPECT_EQ(At(p, 3, y).g, rows[y * 4 + 3]);

    // Cut inside the third strip: two strips (four rows) survive.
    const size_t cut = file.size() - strips[3].size() - strips[2].size() / 2;
    ASSERT_EQ(DecodeTiff(file.data(), cut, p), DecodeResult::Truncated);
    ASSERT_EQ(p.height, 8u);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            const int want = y < 4 ? rows[y * 4 + x] : 255;  // the rest blank white
            EXPECT_EQ(At(p, x, y).r, want) << x << "," << y;
        }

    // Nothing but the first strip's start: no rows at all.
    EXPECT_EQ(DecodeTiff(file.data(), file.size() - strips[3].size() - strips[2].size() - strips[1].size() - 2, p),
              DecodeResult::Invalid);
    // Cut inside the directory, before the dimensions are known.
    for (size_t n : {size_t(0), size_t(4), size_t(8), size_t(20)}) {
        EXPECT_EQ(DecodeTiff(file.data(), n, p), DecodeResult::Invalid) << n;
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
}

TEST(TiffDecode, HugeDeclaredPicturesAreRefusedBeforeDecoding) {
    struct Case {
        uint32_t w, h;
    } cases[] = {{60000, 60000}, {16385, 16384}, {65536, 1}, {1, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::vector<uint8_t> file = StripedGrey(c.w, c.h, c.h, COMPRESSION_NONE, {{1, 2, 3, 4}});
        Picture p;
        EXPECT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::TooLarge);
        EXPECT_EQ(p.pixels.data(), nullptr);
        EXPECT_EQ(DecodePicture(file.data(), file.size(), p), DecodeResult::TooLarge);
    }
}

TEST(TiffDecode, HostileDirectoriesFailCleanly) {
    const std::vector<uint8_t> grey = {10, 20, 30, 40};
    auto base = [&](std::vector<Field> more) {
        std::vector<Field> f = {{256, 4, {2}}, {257, 4, {2}},       {258, 3, {8}}, {259, 3, {1}},
                                {262, 3, {1}}, {273, 4, {0}, true}, {278, 4, {2}}, {279, 4, {4}}};
        for (Field& m : more) {
            auto same = std::find_if(f.begin(), f.end(), [&](const Field& x) { return x.tag == m.tag; });
            if (same != f.end())
                *same = m;
            else
                f.push_back(m);
        }
        return RawTiff(f, grey);
    };
    Picture p;
    std::vector<uint8_t> good = base({});
    ASSERT_EQ(DecodeTiff(good.data(), good.size(), p), DecodeResult::Ok);
    ExpectPixels(p, {{10, 10, 10, 255}, {20, 20, 20, 255}, {30, 30, 30, 255}, {40, 40, 40, 255}});

    // Hundreds of unknown tags decode; thousands are refused before libtiff
    // spends its quadratic time on them.
    for (uint16_t count : {500, 2000, 4000}) {
        std::vector<Field> many;
        for (uint16_t i = 0; i < count; ++i) many.push_back({uint16_t(40000 + i), 3, {i}});
        std::vector<uint8_t> tags = base(many);
        EXPECT_EQ(DecodeTiff(tags.data(), tags.size(), p), count < 1000 ? DecodeResult::Ok : DecodeResult::Invalid)
            << count;
    }

    const DecodeResult ok = DecodeResult::Ok, invalid = DecodeResult::Invalid;
    struct Case {
        const char* what;
        std::vector<Field> fields;
        DecodeResult want;
    } cases[] = {
        // libtiff recomputes a bogus count for uncompressed data.
        {"strip runs past the end", {{279, 4, {0xFFFFFFF0u}}}, ok},
        {"rows per strip past the height", {{278, 4, {0xFFFFFFFFu}}}, ok},
        {"strip starts past the end", {{273, 4, {0x7FFFFFF0u}}}, invalid},
        {"compressed strip runs past the end", {{259, 3, {COMPRESSION_LZW}}, {279, 4, {0xFFFFFFF0u}}}, invalid},
        {"no strips", {{273, 4, {}}, {279, 4, {}}}, invalid},
        {"bits per sample 65535", {{258, 3, {65535}}}, DecodeResult::TooLarge},  // more than the strip holds
        {"samples per pixel 65535", {{277, 3, {65535}}}, DecodeResult::TooLarge},
        {"unknown compression", {{259, 3, {60000}}}, invalid},
        {"unknown photometric", {{262, 3, {60000}}}, invalid},
        {"no width", {{256, 4, {0}}}, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = base(c.fields);
        ASSERT_EQ(DecodeTiff(file.data(), file.size(), p), c.want);
        if (c.want == ok) {
            ExpectPixels(p, {{10, 10, 10, 255}, {20, 20, 20, 255}, {30, 30, 30, 255}, {40, 40, 40, 255}});
        } else {
            EXPECT_EQ(p.pixels.data(), nullptr);
        }
    }

    // A 3 KB file whose 256 strips all point at one PackBits block of 16
    // black rows: a 4096x4096 picture that would take seconds to inflate.
    {
        std::vector<uint8_t> block;
        for (int i = 0; i < 16 * 32; ++i) block.insert(block.end(), {0x81, 0x00});  // 128 zeros
        std::vector<uint8_t> bomb = RawTiff({{256, 4, {4096}},
                                             {257, 4, {4096}},
                                             {258, 3, {8}},
                                             {259, 3, {COMPRESSION_PACKBITS}},
                                             {262, 3, {PHOTOMETRIC_MINISBLACK}},
                                             {273, 4, std::vector<uint32_t>(256, 0), true},
                                             {278, 4, {16}},
                                             {279, 4, std::vector<uint32_t>(256, uint32_t(block.size()))}},
                                            block);
        EXPECT_LT(bomb.size(), 4000u);
        EXPECT_EQ(DecodeTiff(bomb.data(), bomb.size(), p), DecodeResult::Invalid);
    }

    // A strip offset array that claims a billion entries in a tiny file.
    std::vector<uint8_t> file = base({});
    const size_t stripEntry = 10 + 12 * 5;  // sixth entry: StripOffsets
    ASSERT_EQ(file[stripEntry] | (file[stripEntry + 1] << 8), 273);
    file[stripEntry + 4] = 0;
    file[stripEntry + 5] = 0;
    file[stripEntry + 6] = 0;
    file[stripEntry + 7] = 0x40;
    EXPECT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::Invalid);

    // Every prefix of a valid file decodes or fails without reading past it.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> prefix(good.begin(), good.begin() + n);
        DecodeResult r = DecodeTiff(prefix.data(), prefix.size(), p);
        EXPECT_NE(r, DecodeResult::Ok) << n;
    }
}

// Bi-level coding costs about a bit a blank row, and JBIG less, whatever the
// width: the bound is a policy. Pages with marks on them and blank pages up
// to twice A4 at 600 dpi pass; few bytes claiming the pixel limit do not.
TEST(TiffBounds, BilevelPagesPassAndBlankGiantsAreRefused) {
    const DecodeResult ok = DecodeResult::Ok, refused = DecodeResult::TooLarge;
    const struct {
        const char* what;
        uint16_t compression;
        uint32_t w, h, rowsPerStrip, marks;
        DecodeResult want;
    } cases[] = {
        {"blank fax page, G3", COMPRESSION_CCITTFAX3, 1728, 2292, 0, 0, ok},
        {"blank A4 page at 600 dpi, G4 in one strip", COMPRESSION_CCITTFAX4, 4960, 7016, 0, 0, ok},
        {"blank A4 page at 600 dpi, JBIG", COMPRESSION_JBIG, 4960, 7016, 0, 0, ok},
        {"scan past the free pixels, G4", COMPRESSION_CCITTFAX4, 8200, 8200, 0, 100, ok},
        {"scan past the free pixels, JBIG", COMPRESSION_JBIG, 8200, 8200, 0, 100, ok},
        {"blank A4 page at 1200 dpi, G4", COMPRESSION_CCITTFAX4, 9917, 14033, 0, 0, refused},
        {"blank 16384^2, G4 in one strip", COMPRESSION_CCITTFAX4, 16384, 16384, 0, 0, refused},
        {"blank 26754 x 10033, G4 in 16-row strips", COMPRESSION_CCITTFAX4, 26754, 10033, 16, 0, refused},
        {"blank 16384^2, JBIG", COMPRESSION_JBIG, 16384, 16384, 0, 0, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = BilevelPage(c.w, c.h, c.compression, c.rowsPerStrip, c.marks);
        ASSERT_FALSE(file.empty());
        Header header;
        ASSERT_EQ(ReadTiffHeader(file.data(), file.size(), header), c.want) << file.size() << " bytes";
        if (c.want == ok) {
            EXPECT_EQ(header.width, c.w);
            EXPECT_EQ(header.height, c.h);
            continue;
        }
        EXPECT_EQ(header.refusal, limits::Refusal::Data);
        EXPECT_LT(file.size(), 10000u);
        Picture p;
        EXPECT_EQ(DecodeTiff(file.data(), file.size(), p), DecodeResult::TooLarge);
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
    // The blank fax page decodes white.
    const std::vector<uint8_t> fax = BilevelPage(1728, 2292, COMPRESSION_CCITTFAX3, 0, 0);
    Picture p;
    ASSERT_EQ(DecodeTiff(fax.data(), fax.size(), p), DecodeResult::Ok);
    EXPECT_EQ(At(p, 1000, 2000).g, 255);
}

// libjbig trusts each strip's own header for the size of its planes, and
// aborts when that allocation fails: a header that claims more planes, or
// more width or height than the picture, is refused before decoding.
TEST(TiffBounds, JbigStripHeadersMustFitThePicture) {
    // libtiff writes the header's bits reversed (fill order MSB first): 64
    // and 48 read 0x02 and 0x0C in the last bytes of the width and height.
    const std::vector<uint8_t> good = BilevelPage(64, 48, COMPRESSION_JBIG, 0, 20000);
    const uint8_t size[8] = {0, 0, 0, 0x02, 0, 0, 0, 0x0C};
    const auto found = std::search(good.begin(), good.end(), size, size + 8);
    ASSERT_NE(found, good.end());
    const size_t head = size_t(found - good.begin()) - 4;
    ASSERT_EQ(good[head + 2], 0x80);  // one plane
    const struct {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"128 planes", 2, {0x01}},
        {"width past the picture's", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"height past the picture's", 8, {0x00, 0x80, 0x00, 0x00}},
    };
    Picture p;
    ASSERT_EQ(DecodeTiff(good.data(), good.size(), p), DecodeResult::Ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = good;
        std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + long(head + c.at));
        Header header;
        EXPECT_EQ(ReadTiffHeader(file.data(), file.size(), header), DecodeResult::Invalid);
        Picture q;
        EXPECT_EQ(DecodeTiff(file.data(), file.size(), q), DecodeResult::Invalid);
        EXPECT_EQ(q.pixels.data(), nullptr);
    }
}

// LZMA's best (about 7,000:1, reached by flat pictures) is allowed up to
// 512 MiB of samples; past that the data must be what deflate could carry.
TEST(TiffBounds, LzmaIsBoundedPastTheFreeBytes) {
    // A flat 8192^2 grey picture from libtiff's encoder: 64 MiB in a few KB.
    std::vector<uint8_t> flat(size_t(8192) * 8192, 0x80);
    const std::vector<uint8_t> real = EncodeTiff(TiffRecipe{8192, 8192, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZMA, 8192}, flat);
    flat = {};
    Header header;
    ASSERT_EQ(ReadTiffHeader(real.data(), real.size(), header), DecodeResult::Ok) << real.size() << " bytes";
    EXPECT_LT(real.size(), 64u << 20 >> 12);  // flatter than deflate could be

    // One strip of w x h samples holding `bytes` (left as zeros: never decoded).
    auto claiming = [](uint32_t w, uint32_t h, uint16_t samples, uint32_t bytes) {
        std::vector<uint32_t> bits(samples, 8);
        return RawTiff({{256, 4, {w}},
                        {257, 4, {h}},
                        {258, 3, bits},
                        {259, 3, {COMPRESSION_LZMA}},
                        {262, 3, {samples == 3 ? uint32_t(PHOTOMETRIC_RGB) : uint32_t(PHOTOMETRIC_MINISBLACK)}},
                        {273, 4, {0}, true},
                        {277, 3, {samples}},
                        {278, 4, {h}},
                        {279, 4, {bytes}}},
                       std::vector<uint8_t>(bytes, 0));
    };
    const struct {
        const char* what;
        uint32_t w, h;
        uint16_t samples;
        uint32_t bytes;
        DecodeResult want;
    } cases[] = {
        // What libtiff's encoder makes of a flat 16384^2 RGB picture.
        {"16384^2 RGB in 117 KB", 16384, 16384, 3, 117264, DecodeResult::TooLarge},
        {"16384^2 grey in 40 KB, within the free bytes", 16384, 16384, 1, 40000, DecodeResult::Ok},
        {"16384^2 RGB in what deflate would need", 16384, 16384, 3, 16384u * 16384 * 3 / 1032 + 1, DecodeResult::Ok},
        {"16384^2 RGB in a byte less", 16384, 16384, 3, 16384u * 16384 * 3 / 1032 - 1, DecodeResult::TooLarge},
        {"more than even LZMA's best", 8192, 8192, 1, 8192 * 8192 / 8192 - 1, DecodeResult::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = claiming(c.w, c.h, c.samples, c.bytes);
        ASSERT_EQ(ReadTiffHeader(file.data(), file.size(), header), c.want);
        EXPECT_EQ(header.refusal, c.want == DecodeResult::Ok ? limits::Refusal::None : limits::Refusal::Data);
    }
}

// Whatever type its dimensions are stored in, a TIFF's header gives what its
// decode gives: libtiff reads both. A width libtiff will not take (negative,
// two values) is no picture to either.
TEST(TiffHeader, OddTagTypesReadAsTheDecodeReadsThem) {
    const std::vector<uint8_t> grey = {10, 20, 30, 40};
    const struct {
        const char* what;
        std::vector<Field> width;
    } cases[] = {
        {"BYTE", {{256, TIFF_BYTE, {2}}}},
        {"SBYTE", {{256, TIFF_SBYTE, {2}}}},
        {"SHORT", {{256, TIFF_SHORT, {2}}}},
        {"SSHORT", {{256, TIFF_SSHORT, {2}}}},
        {"LONG", {{256, TIFF_LONG, {2}}}},
        {"SLONG", {{256, TIFF_SLONG, {2}}}},
        {"LONG8 out of line", {{256, TIFF_LONG8, {2}}}},
        {"negative SSHORT", {{256, TIFF_SSHORT, {0xFFFE}}}},
        {"negative SLONG", {{256, TIFF_SLONG, {0xFFFFFFFE}}}},
        {"two values", {{256, TIFF_SHORT, {2, 2}}}},
        {"twice, 2 then 1", {{256, TIFF_SHORT, {2}}, {256, TIFF_SHORT, {1}}}},
        {"twice, 1 then 2", {{256, TIFF_SHORT, {1}}, {256, TIFF_SHORT, {2}}}},
        {"ASCII", {{256, TIFF_ASCII, {2}}}},
    };
    int decoded = 0;
    for (const auto& c : cases) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bigEndian ? ", big-endian" : ", little-endian"));
            std::vector<Field> fields = c.width;
            for (const Field& f : std::vector<Field>{{257, TIFF_SHORT, {2}}, {258, TIFF_SHORT, {8}},
                                                      {259, TIFF_SHORT, {1}}, {262, TIFF_SHORT, {1}},
                                                      {273, TIFF_LONG, {0}, true}, {278, TIFF_LONG, {2}},
                                                      {279, TIFF_LONG, {4}}})
                fields.push_back(f);
            const std::vector<uint8_t> file = RawTiff(fields, grey, bigEndian);
            Header header;
            const DecodeResult h = ReadTiffHeader(file.data(), file.size(), header);
            Picture p;
            const DecodeResult d = DecodeTiff(file.data(), file.size(), p);
            if (!Usable(d)) {
                EXPECT_NE(h, DecodeResult::Ok);
                continue;
            }
            ++decoded;
            ASSERT_EQ(h, DecodeResult::Ok);
            EXPECT_EQ(header.width, p.width);
            EXPECT_EQ(header.height, p.height);
        }
    }
    EXPECT_GE(decoded, 12);  // the positive widths of every integer type, both byte orders
}

// The host budgets memory by the header's decodeBytes, so it must cover
// what the decode holds at its peak, in every layout the reader takes.
TEST(TiffHeader, DecodeBytesCoverWhatTheDecodeHolds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are part of every resident figure";
#endif
    const uint32_t w = 2000, h = 1500;
    std::vector<uint8_t> rgb(size_t(w) * h * 3), rgba16(size_t(w) * h * 8);
    // Gradients with a little grain: compressible, as photographs are.
    uint32_t seed = 7;
    for (size_t i = 0; i < rgb.size(); ++i) {
        const size_t x = i / 3 % w, y = i / 3 / w;
        const uint32_t grain = (seed = seed * 1664525u + 1013904223u) >> 29;
        rgb[i] = uint8_t((i % 3 == 0 ? x / 8 : i % 3 == 1 ? y / 6 : (x + y) / 14) + grain);
    }
    for (size_t i = 0; i < rgba16.size(); ++i) rgba16[i] = rgb[i % rgb.size()];
    const TiffRecipe tiled{w, h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 1, [&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
    }};
    const TiffRecipe jpeg{w, h, 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 16, [&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }};
    // The fastest preset: the test is about the decode.
    const TiffRecipe quickLzma{w, h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZMA, h, [&](TIFF* t) {
        TIFFSetField(t, TIFFTAG_LZMAPRESET, 0);
    }};
    // Separate planes in strips of 64 rows.
    const TiffRecipe planar{w, h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, 64,
                            [](TIFF* t) { TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE); }};
    const struct {
        const char* what;
        std::vector<uint8_t> file;
    } cases[] = {
        {"RGB in one LZW strip", EncodeTiff(TiffRecipe{w, h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW, h}, rgb)},
        {"RGB in 16-row deflate strips", EncodeTiff(TiffRecipe{w, h, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 16}, rgb)},
        {"RGB in deflate tiles", EncodeTiff(tiled, rgb)},
        {"RGB in separate planes", EncodeTiff(planar, rgb)},
        {"16-bit RGBA in one strip", EncodeTiff(WithAlpha(TiffRecipe{w, h, 4, 16, PHOTOMETRIC_RGB, COMPRESSION_NONE, h},
                                                         EXTRASAMPLE_UNASSALPHA),
                                               rgba16)},
        {"JPEG", EncodeTiff(jpeg, rgb)},
        {"RGB in one LZMA strip", EncodeTiff(quickLzma, rgb)},
        {"G4 page in one strip", BilevelPage(2480, 3508, COMPRESSION_CCITTFAX4, 0, 20000)},
        {"JBIG page", BilevelPage(2480, 3508, COMPRESSION_JBIG, 0, 20000)},
    };
    const std::vector<uint8_t> tiny = EncodeTiff(TiffRecipe{2, 2, 3, 8, PHOTOMETRIC_RGB}, kRgb);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Header header;
        ASSERT_EQ(ReadTiffHeader(c.file.data(), c.file.size(), header), DecodeResult::Ok);
        const long long grew = testing_support::PeakGrowth(
            [&] {
                Picture p;
                return Usable(DecodeTiff(c.file.data(), c.file.size(), p));
            },
            [&] {
                Picture warm;  // libtiff loaded before the peak is reset
                DecodeTiff(tiny.data(), tiny.size(), warm);
            });
        const long grewKb = grew < 0 ? long(grew) : long(grew / 1024);
        ASSERT_NE(grewKb, -2) << "no picture";
        if (grewKb < 0) GTEST_SKIP() << "this kernel cannot reset a process's resident peak";
        // Most of it is the picture's own pixels, so the figure is a real one.
        EXPECT_GT(uint64_t(grewKb) * 1024, uint64_t(header.width) * header.height * 3 / 2);
        EXPECT_GE(header.decodeBytes, uint64_t(grewKb) * 1024) << grewKb << " KB";
    }
}

TEST(TiffSniff, SignaturesOnly) {
    const uint8_t ii[] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint8_t mm[] = {'M', 'M', 0, 42, 0, 0, 0, 8};
    const uint8_t big[] = {'I', 'I', 43, 0, 8, 0, 0, 0};
    const uint8_t bigBad[] = {'I', 'I', 43, 0, 4, 0, 0, 0};
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const uint8_t text[] = "II is not a TIFF";
    const uint8_t mixed[] = {'I', 'M', 42, 0, 8, 0, 0, 0};
    EXPECT_TRUE(SniffTiff(ii, sizeof ii));
    EXPECT_TRUE(SniffTiff(mm, sizeof mm));
    EXPECT_TRUE(SniffTiff(big, sizeof big));
    EXPECT_FALSE(SniffTiff(bigBad, sizeof bigBad));
    EXPECT_FALSE(SniffTiff(png, sizeof png));
    EXPECT_FALSE(SniffTiff(text, sizeof text - 1));
    EXPECT_FALSE(SniffTiff(mixed, sizeof mixed));
    EXPECT_FALSE(SniffTiff(ii, 7));
    Picture p;
    EXPECT_EQ(DecodeTiff(png, sizeof png, p), DecodeResult::Invalid);
}

TEST(TiffDecode, ThroughTheFormatTable) {
    std::vector<uint8_t> file = EncodeTiff(TiffRecipe{2, 2, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW}, kRgb);
    ASSERT_NE(FindFormat(file.data(), file.size()), nullptr);
    EXPECT_STREQ(FindFormat(file.data(), file.size())->name, "tiff");
    Picture p;
    ASSERT_EQ(DecodePicture(file.data(), file.size(), p), DecodeResult::Ok);
    ExpectPixels(p, kRgbPx);
}

}  // namespace
