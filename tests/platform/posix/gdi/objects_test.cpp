// DIB sections, the handle table, device contexts and bitmap selection.
#include <gtest/gtest.h>

#include <string>

#include "platform/gdi/wingdi.h"
#include "platform/posix/seam/seam.h"
#include "tests/platform/posix/gdi/gdi_test_util.h"

using gdi_test::Dib;
using gdi_test::Info;

namespace {

class ObjectsTest : public gdi_test::GdiTest {};

TEST_F(ObjectsTest, CreateDIBSectionRefusesBadHeadersBeforeAllocating) {
    struct Case {
        const char* name;
        LONG width, height;
        WORD bits;
        DWORD compression;
        DWORD size;
    };
    const Case cases[] = {
        {"width 0", 0, 10, 24, BI_RGB, 40},
        {"negative width", -4, 10, 24, BI_RGB, 40},
        {"height 0", 10, 0, 24, BI_RGB, 40},
        {"depth 7", 10, 10, 7, BI_RGB, 40},
        {"depth 0", 10, 10, 0, BI_RGB, 40},
        {"compression 9", 10, 10, 24, 9, 40},
        {"run-length 8", 10, 10, 8, BI_RLE8, 40},
        {"bit fields at 24 bits", 10, 10, 24, BI_BITFIELDS, 40},
        {"header of 12 bytes", 10, 10, 24, BI_RGB, 12},
        {"2^31 bytes", 32768, 65536, 8, BI_RGB, 40},  // stride 32768 x 65536 rows = exactly 2^31
        {"2^31 bytes top-down", 32768, -65536, 8, BI_RGB, 40},
        {"product overflows 32 bits", 0x7FFFFFFF, 0x7FFFFFFF, 32, BI_RGB, 40},
    };
    for (const Case& c : cases) {
        Info info(c.width, c.height, c.bits, c.compression);
        info.header().biSize = c.size;
        if (c.compression == BI_BITFIELDS) info.Masks(0xFF0000, 0xFF00, 0xFF);
        if (c.bits == 8) info.Colors(std::vector<RGBQUAD>(256));
        void* bits = reinterpret_cast<void*>(uintptr_t(1));
        EXPECT_EQ(CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr) << c.name;
        EXPECT_EQ(bits, nullptr) << c.name;
    }
    // One row less stays below 2^31 and is made (the pages are never touched).
    Info largest(32768, 65535, 8);
    largest.Colors(std::vector<RGBQUAD>(256));
    {
        Dib dib(largest);
        EXPECT_NE(dib.handle, nullptr);
    }
    Info info(10, 10, 24);
    void* bits = nullptr;
    EXPECT_EQ(CreateDIBSection(nullptr, info.get(), DIB_PAL_COLORS, &bits, nullptr, 0), nullptr) << "usage";
    EXPECT_EQ(CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, reinterpret_cast<HANDLE>(8), 0), nullptr)
        << "file mapping";
    EXPECT_EQ(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, &bits, nullptr, 0), nullptr) << "no header";
}

