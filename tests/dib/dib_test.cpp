#include <gtest/gtest.h>

#include <cstring>

#include "dib/dib.h"
#include "shared/dibstride.h"
#include "platform/posix/seam/seam.h"

namespace {

class DibTest : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        objects_ = seam::Counter("gdi.objects");
        blocks_ = seam::Counter("heap.blocks");
    }
    void TearDown() override {
        EXPECT_EQ(seam::Counter("gdi.objects"), objects_);
        EXPECT_EQ(seam::Counter("heap.blocks"), blocks_);
        seam::Reset();
    }
    long objects_ = 0, blocks_ = 0;
};

// A section described by a header plus `extra` bytes (masks or colour table).
HBITMAP Section(int w, int h, int bits, DWORD compression, DWORD clrUsed, const void* extra, size_t extraBytes,
                void** pixels = nullptr) {
    std::vector<uint8_t> block(40 + extraBytes + 4, 0);
    auto* info = reinterpret_cast<BITMAPINFOHEADER*>(block.data());
    info->biSize = 40;
    info->biWidth = w;
    info->biHeight = h;
    info->biPlanes = 1;
    info->biBitCount = WORD(bits);
    info->biCompression = compression;
    info->biClrUsed = clrUsed;
    if (extraBytes) std::memcpy(block.data() + 40, extra, extraBytes);
    void* p = nullptr;
    HBITMAP bm = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(block.data()), DIB_RGB_COLORS, &p, nullptr, 0);
    if (pixels) *pixels = p;
    return bm;
}

UINT PaletteSize(HPALETTE palette) { return palette ? GetPaletteEntries(palette, 0, 0, nullptr) : 0; }

TEST(DibStride, RowsArePaddedToWholeWords) {
    EXPECT_EQ(DibStride(1u, 1u), 4u);
    EXPECT_EQ(DibStride(1u, 33u), 8u);
    EXPECT_EQ(DibStride(4u, 9u), 8u);
    EXPECT_EQ(DibStride(8u, 4u), 4u);
    EXPECT_EQ(DibStride(8u, 5u), 8u);
    EXPECT_EQ(DibStride(16u, 3u), 8u);
    EXPECT_EQ(DibStride(24u, 4u), 12u);
    EXPECT_EQ(DibStride(24u, 5u), 16u);
    EXPECT_EQ(DibStride(32u, 3u), 12u);
}

// Each caller picks the width its sizes are checked in: 32-bit arithmetic
// wraps where 64-bit does not.
TEST(DibStride, ComputesInTheCallersType) {
    EXPECT_EQ(DibStride(uint64_t(24), uint64_t(200000000)), uint64_t(600000000));
    EXPECT_EQ(DibStride(uint32_t(24), uint32_t(200000000)), uint32_t(63129088));
}

TEST_F(DibTest, CreateMakesA24BitBottomUpBitmap) {
    NDib dib;
    EXPECT_EQ(dib.Destroy(), 0);
    ASSERT_TRUE(dib.Create(5, 3));
    const BITMAPINFOHEADER& h = dib.m_pBMI->bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 5);
    EXPECT_EQ(h.biHeight, 3);
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(DibStride(h), 16);
    EXPECT_EQ(dib.ImageSize(), 48);
    EXPECT_EQ(dib.m_hPalette, nullptr);
    EXPECT_EQ(dib.m_nUsage, 0u);
    EXPECT_NE(dib.m_pBits, nullptr);
    EXPECT_STREQ(dib.GetRuntimeClass()->m_lpszClassName, "NDib");
    EXPECT_EQ(dib.GetRuntimeClass()->GetBaseClass(), RUNTIME_CLASS(CGdiObject));

    // A size the platform refuses leaves the object empty, the old bitmap gone.
    EXPECT_FALSE(dib.Create(0, 3));
    EXPECT_EQ(dib.m_hObject, nullptr);
    EXPECT_EQ(dib.m_pBMI, nullptr);
    EXPECT_EQ(dib.m_pBits, nullptr);
    EXPECT_EQ(dib.Destroy(), 0);
}

TEST_F(DibTest, ImageSizePrefersTheHeaderField) {
    NDib dib;
    ASSERT_TRUE(dib.Create(5, 3));
    dib.m_pBMI->bmiHeader.biSizeImage = 1000;
    EXPECT_EQ(dib.ImageSize(), 1000);
    dib.m_pBMI->bmiHeader.biSizeImage = 0;
    EXPECT_EQ(dib.ImageSize(), 48);
}

