#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

// A new NDib of the size, every pixel the colour (B, G, R = 30, 20, 10).
NDib* Filled(int w, int h) {
    NDib* dib = new NDib;
    EXPECT_TRUE(dib->Create(w, h));
    const int stride = DibStride(dib->m_pBMI->bmiHeader);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            BYTE* p = dib->m_pBits + size_t(y) * stride + 3 * x;
            p[0] = 30;
            p[1] = 20;
            p[2] = 10;
        }
    return dib;
}

struct Box {
    int x, y, w, h;
    bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// Where the non-white pixels are, in picture coordinates; checks all the
// rest, fill bytes included, is white.
Box Placement(const NDib* dib) {
    const BITMAPINFOHEADER& h = dib->m_pBMI->bmiHeader;
    const int stride = DibStride(h);
    int x0 = h.biWidth, y0 = h.biHeight, x1 = -1, y1 = -1;
    for (int row = 0; row < h.biHeight; ++row) {
        const BYTE* r = dib->m_pBits + size_t(h.biHeight - 1 - row) * stride;
        for (int x = 0; x < h.biWidth; ++x)
            if (r[3 * x] != 0xFF || r[3 * x + 1] != 0xFF || r[3 * x + 2] != 0xFF) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, row);
                y1 = std::max(y1, row);
            }
        for (int b = 3 * h.biWidth; b < stride; ++b) EXPECT_EQ(r[b], 0xFF);
    }
    return x1 < 0 ? Box{0, 0, 0, 0} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

class Compose : public ConverterTest {};

TEST_F(Compose, MakeTempCentresThePicture) {
    struct Case {
        int w, h;
        int side;
        Box at;
    } cases[] = {
        {300, 500, 500, {100, 0, 300, 500}}, {500, 300, 500, {0, 100, 500, 300}}, {400, 400, 400, {0, 0, 400, 400}},
        {301, 500, 500, {99, 0, 301, 500}},  {500, 299, 500, {0, 100, 500, 299}}, {1, 7, 7, {3, 0, 1, 7}},
    };
    for (const Case& c : cases) {
        g_pConvert->m_pClone = Filled(c.w, c.h);
        ASSERT_EQ(MakeTemp(), 1);
        ASSERT_NE(g_pConvert->m_pTemp, nullptr);
        EXPECT_EQ(g_pConvert->m_pTemp->m_pBMI->bmiHeader.biWidth, c.side);
        EXPECT_EQ(g_pConvert->m_pTemp->m_pBMI->bmiHeader.biHeight, c.side);
        EXPECT_EQ(Placement(g_pConvert->m_pTemp), c.at) << c.w << "x" << c.h;
        ReleaseImages(g_pConvert);
    }
}

// A large canvas made as a conversion makes it (the decoded picture freed
// just before): the bands around the picture are white to the last fill
// byte, and they, like the picture's band, take next to no new memory.
TEST_F(Compose, LargeCanvasBandsAreWhiteAndShareTheirPages) {
    if (AnonymousBytes() < 0) GTEST_SKIP() << "no RssAnon in /proc/self/status";
    seam::FillNewPixels(-1);  // new pixel memory as the shipped library has it: untouched
    struct Case {
        int w, h;
        Box at;
    } cases[] = {
        {3000, 2000, {0, 500, 3000, 2000}},
        {2999, 1999, {0, 500, 2999, 1999}},  // padded rows, bands one row apart
    };
    for (const Case& c : cases) {
        pages::Trim();
        NDib* decoded = Filled(c.w, c.h);
        g_pConvert->m_pClone = Filled(c.w, c.h);
        delete decoded;  // kept for the canvas to grow out of
        const long long before = AnonymousBytes();
        ASSERT_EQ(MakeTemp(), 1);
        const long long grew = AnonymousBytes() - before;
        const size_t picture = size_t(DibStride(g_pConvert->m_pClone->m_pBMI->bmiHeader)) * c.h;
        const size_t canvas = size_t(g_pConvert->m_pTemp->ImageSize());
        EXPECT_LT(grew, static_cast<long long>((canvas - picture) / 8)) << c.w << "x" << c.h;
        EXPECT_EQ(Placement(g_pConvert->m_pTemp), c.at) << c.w << "x" << c.h;
        ReleaseImages(g_pConvert);
    }
    seam::FillNewPixels(seam::kNewPixelsByte);
}

TEST_F(Compose, MakeSquareCentresCopiesOrReduces) {
    struct Case {
        int canvas, target;
        Box at;
        bool reduced;
    } cases[] = {
        {300, 500, {100, 100, 300, 300}, false}, {301, 500, {99, 99, 301, 301}, false},
        {500, 500, {0, 0, 500, 500}, false},     {800, 500, {0, 0, 500, 500}, true},
        {800, 1000, {100, 100, 800, 800}, false}, {1237, 500, {0, 0, 500, 500}, true},
    };
    for (const Case& c : cases) {
        seam::Reset();
        seam::RecordMessageBoxes(true);
        g_pConvert->m_nSquareSize = c.target;
        g_pConvert->m_pTemp = Filled(c.canvas, c.canvas);
        ASSERT_EQ(MakeSquare(), 1);
        NDib* square = g_pConvert->m_pSquare;
        ASSERT_NE(square, nullptr);
        EXPECT_EQ(square->m_pBMI->bmiHeader.biWidth, c.target);
        EXPECT_EQ(Placement(square), c.at) << c.canvas << " -> " << c.target;
        seam::StretchCall call;
        EXPECT_EQ(seam::LastStretch(&call), c.reduced);
        if (c.reduced) {
            EXPECT_EQ(call.destWidth, c.target);
            EXPECT_EQ(call.destHeight, c.target);
            EXPECT_EQ(call.srcWidth, c.canvas);
            EXPECT_EQ(call.srcHeight, c.canvas);
            EXPECT_EQ(call.ySrc, 0);
            EXPECT_EQ(call.mode, HALFTONE);
            // A uniform canvas reduces to exactly its colour.
            const BYTE* p = square->m_pBits + 3 * (c.target / 2);
            EXPECT_EQ(p[0], 30);
            EXPECT_EQ(p[1], 20);
            EXPECT_EQ(p[2], 10);
        }
        ReleaseImages(g_pConvert);
    }
}

TEST_F(Compose, FailuresLeaveTheSlotEmpty) {
    g_pConvert->m_pClone = Filled(4, 2);
    g_pConvert->m_pTemp = Filled(3, 3);  // an old canvas, replaced even on failure
    seam::Fail("CreateDIBSection");
    EXPECT_EQ(MakeTemp(), 0);
    EXPECT_EQ(g_pConvert->m_pTemp, nullptr);
    seam::Fail("new");
    EXPECT_EQ(MakeTemp(), 0);
    EXPECT_EQ(g_pConvert->m_pTemp, nullptr);

    g_pConvert->m_pTemp = Filled(800, 800);
    g_pConvert->m_pSquare = Filled(2, 2);
    seam::Fail("CreateDIBSection");
    EXPECT_EQ(MakeSquare(), 0);
    EXPECT_EQ(g_pConvert->m_pSquare, nullptr);
    // A reduction the platform refuses fails the step rather than leave a blank square.
    seam::Fail("StretchDIBits");
    EXPECT_EQ(MakeSquare(), 0);
    EXPECT_EQ(g_pConvert->m_pSquare, nullptr);
    EXPECT_EQ(MakeSquare(), 1);
    ReleaseImages(g_pConvert);
}

}  // namespace
