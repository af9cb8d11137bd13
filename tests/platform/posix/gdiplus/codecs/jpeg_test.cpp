// JPEG decoding and encoding. Most inputs are written here with libjpeg
// itself, so that each case controls exactly the feature it is about.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>

#include "peak.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "tests/platform/posix/gdiplus/codecs/refusal_printer.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"
#include "jpeg_writer.h"
#include "profiles.h"
#include "support.h"

using namespace imaging;

namespace {

using Bytes = std::vector<uint8_t>;

struct Bgr {
    int b, g, r;
};

Bgr At(const Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
    return {px[0], px[1], px[2]};
}

int Far(const Bgr& a, int r, int g, int b) {
    return std::max({std::abs(a.r - r), std::abs(a.g - g), std::abs(a.b - b)});
}

::testing::AssertionResult Near(const Bgr& got, int r, int g, int b, int tolerance) {
    if (Far(got, r, g, b) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got rgb(" << got.r << "," << got.g << "," << got.b << "), want rgb(" << r
                                         << "," << g << "," << b << ") within " << tolerance;
}

bool RowIsWhite(const Picture& p, uint32_t y) {
    for (uint32_t x = 0; x < p.width; ++x)
        if (Far(At(p, x, y), 255, 255, 255) != 0) return false;
    return true;
}

using Marker = testing_support::JpegMarker;

// What one test file is made of: full-size chroma, quality 95 and an Adobe
// marker unless a test says otherwise.
struct Recipe : testing_support::JpegRecipe {
    Recipe() {
        adobe = true;
        quality = 95;
        lumaSampling = 1;
    }
};

Bytes EncodeRows(const Recipe& s, const std::function<void(int, uint8_t*)>& row) {
    return testing_support::EncodeJpegRows(s, row);
}

// Samples in the input colour space, `components` per pixel.
Bytes Encode(const Recipe& s, const Bytes& samples) {
    const size_t rowBytes = size_t(s.width) * s.components;
    return EncodeRows(s, [&](int y, uint8_t* row) {
        std::memcpy(row, samples.data() + size_t(y) * rowBytes, rowBytes);
    });
}

using Px = std::array<uint8_t, 4>;

// `comps` samples per pixel, taken from the front of what `pixel` gives.
Bytes Samples(int w, int h, int comps, const std::function<Px(int, int)>& pixel) {
    Bytes out(size_t(w) * h * comps);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Px px = pixel(x, y);
            std::memcpy(&out[(size_t(y) * w + x) * comps], px.data(), comps);
        }
    return out;
}

// Four quadrants: red, green / blue, white.
Px Quadrant(int x, int y, int w, int h) {
    bool right = x >= w / 2, bottom = y >= h / 2;
    if (!bottom) return right ? Px{0, 255, 0} : Px{255, 0, 0};
    return right ? Px{255, 255, 255} : Px{0, 0, 255};
}

Bytes QuadrantFile(Recipe s) {
    return Encode(s, Samples(s.width, s.height, 3, [&](int x, int y) { return Quadrant(x, y, s.width, s.height); }));
}

// Offset of the first marker `code` found walking the segments, or 0.
size_t FindSegment(const Bytes& f, uint8_t code) {
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF) {
        if (f[at + 1] == code) return at;
        if (f[at + 1] == 0xDA) return 0;
        at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
    }
    return 0;
}

std::vector<uint8_t> Markers(const Bytes& f) {
    std::vector<uint8_t> codes;
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF) {
        codes.push_back(f[at + 1]);
        if (f[at + 1] == 0xDA) break;
        at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
    }
    return codes;
}

Bytes Truncate(const Bytes& f, size_t n) { return Bytes(f.begin(), f.begin() + std::min(n, f.size())); }

DecodeResult Decode(const Bytes& f, Picture& p) { return DecodeJpeg(f.data(), f.size(), p); }

