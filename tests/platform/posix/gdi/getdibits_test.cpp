// GetDIBits: header completion and conversion of every section format into
// 24-bit (and 32-bit) rows of either order.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "platform/gdi/wingdi.h"
#include "platform/posix/seam/seam.h"
#include "tests/platform/posix/gdi/gdi_test_util.h"

using gdi_test::Dib;
using gdi_test::Info;
using gdi_test::Stride;

namespace {

using Bgr = std::array<int, 3>;

class GetDIBitsTest : public gdi_test::GdiTest {
protected:
    void SetUp() override {
        GdiTest::SetUp();
        screen_ = GetDC(nullptr);
        ASSERT_NE(screen_, nullptr);
    }
    void TearDown() override {
        ReleaseDC(nullptr, screen_);
        GdiTest::TearDown();
    }

    // The whole of `dib` as 24-bit bottom-up rows; checks the row count.
    std::vector<BYTE> Copy24(HBITMAP dib, int width, int height) {
        Info target(width, height, 24);
        std::vector<BYTE> out(size_t(Stride(24, width)) * size_t(height), 0xEE);
        EXPECT_EQ(GetDIBits(screen_, dib, 0, UINT(height), out.data(), target.get(), DIB_RGB_COLORS), height);
        return out;
    }
    // Pixel (x, y) from the top of a 24-bit bottom-up copy.
    static Bgr At(const std::vector<BYTE>& copy, int width, int height, int x, int y) {
        const BYTE* p = &copy[size_t(height - 1 - y) * size_t(Stride(24, width)) + size_t(x) * 3];
        return {p[0], p[1], p[2]};
    }
    // Writes picture row y (from the top) of a section.
    static BYTE* Row(const Dib& dib, int bits, int width, int height, int y) {
        const bool topDown = height < 0;
        const int h = topDown ? -height : height;
        return dib.bits + size_t(topDown ? y : h - 1 - y) * size_t(Stride(bits, width));
    }

    HDC screen_ = nullptr;
};

TEST_F(GetDIBitsTest, HeaderCompletion) {
    Info info(7, -5, 16, BI_BITFIELDS);
    info.Masks(0xF800, 0x07E0, 0x001F);
    Dib dib(info);

    // Bit count 0: the section's own format.
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    EXPECT_NE(GetDIBits(screen_, dib.handle, 0, 0, nullptr, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS), 0);
    EXPECT_EQ(h.biWidth, 7);
    EXPECT_EQ(h.biHeight, -5);
    EXPECT_EQ(h.biBitCount, 16);
    EXPECT_EQ(h.biCompression, BI_BITFIELDS);
    EXPECT_EQ(h.biSizeImage, 5u * 16);

    // A format asked for: its image size.
    Info want(7, 5, 24);
    EXPECT_NE(GetDIBits(screen_, dib.handle, 0, 5, nullptr, want.get(), DIB_RGB_COLORS), 0);
    EXPECT_EQ(want.header().biSizeImage, 5u * 24);
    Info want32(7, -5, 32);
    EXPECT_NE(GetDIBits(screen_, dib.handle, 0, 5, nullptr, want32.get(), DIB_RGB_COLORS), 0);
    EXPECT_EQ(want32.header().biSizeImage, 5u * 28);
}

TEST_F(GetDIBitsTest, RefusesBadArguments) {
    Dib dib(4, 4);
    std::vector<BYTE> out(64);
    Info good(4, 4, 24);
    EXPECT_EQ(GetDIBits(nullptr, dib.handle, 0, 4, out.data(), good.get(), DIB_RGB_COLORS), 0) << "no DC";
    EXPECT_EQ(GetDIBits(screen_, nullptr, 0, 4, out.data(), good.get(), DIB_RGB_COLORS), 0) << "no bitmap";
    EXPECT_EQ(GetDIBits(screen_, reinterpret_cast<HBITMAP>(screen_), 0, 4, out.data(), good.get(), DIB_RGB_COLORS), 0)
        << "a DC is not a bitmap";
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 4, out.data(), nullptr, DIB_RGB_COLORS), 0) << "no header";
    Info narrow(3, 4, 24);
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 4, out.data(), narrow.get(), DIB_RGB_COLORS), 0) << "width differs";
    for (WORD bits : {1, 4, 8, 16}) {
        Info low(4, 4, bits);
        EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 4, out.data(), low.get(), DIB_RGB_COLORS), 0) << bits;
    }
    Info fields(4, 4, 32, BI_BITFIELDS);
    fields.Masks(0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 4, out.data(), fields.get(), DIB_RGB_COLORS), 0);
    Info flat(4, 0, 24);
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 4, out.data(), flat.get(), DIB_RGB_COLORS), 0);

    HDC gone = CreateCompatibleDC(nullptr);
    DeleteDC(gone);
    EXPECT_EQ(GetDIBits(gone, dib.handle, 0, 4, out.data(), good.get(), DIB_RGB_COLORS), 0) << "deleted DC";
}

