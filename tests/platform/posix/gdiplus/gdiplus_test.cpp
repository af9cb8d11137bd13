#include <gtest/gtest.h>

#include <cstring>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/posix/kernel/pages.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace Gdiplus;
using namespace testing_support;

namespace {

TEST(ImagingStartup, TokensAndTheStatusRule) {
    seam::Reset();
    UINT count = 0, size = 0;
    EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), GdiplusNotInitialized);
    GdiplusStartupInput input;
    ULONG_PTR token = 0;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    EXPECT_NE(token, 0u);
    GdiplusStartupInput wrong;
    wrong.GdiplusVersion = 2;
    ULONG_PTR other = 0;
    EXPECT_EQ(GdiplusStartup(&other, &wrong, nullptr), UnsupportedGdiplusVersion);
    EXPECT_EQ(other, 0u);
    ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    EXPECT_EQ(count, 1u);  // only encoders that really encode
    std::vector<BYTE> block(size);
    auto* list = reinterpret_cast<ImageCodecInfo*>(block.data());
    ASSERT_EQ(GdipGetImageEncoders(count, size, list), Ok);
    // The strings live inside the same block.
    EXPECT_GE(reinterpret_cast<const BYTE*>(list[0].MimeType), block.data());
    EXPECT_LT(reinterpret_cast<const BYTE*>(list[0].MimeType), block.data() + size);
    EXPECT_EQ(std::u16string(list[0].MimeType), u"image/jpeg");
    EXPECT_EQ(GdipGetImageEncoders(count, size - 1, list), InsufficientBuffer);
    GdiplusShutdown(token);
    EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), GdiplusNotInitialized);
}

// Freed pixel blocks are kept for the next picture only while someone may
// convert one: the last shutdown hands them back.
TEST(ImagingStartup, LastShutdownReturnsTheKeptBlocks) {
    GdiplusStartupInput input;
    ULONG_PTR first = 0, second = 0;
    ASSERT_EQ(GdiplusStartup(&first, &input, nullptr), Ok);
    ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
    BITMAPINFO info;
    std::memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 1024;
    info.bmiHeader.biHeight = 1024;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(section, nullptr);
    DeleteObject(section);
    EXPECT_GE(pages::KeptBytes(), size_t(3) << 20);
    GdiplusShutdown(first);
    EXPECT_GE(pages::KeptBytes(), size_t(3) << 20);
    GdiplusShutdown(second);
    EXPECT_EQ(pages::KeptBytes(), 0u);
}

class Imaging : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    }
    void TearDown() override {
        GdiplusShutdown(token_);
        seam::Reset();
    }
    ULONG_PTR token_ = 0;
};

TEST_F(Imaging, DecodesFromTheStreamsStartAndCompositesOverTheBackground) {
    const Rgba px[2] = {{200, 100, 50, 0}, {200, 100, 50, 51}};
    std::vector<uint8_t> png = MakePng(2, 1, [&](int x, int) { return px[x]; });
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ASSERT_EQ(stream->Write(png.data(), ULONG(png.size()), nullptr), S_OK);  // left at its end
    Bitmap* bitmap = Bitmap::FromStream(stream, TRUE);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetType(), ImageTypeBitmap);
    EXPECT_EQ(bitmap->GetWidth(), 2u);
    HBITMAP hbm = nullptr;
    // Background ARGB 0xFF102030: red 0x10, green 0x20, blue 0x30.
    ASSERT_EQ(bitmap->GetHBITMAP(Color(0xFF102030), &hbm), Ok);
    Decoded d;
    ASSERT_TRUE(ReadBitmap(hbm, d));
    EXPECT_EQ(d.At(0, 0), (Rgb{0x10, 0x20, 0x30}));  // fully transparent: the background exactly
    // out = src * a + bg * (1 - a), a = 51/255 = 0.2, rounded
    EXPECT_EQ(d.At(1, 0), (Rgb{53, 46, 48}));
    DeleteObject(hbm);
    delete bitmap;
    stream->Release();
}

// The composite runs in the picture's own memory, 4-byte pixels becoming
// 3-byte ones: every pixel of every row must come out right, whatever the row
// padding, and for blocks small enough to leave the mapped allocator too.
TEST_F(Imaging, CompositesEveryPixelOfEveryRowInPlace) {
    const struct {
        int w, h;
    } sizes[] = {{1, 3}, {2, 2}, {3, 4}, {5, 7}, {700, 400}, {1000, 600}};
    const unsigned bgR = 0x10, bgG = 0x20, bgB = 0x30;
    auto pixel = [](int x, int y) {
        return Rgba{uint8_t(x * 7 + y), uint8_t(x * 3 + y * 5), uint8_t(x + y * 11), uint8_t((x * 37 + y * 11) % 256)};
    };
    for (const auto& size : sizes) {
        std::vector<uint8_t> png = MakePng(size.w, size.h, pixel);
        IStream* stream = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        ASSERT_EQ(stream->Write(png.data(), ULONG(png.size()), nullptr), S_OK);
        Bitmap* bitmap = Bitmap::FromStream(stream, TRUE);
        ASSERT_NE(bitmap, nullptr);
        HBITMAP hbm = nullptr;
        ASSERT_EQ(bitmap->GetHBITMAP(Color(0xFF102030), &hbm), Ok);
        HBITMAP second = nullptr;
        EXPECT_EQ(bitmap->GetHBITMAP(Color(0xFF102030), &second), WrongState);
        Decoded d;
        ASSERT_TRUE(ReadBitmap(hbm, d));
        int wrong = 0;
        for (int y = 0; y < size.h; ++y)
            for (int x = 0; x < size.w; ++x) {
                const Rgba p = pixel(x, y);
                auto over = [&](unsigned c, unsigned bg) { return uint8_t((c * p.a + bg * (255 - p.a) + 127) / 255); };
                if (d.At(x, y) != (Rgb{over(p.r, bgR), over(p.g, bgG), over(p.b, bgB)})) ++wrong;
            }
        EXPECT_EQ(wrong, 0) << size.w << " x " << size.h;
        DeleteObject(hbm);
        delete bitmap;
        stream->Release();
    }
}

