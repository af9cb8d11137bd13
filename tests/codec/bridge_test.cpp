#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec/bridge.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
        streams_ = seam::Counter("ole.streams");
        images_ = seam::Counter("gdiplus.images");
        allocations_ = seam::Counter("gdiplus.allocations");
    }
    void TearDown() override {
        // Every path releases its stream and its holder.
        EXPECT_EQ(seam::Counter("ole.streams"), streams_);
        EXPECT_EQ(seam::Counter("gdiplus.images"), images_);
        EXPECT_EQ(seam::Counter("gdiplus.allocations"), allocations_);
        GdiplusShutdown(token_);
        seam::Reset();
    }
    ULONG_PTR token_ = 0;
    long streams_ = 0, images_ = 0, allocations_ = 0;
};

// A 24-bit bottom-up DIB of the picture, kept with its header.
struct Dib {
    BITMAPINFO info;
    std::vector<uint8_t> bits;
    Dib(int w, int h, const std::function<Rgb(int, int)>& pixel) {
        std::memset(&info, 0, sizeof(info));
        info.bmiHeader.biSize = 40;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        const int stride = (w * 3 + 3) & ~3;
        bits.assign(size_t(stride) * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                Rgb c = pixel(x, y);
                uint8_t* p = &bits[size_t(h - 1 - y) * stride + 3 * x];
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
            }
    }
};

TEST_F(Bridge, DecodeRefusesEmptyInputWithoutAStream) {
    const BYTE one = 0;
    EXPECT_EQ(DecodeImageBytes(&one, 0), nullptr);
    EXPECT_EQ(DecodeImageBytes(nullptr, 100), nullptr);
    EXPECT_EQ(seam::CallCount("CreateStreamOnHGlobal"), 0);
    const char text[] = "This is a text file, not a picture.\n";
    EXPECT_EQ(DecodeImageBytes(reinterpret_cast<const BYTE*>(text), sizeof(text) - 1), nullptr);
}