TEST_F(GetDIBitsTest, PalettedSourcesGoThroughTheirColourTables) {
    // 1 bit: 10 pixels a row, most significant bit first.
    {
        Info info(10, 2, 1);
        info.Colors({RGBQUAD{10, 20, 30, 0}, RGBQUAD{200, 150, 100, 0}});
        Dib dib(info);
        Row(dib, 1, 10, 2, 0)[0] = 0xA5;  // 1010 0101
        Row(dib, 1, 10, 2, 0)[1] = 0x40;  // 01
        Row(dib, 1, 10, 2, 1)[0] = 0x00;
        Row(dib, 1, 10, 2, 1)[1] = 0x80;  // pixel 8 of the bottom row
        const auto copy = Copy24(dib.handle, 10, 2);
        const int top[10] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(At(copy, 10, 2, x, 0), (top[x] ? Bgr{200, 150, 100} : Bgr{10, 20, 30})) << x;
        for (int x = 0; x < 10; ++x) EXPECT_EQ(At(copy, 10, 2, x, 1)[0], x == 8 ? 200 : 10) << x;
    }
    // 4 bits: high nibble first.
    {
        std::vector<RGBQUAD> table(16);
        for (int i = 0; i < 16; ++i) table[size_t(i)] = RGBQUAD{BYTE(i * 16), BYTE(255 - i), BYTE(i), 0};
        Info info(5, -1, 4);
        info.Colors(table);
        Dib dib(info);
        dib.bits[0] = 0x3C;
        dib.bits[1] = 0x0F;
        dib.bits[2] = 0x70;
        const auto copy = Copy24(dib.handle, 5, 1);
        const int index[5] = {3, 12, 0, 15, 7};
        for (int x = 0; x < 5; ++x) EXPECT_EQ(At(copy, 5, 1, x, 0), (Bgr{index[x] * 16, 255 - index[x], index[x]})) << x;
    }
    // 8 bits with a short table: indices past it read black.
    {
        Info info(3, 1, 8);
        info.header().biClrUsed = 2;
        info.Colors({RGBQUAD{1, 2, 3, 0}, RGBQUAD{4, 5, 6, 0}});
        Dib dib(info);
        dib.bits[0] = 1;
        dib.bits[1] = 0;
        dib.bits[2] = 200;
        const auto copy = Copy24(dib.handle, 3, 1);
        EXPECT_EQ(At(copy, 3, 1, 0, 0), (Bgr{4, 5, 6}));
        EXPECT_EQ(At(copy, 3, 1, 1, 0), (Bgr{1, 2, 3}));
        EXPECT_EQ(At(copy, 3, 1, 2, 0), (Bgr{0, 0, 0}));
    }
}

TEST_F(GetDIBitsTest, SixteenBitSources) {
    struct Case {
        uint16_t pixel;
        Bgr expect;
    };
    const auto run = [&](Info& info, const std::vector<Case>& cases, const char* what) {
        const int w = int(cases.size());
        info.header().biWidth = w;
        Dib dib(info);
        ASSERT_NE(dib.handle, nullptr) << what;
        for (int x = 0; x < w; ++x) std::memcpy(dib.bits + 2 * x, &cases[size_t(x)].pixel, 2);
        const auto copy = Copy24(dib.handle, w, 1);
        for (int x = 0; x < w; ++x) EXPECT_EQ(At(copy, w, 1, x, 0), cases[size_t(x)].expect) << what << " " << x;
    };
    // 5-5-5: five-bit channels widened by repeating their top bits.
    Info rgb555(1, 1, 16);
    run(rgb555,
        {{0x7FFF, {255, 255, 255}}, {0x001F, {255, 0, 0}}, {0x03E0, {0, 255, 0}}, {0x7C00, {0, 0, 255}},
         {0x0001, {8, 0, 0}}, {0x4210, {132, 132, 132}}, {0x8000, {0, 0, 0}}},
        "555");
    // 5-6-5 through bit fields.
    Info rgb565(1, 1, 16, BI_BITFIELDS);
    rgb565.Masks(0xF800, 0x07E0, 0x001F);
    run(rgb565,
        {{0xFFFF, {255, 255, 255}}, {0xF800, {0, 0, 255}}, {0x07E0, {0, 255, 0}}, {0x0020, {0, 4, 0}},
         {0x8410, {132, 130, 132}}},
        "565");
}

