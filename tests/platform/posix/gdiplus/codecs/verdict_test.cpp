// A file's verdict from the header readers alone (JudgeBytes), and the line
// a refusal is shown as (DescribeRefusal): its figures, then its text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/verdict.h"
#include "support.h"
#include "tests/platform/posix/gdiplus/codecs/refusal_printer.h"

using namespace imaging;
using namespace testing_support;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes SmallJpeg(uint32_t w, uint32_t h) {
    std::vector<uint8_t> bgr(size_t(w) * h * 3);
    for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = uint8_t(i * 7);
    Bytes out;
    EXPECT_TRUE(EncodeJpeg(bgr.data(), ptrdiff_t(w) * 3, w, h, 90, out));
    return out;
}

// The frame header's sample precision (baseline: SOF0).
Bytes WithPrecision(Bytes jpeg, uint8_t bits) {
    for (size_t i = 2; i + 4 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 4] = bits;
            break;
        }
    return jpeg;
}

std::string Describe(const Refused& why, const char* format, size_t room = 256) {
    std::vector<char> out(room + 1, '#');
    const size_t need = DescribeRefusal(why, format, out.data(), room);
    EXPECT_EQ(out[room], '#') << "wrote past the room it was given";
    if (room) {
        EXPECT_EQ(std::strlen(out.data()), std::min(need, room - 1));
    }
    return out.data();
}

Refused With(limits::Refusal r, Figures f = Figures()) {
    Refused why;
    why.refusal = r;
    why.figures = f;
    return why;
}

