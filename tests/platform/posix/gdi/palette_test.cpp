// Logical palettes: creation rules, the stock and halftone palettes, and
// selecting and realising them in a DC.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "platform/gdi/wingdi.h"
#include "platform/posix/seam/seam.h"
#include "tests/platform/posix/gdi/gdi_test_util.h"

namespace {

class PaletteTest : public gdi_test::GdiTest {};

// A LOGPALETTE record of n entries, entry i = (i, 2i, 3i).
std::vector<BYTE> Record(WORD version, int n) {
    std::vector<BYTE> bytes(4 + 4 * size_t(n > 0 ? n : 1));
    auto* lp = reinterpret_cast<LOGPALETTE*>(bytes.data());
    lp->palVersion = version;
    lp->palNumEntries = WORD(n);
    for (int i = 0; i < n; ++i)
        reinterpret_cast<PALETTEENTRY*>(bytes.data() + 4)[i] = PALETTEENTRY{BYTE(i), BYTE(2 * i), BYTE(3 * i), 0};
    return bytes;
}

TEST_F(PaletteTest, CreatePaletteChecksTheRecordAndCopiesIt) {
    EXPECT_EQ(CreatePalette(nullptr), nullptr);
    for (auto [version, n] : {std::pair<WORD, int>{0x200, 4}, {0x300, 0}, {0x300, 1025}}) {
        auto bytes = Record(version, n);
        EXPECT_EQ(CreatePalette(reinterpret_cast<LOGPALETTE*>(bytes.data())), nullptr) << version << " " << n;
    }
    for (int n : {1, 1024}) {
        auto bytes = Record(0x300, n);
        HPALETTE pal = CreatePalette(reinterpret_cast<LOGPALETTE*>(bytes.data()));
        ASSERT_NE(pal, nullptr) << n;
        std::memset(bytes.data() + 4, 0xFF, 4 * size_t(n));  // the palette has its own copy
        EXPECT_EQ(GetPaletteEntries(pal, 0, 0, nullptr), UINT(n));
        WORD count = 0;
        EXPECT_EQ(GetObjectW(pal, sizeof(count), &count), 2);
        EXPECT_EQ(count, n);
        EXPECT_EQ(GetObjectW(pal, 1, &count), 0);
        PALETTEENTRY e[3] = {};
        const UINT got = GetPaletteEntries(pal, UINT(n - 1), 3, e);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(e[0].peRed, BYTE(n - 1));
        EXPECT_EQ(e[0].peGreen, BYTE(2 * (n - 1)));
        EXPECT_EQ(GetPaletteEntries(pal, UINT(n), 1, e), 0u);
        EXPECT_TRUE(DeleteObject(pal));
        EXPECT_EQ(GetPaletteEntries(pal, 0, 0, nullptr), 0u) << "deleted";
    }
    seam::Fail("CreatePalette");
    auto bytes = Record(0x300, 2);
    EXPECT_EQ(CreatePalette(reinterpret_cast<LOGPALETTE*>(bytes.data())), nullptr);
}

TEST_F(PaletteTest, StockAndHalftonePalettes) {
    auto stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    ASSERT_EQ(GetPaletteEntries(stock, 0, 0, nullptr), 20u);
    PALETTEENTRY e[256];
    ASSERT_EQ(GetPaletteEntries(stock, 0, 20, e), 20u);
    EXPECT_EQ(std::make_tuple(e[0].peRed, e[0].peGreen, e[0].peBlue), std::make_tuple(0, 0, 0));
    EXPECT_EQ(std::make_tuple(e[19].peRed, e[19].peGreen, e[19].peBlue), std::make_tuple(255, 255, 255));

    HDC screen = GetDC(nullptr);
    HPALETTE half = CreateHalftonePalette(screen);
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(GetPaletteEntries(half, 0, 256, e), 256u);
    std::set<std::tuple<int, int, int>> colours;
    int greys = 0;
    for (const PALETTEENTRY& p : e) {
        colours.insert({p.peRed, p.peGreen, p.peBlue});
        greys += p.peRed == p.peGreen && p.peGreen == p.peBlue;
    }
    EXPECT_EQ(colours.size(), 256u) << "no entry wasted on a duplicate";
    EXPECT_GE(greys, 40);
    for (int r : {0, 51, 102, 153, 204, 255})
        for (int b : {0, 255}) EXPECT_TRUE(colours.count({r, 0, b})) << "cube corner " << r << "," << b;
    EXPECT_TRUE(DeleteObject(half));
    EXPECT_EQ(CreateHalftonePalette(reinterpret_cast<HDC>(uintptr_t(0x7770))), nullptr) << "unknown DC";
    ReleaseDC(nullptr, screen);
}

TEST_F(PaletteTest, SelectAndRealizeInADC) {
    HDC dc = CreateCompatibleDC(nullptr);
    auto bytes = Record(0x300, 7);
    HPALETTE mine = CreatePalette(reinterpret_cast<LOGPALETTE*>(bytes.data()));
    HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));

    EXPECT_EQ(RealizePalette(dc), 20u) << "the default palette at first";
    EXPECT_EQ(SelectPalette(dc, mine, FALSE), stock);
    EXPECT_EQ(RealizePalette(dc), 7u);
    EXPECT_EQ(SelectPalette(dc, stock, FALSE), mine);
    EXPECT_EQ(SelectPalette(dc, reinterpret_cast<HPALETTE>(dc), FALSE), nullptr) << "not a palette";
    EXPECT_EQ(SelectPalette(nullptr, mine, FALSE), nullptr);
    EXPECT_EQ(RealizePalette(nullptr), UINT(GDI_ERROR));
    EXPECT_EQ(seam::CallCount("SelectPalette"), 4);
    EXPECT_EQ(seam::CallCount("RealizePalette"), 3);

    // A palette deleted while selected leaves the DC on the default one.
    SelectPalette(dc, mine, FALSE);
    EXPECT_TRUE(DeleteObject(mine));
    EXPECT_EQ(RealizePalette(dc), 20u);

    seam::Fail("SelectPalette");
    seam::Fail("RealizePalette");
    EXPECT_EQ(SelectPalette(dc, stock, FALSE), nullptr);
    EXPECT_EQ(RealizePalette(dc), UINT(GDI_ERROR));
    DeleteDC(dc);
}

}  // namespace
