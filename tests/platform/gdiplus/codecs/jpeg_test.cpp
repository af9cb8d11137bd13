// JPEG decoding and encoding. Most inputs are written here with libjpeg
// itself, so that each case controls exactly the feature it is about.
#include <gtest/gtest.h>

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

#include "platform/gdiplus/codecs/decoder.h"
#include "platform/seam/seam.h"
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

struct Marker {
    int code;
    Bytes payload;
};

// What one test file is made of.
struct Recipe {
    int width = 32, height = 32;
    int components = 3;
    J_COLOR_SPACE in = JCS_RGB;
    J_COLOR_SPACE space = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for `in`
    bool adobe = true;                  // Adobe APP14 for CMYK / YCCK
    bool progressive = false;
    int quality = 95;
    int lumaSampling = 1;
    unsigned restartInterval = 0;
    std::vector<jpeg_scan_info> scans;
    Bytes icc;
    std::vector<Marker> markers;
};

// Samples in the input colour space, `components` per pixel.
Bytes Encode(const Recipe& s, const Bytes& samples) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = s.width;
    c.image_height = s.height;
    c.input_components = s.components;
    c.in_color_space = s.in;
    jpeg_set_defaults(&c);
    if (s.space != JCS_UNKNOWN) jpeg_set_colorspace(&c, s.space);
    jpeg_set_quality(&c, s.quality, TRUE);
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = s.lumaSampling;
    c.write_Adobe_marker = s.adobe;
    c.restart_interval = s.restartInterval;
    if (s.progressive) jpeg_simple_progression(&c);
    if (!s.scans.empty()) {
        c.scan_info = s.scans.data();
        c.num_scans = int(s.scans.size());
    }
    jpeg_start_compress(&c, TRUE);
    if (!s.icc.empty()) jpeg_write_icc_profile(&c, s.icc.data(), unsigned(s.icc.size()));
    for (const Marker& m : s.markers) jpeg_write_marker(&c, m.code, m.payload.data(), unsigned(m.payload.size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + size_t(c.next_scanline) * s.width * s.components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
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
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 4.3);
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(clut, CastSampler, nullptr, 0);
    // Identity curves around the grid: the shape the v4 AToB tag is saved in.
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(lut, cmsAT_END, clut);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsCloseProfile(p);
    return out;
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

TEST(JpegDecode, DeclaredSizeOverTheLimitIsRefused) {
    Bytes f = QuadrantFile(Recipe{});
    size_t sof = FindSegment(f, 0xC0);
    ASSERT_GT(sof, 0u);
    struct Case {
        unsigned w, h;
    } cases[] = {{60000, 60000}, {16385, 16385}, {65535, 4097}};
    for (const Case& c : cases) {
        Bytes big = f;
        big[sof + 5] = uint8_t(c.h >> 8);
        big[sof + 6] = uint8_t(c.h);
        big[sof + 7] = uint8_t(c.w >> 8);
        big[sof + 8] = uint8_t(c.w);
        Picture p;
        EXPECT_EQ(Decode(big, p), DecodeResult::TooLarge) << c.w << " x " << c.h;
        EXPECT_EQ(p.pixels.data(), nullptr);
        // Cut before the scan: refused all the same.
        EXPECT_FALSE(imaging::Usable(Decode(Truncate(big, FindSegment(big, 0xC4) + 4), p)));
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
}

namespace {

// A greyscale progressive script with one scan per AC coefficient and a
// refinement of each: 1 + 63 * 2 scans, all valid.
std::vector<jpeg_scan_info> ManyScans() {
    std::vector<jpeg_scan_info> scans;
    scans.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0, 0, 0, 0}, k, k, 0, 1});
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0, 0, 0, 0}, k, k, 1, 0});
    return scans;
}

}  // namespace

TEST(JpegDecode, TooManyScansRefused) {
    Recipe s;
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.width = s.height = 16;
    Bytes grey = Samples(16, 16, 1, [](int x, int y) { return Px{uint8_t(x * 16 + y)}; });

    s.progressive = true;  // the usual script: a handful of scans
    Picture p;
    EXPECT_EQ(Decode(Encode(s, grey), p), DecodeResult::Ok);

    s.progressive = false;
    s.scans = ManyScans();
    Bytes many = Encode(s, grey);
    EXPECT_EQ(Decode(many, p), DecodeResult::Invalid);

    // The same attack made small: one empty refinement scan repeated.
    size_t last = 0;
    for (size_t i = 0; i + 1 < many.size(); ++i)
        if (many[i] == 0xFF && many[i + 1] == 0xDA) last = i;
    size_t table = last;  // each scan carries its own Huffman table just before it
    while (table > 0 && !(many[table] == 0xFF && many[table + 1] == 0xC4)) --table;
    ASSERT_GT(table, 0u);
    Bytes repeated(many.begin(), many.begin() + FindSegment(many, 0xDA));
    Bytes scan(many.begin() + table, many.end() - 2);
    for (int i = 0; i < 5000; ++i) repeated.insert(repeated.end(), scan.begin(), scan.end());
    repeated.insert(repeated.end(), {0xFF, 0xD9});
    EXPECT_EQ(Decode(repeated, p), DecodeResult::Invalid);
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

Bytes SavedProfile(cmsHPROFILE p) {
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(p, nullptr, &size));
    Bytes out(size);
    EXPECT_TRUE(cmsSaveProfileToMem(p, out.data(), &size));
    cmsCloseProfile(p);
    return out;
}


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
        {"RGB, sRGB profile", rgb(SavedProfile(cmsCreate_sRGBProfile())), true, true},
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
