// StretchDIBits: argument rules, clipping and the source origin, the nearest
// pixel modes, and the halftone area average checked against an exact one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/gdi/wingdi.h"
#include "platform/posix/seam/seam.h"
#include "tests/platform/posix/gdi/gdi_test_util.h"

using gdi_test::Dib;
using gdi_test::Info;
using gdi_test::Stride;

namespace {

using Bgr = std::array<int, 3>;

// A source picture in memory, addressed from its top-left corner.
struct Source {
    Info info;
    std::vector<BYTE> bits;
    int width, height, bpp;
    Source(int w, int h, int bitsPerPixel = 24, bool topDown = false)
        : info(w, topDown ? -h : h, WORD(bitsPerPixel)),
          bits(size_t(Stride(bitsPerPixel, w)) * size_t(h), 0),
          width(w),
          height(h),
          bpp(bitsPerPixel / 8) {}
    BYTE* At(int x, int y) {
        const bool topDown = info.header().biHeight < 0;
        return &bits[size_t(topDown ? y : height - 1 - y) * size_t(Stride(bpp * 8, width)) + size_t(x) * size_t(bpp)];
    }
    void Set(int x, int y, const Bgr& c) {
        for (int k = 0; k < 3; ++k) At(x, y)[k] = BYTE(c[size_t(k)]);
    }
    Bgr Get(int x, int y) { return {At(x, y)[0], At(x, y)[1], At(x, y)[2]}; }
    void Random(unsigned seed) {
        std::mt19937 rng(seed);
        for (BYTE& b : bits) b = BYTE(rng());
    }
};

// A destination section selected into its own memory DC.
class Target {
public:
    Target(int w, int h, int bitsPerPixel = 24, bool topDown = false)
        : info_(w, topDown ? -h : h, WORD(bitsPerPixel)), dib_(info_), width_(w), height_(h), bpp_(bitsPerPixel / 8) {
        dc_ = CreateCompatibleDC(nullptr);
        previous_ = SelectObject(dc_, dib_.handle);
        topDown_ = topDown;
    }
    ~Target() {
        SelectObject(dc_, previous_);
        DeleteDC(dc_);
    }
    HDC dc() const { return dc_; }
    BYTE* At(int x, int y) {
        return dib_.bits + size_t(topDown_ ? y : height_ - 1 - y) * size_t(Stride(bpp_ * 8, width_)) +
               size_t(x) * size_t(bpp_);
    }
    Bgr Get(int x, int y) { return {At(x, y)[0], At(x, y)[1], At(x, y)[2]}; }
    void Fill(BYTE v) { std::memset(dib_.bits, v, size_t(Stride(bpp_ * 8, width_)) * size_t(height_)); }

private:
    Info info_;
    Dib dib_;
    int width_, height_, bpp_;
    bool topDown_ = false;
    HDC dc_ = nullptr;
    HGDIOBJ previous_ = nullptr;
};

int Draw(Target& t, int mode, int xd, int yd, int wd, int hd, Source& s, int xs, int ys, int ws, int hs,
         const gdi::HalftoneOptions& options = {}) {
    SetStretchBltMode(t.dc(), mode);
    return gdi::StretchDIBitsWith(options, t.dc(), xd, yd, wd, hd, xs, ys, ws, hs, s.bits.data(), s.info.get(),
                                  DIB_RGB_COLORS, SRCCOPY);
}

// The exact area average of the whole source over a wd x hd destination.
std::vector<std::array<double, 3>> ExactAverage(Source& s, int wd, int hd) {
    struct Span {
        int from, to;
        std::vector<double> cover;
    };
    const auto span = [](int src, int dst, int o) {
        const double lo = double(o) * src / dst, hi = double(o + 1) * src / dst;
        Span sp{int(std::floor(lo)), std::min(src, int(std::ceil(hi))), {}};
        for (int x = sp.from; x < sp.to; ++x) sp.cover.push_back(std::min(hi, x + 1.0) - std::max(lo, double(x)));
        return sp;
    };
    std::vector<std::array<double, 3>> out(size_t(wd) * size_t(hd));
    for (int j = 0; j < hd; ++j) {
        const Span sy = span(s.height, hd, j);
        for (int i = 0; i < wd; ++i) {
            const Span sx = span(s.width, wd, i);
            std::array<double, 3> sum{};
            double area = 0;
            for (int y = sy.from; y < sy.to; ++y)
                for (int x = sx.from; x < sx.to; ++x) {
                    const double a = sy.cover[size_t(y - sy.from)] * sx.cover[size_t(x - sx.from)];
                    area += a;
                    for (int c = 0; c < 3; ++c) sum[size_t(c)] += a * s.At(x, y)[c];
                }
            for (int c = 0; c < 3; ++c) out[size_t(j) * size_t(wd) + size_t(i)][size_t(c)] = sum[size_t(c)] / area;
        }
    }
    return out;
}

class StretchTest : public gdi_test::GdiTest {};

// Both kernels of the area average, for tests that must hold on each.
const bool kPortable[] = {false, true};

gdi::HalftoneOptions Kernels(bool portable, bool uniformRows = true) {
    gdi::HalftoneOptions options;
    options.portableOnly = portable;
    options.uniformRows = uniformRows;
    return options;
}

TEST_F(StretchTest, RefusesBadInput) {
    Source s(4, 4);
    Target t(4, 4);
    const auto call = [&](HDC dc, int wd, int hd, int xs, int ys, int ws, int hs, const void* bits,
                          const BITMAPINFO* info, UINT usage, DWORD rop) {
        return StretchDIBits(dc, 0, 0, wd, hd, xs, ys, ws, hs, bits, info, usage, rop);
    };
    const void* b = s.bits.data();
    const BITMAPINFO* i = s.info.get();
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), 4) << "the good call";
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, 0x00EE0086), GDI_ERROR) << "SRCPAINT";
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, nullptr, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "no bits";
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, nullptr, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "no header";
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, i, DIB_PAL_COLORS, SRCCOPY), GDI_ERROR) << "usage";
    EXPECT_EQ(call(t.dc(), 0, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "width 0";
    EXPECT_EQ(call(t.dc(), 4, -4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "mirrored";
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 0, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "source width 0";
    EXPECT_EQ(call(t.dc(), 4, 4, 1, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "source past the right";
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 1, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "source past the top";
    EXPECT_EQ(call(t.dc(), 4, 4, -1, 0, 2, 2, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "negative source";
    Info low(4, 4, 8);
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, low.get(), DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "8-bit source";
    Info fields(4, 4, 32, BI_BITFIELDS);
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, fields.get(), DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "bit fields";

    // A DC without a section to draw on.
    HDC memory = CreateCompatibleDC(nullptr);
    HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    EXPECT_EQ(call(memory, 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "stock bitmap only";
    EXPECT_EQ(call(display, 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "display DC";
    DeleteDC(memory);
    DeleteDC(display);
    EXPECT_EQ(call(memory, 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "deleted DC";
    Info paletted(4, 4, 8);
    paletted.Colors(std::vector<RGBQUAD>(256));
    Dib eight(paletted);
    HDC dc8 = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc8, eight.handle);
    EXPECT_EQ(call(dc8, 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "8-bit destination";
    SelectObject(dc8, old);
    DeleteDC(dc8);

    seam::Fail("StretchDIBits");
    EXPECT_EQ(call(t.dc(), 4, 4, 0, 0, 4, 4, b, i, DIB_RGB_COLORS, SRCCOPY), GDI_ERROR) << "made to fail";
}

TEST_F(StretchTest, StretchModeIsKeptAndObserved) {
    Target t(2, 2);
    EXPECT_EQ(GetStretchBltMode(t.dc()), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(t.dc(), HALFTONE), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(t.dc(), 0), 0);
    EXPECT_EQ(SetStretchBltMode(t.dc(), 5), 0);
    EXPECT_EQ(SetStretchBltMode(nullptr, HALFTONE), 0);
    EXPECT_EQ(GetStretchBltMode(t.dc()), HALFTONE);

    Source s(6, 4);
    ASSERT_EQ(StretchDIBits(t.dc(), 0, 1, 2, 1, 1, 2, 3, 2, s.bits.data(), s.info.get(), DIB_RGB_COLORS, SRCCOPY), 1);
    seam::StretchCall seen{};
    ASSERT_TRUE(seam::LastStretch(&seen));
    EXPECT_EQ(seen.mode, HALFTONE);
    EXPECT_EQ(seen.yDest, 1);
    EXPECT_EQ(seen.destWidth, 2);
    EXPECT_EQ(seen.xSrc, 1);
    EXPECT_EQ(seen.ySrc, 2);
    EXPECT_EQ(seen.srcWidth, 3);
    EXPECT_EQ(seen.bits, s.bits.data());
    EXPECT_EQ(seen.info, s.info.get());
    EXPECT_EQ(seen.rop, SRCCOPY);
}

TEST_F(StretchTest, ClipsToTheSectionAndMeasuresBottomUpSourcesFromBelow) {
    for (int mode : {COLORONCOLOR, HALFTONE}) {
        for (bool topDown : {false, true}) {
            Source s(4, 4, 24, topDown);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) s.Set(x, y, {x, y, 7});
            for (bool targetTopDown : {false, true}) {
                Target t(4, 4, 24, targetTopDown);
                t.Fill(0xEE);
                // The picture's top-left 2 x 2: from below for bottom-up, from above for top-down.
                const int ys = topDown ? 0 : 2;
                EXPECT_EQ(Draw(t, mode, -1, -1, 2, 2, s, 0, ys, 2, 2), 1) << "one scan line inside";
                EXPECT_EQ(t.Get(0, 0), (Bgr{1, 1, 7})) << mode << topDown << targetTopDown;
                EXPECT_EQ(t.Get(1, 0), (Bgr{0xEE, 0xEE, 0xEE})) << "outside the drawn rectangle";
                EXPECT_EQ(t.Get(0, 1), (Bgr{0xEE, 0xEE, 0xEE}));
                // The bottom-right corner of the section takes the source's bottom-left.
                const int ysBottom = topDown ? 2 : 0;
                EXPECT_EQ(Draw(t, mode, 3, 3, 2, 2, s, 0, ysBottom, 2, 2), 1);
                EXPECT_EQ(t.Get(3, 3), (Bgr{0, 2, 7}));
                EXPECT_EQ(t.Get(2, 3), (Bgr{0xEE, 0xEE, 0xEE}));
                EXPECT_EQ(Draw(t, mode, 4, 0, 2, 2, s, 0, 0, 2, 2), 0) << "wholly outside";
                EXPECT_EQ(Draw(t, mode, 0, -5, 4, 4, s, 0, 0, 4, 4), 0);
                // The whole picture at its own size.
                EXPECT_EQ(Draw(t, mode, 0, 0, 4, 4, s, 0, 0, 4, 4), 4);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x) EXPECT_EQ(t.Get(x, y), (Bgr{x, y, 7}));
            }
        }
    }
}

TEST_F(StretchTest, NearestModesSampleTheCentre) {
    Source s(6, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) s.Set(x, y, {10 * x, 10 * y, 0});
    Target t(2, 1);
    ASSERT_EQ(Draw(t, BLACKONWHITE, 0, 0, 2, 1, s, 0, 0, 6, 3), 1);
    // Destination centres 0.5 and 1.5 of 2 fall on source columns 1 and 4, row 1.
    EXPECT_EQ(t.Get(0, 0), (Bgr{10, 10, 0}));
    EXPECT_EQ(t.Get(1, 0), (Bgr{40, 10, 0}));
}

TEST_F(StretchTest, HalftoneTwoByTwoIsTheRoundedMean) {
    for (bool portable : kPortable) {
        Source s(4, 2);
        // Per channel sums 0 mod 4, 1 mod 4 (rounds down), 2 mod 4 (rounds up).
        s.Set(0, 0, {0, 1, 255});
        s.Set(1, 0, {1, 0, 254});
        s.Set(0, 1, {2, 0, 255});
        s.Set(1, 1, {1, 0, 253});
        s.Set(2, 0, {255, 255, 255});
        s.Set(3, 0, {255, 255, 255});
        s.Set(2, 1, {255, 254, 0});
        s.Set(3, 1, {255, 254, 0});
        Target t(2, 1);
        ASSERT_EQ(Draw(t, HALFTONE, 0, 0, 2, 1, s, 0, 0, 4, 2, Kernels(portable)), 1);
        EXPECT_EQ(t.Get(0, 0), (Bgr{1, 0, 254})) << portable;  // (4+2)/4, (1+2)/4, (1017+2)/4
        EXPECT_EQ(t.Get(1, 0), (Bgr{255, 255, 128})) << portable;  // (1018+2)/4 = 255, (510+2)/4 = 128
    }
}

TEST_F(StretchTest, HalftoneKeepsUniformAreasExact) {
    struct Case {
        int side, out;
        Bgr colour;
    };
    const Case cases[] = {{1237, 500, {255, 255, 255}}, {1237, 500, {17, 128, 254}}, {1600, 500, {255, 255, 255}},
                          {600, 500, {1, 254, 255}},    {500, 1237, {255, 255, 255}}};
    for (int mode = 0; mode < 3; ++mode) {
        // The shortcut for one-colour rows, then each kernel without it.
        const gdi::HalftoneOptions options = Kernels(mode == 2, mode == 0);
        for (const Case& c : cases) {
            Source s(c.side, c.side);
            for (int y = 0; y < c.side; ++y)
                for (int x = 0; x < c.side; ++x) s.Set(x, y, c.colour);
            Target t(c.out, c.out);
            ASSERT_EQ(Draw(t, HALFTONE, 0, 0, c.out, c.out, s, 0, 0, c.side, c.side, options), c.out);
            int wrong = 0;
            for (int y = 0; y < c.out; ++y)
                for (int x = 0; x < c.out; ++x) wrong += t.Get(x, y) != c.colour;
            EXPECT_EQ(wrong, 0) << c.side << "->" << c.out << " mode " << mode;
        }
    }
}

TEST_F(StretchTest, HalftoneStaysWithinOneOfTheExactAverage) {
    struct Case {
        int ws, hs, wd, hd;
    };
    // Non-integer factors both ways, a whole factor, mixed, and enlargements.
    const Case cases[] = {{37, 23, 11, 7}, {101, 67, 40, 40}, {48, 36, 12, 9}, {30, 20, 10, 7}, {5, 3, 13, 8}};
    for (bool portable : kPortable) {
        for (const Case& c : cases) {
            Source s(c.ws, c.hs);
            s.Random(unsigned(c.ws * 131 + c.hs));
            Target t(c.wd, c.hd);
            ASSERT_EQ(Draw(t, HALFTONE, 0, 0, c.wd, c.hd, s, 0, 0, c.ws, c.hs, Kernels(portable)), c.hd);
            const auto exact = ExactAverage(s, c.wd, c.hd);
            const bool whole = c.ws % c.wd == 0 && c.hs % c.hd == 0;
            double drawn = 0, expected = 0;
            int worst = 0;
            for (int y = 0; y < c.hd; ++y)
                for (int x = 0; x < c.wd; ++x)
                    for (int k = 0; k < 3; ++k) {
                        const double e = exact[size_t(y) * size_t(c.wd) + size_t(x)][size_t(k)];
                        const int got = t.Get(x, y)[size_t(k)];
                        worst = std::max(worst, std::abs(got - int(std::floor(e + 0.5))));
                        drawn += got;
                        expected += e;
                    }
            const double n = 3.0 * c.wd * c.hd;
            EXPECT_LE(worst, whole ? 0 : 1) << c.ws << "x" << c.hs << "->" << c.wd << "x" << c.hd;
            EXPECT_NEAR(drawn / n, expected / n, 0.05) << "mean brightness " << c.ws << "->" << c.wd;
        }
    }
}

TEST_F(StretchTest, KernelsAgreeOnEveryFormatAndClip) {
    struct Case {
        int ws, hs, srcBits, wd, hd, dstBits;
        int xd, yd, dw, dh;  // destination rectangle, clipped by the wd x hd section
        bool srcTopDown;
    };
    const Case cases[] = {
        {1237, 411, 24, 500, 166, 24, 0, 0, 500, 166, false}, {333, 250, 32, 100, 77, 32, 0, 0, 100, 77, true},
        {333, 250, 24, 100, 77, 32, -7, 5, 113, 90, false},    {240, 120, 32, 20, 10, 24, 3, -2, 20, 10, false},
        {97, 61, 24, 41, 29, 24, 30, 20, 41, 29, true},
    };
    for (const Case& c : cases) {
        Source s(c.ws, c.hs, c.srcBits, c.srcTopDown);
        s.Random(unsigned(c.ws + c.wd));
        std::vector<Bgr> first;
        for (bool portable : kPortable) {
            Target t(c.wd, c.hd, c.dstBits);
            t.Fill(0x33);
            const int lines = Draw(t, HALFTONE, c.xd, c.yd, c.dw, c.dh, s, 0, 0, c.ws, c.hs, Kernels(portable));
            const int expectLines = std::min(c.hd, c.yd + c.dh) - std::max(0, c.yd);
            ASSERT_EQ(lines, expectLines) << c.ws;
            std::vector<Bgr> pixels;
            for (int y = 0; y < c.hd; ++y)
                for (int x = 0; x < c.wd; ++x) {
                    pixels.push_back(t.Get(x, y));
                    if (c.dstBits == 32) {
                        const bool inside = x >= c.xd && x < c.xd + c.dw && y >= c.yd && y < c.yd + c.dh;
                        ASSERT_EQ(t.At(x, y)[3], inside ? 0 : 0x33) << "fourth byte " << x << "," << y;
                    }
                }
            if (first.empty())
                first = pixels;
            else
                EXPECT_EQ(pixels, first) << "kernels differ on " << c.ws << "x" << c.hs << "->" << c.wd;
        }
        // Spot check against the exact average where the whole picture landed unclipped.
        if (c.xd == 0 && c.yd == 0 && c.dw == c.wd && c.dh == c.hd && c.ws < 400) {
            const auto exact = ExactAverage(s, c.wd, c.hd);
            for (size_t i = 0; i < first.size(); ++i)
                for (int k = 0; k < 3; ++k)
                    ASSERT_LE(std::abs(first[i][size_t(k)] - int(std::floor(exact[i][size_t(k)] + 0.5))), 1) << i;
        }
    }
}

// Bands of one colour (white around a centred picture, a grey band, rows of
// one colour next to rows of another, a row that differs only in its last
// summed pixel) take the shortcut; the pixels must be the kernels' own.
TEST_F(StretchTest, OneColourRowsGiveTheKernelsPixels) {
    struct Case {
        int ws, hs, srcBits, wd, hd, dstBits;
        int xd, yd, dw, dh;
    };
    const Case cases[] = {
        {1280, 1280, 24, 500, 500, 24, 0, 0, 500, 500},  // non-integer factor
        {1200, 1200, 24, 300, 300, 24, 0, 0, 300, 300},  // whole factor
        {333, 333, 32, 100, 100, 32, 0, 0, 100, 100},    {333, 333, 24, 100, 100, 32, -7, 5, 113, 90},
        {97, 97, 24, 41, 41, 24, 30, 20, 41, 29},        {40, 40, 24, 97, 97, 24, 0, 0, 97, 97},  // enlarged
        {300, 30, 24, 200, 20, 24, 0, 0, 200, 20},  // only across
    };
    for (const Case& c : cases) {
        Source s(c.ws, c.hs, c.srcBits);
        s.Random(unsigned(c.ws * 7 + c.wd));
        const auto band = [&](int y0, int y1, Bgr colour) {
            for (int y = y0; y < std::min(y1, c.hs); ++y)
                for (int x = 0; x < c.ws; ++x) {
                    s.Set(x, y, colour);
                    if (s.bpp == 4) s.At(x, y)[3] = 0x5A;
                }
        };
        band(0, c.hs / 4, {255, 255, 255});
        band(c.hs / 4 + 3, c.hs / 4 + 9, {90, 91, 92});
        band(c.hs / 4 + 9, c.hs / 4 + 11, {10, 200, 30});
        band(c.hs - c.hs / 4, c.hs, {255, 255, 255});
        s.At(c.ws - 1, c.hs - 2)[1] = 254;  // one pixel off in a white row
        for (bool portable : kPortable) {
            std::vector<BYTE> got[2];
            for (int shortcut = 0; shortcut < 2; ++shortcut) {
                Target t(c.wd, c.hd, c.dstBits);
                t.Fill(0x33);
                ASSERT_GT(Draw(t, HALFTONE, c.xd, c.yd, c.dw, c.dh, s, 0, 0, c.ws, c.hs, Kernels(portable, shortcut == 1)),
                          0);
                for (int y = 0; y < c.hd; ++y)
                    for (int x = 0; x < c.wd; ++x) got[shortcut].insert(got[shortcut].end(), t.At(x, y), t.At(x, y) + c.dstBits / 8);
            }
            EXPECT_EQ(got[1], got[0]) << c.ws << "x" << c.hs << "->" << c.wd << " portable " << portable;
        }
    }
}

}  // namespace