TEST_F(DibTest, AttachDerivesHeaderAndPalette) {
    RGBQUAD table[256];
    for (int i = 0; i < 256; ++i) table[i] = RGBQUAD{BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};
    {
        NDib dib;
        ASSERT_TRUE(dib.AttachBitmap(Section(4, 4, 8, BI_RGB, 0, table, sizeof(table))));
        EXPECT_EQ(DibColorCount(dib.m_pBMI->bmiHeader), 256);
        EXPECT_EQ(std::memcmp(reinterpret_cast<BYTE*>(dib.m_pBMI) + 40, table, sizeof(table)), 0);
        ASSERT_EQ(PaletteSize(dib.m_hPalette), 256u);
        PALETTEENTRY e[256];
        GetPaletteEntries(dib.m_hPalette, 0, 256, e);
        EXPECT_EQ(e[200].peRed, 100);
        EXPECT_EQ(e[200].peGreen, 55);
        EXPECT_EQ(e[200].peBlue, 200);
        EXPECT_EQ(e[200].peFlags, 0);
        EXPECT_NE(dib.m_pBits, nullptr);
    }
    {
        // biClrUsed wins over the bit depth.
        NDib dib;
        ASSERT_TRUE(dib.AttachBitmap(Section(3, 2, 4, BI_RGB, 3, table, 3 * sizeof(RGBQUAD))));
        EXPECT_EQ(DibColorCount(dib.m_pBMI->bmiHeader), 3);
        EXPECT_EQ(PaletteSize(dib.m_hPalette), 3u);
        EXPECT_EQ(std::memcmp(reinterpret_cast<BYTE*>(dib.m_pBMI) + 40, table, 3 * sizeof(RGBQUAD)), 0);
    }
    const DWORD masks565[3] = {0xF800, 0x07E0, 0x001F};
    const DWORD masks888[3] = {0xFF0000, 0xFF00, 0xFF};
    for (auto [bits, masks] : {std::pair{16, masks565}, std::pair{32, masks888}}) {
        NDib dib;
        ASSERT_TRUE(dib.AttachBitmap(Section(2, 2, bits, BI_BITFIELDS, 0, masks, 12)));
        EXPECT_EQ(std::memcmp(reinterpret_cast<BYTE*>(dib.m_pBMI) + 40, masks, 12), 0);
        EXPECT_EQ(dib.m_hPalette, nullptr);
        EXPECT_FALSE(dib.BuildPalette());
    }
}

TEST_F(DibTest, CopyFromBitmapGives24BitBottomUp) {
    // A 32-bit top-down source: pixel (x, y) = (B, G, R) = (x, y, 7).
    void* pixels = nullptr;
    HBITMAP source = Section(3, -2, 32, BI_RGB, 0, nullptr, 0, &pixels);
    ASSERT_NE(source, nullptr);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            BYTE* p = static_cast<BYTE*>(pixels) + (y * 3 + x) * 4;
            p[0] = BYTE(x);
            p[1] = BYTE(y);
            p[2] = 7;
        }
    NDib dib;
    ASSERT_TRUE(dib.CopyFromBitmap(source));
    DeleteObject(source);  // the copy does not depend on it
    const BITMAPINFOHEADER& h = dib.m_pBMI->bmiHeader;
    EXPECT_EQ(h.biBitCount, 24);
    EXPECT_EQ(h.biWidth, 3);
    EXPECT_EQ(h.biHeight, 2);
    EXPECT_EQ(h.biSizeImage, 24u);
    EXPECT_EQ(dib.m_hPalette, GetStockObject(DEFAULT_PALETTE));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const BYTE* p = dib.m_pBits + (1 - y) * 12 + 3 * x;  // bottom-up
            EXPECT_EQ(p[0], x);
            EXPECT_EQ(p[1], y);
            EXPECT_EQ(p[2], 7);
        }
}

TEST_F(DibTest, CopyFromBitmapKeepsRealColoursOf8BitSources) {
    RGBQUAD table[2] = {{10, 20, 30, 0}, {200, 150, 100, 0}};
    void* pixels = nullptr;
    HBITMAP source = Section(2, 1, 8, BI_RGB, 2, table, sizeof(table), &pixels);
    static_cast<BYTE*>(pixels)[0] = 1;
    static_cast<BYTE*>(pixels)[1] = 0;
    NDib dib;
    ASSERT_TRUE(dib.CopyFromBitmap(source));
    EXPECT_EQ(PaletteSize(dib.m_hPalette), 2u);
    const BYTE expected[6] = {200, 150, 100, 10, 20, 30};
    EXPECT_EQ(std::memcmp(dib.m_pBits, expected, 6), 0);
    DeleteObject(source);
}

TEST_F(DibTest, FailedCopiesLeaveTheObjectEmpty) {
    HBITMAP source = Section(4, 4, 24, BI_RGB, 0, nullptr, 0);
    NDib dib;
    ASSERT_TRUE(dib.Create(2, 2));
    EXPECT_FALSE(dib.CopyFromBitmap(nullptr));
    EXPECT_EQ(dib.m_hObject, nullptr);
    EXPECT_EQ(dib.m_pBMI, nullptr);

    for (const char* point : {"GetDIBits", "clone pixel read", "CreateDIBSection", "HeapAlloc"}) {
        seam::Reset();
        seam::Fail(point);
        EXPECT_FALSE(dib.CopyFromBitmap(source)) << point;
        EXPECT_EQ(dib.m_hObject, nullptr);
        EXPECT_EQ(dib.m_pBMI, nullptr);
        EXPECT_EQ(dib.m_hPalette, nullptr);
        EXPECT_EQ(dib.m_pBits, nullptr);
    }
    DeleteObject(source);
}

}  // namespace