TEST_F(GetDIBitsTest, ThirtyTwoBitSources) {
    // B,G,R,x: the fourth byte is ignored.
    Info plain(2, 1, 32);
    Dib a(plain);
    const BYTE px[8] = {1, 2, 3, 99, 250, 251, 252, 0};
    std::memcpy(a.bits, px, 8);
    auto copy = Copy24(a.handle, 2, 1);
    EXPECT_EQ(At(copy, 2, 1, 0, 0), (Bgr{1, 2, 3}));
    EXPECT_EQ(At(copy, 2, 1, 1, 0), (Bgr{250, 251, 252}));

    // R,G,B,x byte order through masks.
    Info swapped(1, 1, 32, BI_BITFIELDS);
    swapped.Masks(0x000000FF, 0x0000FF00, 0x00FF0000);
    Dib b(swapped);
    const BYTE q[4] = {10, 20, 30, 40};
    std::memcpy(b.bits, q, 4);
    copy = Copy24(b.handle, 1, 1);
    EXPECT_EQ(At(copy, 1, 1, 0, 0), (Bgr{30, 20, 10}));

    // Ten-bit channels keep their top eight bits.
    Info deep(1, 1, 32, BI_BITFIELDS);
    deep.Masks(0x3FF00000, 0x000FFC00, 0x000003FF);
    Dib c(deep);
    const uint32_t v = (1023u << 20) | (512u << 10) | 3u;
    std::memcpy(c.bits, &v, 4);
    copy = Copy24(c.handle, 1, 1);
    EXPECT_EQ(At(copy, 1, 1, 0, 0), (Bgr{0, 128, 255}));
}

// A 5 x 4 24-bit picture with a colour per pixel, in either row order.
void Paint24(Dib& dib, int height) {
    const int h = height < 0 ? -height : height;
    for (int y = 0; y < h; ++y) {
        BYTE* row = dib.bits + size_t(height < 0 ? y : h - 1 - y) * size_t(Stride(24, 5));
        for (int x = 0; x < 5; ++x) {
            row[3 * x] = BYTE(10 * x + y);
            row[3 * x + 1] = BYTE(100 + y);
            row[3 * x + 2] = BYTE(200 + x);
        }
    }
}

TEST_F(GetDIBitsTest, TwentyFourBitRowOrdersAndPadding) {
    for (int height : {4, -4}) {
        Info info(5, height, 24);
        Dib dib(info);
        Paint24(dib, height);
        const auto copy = Copy24(dib.handle, 5, 4);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 5; ++x) EXPECT_EQ(At(copy, 5, 4, x, y), (Bgr{10 * x + y, 100 + y, 200 + x})) << height;
            // Stride 16: one byte of padding a row, cleared.
            EXPECT_EQ(copy[size_t(y) * 16 + 15], 0) << height;
        }
    }
}

TEST_F(GetDIBitsTest, ScanLineBandsAndTargetOrders) {
    Info info(5, -4, 24);
    Dib dib(info);
    Paint24(dib, -4);
    // Scan lines 1 and 2 counted from the bottom: picture rows 2 and 1.
    Info band(5, 2, 24);
    std::vector<BYTE> out(32, 0xEE);
    ASSERT_EQ(GetDIBits(screen_, dib.handle, 1, 2, out.data(), band.get(), DIB_RGB_COLORS), 2);
    EXPECT_EQ(out[1], 102) << "first row in the buffer is scan line 1 (picture row 2)";
    EXPECT_EQ(out[16 + 1], 101);
    // Asking past the top gives what there is.
    Info rest(5, 4, 24);
    std::vector<BYTE> all(64, 0xEE);
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 3, 10, all.data(), rest.get(), DIB_RGB_COLORS), 1);
    EXPECT_EQ(all[1], 100);
    EXPECT_EQ(all[16], 0xEE) << "nothing past the rows written";
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 4, 1, all.data(), rest.get(), DIB_RGB_COLORS), 0);

    // Top-down 32-bit target: first row is the picture's top.
    Info down(5, -4, 32);
    std::vector<BYTE> out32(80, 0xEE);
    ASSERT_EQ(GetDIBits(screen_, dib.handle, 0, 4, out32.data(), down.get(), DIB_RGB_COLORS), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            const BYTE* p = &out32[size_t(y) * 20 + size_t(x) * 4];
            EXPECT_EQ((Bgr{p[0], p[1], p[2]}), (Bgr{10 * x + y, 100 + y, 200 + x}));
            EXPECT_EQ(p[3], 0);
        }
}

TEST_F(GetDIBitsTest, EveryCallIsFailable) {
    Dib dib(2, 2);
    Info info(2, 2, 24);
    std::vector<BYTE> out(16);
    EXPECT_NE(GetDIBits(screen_, dib.handle, 0, 2, nullptr, info.get(), DIB_RGB_COLORS), 0);
    seam::Fail("GetDIBits");
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 2, out.data(), info.get(), DIB_RGB_COLORS), 0);
    EXPECT_EQ(GetDIBits(screen_, dib.handle, 0, 2, out.data(), info.get(), DIB_RGB_COLORS), 2);
    EXPECT_EQ(seam::CallCount("GetDIBits"), 3);
}

}  // namespace
