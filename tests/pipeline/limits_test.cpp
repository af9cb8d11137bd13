#include <gtest/gtest.h>

#include "pipeline/steps.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "shared/limits.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

// Conversions under lowered limits, as the fuzz targets run; the defaults
// come back after each test.
class Limits : public ConverterTest {
protected:
    void TearDown() override {
        limits::Set(limits::kDefaultLimits);
        ConverterTest::TearDown();
    }
    std::string Picture(const std::string& name, int w, int h) {
        WriteFile(dir.File(name), MakeBmp24(w, h, [](int, int) { return Rgb{10, 20, 30}; }));
        return dir.File(name);
    }
    void ExpectConverts(const std::string& source) {
        FreshBoxes();
        EXPECT_EQ(Convert(source, dir.File("out.jpg"), 64), 1) << source;
        EXPECT_TRUE(Boxes().empty()) << source;
    }
    void ExpectRefusedAtLoad(const std::string& source) {
        FreshBoxes();
        EXPECT_EQ(Convert(source, dir.File("out.jpg"), 64), 0) << source;
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"})) << source;
    }
    static void FreshBoxes() {
        seam::Reset();
        seam::RecordMessageBoxes(true);
    }
    TempDir dir;
};

TEST_F(Limits, PixelLimitIsReadAtEachConversion) {
    const std::string square = Picture("square.bmp", 100, 100), wider = Picture("wider.bmp", 101, 100);
    ExpectConverts(wider);
    limits::Limits lowered = limits::kDefaultLimits;
    lowered.maxPixels = 100 * 100;
    limits::Set(lowered);
    EXPECT_EQ(limits::Current().maxPixels, 100u * 100u);
    EXPECT_TRUE(imaging::DimensionsAllowed(100, 100));
    EXPECT_FALSE(imaging::DimensionsAllowed(101, 100));
    ExpectConverts(square);
    ExpectRefusedAtLoad(wider);
    limits::Set(limits::kDefaultLimits);
    ExpectConverts(wider);
}

TEST_F(Limits, CanvasLimitBoundsTheLongerSide) {
    const INT side = MaxCanvasSide();
    limits::Limits lowered = limits::kDefaultLimits;
    lowered.maxCanvasBytes = 3 * 300 * 300;  // rows of 900 bytes need no padding
    limits::Set(lowered);
    EXPECT_EQ(MaxCanvasSide(), 300);
    ExpectConverts(Picture("fits.bmp", 300, 10));
    ExpectRefusedAtLoad(Picture("tall.bmp", 10, 301));
    lowered.maxCanvasBytes = 3 * 300 * 300 - 1;
    limits::Set(lowered);
    EXPECT_EQ(MaxCanvasSide(), 299);
    limits::Set(limits::kDefaultLimits);
    EXPECT_EQ(MaxCanvasSide(), side);
}

TEST_F(Limits, DefaultCanvasIsTheLargestBitmapImageSize) {
    // 24-bit rows padded to 4 bytes: the side whose square fits in a signed
    // 32-bit image size, and the next one that does not.
    auto bytes = [](uint64_t s) { return (s * 3 + 3) / 4 * 4 * s; };
    const uint64_t side = uint64_t(MaxCanvasSide());
    EXPECT_LE(bytes(side), uint64_t(INT32_MAX));
    EXPECT_GT(bytes(side + 1), uint64_t(INT32_MAX));
}

}  // namespace
