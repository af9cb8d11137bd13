#include <gtest/gtest.h>

#include <cstring>

#include "dib/dib.h"
#include "platform/posix/seam/seam.h"

namespace {

// Pixel value of picture position (x, y) in a source: all distinct.
BYTE Value(int x, int y, int channel) { return BYTE(1 + x + 16 * y + 64 * channel); }

void Fill(NDib& dib, bool pattern) {
    const BITMAPINFOHEADER& h = dib.m_pBMI->bmiHeader;
    const int stride = DibStride(h);
    for (int y = 0; y < h.biHeight; ++y) {
        BYTE* row = dib.m_pBits + size_t(h.biHeight - 1 - y) * stride;
        for (int b = 0; b < stride; ++b) row[b] = 0xAB;
        if (pattern)
            for (int x = 0; x < h.biWidth; ++x)
                for (int c = 0; c < 3; ++c) row[3 * x + c] = Value(x, y, c);
    }
}

// Destination pixel (x, y) from the top, channel c.
BYTE At(const NDib& dib, int x, int y, int c) {
    const BITMAPINFOHEADER& h = dib.m_pBMI->bmiHeader;
    return dib.m_pBits[size_t(h.biHeight - 1 - y) * DibStride(h) + 3 * x + c];
}

TEST(PasteDib, PlacementsClipToTheDestination) {
    struct Case {
        int sw, sh, x, y;
    } cases[] = {{5, 4, 2, 3},  {5, 4, -2, 1},   {5, 4, 1, -2},  {5, 4, -3, -3}, {5, 4, 8, 8},
                 {5, 4, 9, 9},  {12, 3, -1, 2},  {14, 14, -2, -2}, {5, 4, 10, 0}, {5, 4, 11, 0},
                 {5, 4, 0, 10}, {5, 4, 0, 11},   {5, 4, -5, 0},  {5, 4, 0, -4},  {5, 4, 0, 0}};
    for (const Case& c : cases) {
        NDib source, destination;
        ASSERT_TRUE(source.Create(c.sw, c.sh));
        ASSERT_TRUE(destination.Create(10, 10));
        Fill(source, true);
        Fill(destination, false);
        EXPECT_EQ(PasteDib(&source, &destination, c.x, c.y), TRUE);
        // Source pixel (u, v) lands on (x + u, y + v) where that is inside; nothing else changes.
        for (int dy = 0; dy < 10; ++dy)
            for (int dx = 0; dx < 10; ++dx) {
                const int u = dx - c.x, v = dy - c.y;
                const bool covered = u >= 0 && u < c.sw && v >= 0 && v < c.sh;
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(At(destination, dx, dy, ch), covered ? Value(u, v, ch) : 0xAB)
                        << c.sw << "x" << c.sh << " at (" << c.x << ", " << c.y << ") pixel " << dx << "," << dy;
            }
        // Fill bytes of every row (10 px = 30 bytes, stride 32) keep their values.
        for (int row = 0; row < 10; ++row)
            for (int b = 30; b < 32; ++b) ASSERT_EQ(destination.m_pBits[row * 32 + b], 0xAB);
    }
}

TEST(PasteDib, RowCopiesCarryNoFillBytes) {
    NDib source, destination;
    ASSERT_TRUE(source.Create(5, 2));  // 15 pixel bytes, stride 16
    ASSERT_TRUE(destination.Create(7, 2));  // 21 pixel bytes, stride 24
    Fill(source, true);
    for (int i = 0; i < 2 * 16; i += 16) source.m_pBits[i + 15] = 0x5A;  // the source's fill byte
    Fill(destination, false);
    PasteDib(&source, &destination, 0, 0);
    for (int row = 0; row < 2; ++row) {
        const BYTE* r = destination.m_pBits + row * 24;
        EXPECT_EQ(std::memcmp(r, source.m_pBits + row * 16, 15), 0);
        for (int b = 15; b < 24; ++b) EXPECT_EQ(r[b], 0xAB) << b;
    }
}

class StretchTest : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        dc_ = CreateCompatibleDC(nullptr);
        ASSERT_TRUE(target_.Create(100, 100));
        previous_ = SelectObject(dc_, target_.m_hObject);
    }
    void TearDown() override {
        SelectObject(dc_, previous_);
        DeleteDC(dc_);
        seam::Reset();
    }
    HDC dc_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    NDib target_;
};

TEST_F(StretchTest, PassesTheTopLeftSourceRegion) {
    NDib dib;
    ASSERT_TRUE(dib.Create(640, 480));
    seam::StretchCall call;
    ASSERT_TRUE(dib.Stretch(dc_, 100, 100, 0, 0));
    ASSERT_TRUE(seam::LastStretch(&call));
    EXPECT_EQ(call.xSrc, 0);
    EXPECT_EQ(call.ySrc, 0);
    EXPECT_EQ(call.srcWidth, 640);
    EXPECT_EQ(call.srcHeight, 480);
    EXPECT_EQ(call.destWidth, 100);
    EXPECT_EQ(call.mode, HALFTONE);
    EXPECT_EQ(call.rop, SRCCOPY);
    EXPECT_EQ(call.bits, dib.m_pBits);
    ASSERT_TRUE(dib.Stretch(dc_, 100, 100, 300, 200));
    ASSERT_TRUE(seam::LastStretch(&call));
    EXPECT_EQ(call.ySrc, 280);
    EXPECT_EQ(call.srcWidth, 300);
    // The previous stretch mode is back.
    EXPECT_EQ(GetStretchBltMode(dc_), BLACKONWHITE);
    EXPECT_EQ(seam::CallCount("SelectPalette"), 0);
    EXPECT_EQ(seam::CallCount("RealizePalette"), 0);
}

TEST_F(StretchTest, SelectsAPaletteOnlyWhenItHasOne) {
    NDib dib;
    ASSERT_TRUE(dib.Create(8, 8));
    PALETTEENTRY entries[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    std::vector<BYTE> record(4 + sizeof(entries));
    auto* lp = reinterpret_cast<LOGPALETTE*>(record.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = 2;
    std::memcpy(lp->palPalEntry, entries, sizeof(entries));
    dib.m_hPalette = CreatePalette(lp);
    ASSERT_NE(dib.m_hPalette, nullptr);
    ASSERT_TRUE(dib.Stretch(dc_, 4, 4, 0, 0));
    EXPECT_EQ(seam::CallCount("SelectPalette"), 2);  // the object's, then the previous one
    EXPECT_EQ(seam::CallCount("RealizePalette"), 1);
}

TEST_F(StretchTest, OnlyGdiErrorIsAFailure) {
    NDib dib;
    ASSERT_TRUE(dib.Create(8, 8));
    seam::Fail("StretchDIBits");
    EXPECT_FALSE(dib.Stretch(dc_, 4, 4, 0, 0));
    EXPECT_EQ(GetStretchBltMode(dc_), BLACKONWHITE);
    EXPECT_TRUE(dib.Stretch(dc_, 4, 4, 0, 0));
}

}  // namespace