Bytes ReadFixture(const std::string& name) {
    std::ifstream in(std::string(TAVREL_FIXTURES) + "/jpeg/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(JpegSniff, SignatureOnly) {
    Bytes jpeg = QuadrantFile(Recipe{});
    EXPECT_TRUE(SniffJpeg(jpeg.data(), jpeg.size()));
    EXPECT_TRUE(SniffJpeg(jpeg.data(), 3));
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const char text[] = "\xFF\xD8 is not enough";
    EXPECT_FALSE(SniffJpeg(png, sizeof(png)));
    EXPECT_FALSE(SniffJpeg(reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1));
    EXPECT_FALSE(SniffJpeg(jpeg.data(), 2));
    EXPECT_FALSE(SniffJpeg(jpeg.data(), 0));
    Picture p;
    EXPECT_EQ(DecodeJpeg(png, sizeof(png), p), DecodeResult::Invalid);
    EXPECT_EQ(DecodeJpeg(nullptr, 0, p), DecodeResult::Invalid);
}

struct ColourCase {
    const char* name;
    bool progressive;
    int lumaSampling;
    int tolerance;
};

class JpegColours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(JpegColours, QuadrantsDecodeToTheirColours) {
    Recipe s;
    s.progressive = GetParam().progressive;
    s.lumaSampling = GetParam().lumaSampling;
    Bytes f = QuadrantFile(s);
    Picture p;
    ASSERT_EQ(Decode(f, p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ASSERT_EQ(p.width, 32u);
    ASSERT_EQ(p.height, 32u);
    int t = GetParam().tolerance;
    EXPECT_TRUE(Near(At(p, 8, 8), 255, 0, 0, t));
    EXPECT_TRUE(Near(At(p, 24, 8), 0, 255, 0, t));
    EXPECT_TRUE(Near(At(p, 8, 24), 0, 0, 255, t));
    EXPECT_TRUE(Near(At(p, 24, 24), 255, 255, 255, t));
    EXPECT_TRUE(p.iccProfile.empty());
    EXPECT_EQ(p.orientation, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegColours,
                         ::testing::Values(ColourCase{"baseline444", false, 1, 6}, ColourCase{"baseline420", false, 2, 10},
                                           ColourCase{"progressive", true, 2, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecode, GreyscaleExpandsToEqualChannels) {
    const int levels[4] = {0, 85, 170, 255};
    for (bool progressive : {false, true}) {
        Recipe s;
        s.components = 1;
        s.in = JCS_GRAYSCALE;
        s.progressive = progressive;
        Bytes f = Encode(s, Samples(32, 32, 1, [&](int x, int y) {
                             return Px{uint8_t(levels[(y / 16) * 2 + x / 16])};
                         }));
        Picture p;
        ASSERT_EQ(Decode(f, p), DecodeResult::Ok) << progressive;
        for (int q = 0; q < 4; ++q) {
            Bgr px = At(p, 8 + 16 * (q % 2), 8 + 16 * (q / 2));
            EXPECT_EQ(px.r, px.g);
            EXPECT_EQ(px.g, px.b);
            EXPECT_TRUE(Near(px, levels[q], levels[q], levels[q], 3)) << "quadrant " << q;
        }
    }
}

// Red (no cyan, full magenta and yellow) on the left, 50 % black on the right.
struct CmykCase {
    const char* name;
    J_COLOR_SPACE space;
    bool adobe;  // Adobe files store inverted values (255 = no ink)
};

class JpegCmyk : public ::testing::TestWithParam<CmykCase> {};

TEST_P(JpegCmyk, LooksRightNotInverted) {
    Recipe s;
    s.components = 4;
    s.in = JCS_CMYK;
    s.space = GetParam().space;
    s.adobe = GetParam().adobe;
    bool inverted = GetParam().adobe;
    Bytes f = Encode(s, Samples(32, 32, 4, [&](int x, int) {
                         Px ink = x < 16 ? Px{0, 255, 255, 0} : Px{0, 0, 0, 128};
                         if (inverted)
                             for (uint8_t& v : ink) v = uint8_t(255 - v);
                         return ink;
                     }));
    Picture p;
    ASSERT_EQ(Decode(f, p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    EXPECT_TRUE(Near(At(p, 4, 16), 255, 0, 0, 8));
    EXPECT_TRUE(Near(At(p, 28, 16), 127, 127, 127, 8));
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegCmyk,
                         ::testing::Values(CmykCase{"AdobeCmyk", JCS_CMYK, true}, CmykCase{"PlainCmyk", JCS_CMYK, false},
                                           CmykCase{"Ycck", JCS_YCCK, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecode, ToolMadeFixtures) {
    // See tests/fixtures/jpeg/README.txt for how they were made.
    struct Case {
        const char* file;
        int r, g, b;
    } cases[] = {{"cmyk_red.jpg", 255, 0, 0}, {"progressive_grey.jpg", 128, 128, 128}};
    for (const Case& c : cases) {
        Bytes f = ReadFixture(c.file);
        ASSERT_FALSE(f.empty()) << c.file;
        Picture p;
        ASSERT_EQ(Decode(f, p), DecodeResult::Ok) << c.file;
        EXPECT_TRUE(Near(At(p, p.width / 2, p.height / 2), c.r, c.g, c.b, 8)) << c.file;
    }
}

namespace {

// A CMYK output profile with a strong cast of its own, so that a
// conversion through it is told apart from the plain formula.
cmsInt32Number CastSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
    double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
    cmsCIELab lab;
    lab.L = 3 + 92 * (1 - k) * (1 - 0.5 * std::max({c, m, y}));
    lab.a = 70 * m - 30 * c;
    lab.b = 60 * y - 40 * c + 25;
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

Bytes MakeCmykProfile() {
    return testing_support::GridProfile(cmsSigOutputClass, cmsSigCmykData, 4, 9, CastSampler);
}

// libjpeg's own CMYK samples of a file, as stored.
Bytes RawCmyk(const Bytes& f) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.data(), f.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_CMYK;
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    Bytes out(size_t(d.output_width) * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

}  // namespace

TEST(JpegDecode, CmykProfileIsAppliedOnceThroughLcms) {
    Bytes profile = MakeCmykProfile();
    ASSERT_FALSE(profile.empty());
    Recipe s;
    s.width = s.height = 16;
    s.components = 4;
    s.in = JCS_CMYK;
    s.icc = profile;
    Bytes f = Encode(s, Samples(16, 16, 4, [](int x, int y) {
                         return Px{uint8_t(255 - x * 16), uint8_t(255 - y * 16), uint8_t(128 + x * 4),
                                                     uint8_t(255 - (x + y) * 4)};
                     }));
    Picture p;
    ASSERT_EQ(Decode(f, p), DecodeResult::Ok);
    EXPECT_TRUE(p.iccProfile.empty()) << "a CMYK profile must not be applied a second time";

    // Reference: the stored (Adobe-inverted) samples turned into ink amounts,
    // then the profile's own transform.
    Bytes raw = RawCmyk(f);
    for (uint8_t& v : raw) v = uint8_t(255 - v);
    cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_CMYK_8, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(t, nullptr);
    Bytes want(16 * 16 * 3);
    cmsDoTransform(t, raw.data(), want.data(), 16 * 16);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(srgb);
    int worst = 0, fromPlainFormula = 0;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t* w = &want[(y * 16 + x) * 3];
            Bgr got = At(p, x, y);
            worst = std::max(worst, Far(got, w[2], w[1], w[0]));
            const uint8_t* k = &raw[(y * 16 + x) * 4];
            int plainR = (255 - k[0]) * (255 - k[3]) / 255;
            fromPlainFormula = std::max(fromPlainFormula, std::abs(got.r - plainR));
        }
    EXPECT_LE(worst, 1);
    EXPECT_GT(fromPlainFormula, 20) << "the profile's cast should show";
}

namespace {

Bytes IccSegment(int seq, int count, const Bytes& part) {
    Bytes m(14 + part.size());
    std::memcpy(m.data(), "ICC_PROFILE", 12);
    m[12] = uint8_t(seq);
    m[13] = uint8_t(count);
    std::copy(part.begin(), part.end(), m.begin() + 14);
    return m;
}

}  // namespace

TEST(JpegDecode, IccProfileJoinedBySequenceNumber) {
    Bytes profile(3000);
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7 + i / 256);
    Bytes a(profile.begin(), profile.begin() + 1000), b(profile.begin() + 1000, profile.begin() + 2000),
        c(profile.begin() + 2000, profile.end());
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        bool kept;
    } cases[] = {
        {"in order", {IccSegment(1, 3, a), IccSegment(2, 3, b), IccSegment(3, 3, c)}, true},
        {"out of order", {IccSegment(2, 3, b), IccSegment(3, 3, c), IccSegment(1, 3, a)}, true},
        {"one missing", {IccSegment(1, 3, a), IccSegment(3, 3, c)}, false},
        {"repeated", {IccSegment(1, 3, a), IccSegment(2, 3, b), IccSegment(2, 3, b), IccSegment(3, 3, c)}, false},
        {"counts disagree", {IccSegment(1, 3, a), IccSegment(2, 4, b), IccSegment(3, 3, c)}, false},
        {"sequence zero", {IccSegment(0, 3, a), IccSegment(1, 3, b), IccSegment(2, 3, c)}, false},
    };
    for (const Case& k : cases) {
        Recipe s;
        for (const Bytes& seg : k.segments) s.markers.push_back({JPEG_APP0 + 2, seg});
        Picture p;
        ASSERT_EQ(Decode(QuadrantFile(s), p), DecodeResult::Ok) << k.name;
        if (k.kept)
            EXPECT_EQ(p.iccProfile, profile) << k.name;
        else
            EXPECT_TRUE(p.iccProfile.empty()) << k.name;
    }
}

TEST(JpegDecode, IccProfileOverTheCapIsIgnored) {
    constexpr size_t kPart = 65519;  // the most one APP2 segment holds
    size_t parts = limits::kMaxMetadataBytes / kPart + 1;
    Recipe s;
    s.width = s.height = 8;
    for (size_t i = 0; i < parts; ++i) s.markers.push_back({JPEG_APP0 + 2, IccSegment(int(i + 1), int(parts), Bytes(kPart, 0x42))});
    Picture p;
    ASSERT_EQ(Decode(QuadrantFile(s), p), DecodeResult::Ok);
    EXPECT_TRUE(p.iccProfile.empty());
}

namespace {

// "Exif\0\0" and a TIFF block whose IFD0 holds the orientation.
Bytes ExifSegment(int orientation) {
    Bytes m = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2};
    const uint8_t width[12] = {0x01, 0x00, 0, 3, 0, 0, 0, 1, 0, 16, 0, 0};
    const uint8_t orient[12] = {0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0};
    m.insert(m.end(), width, width + 12);
    m.insert(m.end(), orient, orient + 12);
    m.insert(m.end(), {0, 0, 0, 0});
    return m;
}

}  // namespace

TEST(JpegDecode, ExifOrientationReadAndAppliedByDecodePicture) {
    // 16 x 8, red on the left, blue on the right; stored turned 90 degrees
    // counter-clockwise, so orientation 6 shows red on top.
    Recipe s;
    s.width = 16;
    s.height = 8;
    s.markers.push_back({JPEG_APP0 + 1, ExifSegment(6)});
    Bytes f = Encode(s, Samples(16, 8, 3, [](int x, int) {
                         return x < 8 ? Px{255, 0, 0} : Px{0, 0, 255};
                     }));
    Picture raw;
    ASSERT_EQ(Decode(f, raw), DecodeResult::Ok);
    EXPECT_EQ(raw.orientation, 6);
    EXPECT_EQ(raw.width, 16u);

    Picture shown;
    ASSERT_EQ(DecodePicture(f.data(), f.size(), shown), DecodeResult::Ok);
    ASSERT_EQ(shown.width, 8u);
    ASSERT_EQ(shown.height, 16u);
    EXPECT_EQ(shown.orientation, 1);
    EXPECT_TRUE(Near(At(shown, 4, 2), 255, 0, 0, 8));
    EXPECT_TRUE(Near(At(shown, 4, 13), 0, 0, 255, 8));
}

TEST(JpegDecode, CutInsideTheScanKeepsTheTopRows) {
    Recipe s;
    s.width = s.height = 64;
    Bytes f = Encode(s, Samples(64, 64, 3, [](int, int y) {
                         return y < 32 ? Px{255, 0, 0} : Px{0, 0, 255};
                     }));
    size_t sos = FindSegment(f, 0xDA);
    ASSERT_GT(sos, 0u);
    Picture p;
    ASSERT_EQ(Decode(Truncate(f, sos + (f.size() - sos) / 2), p), DecodeResult::Truncated);
    ASSERT_EQ(p.width, 64u);
    ASSERT_EQ(p.height, 64u);
    EXPECT_TRUE(Near(At(p, 10, 0), 255, 0, 0, 8));
    EXPECT_TRUE(Near(At(p, 50, 15), 255, 0, 0, 8));
    EXPECT_TRUE(RowIsWhite(p, 63));
    // Rows are either decoded or blank from one row on: no grey filler.
    uint32_t firstBlank = 0;
    while (firstBlank < 64 && !RowIsWhite(p, firstBlank)) ++firstBlank;
    EXPECT_GE(firstBlank, 16u);
    for (uint32_t y = firstBlank; y < 64; ++y) EXPECT_TRUE(RowIsWhite(p, y)) << "row " << y;
}

TEST(JpegDecode, ProgressiveCutShowsWhatTheFirstScansHold) {
    Recipe s;
    s.width = s.height = 64;
    s.progressive = true;
    Bytes f = Encode(s, Samples(64, 64, 3, [](int, int y) {
                         return y < 32 ? Px{255, 0, 0} : Px{0, 0, 255};
                     }));
    // Keep the first two scans (DC of all components and the first AC band).
    size_t cut = 0;
    int scans = 0;
    for (size_t i = 0; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDA && ++scans == 3) cut = i;
    ASSERT_GT(cut, 0u);
    Picture p;
    ASSERT_EQ(Decode(Truncate(f, cut), p), DecodeResult::Truncated);
    EXPECT_TRUE(Near(At(p, 32, 8), 255, 0, 0, 40));
    EXPECT_TRUE(Near(At(p, 32, 56), 0, 0, 255, 40));
}

TEST(JpegDecode, ScanEndingBeforeThePictureDoesIsTruncated) {
    // The frame header claims more rows than the scan holds: the file's own
    // EOI comes early. Only rows with data are kept, and decoding stops
    // there instead of filling the rest with grey (a small file declaring
    // a huge picture stays cheap).
    for (bool progressive : {false, true}) {
        Recipe s;
        s.width = s.height = 16;
        s.progressive = progressive;
        Bytes f = Encode(s, Samples(16, 16, 3, [](int, int) { return Px{255, 0, 0}; }));
        size_t sof = FindSegment(f, progressive ? 0xC2 : 0xC0);
        ASSERT_GT(sof, 0u);
        f[sof + 5] = 0;
        f[sof + 6] = 200;  // height 200
        Picture p;
        ASSERT_EQ(Decode(f, p), DecodeResult::Truncated) << progressive;
        ASSERT_EQ(p.height, 200u);
        EXPECT_TRUE(Near(At(p, 8, 4), 255, 0, 0, 8)) << progressive;
        EXPECT_TRUE(RowIsWhite(p, 40)) << progressive;
        EXPECT_TRUE(RowIsWhite(p, 199)) << progressive;
    }
}

TEST(JpegDecode, ProgressiveCutInTheFirstScanKeepsTheRowsItReached) {
    Recipe s;
    s.width = s.height = 256;
    s.progressive = true;
    Bytes f = Encode(s, Samples(256, 256, 3, [](int x, int y) {
                         return Px{uint8_t(x), uint8_t(y), uint8_t(x ^ y)};
                     }));
    size_t first = FindSegment(f, 0xDA), second = 0;
    for (size_t i = first + 2; i + 1 < f.size() && !second; ++i)
        if (f[i] == 0xFF && f[i + 1] != 0 && f[i + 1] != 0xFF) second = i;  // the marker after the first scan
    ASSERT_GT(second, first);
    Picture p;
    ASSERT_EQ(Decode(Truncate(f, first + (second - first) / 2), p), DecodeResult::Truncated);
    EXPECT_FALSE(RowIsWhite(p, 0));
    EXPECT_TRUE(RowIsWhite(p, 255));
}

TEST(JpegDecode, CutPoints) {
    Bytes f = QuadrantFile(Recipe{});
    size_t sof = FindSegment(f, 0xC0), dht = FindSegment(f, 0xC4), sos = FindSegment(f, 0xDA);
    ASSERT_TRUE(sof > 0 && dht > sof && sos > dht);
    Picture whole;
    ASSERT_EQ(Decode(f, whole), DecodeResult::Ok);
    // Before the first scan's data there is no pixel at all; a byte into it,
    // libjpeg paints grey filler but no row is decoded, so the picture as a
    // whole is refused. (Two bytes: one would be too few for its 16 blocks.)
    struct Case {
        const char* name;
        size_t size;
        DecodeResult want;
    } cases[] = {
        {"signature only", 3, DecodeResult::Invalid},
        {"inside the frame header", sof + 6, DecodeResult::Invalid},
        {"after the frame header", dht + 10, DecodeResult::Invalid},
        {"right after the scan header", sos + 14, DecodeResult::Invalid},
        {"two bytes into the scan", sos + 16, DecodeResult::Truncated},
        {"without the end marker", f.size() - 2, DecodeResult::Ok},
    };
    for (const Case& c : cases) {
        Picture p;
        const Bytes cut = Truncate(f, c.size);
        ASSERT_EQ(Decode(cut, p), c.want) << c.name;
        if (c.want == DecodeResult::Truncated) {
            EXPECT_EQ(p.rowsDecoded, 0u) << c.name;
            Picture q;
            EXPECT_EQ(imaging::DecodePicture(cut.data(), cut.size(), q), DecodeResult::Invalid) << c.name;
            EXPECT_EQ(q.pixels.data(), nullptr) << c.name;
        }
        if (c.want == DecodeResult::Ok) {
            EXPECT_EQ(std::memcmp(p.Row(0), whole.Row(0), whole.stride * whole.height), 0) << c.name;
        }
        if (c.want == DecodeResult::Invalid) {
            EXPECT_EQ(p.pixels.data(), nullptr) << c.name;
        }
    }
}

namespace {

// A file's scans, each with the tables written just before it, so that one
// can be repeated or left out; `head` runs to the end of the frame header.
struct Split {
    Bytes head;
    std::vector<Bytes> scans;
};

Split SplitScans(const Bytes& f) {
    Split s;
    size_t at = 2, from = 0;
    while (at + 4 <= f.size() && f[at] == 0xFF && f[at + 1] != 0xD9) {
        const uint8_t m = f[at + 1];
        at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
        if (m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA) {
            s.head.assign(f.begin(), f.begin() + at);
            from = at;
        }
        if (m != 0xDA) continue;
        // The entropy-coded data ends at a marker other than a stuffed 0xFF or a restart.
        while (at + 1 < f.size() && !(f[at] == 0xFF && f[at + 1] != 0 && (f[at + 1] < 0xD0 || f[at + 1] > 0xD7)))
            ++at;
        s.scans.emplace_back(f.begin() + from, f.begin() + at);
        from = at;
    }
    return s;
}

// The head, then each scan of `runs` (index, times), then the end marker.
Bytes Join(const Split& s, const std::vector<std::pair<int, int>>& runs) {
    Bytes f = s.head;
    for (const auto& [scan, times] : runs)
        for (int i = 0; i < times; ++i) f.insert(f.end(), s.scans[size_t(scan)].begin(), s.scans[size_t(scan)].end());
    f.insert(f.end(), {0xFF, 0xD9});
    return f;
}

jpeg_scan_info Scan(std::initializer_list<int> components, int ss, int se, int ah, int al) {
    jpeg_scan_info scan{};
    for (int c : components) scan.component_index[scan.comps_in_scan++] = c;
    scan.Ss = ss;
    scan.Se = se;
    scan.Ah = ah;
    scan.Al = al;
    return scan;
}

// Refinements of one component's AC band down from Al = `levels`, after its
// DC and the band's first scan.
std::vector<jpeg_scan_info> Refinements(int levels) {
    std::vector<jpeg_scan_info> scans = {Scan({0}, 0, 0, 0, 0), Scan({0}, 1, 63, 0, levels)};
    for (int a = levels; a > 0; --a) scans.push_back(Scan({0}, 1, 63, a, a - 1));
    return scans;
}

Bytes GreyFile(std::vector<jpeg_scan_info> scans, int side = 64) {
    Recipe s;
    s.width = s.height = side;
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.scans = std::move(scans);
    return Encode(s, Samples(side, side, 1, [](int x, int y) { return Px{uint8_t(x * 3 + y * 2)}; }));
}

Bytes ColourFile(Recipe s) {
    s.width = s.height = 64;
    const int n = s.components;
    return Encode(s, Samples(64, 64, n, [](int x, int y) {
                      return Px{uint8_t(x * 4), uint8_t(y * 4), uint8_t(x ^ y), 60};
                  }));
}

// Any frame header's dimensions, the arithmetic ones too.
Bytes Sized(Bytes f, unsigned w, unsigned h) {
    for (uint8_t sof : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})
        if (size_t at = FindSegment(f, sof)) {
            f[at + 5] = uint8_t(h >> 8);
            f[at + 6] = uint8_t(h);
            f[at + 7] = uint8_t(w >> 8);
            f[at + 8] = uint8_t(w);
        }
    return f;
}

// Bytes after the first scan header: what a header's data checks count.
size_t EntropyBytes(const Bytes& f) {
    const size_t sos = FindSegment(f, 0xDA);
    return f.size() - (sos + 2 + (size_t(f[sos + 2]) << 8 | f[sos + 3]));
}

struct HeaderRead {
    DecodeResult result;
    Header header;
};

HeaderRead ReadHeader(const Bytes& f) {
    HeaderRead r;
    r.result = ReadJpegHeader(f.data(), f.size(), r.header);
    return r;
}

struct RefusalCase {
    const char* name;
    Bytes file;
    DecodeResult want;
    limits::Refusal why;  // None with Ok
};

// The header reader's verdict and the decoder's are one: a refusal gives
// its reason in both, and a file the header admits decodes at the header's
// size.
void ExpectHeaderAndDecoderAgree(const RefusalCase& c) {
    SCOPED_TRACE(c.name);
    const HeaderRead h = ReadHeader(c.file);
    ASSERT_EQ(h.result, c.want);
    EXPECT_EQ(h.header.refusal, c.why);
    Picture p;
    const DecodeResult d = Decode(c.file, p);
    if (c.want != DecodeResult::Ok) {
        EXPECT_EQ(d, c.want);
        EXPECT_EQ(p.refusal, c.why);
        EXPECT_EQ(p.pixels.data(), nullptr);
        return;
    }
    ASSERT_TRUE(Usable(d)) << int(d);
    EXPECT_EQ(p.width, h.header.width);
    EXPECT_EQ(p.height, h.header.height);
    EXPECT_GT(h.header.decodeBytes, 0u);
}

}  // namespace

TEST(JpegHeader, SizesOverTheLimitsAreRefusedByName) {
    const Bytes f = QuadrantFile(Recipe{});
    const RefusalCase cases[] = {
        {"60000 x 60000", Sized(f, 60000, 60000), DecodeResult::TooLarge, limits::Refusal::Pixels},
        {"16385 x 16385", Sized(f, 16385, 16385), DecodeResult::TooLarge, limits::Refusal::Pixels},
        // libjpeg's own limit is 65,500 a side.
        {"65535 x 4097", Sized(f, 65535, 4097), DecodeResult::TooLarge, limits::Refusal::Side},
        {"65520 x 8", Sized(f, 65520, 8), DecodeResult::TooLarge, limits::Refusal::Side},
        // 2^18 luminance blocks from a file that carries a few hundred bytes.
        {"4096 x 4096 from 600 bytes", Sized(f, 4096, 4096), DecodeResult::TooLarge, limits::Refusal::Data},
    };
    for (const RefusalCase& c : cases) {
        ExpectHeaderAndDecoderAgree(c);
        // Cut before the scan: refused all the same.
        Picture p;
        EXPECT_FALSE(imaging::Usable(Decode(Truncate(c.file, FindSegment(c.file, 0xC4) + 4), p))) << c.name;
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
}

// What real encoders write passes the work bound: libjpeg's progressions,
// a scan per component, and an optimiser's (two bands for each component at
// a lowered precision, three refinements of the luminance and two of the
// colour).
TEST(JpegHeader, ProgressionsRealEncodersWritePass) {
    auto optimised = [](int components) {
        std::vector<jpeg_scan_info> scans;
        scans.push_back(components == 3 ? Scan({0, 1, 2}, 0, 0, 0, 0) : Scan({0}, 0, 0, 0, 0));
        for (int c = 0; c < components; ++c) {
            const int levels = c == 0 ? 3 : 2;
            scans.push_back(Scan({c}, 1, 8, 0, levels));
            scans.push_back(Scan({c}, 9, 63, 0, levels));
            for (int a = levels; a > 0; --a) scans.push_back(Scan({c}, 1, 63, a, a - 1));
        }
        return scans;
    };
    Recipe grey;
    grey.components = 1;
    grey.in = JCS_GRAYSCALE;
    grey.progressive = true;
    Recipe colour420;
    colour420.progressive = true;
    colour420.lumaSampling = 2;
    Recipe colour444 = colour420;
    colour444.lumaSampling = 1;
    Recipe cmyk = colour444;
    cmyk.components = 4;
    cmyk.in = JCS_CMYK;
    Recipe perComponent;
    perComponent.scans = {Scan({0}, 0, 63, 0, 0), Scan({1}, 0, 63, 0, 0), Scan({2}, 0, 63, 0, 0)};
    Recipe optimisedColour = colour420;
    optimisedColour.progressive = false;
    optimisedColour.scans = optimised(3);
    Recipe arithmetic = colour420;
    arithmetic.arithmetic = true;
    const RefusalCase cases[] = {
        {"libjpeg's grey progression, 6 scans", ColourFile(grey), DecodeResult::Ok, limits::Refusal::None},
        {"libjpeg's colour progression, 4:2:0", ColourFile(colour420), DecodeResult::Ok, limits::Refusal::None},
        {"libjpeg's colour progression, 4:4:4", ColourFile(colour444), DecodeResult::Ok, limits::Refusal::None},
        {"libjpeg's CMYK progression, 18 scans", ColourFile(cmyk), DecodeResult::Ok, limits::Refusal::None},
        {"libjpeg's progression, arithmetic-coded", ColourFile(arithmetic), DecodeResult::Ok, limits::Refusal::None},
        {"a sequential scan per component", ColourFile(perComponent), DecodeResult::Ok, limits::Refusal::None},
        {"an optimiser's, grey", GreyFile(optimised(1)), DecodeResult::Ok, limits::Refusal::None},
        {"an optimiser's, colour", ColourFile(optimisedColour), DecodeResult::Ok, limits::Refusal::None},
    };
    for (const RefusalCase& c : cases) ExpectHeaderAndDecoderAgree(c);
}

// A pass is a scan over the blocks of its components; a refinement of a band
// of AC coefficients weighs 1 + its width / 32; 20 passes at most, and 100
// scans.
TEST(JpegHeader, WorkOverTheBoundIsRefused) {
    // DC, then the AC band's first scan as often as asked (legal, and silent:
    // it only overwrites what it decoded before).
    const Split firsts = SplitScans(GreyFile({Scan({0}, 0, 0, 0, 0), Scan({0}, 1, 63, 0, 0)}));
    ASSERT_EQ(firsts.scans.size(), 2u);
    // Colour 4:2:0, DC for all, then the AC band of each component: a scan
    // of one colour component is a sixth of a pass, so only the scan count
    // stops a long run of them.
    Recipe colour;
    colour.lumaSampling = 2;
    colour.scans = {Scan({0, 1, 2}, 0, 0, 0, 0), Scan({1}, 1, 63, 0, 0), Scan({0}, 1, 63, 0, 0),
                    Scan({2}, 1, 63, 0, 0)};
    const Split chroma = SplitScans(ColourFile(colour));
    ASSERT_EQ(chroma.scans.size(), 4u);
    // One scan per coefficient and a refinement of each: 127 scans, all legal.
    std::vector<jpeg_scan_info> perCoefficient = {Scan({0}, 0, 0, 0, 0)};
    for (int k = 1; k < 64; ++k) perCoefficient.push_back(Scan({0}, k, k, 0, 1));
    for (int k = 1; k < 64; ++k) perCoefficient.push_back(Scan({0}, k, k, 1, 0));
    const Bytes perCoefficientFile = GreyFile(perCoefficient, 16);
    const Split many = SplitScans(perCoefficientFile);
    ASSERT_EQ(many.scans.size(), 127u);
    std::vector<std::pair<int, int>> refinedOver;
    for (int i = 0; i < 64; ++i) refinedOver.push_back({i, 1});
    refinedOver.push_back({126, 5000});
    const RefusalCase cases[] = {
        {"DC and 19 scans of the AC band: 20 passes", Join(firsts, {{0, 1}, {1, 19}}), DecodeResult::Ok,
         limits::Refusal::None},
        {"DC and 20 scans of the AC band: 21 passes", Join(firsts, {{0, 1}, {1, 20}}), DecodeResult::TooLarge,
         limits::Refusal::Work},
        // 1 + 1 + 6 x (1 + 63 / 32) = 19.8 passes over 8 scans; 7 refinements, 22.8.
        {"6 refinements of coefficients 1 to 63", GreyFile(Refinements(6)), DecodeResult::Ok, limits::Refusal::None},
        {"7 refinements of coefficients 1 to 63", GreyFile(Refinements(7)), DecodeResult::TooLarge,
         limits::Refusal::Work},
        {"100 scans, most of one colour component", Join(chroma, {{0, 1}, {1, 97}, {2, 1}, {3, 1}}), DecodeResult::Ok,
         limits::Refusal::None},
        {"101 scans, most of one colour component", Join(chroma, {{0, 1}, {1, 98}, {2, 1}, {3, 1}}),
         DecodeResult::TooLarge, limits::Refusal::Work},
        {"a scan and a refinement for each coefficient", perCoefficientFile, DecodeResult::TooLarge,
         limits::Refusal::Work},
        // Small: the last, empty refinement scan over and over.
        {"5000 empty refinement scans", Join(many, refinedOver), DecodeResult::TooLarge, limits::Refusal::Work},
    };
    for (const RefusalCase& c : cases) ExpectHeaderAndDecoderAgree(c);
}

namespace {

// White, grey, arithmetic-coded at quality 75, with a photograph-like
// patch of `patchWidth` x `patchHeight` in the middle: a product shot, a
// logo on a page.
Bytes OnWhite(int width, int height, int patchWidth, int patchHeight) {
    Recipe s;
    s.width = width;
    s.height = height;
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.arithmetic = true;
    s.quality = 75;
    std::mt19937 rng(11);
    const int left = (width - patchWidth) / 2, top = (height - patchHeight) / 2;
    return EncodeRows(s, [&](int y, uint8_t* row) {
        std::memset(row, 255, size_t(width));
        if (y < top || y >= top + patchHeight) return;
        for (int x = left; x < left + patchWidth; ++x)
            row[x] = uint8_t(60 + (x / 7) % 90 + (y / 5) % 60 + int(rng() % 24));
    });
}

}  // namespace

// Arithmetic coding has no best case to bound the data by (a flat picture
// of any size takes a dozen bytes), so past a 4096 x 4096 picture a file
// must carry a byte for each 1024 luminance blocks.
TEST(JpegHeader, ArithmeticCodedDataBound) {
    Recipe flat;
    flat.width = flat.height = 64;
    flat.arithmetic = true;
    const Bytes small = Encode(flat, Samples(64, 64, 3, [](int, int) { return Px{200, 120, 40}; }));
    ASSERT_LT(EntropyBytes(small), 40u);
    // Beyond the free size: 513 x 512 blocks need 257 bytes of data.
    const Bytes over = Sized(small, 4104, 4096);
    auto padded = [&](size_t entropy) {
        Bytes f = over;
        f.resize(f.size() + entropy - EntropyBytes(over), 0);
        return f;
    };
    Recipe huffman = flat;
    huffman.arithmetic = false;
    const Bytes huffmanSmall = Encode(huffman, Samples(64, 64, 3, [](int, int) { return Px{200, 120, 40}; }));
    const RefusalCase cases[] = {
        {"flat, 4096 x 4096 in a dozen bytes", Sized(small, 4096, 4096), DecodeResult::Ok, limits::Refusal::None},
        {"flat, 4104 x 4096 in a dozen bytes", over, DecodeResult::TooLarge, limits::Refusal::Data},
        {"4104 x 4096 with 256 bytes", padded(256), DecodeResult::TooLarge, limits::Refusal::Data},
        {"4104 x 4096 with 257 bytes", padded(257), DecodeResult::Ok, limits::Refusal::None},
        {"flat, 16384 x 16384, as cjpeg -arithmetic writes it", Sized(small, 16384, 16384), DecodeResult::TooLarge,
         limits::Refusal::Data},
        // Huffman's bound for comparison: 8 blocks a byte at any size.
        {"Huffman, 4096 x 4096 in 600 bytes", Sized(huffmanSmall, 4096, 4096), DecodeResult::TooLarge,
         limits::Refusal::Data},
    };
    for (const RefusalCase& c : cases) ExpectHeaderAndDecoderAgree(c);

    // The free size decodes to what the data holds.
    Picture p;
    ASSERT_EQ(Decode(Sized(small, 4096, 4096), p), DecodeResult::Ok);
    EXPECT_TRUE(Near(At(p, 0, 0), 200, 120, 40, 3));
    EXPECT_TRUE(Near(At(p, 4095, 4095), 200, 120, 40, 3));

    // The most compressible honest pictures past the free size: a small
    // picture on a large white page.
    const struct {
        int width, height, patchWidth, patchHeight;
    } pages[] = {{8000, 8000, 600, 400}, {8000, 8000, 300, 200}, {16384, 16384, 600, 400}};
    for (const auto& g : pages) {
        const Bytes page = OnWhite(g.width, g.height, g.patchWidth, g.patchHeight);
        const HeaderRead h = ReadHeader(page);
        EXPECT_EQ(h.result, DecodeResult::Ok) << g.width;
        const double blocks = double((g.width + 7) / 8) * ((g.height + 7) / 8);
        std::printf("  arithmetic %d x %d on white %d x %d: %zu bytes, %.0f luminance blocks a byte\n", g.patchWidth,
                    g.patchHeight, g.width, g.height, EntropyBytes(page), blocks / double(EntropyBytes(page)));
    }
}

namespace {

Bytes Inserted(Bytes f, size_t at, std::initializer_list<uint8_t> bytes) {
    f.insert(f.begin() + ptrdiff_t(at), bytes);
    return f;
}

// 101 progressive scans whose first has a restart after every block, and
// in front of its first restart a reserved marker with what would be a
// length of 65,535: libjpeg drops the marker there and reads on through
// every scan, so a count that skipped the "segment" would miss them all.
Bytes ScansBehindAReservedMarker() {
    Recipe s;
    s.width = s.height = 64;
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.restartInterval = 1;
    s.scans = {Scan({0}, 0, 0, 0, 0), Scan({0}, 1, 63, 0, 0)};
    const Split split =
        SplitScans(Encode(s, Samples(64, 64, 1, [](int x, int y) { return Px{uint8_t(x * 3 + y)}; })));
    Bytes f = Join(split, {{0, 1}, {1, 100}});
    const size_t sos = FindSegment(f, 0xDA);
    size_t restart = sos + 2;
    while (!(f[restart] == 0xFF && f[restart + 1] == 0xD0)) ++restart;
    return Inserted(f, restart, {0xFF, 0x05, 0xFF, 0xFF});
}

}  // namespace

// The header reader goes as far as libjpeg does, so the two agree on every
// oddity of the markers: what one takes, the other decodes at that size.
TEST(JpegHeader, MarkerOdditiesReadAlikeByTheHeaderAndTheDecoder) {
    const Bytes f = QuadrantFile(Recipe{});
    const size_t sof = FindSegment(f, 0xC0), sos = FindSegment(f, 0xDA);
    ASSERT_TRUE(sof > 0 && sos > sof);
    Bytes noHeight = f;
    noHeight[sof + 5] = noHeight[sof + 6] = 0;  // the height left to a DNL marker
    Recipe two;
    two.components = 2;
    two.in = JCS_UNKNOWN;
    const Bytes twoComponents =
        Encode(two, Samples(32, 32, 2, [](int x, int y) { return Px{uint8_t(x), uint8_t(y)}; }));
    const RefusalCase cases[] = {
        {"a junk byte before the frame header", Inserted(f, sof, {0x00}), DecodeResult::Ok, limits::Refusal::None},
        {"fill bytes before the frame header", Inserted(f, sof, {0xFF, 0xFF, 0xFF}), DecodeResult::Ok,
         limits::Refusal::None},
        {"junk before the first scan", Inserted(f, sos, {0x12, 0x34, 0x56}), DecodeResult::Ok, limits::Refusal::None},
        {"a restart marker between segments", Inserted(f, sof, {0xFF, 0xD0}), DecodeResult::Ok, limits::Refusal::None},
        {"an unknown application segment and a comment",
         Inserted(f, sof, {0xFF, 0xE7, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xFE, 0x00, 0x05, 'a', 'b', 'c'}),
         DecodeResult::Ok, limits::Refusal::None},
        {"a reserved marker between segments", Inserted(f, sof, {0xFF, 0x05}), DecodeResult::Invalid,
         limits::Refusal::BadHeader},
        {"a second start of image", Inserted(f, sof, {0xFF, 0xD8}), DecodeResult::Invalid, limits::Refusal::BadHeader},
        {"the end of the image before the frame", Inserted(f, sof, {0xFF, 0xD9}), DecodeResult::Invalid,
         limits::Refusal::BadHeader},
        // libjpeg would skip it; the signature is three bytes, FF D8 FF.
        {"junk right after the start of image", Inserted(f, 2, {0x00}), DecodeResult::Invalid,
         limits::Refusal::NotAPicture},
        {"a height given later (DNL)", noHeight, DecodeResult::Invalid, limits::Refusal::BadHeader},
        {"two components, no colour space", twoComponents, DecodeResult::Invalid, limits::Refusal::Unsupported},
        {"101 scans behind a reserved marker in a scan", ScansBehindAReservedMarker(), DecodeResult::TooLarge,
         limits::Refusal::Work},
    };
    Picture whole;
    ASSERT_EQ(Decode(f, whole), DecodeResult::Ok);
    for (const RefusalCase& c : cases) {
        ExpectHeaderAndDecoderAgree(c);
        Picture p;
        if (c.want == DecodeResult::Ok && Decode(c.file, p) == DecodeResult::Ok) {
            EXPECT_EQ(std::memcmp(p.Row(0), whole.Row(0), whole.stride * whole.height), 0) << c.name;
        }
    }
}


// The header's decodeBytes, which a host budgets memory by, is never below
// what the decode holds at its peak: a multi-scan file's coefficient
// buffer, CMYK's rows and a turned picture's copy included.
TEST(JpegHeader, DecodeBytesCoverTheDecode) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are not the decoder's";
#endif
    const int w = 1600, h = 1200;
    auto file = [&](Recipe s) {
        s.width = w;
        s.height = h;
        const int n = s.components;
        std::mt19937 rng(5);
        return EncodeRows(s, [&](int y, uint8_t* row) {
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < n; ++k) row[x * n + k] = uint8_t((x / 5 + y / 3 + 40 * k) % 200 + int(rng() % 16));
        });
    };
    Recipe baseline;
    baseline.lumaSampling = 2;
    Recipe progressive444;
    progressive444.progressive = true;
    Recipe grey;
    grey.components = 1;
    grey.in = JCS_GRAYSCALE;
    grey.progressive = true;
    Recipe cmyk = progressive444;
    cmyk.components = 4;
    cmyk.in = JCS_CMYK;
    Recipe turned = baseline;
    turned.markers.push_back({JPEG_APP0 + 1, ExifSegment(6)});
    Recipe turnedProgressive = progressive444;
    turnedProgressive.markers.push_back({JPEG_APP0 + 1, ExifSegment(8)});
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"baseline 4:2:0", file(baseline)},
        {"progressive 4:4:4", file(progressive444)},
        {"progressive grey", file(grey)},
        {"progressive CMYK", file(cmyk)},
        {"baseline, stored turned", file(turned)},
        {"progressive, stored turned", file(turnedProgressive)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderRead r = ReadHeader(c.file);
        ASSERT_EQ(r.result, DecodeResult::Ok);
        const long long peak = testing_support::PeakGrowth([&] {
            Picture p;
            return Usable(DecodePicture(c.file.data(), c.file.size(), p));
        });
        if (peak == -1) GTEST_SKIP() << "no /proc/self/clear_refs to measure the peak with";
        ASSERT_GT(peak, 0);
        EXPECT_LE(uint64_t(peak), r.header.decodeBytes);
        std::printf("  %-28s peak %6.1f MiB, decodeBytes %6.1f MiB\n", c.name, peak / 1048576.0,
                    r.header.decodeBytes / 1048576.0);
    }
}

TEST(JpegDecode, FloodOfCorruptDataWarningsStopsDecoding) {
    // A restart marker after every MCU. In the lower half each one is
    // numbered one ahead of what the decoder expects next: libjpeg warns,
    // decodes an empty interval, takes the marker at the following restart
    // and meets the same again, to the end of the picture.
    Recipe s;
    s.width = s.height = 512;
    s.restartInterval = 1;
    Bytes f = Encode(s, Samples(512, 512, 3, [](int x, int y) {
                         return Px{uint8_t(x), uint8_t(y), uint8_t(x ^ y)};
                     }));
    const size_t sos = FindSegment(f, 0xDA);
    Bytes flood = f;
    int index = 0, renumbered = 0, expected = 0;
    for (size_t i = sos + 2; i + 1 < flood.size(); ++i) {
        if (flood[i] != 0xFF || flood[i + 1] < 0xD0 || flood[i + 1] > 0xD7) continue;
        if (i > sos + (f.size() - sos) / 2) {
            flood[i + 1] = uint8_t(0xD0 + (expected + 1) % 8);
            expected = (expected + 2) % 8;
            ++renumbered;
        } else {
            expected = (index + 1) % 8;
        }
        ++index;
    }
    ASSERT_GT(renumbered, 1500);
    Picture whole, p;
    ASSERT_EQ(Decode(f, whole), DecodeResult::Ok);
    ASSERT_EQ(Decode(flood, p), DecodeResult::Truncated);
    EXPECT_EQ(std::memcmp(p.Row(0), whole.Row(0), p.stride * 100), 0) << "rows before the damage";
    EXPECT_TRUE(RowIsWhite(p, 511)) << "decoding should have stopped before the end";
}

TEST(JpegDecode, DamagedFilesNeverFail) {
    // Every prefix, and single-byte damage all over, of a small file with
    // restart markers and an EXIF block: results stay clean results.
    Recipe s;
    s.width = 24;
    s.height = 16;
    s.restartInterval = 2;
    s.markers.push_back({JPEG_APP0 + 1, ExifSegment(3)});
    Bytes f = QuadrantFile(s);
    for (size_t n = 0; n <= f.size(); ++n) {
        Picture p;
        DecodeResult r = Decode(Truncate(f, n), p);
        if (Usable(r)) {
            EXPECT_EQ(p.width, 24u) << n;
            EXPECT_NE(p.pixels.data(), nullptr) << n;
        } else {
            EXPECT_EQ(p.pixels.data(), nullptr) << n;
        }
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes d = f;
        d[3 + rng() % (d.size() - 3)] = uint8_t(rng());
        if (i % 3 == 0) d[3 + rng() % (d.size() - 3)] = 0xFF;
        Picture p;
        DecodeResult r = Decode(d, p);
        if (Usable(r)) {
            EXPECT_NE(p.pixels.data(), nullptr);
        }
    }
}

// ---- encoder ----

namespace {

// A photo-like 24-bit picture: smooth colour fields, edges and fine noise.
Bytes PhotoBgr(int w, int h) {
    Bytes px(size_t(w) * h * 3);
    std::mt19937 rng(1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            int n = int(rng() % 9) - 4;
            bool disc = (x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (w / 5) * (w / 5);
            p[0] = uint8_t(std::clamp(60 + 120 * y / h + n + (disc ? 60 : 0), 0, 255));
            p[1] = uint8_t(std::clamp(90 + 80 * x / w + n, 0, 255));
            p[2] = uint8_t(std::clamp(200 - 100 * (x + y) / (w + h) + n - (disc ? 80 : 0), 0, 255));
        }
    return px;
}

struct Sampling {
    int lumaH, lumaV;
};

Sampling LumaSampling(const Bytes& f) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.data(), f.size());
    jpeg_read_header(&d, TRUE);
    Sampling s{d.comp_info[0].h_samp_factor, d.comp_info[0].v_samp_factor};
    for (int i = 1; i < d.num_components; ++i) EXPECT_EQ(d.comp_info[i].h_samp_factor, 1);
    jpeg_destroy_decompress(&d);
    return s;
}

}  // namespace

TEST(JpegEncode, RoundTripIsPlainBaselineJfif) {
    Bytes px = PhotoBgr(500, 500);
    struct Case {
        int quality;
        int luma;
    } cases[] = {{90, 1}, {100, 1}, {89, 2}, {75, 2}};
    for (const Case& c : cases) {
        Bytes f;
        ASSERT_TRUE(EncodeJpeg(px.data(), 1500, 500, 500, c.quality, f)) << c.quality;
        ASSERT_GT(f.size(), 1000u);
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1], 0xD8);
        EXPECT_EQ(f[f.size() - 2], 0xFF);
        EXPECT_EQ(f[f.size() - 1], 0xD9);
        ASSERT_EQ(f[2], 0xFF);
        ASSERT_EQ(f[3], 0xE0);
        EXPECT_EQ(std::memcmp(&f[6], "JFIF\0", 5), 0);
        for (uint8_t m : Markers(f)) {
            EXPECT_FALSE(m >= 0xE1 && m <= 0xEF) << "APP" << (m - 0xE0) << " at q" << c.quality;
            EXPECT_NE(m, 0xFE) << "comment at q" << c.quality;
            EXPECT_FALSE(m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xCC) << "not baseline at q" << c.quality;
        }
        Sampling s = LumaSampling(f);
        EXPECT_EQ(s.lumaH, c.luma) << c.quality;
        EXPECT_EQ(s.lumaV, c.luma) << c.quality;

        Picture p;
        ASSERT_EQ(Decode(f, p), DecodeResult::Ok);
        ASSERT_EQ(p.width, 500u);
        ASSERT_EQ(p.height, 500u);
        double sum = 0;
        for (uint32_t y = 0; y < 500; ++y)
            for (uint32_t x = 0; x < 1500; ++x) sum += std::abs(int(p.Row(y)[x]) - int(px[y * 1500 + x]));
        EXPECT_LT(sum / (500.0 * 1500), c.quality >= 90 ? 3.5 : 6.0) << c.quality;
    }
}

TEST(JpegEncode, OptimisedTablesAreSmallerThanStandardOnes) {
    Bytes px = PhotoBgr(200, 200);
    Bytes ours;
    ASSERT_TRUE(EncodeJpeg(px.data(), 600, 200, 200, 90, ours));
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = c.image_height = 200;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < 200) {
        JSAMPROW row = px.data() + size_t(c.next_scanline) * 600;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    EXPECT_LT(ours.size(), size);
    std::free(buffer);
}

TEST(JpegEncode, BottomUpRowsGiveTheSameFile) {
    const int w = 37, h = 23;  // odd sizes: partial MCUs and padded rows
    Bytes top = PhotoBgr(w, h);
    const size_t stride = (w * 3 + 3) & ~3;
    Bytes bottomUp(stride * h, 0xCD);
    for (int y = 0; y < h; ++y) std::memcpy(&bottomUp[(h - 1 - y) * stride], &top[size_t(y) * w * 3], w * 3);
    Bytes a, b;
    ASSERT_TRUE(EncodeJpeg(top.data(), w * 3, w, h, 90, a));
    ASSERT_TRUE(EncodeJpeg(&bottomUp[(h - 1) * stride], -ptrdiff_t(stride), w, h, 90, b));
    EXPECT_EQ(a, b);
}

TEST(JpegEncode, QualityClampedAndBadArgumentsRefused) {
    Bytes px = PhotoBgr(40, 40);
    Bytes q1, q0, q100, q1000;
    ASSERT_TRUE(EncodeJpeg(px.data(), 120, 40, 40, 1, q1));
    ASSERT_TRUE(EncodeJpeg(px.data(), 120, 40, 40, -20, q0));
    ASSERT_TRUE(EncodeJpeg(px.data(), 120, 40, 40, 100, q100));
    ASSERT_TRUE(EncodeJpeg(px.data(), 120, 40, 40, 1000, q1000));
    EXPECT_EQ(q1, q0);
    EXPECT_EQ(q100, q1000);
    EXPECT_LT(q1.size(), q100.size());

    Bytes out = {1, 2, 3};
    EXPECT_FALSE(EncodeJpeg(nullptr, 120, 40, 40, 90, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(EncodeJpeg(px.data(), 120, 0, 40, 90, out));
    EXPECT_FALSE(EncodeJpeg(px.data(), 120, 40, 0, 90, out));
    EXPECT_FALSE(EncodeJpeg(px.data(), 120, 70000, 1, 90, out));
}

TEST(JpegEncode, LargePictureGrowsTheOutputBuffer) {
    // Noise compresses badly: the file outgrows the first buffer guess.
    const int w = 300, h = 200;
    Bytes px(size_t(w) * h * 3);
    std::mt19937 rng(3);
    for (uint8_t& v : px) v = uint8_t(rng());
    Bytes f;
    ASSERT_TRUE(EncodeJpeg(px.data(), w * 3, w, h, 100, f));
    EXPECT_GT(f.size(), size_t(w) * h / 4 + 16384);
    Picture p;
    ASSERT_EQ(Decode(f, p), DecodeResult::Ok);
    EXPECT_EQ(p.width, unsigned(w));
}

namespace {



}  // namespace

// With lcms2 missing, a profile that would change the colours refuses the
// picture where colour management was asked for, as a missing decoder
// library does; sRGB and no profile decode as before.
TEST(JpegDecode, WithoutLcmsAProfileThatChangesColoursRefusesThePicture) {
    auto rgb = [](const Bytes& icc) {
        Recipe s;
        s.width = s.height = 16;
        s.icc = icc;
        return Encode(s, Samples(16, 16, 3, [](int x, int y) { return Px{uint8_t(x * 16), uint8_t(y * 16), 200}; }));
    };
    auto cmyk = [](const Bytes& icc) {
        Recipe s;
        s.width = s.height = 16;
        s.components = 4;
        s.in = JCS_CMYK;
        s.icc = icc;
        return Encode(s, Samples(16, 16, 4, [](int x, int) { return Px{uint8_t(x * 16), 40, 90, 200}; }));
    };
    const struct {
        const char* name;
        Bytes file;
        bool decodes;
        bool asksForLcms;
    } cases[] = {
        {"RGB, wide-gamut profile", rgb(testing_support::WideRgbProfile()), false, true},
        {"RGB, sRGB profile", rgb(testing_support::SavedProfile(cmsCreate_sRGBProfile())), true, true},
        // Most pictures: lcms2 is not loaded for them.
        {"RGB, no profile", rgb({}), true, false},
        {"CMYK, its profile", cmyk(MakeCmykProfile()), false, true},
        {"CMYK, no profile", cmyk({}), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seam::Reset();
        seam::Fail("dlopen lcms2", seam::kEveryCall);
        Picture p;
        EXPECT_EQ(imaging::Usable(DecodePicture(c.file.data(), c.file.size(), p, true)), c.decodes);
        EXPECT_EQ(p.pixels.data() != nullptr, c.decodes);
        EXPECT_EQ(seam::CallCount("dlopen lcms2") > 0, c.asksForLcms);
        // Without colour management asked for, the profile plays no part.
        Picture q;
        EXPECT_EQ(DecodePicture(c.file.data(), c.file.size(), q, false), DecodeResult::Ok);
        seam::Reset();
        Picture r;
        EXPECT_EQ(DecodePicture(c.file.data(), c.file.size(), r, true), DecodeResult::Ok) << "with lcms2";
    }
}