TEST_F(Imaging, WrappersComeFromTheLibrarysAllocator) {
    const long allocations = seam::Counter("gdiplus.allocations");
    const long images = seam::Counter("gdiplus.images");
    BITMAPINFO info;
    std::memset(&info, 0, sizeof(info));
    info.bmiHeader = {40, 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<BYTE> bits(64, 0x80);
    Bitmap* bitmap = Bitmap::FromBITMAPINFO(&info, bits.data());
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(seam::Counter("gdiplus.allocations"), allocations + 1);
    EXPECT_EQ(seam::Counter("gdiplus.images"), images + 1);
    delete bitmap;
    EXPECT_EQ(seam::Counter("gdiplus.allocations"), allocations);
    EXPECT_EQ(seam::Counter("gdiplus.images"), images);
    seam::Fail("GdipAlloc");
    EXPECT_EQ(Bitmap::FromBITMAPINFO(&info, bits.data()), nullptr);
    // A DIB the encoder cannot take.
    info.bmiHeader.biBitCount = 7;
    Bitmap* refused = Bitmap::FromBITMAPINFO(&info, bits.data());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->GetLastStatus(), InvalidParameter);
    EXPECT_EQ(refused->GetType(), ImageTypeUnknown);
    delete refused;
}

IStream* StreamOf(const std::vector<uint8_t>& bytes) {
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    EXPECT_EQ(stream->Write(bytes.data(), ULONG(bytes.size()), nullptr), S_OK);
    return stream;
}

// A JPEG of w x h whose EXIF block says "rotate 90 degrees clockwise to show".
std::vector<uint8_t> TurnedJpeg(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t(w) * h * 3, 0x40);
    std::vector<uint8_t> jpeg;
    EXPECT_TRUE(imaging::EncodeJpeg(px.data(), ptrdiff_t(w) * 3, w, h, 90, jpeg));
    const uint8_t app1[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                            1,    0,    0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    jpeg.insert(jpeg.begin() + 2, app1, app1 + sizeof(app1));
    return jpeg;
}

// Like the platform's own library, the picture is decoded at the first call
// that needs its pixels; until then only the header is read, which is
// enough for the layer above to refuse a picture by its dimensions.
TEST_F(Imaging, TheHeaderGivesTheSizeAndPixelsComeAtTheFirstAccess) {
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        UINT width, height;  // as the decoded picture has them
    } cases[] = {
        {"png", MakePng(300, 200, [](int x, int y) { return Rgba{uint8_t(x), uint8_t(y), 9, 255}; }), 300, 200},
        {"bmp", MakeBmp24(5, 7, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 1}; }), 5, 7},
        {"jpeg turned by its EXIF block", TurnedJpeg(40, 24), 24, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long kilobytes = seam::Counter("imaging.pixel_kilobytes");  // taken so far
        IStream* stream = StreamOf(c.file);
        Bitmap* bitmap = Bitmap::FromStream(stream, TRUE);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_EQ(bitmap->GetLastStatus(), Ok);
        EXPECT_EQ(bitmap->GetWidth(), c.width);
        EXPECT_EQ(bitmap->GetHeight(), c.height);
        EXPECT_EQ(seam::Counter("imaging.pixel_kilobytes"), kilobytes) << "pixel memory before any pixel was asked for";
        HBITMAP hbm = nullptr;
        ASSERT_EQ(bitmap->GetHBITMAP(Color(0xFFFFFFFF), &hbm), Ok);
        EXPECT_GT(seam::Counter("imaging.pixel_kilobytes"), kilobytes);
        BITMAP bm;
        ASSERT_EQ(GetObjectW(hbm, sizeof(bm), &bm), int(sizeof(bm)));
        EXPECT_EQ(UINT(bm.bmWidth), c.width);
        EXPECT_EQ(UINT(bm.bmHeight), c.height);
        EXPECT_EQ(bitmap->GetWidth(), c.width);
        DeleteObject(hbm);
        delete bitmap;
        stream->Release();
    }
}

