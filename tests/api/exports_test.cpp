#include <gtest/gtest.h>

#include <climits>

#include "Tavrel.h"
#include "pipeline/converter.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/posix/kernel/pages.h"
#include "platform/ole/objidl.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

void ExpectSlotsEmpty() {
    ASSERT_NE(g_pConvert, nullptr);
    EXPECT_EQ(g_pConvert->m_pClone, nullptr);
    EXPECT_EQ(g_pConvert->m_pTemp, nullptr);
    EXPECT_EQ(g_pConvert->m_pSquare, nullptr);
}

TEST(Exports, NoConverterConvertsNothingAndShowsNothing) {
    seam::Reset();
    seam::RecordMessageBoxes(true);
    ExitConvertSquareJpegImage();
    EXPECT_EQ(ConvertSquareJpegImage(u"/nonexistent/a.png", u"/tmp/never.jpg", 300), 0);
    EXPECT_TRUE(seam::MessageBoxes().empty());
    EXPECT_EQ(g_pConvert, nullptr);
    // Exit without a converter, and twice, does nothing.
    ExitConvertSquareJpegImage();
    ExitConvertSquareJpegImage();
    EXPECT_EQ(g_pConvert, nullptr);
    seam::Reset();
}

TEST(Exports, InitMakesAFreshConverter) {
    seam::Reset();
    ASSERT_EQ(InitConvertSquareJpegImage(), 1);
    ASSERT_NE(g_pConvert, nullptr);
    EXPECT_NE(g_pConvert->m_gdiplusToken, 0u);
    EXPECT_EQ(g_pConvert->m_nSquareSize, 500);
    EXPECT_EQ(g_pConvert->m_nQuality, 90);
    ExpectSlotsEmpty();
    EXPECT_STREQ(g_pConvert->GetRuntimeClass()->m_lpszClassName, "NConvertSquareJpegImage");
    EXPECT_EQ(g_pConvert->GetRuntimeClass()->m_wSchema, 0xFFFFu);
    EXPECT_EQ(g_pConvert->GetRuntimeClass()->m_pfnCreateObject, nullptr);
    EXPECT_EQ(g_pConvert->GetRuntimeClass()->GetBaseClass(), RUNTIME_CLASS(CObject));
    EXPECT_EQ(g_pConvert->GetRuntimeClass()->m_nObjectSize, int(sizeof(NConvertSquareJpegImage)));
    ExitConvertSquareJpegImage();
    EXPECT_EQ(g_pConvert, nullptr);
}

TEST(Exports, SecondInitReplacesTheConverter) {
    seam::Reset();
    TempDir dir;
    WriteFile(dir.File("in.bmp"), MakeBmp24(900, 600, [](int, int) { return Rgb{10, 20, 30}; }));
    ASSERT_EQ(InitConvertSquareJpegImage(), 1);
    ASSERT_EQ(ConvertSquareJpegImage(U16(dir.File("in.bmp")).c_str(), U16(dir.File("out.jpg")).c_str(), 300), 1);
    EXPECT_GT(pages::KeptBytes(), 0u);  // freed pixel blocks kept for the next picture
    ASSERT_EQ(InitConvertSquareJpegImage(), 1);
    // The earlier converter was deleted: its imaging shutdown handed the kept blocks back.
    EXPECT_EQ(pages::KeptBytes(), 0u);
    EXPECT_EQ(g_pConvert->m_nSquareSize, 500);
    ExitConvertSquareJpegImage();
    // No start-up of the earlier converter is left behind either.
    IStream* stream = nullptr;
    ASSERT_TRUE(SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)));
    Gdiplus::GpBitmap* image = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromStream(stream, &image), Gdiplus::GdiplusNotInitialized);
    stream->Release();
}

TEST(Exports, ConverterAllocationFailureLeavesNoConverter) {
    seam::Reset();
    seam::Fail("new");
    EXPECT_EQ(InitConvertSquareJpegImage(), 0);
    EXPECT_EQ(g_pConvert, nullptr);
    seam::Reset();
}

TEST(Exports, StartupFailureKeepsTheConverter) {
    seam::Reset();
    seam::Fail("GdiplusStartup");
    EXPECT_EQ(InitConvertSquareJpegImage(), 0);
    ASSERT_NE(g_pConvert, nullptr);
    EXPECT_EQ(g_pConvert->m_gdiplusToken, 0u);
    ExitConvertSquareJpegImage();
    EXPECT_EQ(g_pConvert, nullptr);
    seam::Reset();
}

class Driver : public ConverterTest {};

TEST_F(Driver, MissingSourceShowsPathThenHBmp) {
    TempDir dir;
    const std::string source = dir.File("missing \xC3\xA9\xF0\x9F\x93\xB7.png");
    const std::string destination = dir.File("out.jpg");
    EXPECT_EQ(Convert(source, destination, 0), 0);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"}));
    EXPECT_FALSE(FileExists(destination));
    ExpectSlotsEmpty();
}

TEST_F(Driver, SideRules) {
    TempDir dir;
    const std::string missing = dir.File("missing.png");
    struct Case {
        int side;
        int expected;
    } cases[] = {{0, 500}, {-7, 500}, {300, 300}, {0, 300}, {INT_MIN, 300}, {1, 1}, {640, 640}};
    for (const Case& c : cases) {
        // The side is kept even though the conversion fails.
        EXPECT_EQ(Convert(missing, dir.File("o.jpg"), c.side), 0);
        EXPECT_EQ(g_pConvert->m_nSquareSize, c.expected) << "side " << c.side;
        ExpectSlotsEmpty();
    }
    ExitConvertSquareJpegImage();
    ASSERT_EQ(InitConvertSquareJpegImage(), 1);
    EXPECT_EQ(g_pConvert->m_nSquareSize, 500);
}

TEST_F(Driver, LoneSurrogateSourceFailsCleanly) {
    const char16_t source[] = {u'/', u't', u'm', u'p', u'/', 0xD800, u'x', 0};
    EXPECT_EQ(ConvertSquareJpegImage(source, u"/tmp/tavrel-never.jpg", 0), 0);
    std::vector<std::u16string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], std::u16string(source));
    EXPECT_EQ(boxes[1], u"hBmp");
    ExpectSlotsEmpty();
}

TEST(Sum, WrapsAtTheLimits) {
    EXPECT_EQ(sum(INT32_MAX, 1), INT32_MIN);
    EXPECT_EQ(sum(INT32_MIN, -1), INT32_MAX);
    EXPECT_EQ(sum(-5, 3), -2);
    EXPECT_EQ(sum(0, 0), 0);
}

TEST(CTavrelClass, AssignmentReturnsLeftOperand) {
    CTavrel a, b;
    EXPECT_EQ(&(a = b), &a);
}

}  // namespace
