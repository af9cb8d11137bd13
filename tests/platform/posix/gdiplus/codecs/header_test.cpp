// The format table's header readers: the size a decode will give, read
// without decoding, and the same refusals for a damaged header.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "support.h"
#include "tests/platform/posix/gdiplus/codecs/refusal_printer.h"

using namespace imaging;
using namespace testing_support;

namespace {

// Every committed picture, and every format's own small file: the header
// gives the decoded size (turned by the header's orientation).
TEST(HeaderReaders, GiveTheSizeTheDecodeGives) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const std::string& f : FixtureFiles()) files.push_back({f, ReadFile(f)});
    files.push_back({"made png", MakePng(13, 5, [](int x, int y) { return Rgba{uint8_t(x), uint8_t(y), 0, 255}; })});
    files.push_back({"made bmp", MakeBmp24(6, 11, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 0}; })});
    ASSERT_GE(files.size(), 9u);
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        Header header;
        ASSERT_EQ(ReadPictureHeader(bytes.data(), bytes.size(), header), DecodeResult::Ok);
        Picture p;
        ASSERT_TRUE(Usable(DecodePicture(bytes.data(), bytes.size(), p)));
        const bool turned = header.orientation >= 5;
        EXPECT_EQ(turned ? header.height : header.width, p.width);
        EXPECT_EQ(turned ? header.width : header.height, p.height);
    }
}

// A damaged or missing header fails in the header reader as in the decoder.
TEST(HeaderReaders, RefuseWhatTheDecoderRefuses) {
    std::vector<uint8_t> png = MakePng(4, 4, [](int, int) { return Rgba{1, 2, 3, 255}; });
    std::vector<uint8_t> pngStaleCrc = png;
    pngStaleCrc[19] ^= 1;  // the width under its old checksum
    std::vector<uint8_t> pngBadDepth = png;
    pngBadDepth[24] = 7;
    Put32BE(pngBadDepth, 29, Crc32(pngBadDepth.data() + 12, 17));  // under its own checksum
    std::vector<uint8_t> bmp = MakeBmp24(4, 4, [](int, int) { return Rgb{1, 2, 3}; });
    std::vector<uint8_t> bmpBadBits = bmp;
    bmpBadBits[28] = 7;
    std::vector<uint8_t> bmpNoWidth = bmp;
    bmpNoWidth[18] = bmpNoWidth[19] = 0;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        limits::Refusal why;
    } cases[] = {
        {"empty", {}, limits::Refusal::NotAPicture},
        {"unknown bytes", std::vector<uint8_t>(40, 0x33), limits::Refusal::NotAPicture},
        {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8), limits::Refusal::HeaderCut},
        {"png with a stale header checksum", pngStaleCrc, limits::Refusal::BadCrc},
        {"png with an impossible bit depth", pngBadDepth, limits::Refusal::BadHeader},
        {"png cut inside its header", std::vector<uint8_t>(png.begin(), png.begin() + 30), limits::Refusal::HeaderCut},
        {"bmp of 7 bits a pixel", bmpBadBits, limits::Refusal::Unsupported},
        {"bmp of no width", bmpNoWidth, limits::Refusal::BadHeader},
        {"jpeg signature only", {0xFF, 0xD8, 0xFF}, limits::Refusal::HeaderCut},
        {"gif header only", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, limits::Refusal::NoPixelData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Header header;
        EXPECT_EQ(ReadPictureHeader(c.bytes.data(), c.bytes.size(), header), DecodeResult::Invalid);
        EXPECT_EQ(header.width, 0u);
        EXPECT_EQ(header.refusal, c.why);
        Picture p;
        EXPECT_FALSE(Usable(DecodePicture(c.bytes.data(), c.bytes.size(), p)));
        EXPECT_EQ(p.refusal, c.why);
    }
}

}  // namespace