TEST(DescribeRefusal, PutsTheFiguresBeforeTheText) {
    Figures idat;
    std::memcpy(idat.chunk, "IDAT", 4);
    Figures odd;
    std::memcpy(odd.chunk, "a\x01\xFFz", 4);
    const struct {
        const char* name;
        Refused why;
        const char* format;
        std::string want;
    } cases[] = {
        {"data, with the claim", With(limits::Refusal::Data, Claim(26000, 10000, 745)), "jpeg",
         "26000 x 10000 pixels in 745 bytes of JPEG data: its header claims more pixels than its data can hold"},
        {"data of no known format", With(limits::Refusal::Data, Claim(9, 9, 3)), nullptr,
         "9 x 9 pixels in 3 bytes of its data: its header claims more pixels than its data can hold"},
        {"a chunk", With(limits::Refusal::BadCrc, idat), "png", "IDAT chunk: bad CRC, damaged after it was written"},
        {"a chunk type that is not letters", With(limits::Refusal::BadCrc, odd), "png",
         "a??z chunk: bad CRC, damaged after it was written"},
        {"a variant", With(limits::Refusal::Unsupported, What("12-bit JPEG")), "jpeg",
         "12-bit JPEG: a variant the library does not decode"},
        {"no figures", With(limits::Refusal::NoPixelData), "gif", "none of its pixel data is in the file"},
        {"sides", With(limits::Refusal::Side, Claim(70000, 3)), "png",
         "70000 x 3 pixels: wider or taller than 65,535 pixels, the library's limit"},
        {"none", Refused(), "png", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Describe(c.why, c.format), c.want) << c.name;
}

TEST(DescribeRefusal, CountsWhatItCouldNotWriteAsSnprintfDoes) {
    const Refused why = With(limits::Refusal::Data, Claim(26000, 10000, 745));
    const std::string whole = Describe(why, "jpeg");
    for (size_t room : {size_t(0), size_t(1), size_t(7), size_t(30), whole.size(), whole.size() + 1}) {
        SCOPED_TRACE(room);
        std::vector<char> out(room + 1, '#');
        EXPECT_EQ(DescribeRefusal(why, "jpeg", out.data(), room), whole.size());
        EXPECT_EQ(out[room], '#');
        if (room) {
            EXPECT_EQ(std::string(out.data()), whole.substr(0, room - 1));
        }
    }
}

TEST(JudgeBytes, GivesTheHeaderOrTheReasonWithItsFigures) {
    const Bytes png = MakePng(13, 5, [](int x, int y) { return Rgba{uint8_t(x), uint8_t(y), 0, 255}; });
    Bytes pngStaleCrc = png;
    pngStaleCrc[19] ^= 1;
    const Bytes jpeg = SmallJpeg(16, 16);
    // 26000 x 10000 in the frame of a 16 x 16 file: a few hundred bytes of data.
    const Bytes jpegBomb = WithJpegSize(jpeg, 26000, 10000);
    const Bytes wide = MakeBmp24(26755, 1, [](int, int) { return Rgb{9, 9, 9}; });
    const Bytes gifWithoutImage = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 8, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B};
    const struct {
        const char* name;
        Bytes bytes;
        const char* format;
        DecodeResult result;
        limits::Refusal reason;
        std::string textStart, textEnd;  // the text is both
    } cases[] = {
        {"a png", png, "png", DecodeResult::Ok, limits::Refusal::None, "", ""},
        {"empty", {}, nullptr, DecodeResult::Invalid, limits::Refusal::NotAPicture, "not a known picture format", ""},
        {"unknown bytes", Bytes(40, 0x33), nullptr, DecodeResult::Invalid, limits::Refusal::NotAPicture,
         "not a known picture format", ""},
        {"png whose header fails its CRC", pngStaleCrc, "png", DecodeResult::Invalid, limits::Refusal::BadCrc,
         "IHDR chunk: bad CRC", ""},
        {"12-bit jpeg", WithPrecision(jpeg, 12), "jpeg", DecodeResult::Invalid, limits::Refusal::Unsupported,
         "12-bit JPEG: a variant the library does not decode", ""},
        {"jpeg claiming 26000 x 10000", jpegBomb, "jpeg", DecodeResult::TooLarge, limits::Refusal::Data,
         "26000 x 10000 pixels in ", " bytes of JPEG data: its header claims more pixels than its data can hold"},
        {"bmp too wide for its canvas", wide, "bmp", DecodeResult::TooLarge, limits::Refusal::Canvas,
         "26755 x 1 pixels: longer side over 26,754 pixels", ""},
        {"gif without an image", gifWithoutImage, "gif", DecodeResult::Invalid, limits::Refusal::NoPixelData,
         "none of its pixel data is in the file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = JudgeBytes(c.bytes.data(), c.bytes.size());
        EXPECT_STREQ(v.format ? v.format : "(none)", c.format ? c.format : "(none)");
        EXPECT_EQ(v.result, c.result);
        EXPECT_EQ(v.reason, c.reason);
        const std::string text = v.text;
        EXPECT_EQ(text.substr(0, c.textStart.size()), c.textStart) << text;
        EXPECT_GE(text.size(), c.textEnd.size());
        if (text.size() >= c.textEnd.size()) {
            EXPECT_EQ(text.substr(text.size() - c.textEnd.size()), c.textEnd) << text;
        }
        if (c.result == DecodeResult::Ok) {
            EXPECT_EQ(v.width, 13u);
            EXPECT_EQ(v.height, 5u);
            EXPECT_GE(v.decodeBytes, 4u * 13 * 5);
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(v.width, 0u);
            EXPECT_EQ(v.decodeBytes, 0u);
        }
    }
}

// The decoder finds what the header reader cannot without reading every
// chunk: image data damaged after it was written.
TEST(DecodeRefusal, NamesTheDamagedChunk) {
    Bytes png = MakePng(64, 64, [](int x, int y) { return Rgba{uint8_t(x * 4), uint8_t(y * 4), uint8_t(x ^ y), 255}; });
    size_t at = 8;
    while (at + 12 <= png.size() && std::memcmp(png.data() + at + 4, "IDAT", 4) != 0)
        at += 12 + (size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3]);
    ASSERT_LT(at + 12, png.size());
    png[at + 8 + 2] ^= 0x10;
    EXPECT_EQ(JudgeBytes(png.data(), png.size()).result, DecodeResult::Ok);
    Picture p;
    EXPECT_EQ(DecodePicture(png.data(), png.size(), p), DecodeResult::Invalid);
    EXPECT_EQ(p.refusal, limits::Refusal::BadCrc);
    EXPECT_EQ(Describe(p, "png"), "IDAT chunk: bad CRC, damaged after it was written");
    EXPECT_EQ(p.pixels.data(), nullptr);
}

}  // namespace