TEST_F(ObjectsTest, CreateDIBSectionChecksColourTablesAndMasks) {
    void* bits = nullptr;
    Info tooMany(4, 4, 4);
    tooMany.header().biClrUsed = 17;
    tooMany.Colors(std::vector<RGBQUAD>(17));
    EXPECT_EQ(CreateDIBSection(nullptr, tooMany.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);

    Info holes(4, 4, 16, BI_BITFIELDS);
    holes.Masks(0xF00F, 0x00F0, 0x0F00);  // red not contiguous
    EXPECT_EQ(CreateDIBSection(nullptr, holes.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);

    Info wide(4, 4, 16, BI_BITFIELDS);
    wide.Masks(0xF80000, 0x07E0, 0x001F);  // past 16 bits
    EXPECT_EQ(CreateDIBSection(nullptr, wide.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);

    for (WORD depth : {1, 4, 8, 16, 24, 32}) {
        Info ok(3, -2, depth);
        if (depth <= 8) ok.Colors(std::vector<RGBQUAD>(size_t(1) << depth));
        Dib dib(ok);
        EXPECT_NE(dib.handle, nullptr) << depth;
    }
}

TEST_F(ObjectsTest, PixelMemoryIsSizedByStrideAndNotCleared) {
    // Odd widths at every depth: the rows are padded to 4 bytes. Under the
    // seam new pixels hold a marker byte, so a step that reads pixels it never
    // painted shows up in the tests instead of reading a previous picture.
    for (WORD depth : {1, 4, 8, 16, 24, 32}) {
        Info info(13, 7, depth);
        if (depth <= 8) info.Colors(std::vector<RGBQUAD>(size_t(1) << depth));
        Dib dib(info);
        ASSERT_NE(dib.bits, nullptr);
        DIBSECTION ds{};
        ASSERT_EQ(GetObjectW(dib.handle, sizeof(ds), &ds), int(sizeof(DIBSECTION)));
        const int stride = gdi_test::Stride(depth, 13);
        EXPECT_EQ(ds.dsBm.bmWidthBytes, stride) << depth;
        EXPECT_EQ(ds.dsBmih.biSizeImage, DWORD(stride * 7)) << depth;
        for (int i = 0; i < stride * 7; ++i) ASSERT_EQ(dib.bits[i], seam::kNewPixelsByte) << depth << " byte " << i;
    }
    // A block big enough to be mapped on its own, then the same block kept
    // and handed out again: marked both times, and wholly writable.
    for (int round = 0; round < 2; ++round) {
        Dib big(1200, 1000);
        ASSERT_NE(big.bits, nullptr);
        size_t other = 0;
        for (size_t i = 0; i < size_t(3600) * 1000; ++i) other += big.bits[i] != seam::kNewPixelsByte;
        EXPECT_EQ(other, 0u) << round;
        std::memset(big.bits, 7, size_t(3600) * 1000);
    }
    seam::FillNewPixels(-1);
    {
        Dib plain(1200, 1000);
        ASSERT_NE(plain.bits, nullptr);
        plain.bits[3600 * 1000 - 1] = 7;
    }
    seam::FillNewPixels(seam::kNewPixelsByte);
}

TEST_F(ObjectsTest, GetObjectDescribesASection) {
    Info info(5, -3, 16, BI_BITFIELDS);
    info.Masks(0xF800, 0x07E0, 0x001F);
    Dib dib(info);
    ASSERT_NE(dib.handle, nullptr);

    EXPECT_EQ(GetObjectW(dib.handle, 0, nullptr), int(sizeof(DIBSECTION)));
    DIBSECTION ds;
    std::memset(&ds, 0xCD, sizeof(ds));
    ASSERT_EQ(GetObjectW(dib.handle, sizeof(ds), &ds), int(sizeof(DIBSECTION)));
    EXPECT_EQ(ds.dsBm.bmType, 0);
    EXPECT_EQ(ds.dsBm.bmWidth, 5);
    EXPECT_EQ(ds.dsBm.bmHeight, 3);
    EXPECT_EQ(ds.dsBm.bmWidthBytes, 12);
    EXPECT_EQ(ds.dsBm.bmPlanes, 1);
    EXPECT_EQ(ds.dsBm.bmBitsPixel, 16);
    EXPECT_EQ(ds.dsBm.bmBits, dib.bits);
    EXPECT_EQ(ds.dsBmih.biSize, 40u);
    EXPECT_EQ(ds.dsBmih.biWidth, 5);
    EXPECT_EQ(ds.dsBmih.biHeight, -3) << "the sign says top-down";
    EXPECT_EQ(ds.dsBmih.biCompression, BI_BITFIELDS);
    EXPECT_EQ(ds.dsBmih.biSizeImage, 36u);
    EXPECT_EQ(ds.dsBitfields[0], 0xF800u);
    EXPECT_EQ(ds.dsBitfields[1], 0x07E0u);
    EXPECT_EQ(ds.dsBitfields[2], 0x001Fu);
    EXPECT_EQ(ds.dshSection, nullptr);
    EXPECT_EQ(ds.dsOffset, 0u);

    BITMAP bm;
    std::memset(&bm, 0xCD, sizeof(bm));
    EXPECT_EQ(GetObjectW(dib.handle, sizeof(bm), &bm), int(sizeof(BITMAP)));
    EXPECT_EQ(bm.bmWidth, 5);
    EXPECT_EQ(bm.bmHeight, 3);
    EXPECT_EQ(bm.bmBits, dib.bits);
    EXPECT_EQ(GetObjectW(dib.handle, sizeof(DIBSECTION) - 1, &bm), int(sizeof(BITMAP)));
    EXPECT_EQ(GetObjectW(dib.handle, sizeof(BITMAP) - 1, &bm), 0);

    Dib plain(2, 2, 32);
    ASSERT_EQ(GetObjectW(plain.handle, sizeof(ds), &ds), int(sizeof(DIBSECTION)));
    EXPECT_EQ(ds.dsBitfields[0] | ds.dsBitfields[1] | ds.dsBitfields[2], 0u) << "BI_RGB has no masks";
    EXPECT_EQ(ds.dsBmih.biHeight, 2);
}

TEST_F(ObjectsTest, DeleteObjectKnowsWhatItMayFree) {
    EXPECT_FALSE(DeleteObject(nullptr));
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(uintptr_t(0x12345670))));

    Info info(4, 4, 24);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_NE(static_cast<void*>(bitmap), bits) << "handles are not the objects' addresses";
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_FALSE(DeleteObject(bitmap)) << "already deleted";
    DIBSECTION ds;
    EXPECT_EQ(GetObjectW(bitmap, sizeof(ds), &ds), 0);

    HGDIOBJ stock = GetStockObject(DEFAULT_PALETTE);
    ASSERT_NE(stock, nullptr);
    EXPECT_TRUE(DeleteObject(stock));
    EXPECT_TRUE(DeleteObject(stock));
    EXPECT_EQ(GetStockObject(DEFAULT_PALETTE), stock) << "the stock palette is left untouched";
    EXPECT_EQ(GetStockObject(0), nullptr);

    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_FALSE(DeleteObject(dc)) << "DCs go through DeleteDC";
    Dib dib(2, 2);
    HGDIOBJ stockBitmap = SelectObject(dc, dib.handle);
    ASSERT_NE(stockBitmap, nullptr);
    EXPECT_FALSE(DeleteObject(dib.handle)) << "selected into a live DC";
    EXPECT_EQ(GetObjectW(dib.handle, 0, nullptr), int(sizeof(DIBSECTION))) << "and still alive";
    EXPECT_TRUE(DeleteObject(stockBitmap)) << "the stock bitmap is not freed";
    EXPECT_EQ(SelectObject(dc, stockBitmap), dib.handle) << "so it can be selected back";
    BITMAP bm;
    ASSERT_EQ(GetObjectW(stockBitmap, sizeof(DIBSECTION), &bm), int(sizeof(BITMAP)));
    EXPECT_EQ(bm.bmWidth, 1);
    EXPECT_EQ(bm.bmHeight, 1);
    EXPECT_EQ(bm.bmBitsPixel, 1);
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_FALSE(DeleteDC(dc));
}

TEST_F(ObjectsTest, DeleteDCLeavesTheSelectedSectionAlive) {
    Dib dib(3, 3);
    dib.bits[0] = 42;
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(SelectObject(dc, dib.handle), nullptr);
    ASSERT_TRUE(DeleteDC(dc));
    DIBSECTION ds;
    ASSERT_EQ(GetObjectW(dib.handle, sizeof(ds), &ds), int(sizeof(DIBSECTION)));
    EXPECT_EQ(static_cast<BYTE*>(ds.dsBm.bmBits)[0], 42);
    // No longer selected: another DC may take it, and it may be deleted.
    HDC other = CreateCompatibleDC(nullptr);
    EXPECT_NE(SelectObject(other, dib.handle), nullptr);
    EXPECT_TRUE(DeleteDC(other));
}

TEST_F(ObjectsTest, SelectObjectRules) {
    HDC display = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(CreateDCW(u"PRINTER", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(CreateDCW(nullptr, nullptr, nullptr, nullptr), nullptr);
    HDC a = CreateCompatibleDC(display);
    HDC b = CreateCompatibleDC(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CreateCompatibleDC(reinterpret_cast<HDC>(uintptr_t(0x999990))), nullptr);

    Dib first(2, 2), second(2, 2);
    EXPECT_EQ(SelectObject(display, first.handle), nullptr) << "only memory DCs hold bitmaps";
    HGDIOBJ stock = SelectObject(a, first.handle);
    ASSERT_NE(stock, nullptr);
    EXPECT_EQ(SelectObject(b, first.handle), nullptr) << "already selected into another DC";
    EXPECT_EQ(SelectObject(a, first.handle), first.handle) << "selecting it again changes nothing";
    EXPECT_EQ(SelectObject(a, second.handle), first.handle);
    EXPECT_EQ(SelectObject(b, first.handle), stock) << "freed by the second selection";
    EXPECT_EQ(SelectObject(a, GetStockObject(DEFAULT_PALETTE)), nullptr) << "palettes go through SelectPalette";
    EXPECT_EQ(SelectObject(a, b), nullptr);
    EXPECT_EQ(SelectObject(a, nullptr), nullptr);
    SelectObject(a, stock);
    SelectObject(b, stock);
    EXPECT_TRUE(DeleteDC(a));
    EXPECT_TRUE(DeleteDC(b));
    EXPECT_EQ(SelectObject(a, first.handle), nullptr) << "deleted DC";
    EXPECT_TRUE(DeleteDC(display));
}

TEST_F(ObjectsTest, ScreenDCsAndFailableCalls) {
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(GetStretchBltMode(screen), BLACKONWHITE);
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    EXPECT_EQ(ReleaseDC(nullptr, screen), 0);
    EXPECT_EQ(GetStretchBltMode(screen), 0);

    seam::Fail("GetDC");
    seam::Fail("CreateCompatibleDC");
    seam::Fail("CreateDCW");
    seam::Fail("CreateDIBSection");
    EXPECT_EQ(GetDC(nullptr), nullptr);
    EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
    EXPECT_EQ(CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr), nullptr);
    Info info(2, 2, 24);
    void* bits = reinterpret_cast<void*>(uintptr_t(1));
    EXPECT_EQ(CreateDIBSection(nullptr, info.get(), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(seam::CallCount("GetDC"), 2);
    EXPECT_EQ(seam::CallCount("CreateDIBSection"), 1);
    // Only the first call was made to fail.
    Dib dib(info);
    EXPECT_NE(dib.handle, nullptr);
}

TEST_F(ObjectsTest, GetDIBColorTableReadsTheSelectedSection) {
    std::vector<RGBQUAD> table(16);
    for (int i = 0; i < 16; ++i) table[size_t(i)] = RGBQUAD{BYTE(i), BYTE(2 * i), BYTE(3 * i), 0};
    Info info(4, 4, 4);
    info.Colors(table);
    Dib dib(info);
    Dib rgb(4, 4, 24);
    HDC dc = CreateCompatibleDC(nullptr);
    RGBQUAD out[20] = {};
    EXPECT_EQ(GetDIBColorTable(dc, 0, 16, out), 0u) << "only the stock bitmap";
    HGDIOBJ stock = SelectObject(dc, dib.handle);
    EXPECT_EQ(GetDIBColorTable(dc, 0, 20, out), 16u);
    EXPECT_EQ(out[15].rgbGreen, 30);
    EXPECT_EQ(GetDIBColorTable(dc, 10, 3, out), 3u);
    EXPECT_EQ(out[0].rgbRed, 30);
    EXPECT_EQ(out[2].rgbBlue, 12);
    EXPECT_EQ(GetDIBColorTable(dc, 16, 1, out), 0u);
    SelectObject(dc, rgb.handle);
    EXPECT_EQ(GetDIBColorTable(dc, 0, 16, out), 0u) << "a 24-bit section has no table";
    SelectObject(dc, stock);
    DeleteDC(dc);
    EXPECT_EQ(GetDIBColorTable(dc, 0, 16, out), 0u) << "deleted DC";

    // A short table (biClrUsed) is all there is.
    Info shortInfo(4, 4, 8);
    shortInfo.header().biClrUsed = 3;
    shortInfo.Colors({RGBQUAD{1, 2, 3, 0}, RGBQUAD{4, 5, 6, 0}, RGBQUAD{7, 8, 9, 0}});
    Dib few(shortInfo);
    HDC dc2 = CreateCompatibleDC(nullptr);
    SelectObject(dc2, few.handle);
    EXPECT_EQ(GetDIBColorTable(dc2, 0, 256, out), 3u);
    EXPECT_EQ(out[2].rgbRed, 9);
    DeleteDC(dc2);
}

}  // namespace