TEST_F(Bridge, DecodeFlattensTransparencyOntoWhite) {
    // Opaque red, fully transparent, half-transparent black, opaque blue.
    const Rgba px[4] = {{255, 0, 0, 255}, {10, 20, 30, 0}, {0, 0, 0, 128}, {0, 0, 255, 255}};
    std::vector<uint8_t> png = MakePng(2, 2, [&](int x, int y) { return px[y * 2 + x]; });
    HBITMAP bitmap = DecodeImageBytes(png.data(), UINT(png.size()));
    ASSERT_NE(bitmap, nullptr);
    Decoded d;
    ASSERT_TRUE(ReadBitmap(bitmap, d));
    EXPECT_EQ(d.width, 2);
    EXPECT_EQ(d.height, 2);
    EXPECT_EQ(d.At(0, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(d.At(1, 0), (Rgb{255, 255, 255}));
    // 0 * 128/255 + 255 * 127/255 = 127
    EXPECT_EQ(d.At(0, 1), (Rgb{127, 127, 127}));
    EXPECT_EQ(d.At(1, 1), (Rgb{0, 0, 255}));
    DeleteObject(bitmap);
}

TEST_F(Bridge, DecodeFailuresOfThePlatformGiveNull) {
    std::vector<uint8_t> png = MakePng(3, 3, [](int, int) { return Rgba{1, 2, 3, 255}; });
    for (const char* call : {"CreateStreamOnHGlobal", "IStream::Write", "GdipAlloc", "GetHGlobalFromStream",
                             "GdipCreateBitmapFromStreamICM", "GdipCreateHBITMAPFromBitmap", "CreateDIBSection"}) {
        seam::Fail(call);
        EXPECT_EQ(DecodeImageBytes(png.data(), UINT(png.size())), nullptr) << call;
    }
    HBITMAP ok = DecodeImageBytes(png.data(), UINT(png.size()));
    EXPECT_NE(ok, nullptr);
    DeleteObject(ok);
}

const CLSID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

CLSID RealJpegClsid() {
    CLSID clsid{};
    EXPECT_EQ(FindJpegEncoder(&clsid), 0);
    return clsid;
}

TEST_F(Bridge, FindJpegEncoderMatchesTheMimeTypeExactly) {
    const CLSID jpeg = RealJpegClsid();
    const CLSID second = {0x99999999, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 9}};
    struct Case {
        std::vector<seam::EncoderEntry> list;
        int index;
        CLSID clsid;
    } cases[] = {
        {{{u"image/bmp", kOther}, {u"image/gif", kOther}, {u"image/tiff", kOther}, {u"image/jpeg", jpeg}}, 3, jpeg},
        {{{u"image/jpeg", jpeg}, {u"image/jpeg", second}}, 0, jpeg},
        {{{u"IMAGE/JPEG", jpeg}}, -1, {}},
        {{{u"image/jpegx", jpeg}, {u"image/jpe", jpeg}}, -1, {}},
        {{}, -1, {}},
    };
    for (const Case& c : cases) {
        seam::SubstituteEncoders(c.list);
        CLSID found = kOther;
        EXPECT_EQ(FindJpegEncoder(&found), c.index);
        if (c.index >= 0) EXPECT_TRUE(found == c.clsid);
        else EXPECT_TRUE(found == kOther);  // untouched
    }
    seam::Reset();
    for (const char* call : {"GdipGetImageEncodersSize", "GdipGetImageEncoders"}) {
        seam::Fail(call);
        CLSID found;
        EXPECT_EQ(FindJpegEncoder(&found), -1) << call;
    }
}

TEST_F(Bridge, EncodeWritesACompleteJpegAtTheQualityGiven) {
    Dib dib(500, 500, [](int x, int y) { return Rgb{uint8_t(x / 2), uint8_t(y / 2), 128}; });
    EncodedJpeg jpeg;
    ASSERT_TRUE(EncodeDibToJpeg(&dib.info, dib.bits.data(), 90, jpeg));
    const UINT size = jpeg.size();
    ASSERT_GT(size, 4u);
    const std::vector<uint8_t> bytes(jpeg.data(), jpeg.data() + size);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_EQ(bytes[size - 2], 0xFF);
    EXPECT_EQ(bytes[size - 1], 0xD9);
    // Exactly the encoder's file (the bottom-up DIB from its last row up),
    // read where the stream holds it rather than copied out.
    const int stride = (500 * 3 + 3) & ~3;
    std::vector<uint8_t> direct;
    ASSERT_TRUE(imaging::EncodeJpeg(dib.bits.data() + size_t(stride) * 499, -stride, 500, 500, 90, direct));
    EXPECT_TRUE(bytes == direct) << size << " bytes, the encoder wrote " << direct.size();
    EXPECT_EQ(seam::CallCount("IStream::Read"), 0);
    Decoded d;
    ASSERT_TRUE(DecodeBytes(bytes, d));
    EXPECT_EQ(d.width, 500);
    EXPECT_EQ(d.height, 500);
    EXPECT_LE(Distance(d.At(0, 0), Rgb{0, 0, 128}), 6);
    EXPECT_LE(Distance(d.At(498, 10), Rgb{249, 5, 128}), 6);

    std::vector<seam::SaveParameter> params;
    ASSERT_TRUE(seam::LastSave(&params));
    ASSERT_EQ(params.size(), 1u);
    EXPECT_TRUE(params[0].guid == EncoderQuality);
    EXPECT_EQ(params[0].numberOfValues, 1u);
    EXPECT_EQ(params[0].type, 4u);
    EXPECT_EQ(params[0].value, 90);
}

// A failure empties what the holder had (a file from an earlier encode
// included) and releases every stream and image (TearDown counts them).
TEST_F(Bridge, EncodeFailuresLeaveTheHolderEmpty) {
    Dib dib(16, 16, [](int, int) { return Rgb{200, 100, 50}; });
    EncodedJpeg jpeg;
    auto expectFails = [&](const BITMAPINFO* info, const void* bits, const char* why) {
        ASSERT_TRUE(EncodeDibToJpeg(&dib.info, dib.bits.data(), 90, jpeg)) << why;
        EXPECT_FALSE(EncodeDibToJpeg(info, bits, 90, jpeg)) << why;
        EXPECT_EQ(jpeg.data(), nullptr) << why;
        EXPECT_EQ(jpeg.size(), 0u) << why;
    };
    const int lookups = seam::CallCount("GdipGetImageEncodersSize");
    expectFails(nullptr, dib.bits.data(), "no header");
    expectFails(&dib.info, nullptr, "no pixels");
    EXPECT_EQ(seam::CallCount("GdipGetImageEncodersSize"), lookups + 2);  // only the good encodes looked

    for (const char* call : {"GdipGetImageEncodersSize", "CreateStreamOnHGlobal", "GdipAlloc",
                             "GdipCreateBitmapFromGdiDib", "GdipSaveImageToStream", "IStream::Write", "IStream::Stat",
                             "GetHGlobalFromStream"}) {
        ASSERT_TRUE(EncodeDibToJpeg(&dib.info, dib.bits.data(), 90, jpeg)) << call;
        seam::Fail(call);
        EXPECT_FALSE(EncodeDibToJpeg(&dib.info, dib.bits.data(), 90, jpeg)) << call;
        EXPECT_EQ(jpeg.data(), nullptr) << call;
        EXPECT_EQ(jpeg.size(), 0u) << call;
    }
    seam::SubstituteEncoders({{u"image/png", kOther}});
    EXPECT_FALSE(EncodeDibToJpeg(&dib.info, dib.bits.data(), 90, jpeg));
    EXPECT_EQ(jpeg.data(), nullptr);
}

}  // namespace