TEST_F(Imaging, ADecodeFailureShowsAtTheFirstPixelAccess) {
    // The header is whole, but the file ends before any image data.
    std::vector<uint8_t> png = MakePng(4, 4, [](int, int) { return Rgba{1, 2, 3, 255}; });
    png.resize(33 + 8);
    const long kilobytes = seam::Counter("imaging.pixel_kilobytes");
    IStream* stream = StreamOf(png);
    Bitmap* bitmap = Bitmap::FromStream(stream, TRUE);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(bitmap->GetLastStatus(), Ok);
    EXPECT_EQ(bitmap->GetWidth(), 4u);
    for (int attempt = 0; attempt < 2; ++attempt) {  // and stays failed
        HBITMAP hbm = reinterpret_cast<HBITMAP>(1);
        EXPECT_EQ(bitmap->GetHBITMAP(Color(0xFFFFFFFF), &hbm), GenericError);
        EXPECT_EQ(hbm, nullptr);
    }
    EXPECT_EQ(seam::Counter("imaging.pixel_kilobytes"), kilobytes);
    delete bitmap;
    stream->Release();

    // Bytes of no known format, or a damaged header, fail at once.
    const std::vector<uint8_t> noise(64, 0x5A);
    std::vector<uint8_t> damaged = MakePng(4, 4, [](int, int) { return Rgba{1, 2, 3, 255}; });
    damaged[20] ^= 1;  // the height, under a stale checksum
    for (const auto& bytes : {noise, damaged}) {
        IStream* s = StreamOf(bytes);
        GpBitmap* native = reinterpret_cast<GpBitmap*>(1);
        EXPECT_EQ(GdipCreateBitmapFromStreamICM(s, &native), UnknownImageFormat);
        EXPECT_EQ(native, nullptr);
        s->Release();
    }
}

// The image keeps the stream alive until it is disposed (or decoded), as a
// caller may release its own reference first.
TEST_F(Imaging, TheImageHoldsItsStreamUntilDisposed) {
    const std::vector<uint8_t> png = MakePng(3, 2, [](int x, int) { return Rgba{uint8_t(x * 80), 0, 0, 255}; });
    IStream* stream = StreamOf(png);
    Bitmap* idle = Bitmap::FromStream(stream, TRUE);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(stream->AddRef(), 3u);  // the caller's, the image's and this one
    stream->Release();
    delete idle;
    EXPECT_EQ(stream->AddRef(), 2u);
    stream->Release();

    Bitmap* bitmap = Bitmap::FromStream(stream, TRUE);
    ASSERT_NE(bitmap, nullptr);
    stream->Release();  // the image's reference is now the only one
    HBITMAP hbm = nullptr;
    ASSERT_EQ(bitmap->GetHBITMAP(Color(0xFFFFFFFF), &hbm), Ok);
    Decoded d;
    ASSERT_TRUE(ReadBitmap(hbm, d));
    EXPECT_EQ(d.At(2, 1), (Rgb{160, 0, 0}));
    DeleteObject(hbm);
    delete bitmap;
}

CLSID JpegEncoder() {
    UINT count = 0, size = 0;
    EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
    std::vector<BYTE> block(size);
    auto* list = reinterpret_cast<ImageCodecInfo*>(block.data());
    EXPECT_EQ(GdipGetImageEncoders(count, size, list), Ok);
    return list[0].Clsid;
}

// Saving needs the pixels too: it decodes a picture not decoded yet, and
// reports a decode failure as its own.
TEST_F(Imaging, SavingIsAPixelAccess) {
    const CLSID jpeg = JpegEncoder();
    const std::vector<uint8_t> png = MakePng(6, 4, [](int, int) { return Rgba{10, 200, 30, 255}; });
    IStream* in = StreamOf(png);
    Bitmap* bitmap = Bitmap::FromStream(in, TRUE);
    ASSERT_NE(bitmap, nullptr);
    IStream* out = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
    ASSERT_EQ(bitmap->Save(out, &jpeg), Ok);
    HGLOBAL block = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(out, &block), S_OK);
    const auto* saved = static_cast<const uint8_t*>(GlobalLock(block));
    Decoded d;
    ASSERT_TRUE(DecodeBytes(std::vector<uint8_t>(saved, saved + GlobalSize(block)), d));
    GlobalUnlock(block);
    EXPECT_EQ(d.width, 6);
    EXPECT_EQ(d.height, 4);
    // The pixels stay for a bitmap, which then takes them: nothing is left to save.
    HBITMAP hbm = nullptr;
    ASSERT_EQ(bitmap->GetHBITMAP(Color(0xFFFFFFFF), &hbm), Ok);
    EXPECT_EQ(bitmap->Save(out, &jpeg), WrongState);
    DeleteObject(hbm);
    delete bitmap;
    in->Release();

    std::vector<uint8_t> cut = png;
    cut.resize(33 + 8);  // the header, then no image data
    IStream* cutIn = StreamOf(cut);
    Bitmap* empty = Bitmap::FromStream(cutIn, TRUE);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->GetLastStatus(), Ok);
    EXPECT_EQ(empty->Save(out, &jpeg), GenericError);
    delete empty;
    cutIn->Release();
    out->Release();
}

}  // namespace
