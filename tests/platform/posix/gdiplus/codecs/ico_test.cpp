#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "support.h"

using namespace imaging;

using testing_support::AppendLE;

namespace {

using Bytes = std::vector<uint8_t>;


Bytes Fixture(const char* name) { return testing_support::ReadFile(std::string(TAVREL_FIXTURES) + "/ico/" + name); }

// A solid icon image: 40-byte header with the doubled height, colour rows,
// then an AND mask with its top-left pixel set when `maskCorner`.
// 32-bit pixels carry `alpha`; 8-bit ones index a one-entry table.
Bytes IconImage(uint32_t w, uint32_t h, uint16_t bits, uint32_t bgr, uint8_t alpha = 0, bool maskCorner = false) {
    Bytes d;
    AppendLE(d, 40, 4);
    AppendLE(d, w, 4);
    AppendLE(d, 2 * h, 4);
    AppendLE(d, 1, 2);
    AppendLE(d, bits, 2);
    for (int i = 0; i < 6; ++i) AppendLE(d, i == 4 && bits == 8 ? 1 : 0, 4);
    if (bits == 8) AppendLE(d, bgr, 4);
    const size_t stride = (size_t(w) * bits / 8 + 3) & ~size_t(3);
    for (uint32_t y = 0; y < h; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < w; ++x) {
            if (bits == 32)
                AppendLE(row, bgr | (uint32_t(alpha) << 24), 4);
            else
                row.push_back(0);
        }
        row.resize(stride, 0);
        d.insert(d.end(), row.begin(), row.end());
    }
    const size_t maskStride = ((w + 31) / 32) * 4;
    for (uint32_t y = 0; y < h; ++y) {
        Bytes row(maskStride, 0);
        if (maskCorner && y == h - 1) row[0] = 0x80;  // the top row is stored last
        d.insert(d.end(), row.begin(), row.end());
    }
    return d;
}

struct Entry {
    uint8_t w, h;  // as the directory claims them; 0 means 256
    uint16_t bits;
    Bytes payload;
    int64_t offset = -1;  // override
    int64_t length = -1;  // override
};

Bytes Ico(const std::vector<Entry>& entries, uint16_t type = 1) {
    Bytes f;
    AppendLE(f, 0, 2);
    AppendLE(f, type, 2);
    AppendLE(f, uint32_t(entries.size()), 2);
    size_t at = 6 + 16 * entries.size();
    for (const Entry& e : entries) {
        f.push_back(e.w);
        f.push_back(e.h);
        f.push_back(0);
        f.push_back(0);
        AppendLE(f, 1, 2);
        AppendLE(f, e.bits, 2);
        AppendLE(f, e.length >= 0 ? uint32_t(e.length) : uint32_t(e.payload.size()), 4);
        AppendLE(f, e.offset >= 0 ? uint32_t(e.offset) : uint32_t(at), 4);
        at += e.payload.size();
    }
    for (const Entry& e : entries) f.insert(f.end(), e.payload.begin(), e.payload.end());
    return f;
}

struct Px {
    int b, g, r, a;
    bool operator==(const Px& o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
    return os << "(b" << p.b << " g" << p.g << " r" << p.r << " a" << p.a << ")";
}

Px At(const Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* q = p.Row(y) + size_t(x) * p.BytesPerPixel();
    return {q[0], q[1], q[2], p.HasAlpha() ? q[3] : 255};
}

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;
const Px kRedPx = {0, 0, 255, 255}, kGreenPx = {0, 255, 0, 255}, kBluePx = {255, 0, 0, 255};

TEST(IcoDecode, FilesFromAnotherWriter) {
    Bytes two = Fixture("two.ico");
    ASSERT_TRUE(SniffIco(two.data(), two.size()));
    Picture p;
    ASSERT_EQ(DecodeIco(two.data(), two.size(), p), DecodeResult::Ok);
    ASSERT_EQ(p.width, 16u);
    ASSERT_EQ(p.height, 16u);
    EXPECT_EQ(At(p, 0, 0), kBluePx);
    EXPECT_EQ(At(p, 1, 0), kRedPx);
    EXPECT_EQ(At(p, 15, 15), kRedPx);

    // The 256x256 entry is a PNG with alpha.
    Bytes png = Fixture("png.ico");
    ASSERT_EQ(DecodeIco(png.data(), png.size(), p), DecodeResult::Ok);
    ASSERT_EQ(p.width, 256u);
    ASSERT_EQ(p.height, 256u);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    EXPECT_EQ(At(p, 0, 0), kRedPx);
    EXPECT_EQ(At(p, 1, 0), (Px{255, 0, 0, 128}));
    EXPECT_EQ(At(p, 255, 255), (Px{255, 0, 0, 128}));

    // Through the format table too.
    ASSERT_NE(FindFormat(png.data(), png.size()), nullptr);
    EXPECT_STREQ(FindFormat(png.data(), png.size())->name, "ico");
    ASSERT_EQ(DecodePicture(two.data(), two.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 16u);
}

TEST(IcoDecode, PicksTheLargestThenTheDeepest) {
    Picture p;
    // Largest wins over deeper, wherever it sits in the directory.
    Bytes sizes = Ico({{16, 16, 32, IconImage(16, 16, 32, kRed, 255)}, {32, 32, 8, IconImage(32, 32, 8, kGreen)}});
    ASSERT_EQ(DecodeIco(sizes.data(), sizes.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 32u);
    EXPECT_EQ(At(p, 5, 5), kGreenPx);

    // Same size: the deeper one.
    Bytes depths = Ico({{16, 16, 8, IconImage(16, 16, 8, kGreen)},
                        {16, 16, 32, IconImage(16, 16, 32, kBlue, 255)},
                        {16, 16, 8, IconImage(16, 16, 8, kRed)}});
    ASSERT_EQ(DecodeIco(depths.data(), depths.size(), p), DecodeResult::Ok);
    EXPECT_EQ(At(p, 5, 5), kBluePx);

    // The directory's sizes are not trusted: it claims 256x256 for a 16x16
    // picture and 8x8 for a 24x24 one.
    Bytes lying = Ico({{0, 0, 32, IconImage(16, 16, 32, kRed, 255)}, {8, 8, 32, IconImage(24, 24, 32, kBlue, 255)}});
    ASSERT_EQ(DecodeIco(lying.data(), lying.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 24u);
    EXPECT_EQ(p.height, 24u);
    EXPECT_EQ(At(p, 0, 0), kBluePx);

    // A PNG entry among DIB ones.
    Bytes png = Fixture("png.ico");
    const uint32_t pngAt = png[18] | (png[19] << 8) | (png[20] << 16) | (uint32_t(png[21]) << 24);
    const uint32_t pngLen = png[14] | (png[15] << 8) | (png[16] << 16) | (uint32_t(png[17]) << 24);
    Bytes payload(png.begin() + pngAt, png.begin() + pngAt + pngLen);
    Bytes mixed = Ico({{48, 48, 32, IconImage(48, 48, 32, kGreen, 255)}, {0, 0, 32, payload}});
    ASSERT_EQ(DecodeIco(mixed.data(), mixed.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 256u);
    EXPECT_EQ(At(p, 0, 0), kRedPx);
}

TEST(IcoDecode, MaskAndAlphaOfTheChosenImage) {
    Picture p;
    Bytes masked = Ico({{4, 4, 8, IconImage(4, 4, 8, kGreen, 0, true)}});
    ASSERT_EQ(DecodeIco(masked.data(), masked.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.layout, PixelLayout::Bgra32);
    EXPECT_EQ(At(p, 0, 0).a, 0);
    EXPECT_EQ(At(p, 1, 0), kGreenPx);

    Bytes alpha = Ico({{4, 4, 32, IconImage(4, 4, 32, kRed, 0x40, true)}});
    ASSERT_EQ(DecodeIco(alpha.data(), alpha.size(), p), DecodeResult::Ok);
    EXPECT_EQ(At(p, 0, 0), (Px{0, 0, 255, 0x40}));  // alpha, not the mask
    EXPECT_EQ(At(p, 3, 3), (Px{0, 0, 255, 0x40}));

    // Cursors store the same pictures.
    Bytes cursor = Ico({{4, 4, 0, IconImage(4, 4, 32, kBlue, 255)}}, 2);
    ASSERT_TRUE(SniffIco(cursor.data(), cursor.size()));
    ASSERT_EQ(DecodeIco(cursor.data(), cursor.size(), p), DecodeResult::Ok);
    EXPECT_EQ(At(p, 2, 2), kBluePx);
}

TEST(IcoDecode, HugePayloadHeadersAreRefused) {
    // The directory says 16x16; the DIB header says 60000x60000.
    Bytes huge = IconImage(1, 1, 32, kRed, 255);
    const uint32_t w = 60000, h = 120000;
    std::memcpy(&huge[4], &w, 4);
    std::memcpy(&huge[8], &h, 4);
    Bytes alone = Ico({{16, 16, 32, huge}});
    Picture p;
    EXPECT_EQ(DecodeIco(alone.data(), alone.size(), p), DecodeResult::TooLarge);
    EXPECT_EQ(p.pixels.data(), nullptr);
    EXPECT_EQ(DecodePicture(alone.data(), alone.size(), p), DecodeResult::TooLarge);

    // With a usable picture beside it, that one is shown.
    Bytes beside = Ico({{16, 16, 32, huge}, {8, 8, 32, IconImage(8, 8, 32, kGreen, 255)}});
    ASSERT_EQ(DecodeIco(beside.data(), beside.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 8u);

    // The same through a PNG header just over the limit.
    Bytes png = Fixture("png.ico");
    const uint32_t pngAt = png[18] | (png[19] << 8) | (png[20] << 16) | (uint32_t(png[21]) << 24);
    png[pngAt + 16] = 0;
    png[pngAt + 17] = 1;                                                // width 65792
    EXPECT_EQ(DecodeIco(png.data(), png.size(), p), DecodeResult::Ok);  // falls back to the 8x8 DIB
    EXPECT_EQ(p.width, 8u);
}

TEST(IcoDecode, OffsetsAndSizesAreBoundsChecked) {
    Picture p;
    const Bytes good = IconImage(8, 8, 32, kGreen, 255);

    // An entry past the end is skipped.
    Bytes past = Ico({{32, 32, 32, {}, 100000, 4000}, {8, 8, 32, good}});
    ASSERT_EQ(DecodeIco(past.data(), past.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 8u);

    // A size running past the end is clipped to the data.
    Bytes longer = Ico({{8, 8, 32, good, -1, 0x7FFFFFFF}});
    ASSERT_EQ(DecodeIco(longer.data(), longer.size(), p), DecodeResult::Ok);
    EXPECT_EQ(At(p, 7, 7), kGreenPx);

    // An entry pointing into the directory is not an image.
    Bytes inside = Ico({{8, 8, 32, good, 2, 40}});
    EXPECT_EQ(DecodeIco(inside.data(), inside.size(), p), DecodeResult::Invalid);

    // A count claiming more entries than the file holds.
    Bytes more = Ico({{8, 8, 32, good}});
    more[4] = 200;
    ASSERT_EQ(DecodeIco(more.data(), more.size(), p), DecodeResult::Ok);
    EXPECT_EQ(p.width, 8u);

    // The chosen image cut short: its bottom rows (stored first) survive.
    Bytes cut = Ico({{8, 8, 32, IconImage(8, 8, 32, kRed, 255)}});
    ASSERT_EQ(DecodeIco(cut.data(), cut.size() - 8 * 4 - 6 * 32, p), DecodeResult::Truncated);
    EXPECT_EQ(At(p, 0, 7), kRedPx);
    EXPECT_EQ(At(p, 0, 6), kRedPx);
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);  // every alpha that arrived is opaque
    EXPECT_EQ(At(p, 0, 5), (Px{255, 255, 255, 255}));

    // Every prefix: Invalid or a picture of the right size, never an overread.
    const Bytes files[] = {Fixture("two.ico"), Ico({{4, 4, 8, IconImage(4, 4, 8, kGreen, 0, true)}})};
    for (const Bytes& file : files) {
        for (size_t n = 0; n < file.size(); ++n) {
            Bytes prefix(file.begin(), file.begin() + n);
            DecodeResult r = DecodeIco(prefix.data(), prefix.size(), p);
            if (Usable(r)) {
                EXPECT_GT(p.width, 0u) << n;
            } else {
                EXPECT_EQ(r, DecodeResult::Invalid) << n;
            }
        }
    }
}

// A 1-bit icon DIB of w x h (black and white) whose first `rows` stored rows
// are present and nothing after them.
Bytes OneBitImage(uint32_t w, uint32_t h, uint32_t rows) {
    Bytes d;
    AppendLE(d, 40, 4);
    AppendLE(d, w, 4);
    AppendLE(d, 2 * h, 4);
    AppendLE(d, 1, 2);
    AppendLE(d, 1, 2);
    for (int i = 0; i < 6; ++i) AppendLE(d, i == 4 ? 2 : 0, 4);
    AppendLE(d, 0x000000, 4);
    AppendLE(d, 0xFFFFFF, 4);
    const size_t stride = ((size_t(w) + 31) / 32) * 4;
    for (uint32_t y = 0; y < rows; ++y)
        for (size_t i = 0; i < stride; ++i) d.push_back(uint8_t(y & 1 ? 0xF0 : 0x0F));
    return d;
}

// The header reader and the decode pick the same picture, so the size (and
// memory) the header gives are the decode's, whatever the directory says.
TEST(IcoHeader, GivesThePictureTheDecodeGives) {
    // The directory claims 16 x 16; the DIB is 8000 x 8000, a sixteenth of
    // its rows present. Its bits are laid out by its own header.
    const Bytes big = Ico({{16, 16, 1, OneBitImage(8000, 8000, 500)}});
    Header header;
    ASSERT_EQ(ReadPictureHeader(big.data(), big.size(), header), DecodeResult::Ok);
    Picture p;
    ASSERT_EQ(DecodePicture(big.data(), big.size(), p), DecodeResult::Truncated);
    EXPECT_EQ(header.width, p.width);
    EXPECT_EQ(header.height, p.height);
    EXPECT_EQ(p.width, 8000u);
    EXPECT_GE(header.decodeBytes, uint64_t(p.stride) * p.height);
    EXPECT_EQ(At(p, 0, 7999), (Px{0, 0, 0, 255}));  // the bottom row, stored first

    // The best picture's data is damaged; a smaller one stands beside it. The
    // header gave the best one's size, so the decode fails rather than show
    // the other.
    Bytes png = Fixture("png.ico");
    const uint32_t pngAt = png[18] | (png[19] << 8) | (png[20] << 16) | (uint32_t(png[21]) << 24);
    const uint32_t pngLen = png[14] | (png[15] << 8) | (png[16] << 16) | (uint32_t(png[17]) << 24);
    Bytes payload(png.begin() + pngAt, png.begin() + pngAt + pngLen);
    size_t idat = 8;
    while (idat + 8 < payload.size() && std::memcmp(&payload[idat + 4], "IDAT", 4) != 0)
        idat += 12 + (size_t(payload[idat]) << 24 | size_t(payload[idat + 1]) << 16 | size_t(payload[idat + 2]) << 8 |
                      payload[idat + 3]);
    ASSERT_LT(idat + 8, payload.size());
    for (size_t i = idat + 10; i < idat + 40; ++i) payload[i] = 0xFF;
    const Bytes damaged = Ico({{16, 16, 32, IconImage(16, 16, 32, kGreen, 255)}, {0, 0, 32, payload}});
    ASSERT_EQ(ReadPictureHeader(damaged.data(), damaged.size(), header), DecodeResult::Ok);
    EXPECT_EQ(header.width, 256u);
    EXPECT_FALSE(Usable(DecodePicture(damaged.data(), damaged.size(), p)));
    EXPECT_EQ(p.pixels.data(), nullptr);
}

// A refused icon says which limit its best picture breaks, even when the
// pictures after it are merely damaged.
TEST(IcoHeader, KeepsTheRefusalOfTheBestPicture) {
    auto claiming = [](uint32_t w, uint32_t h) {
        Bytes d = IconImage(1, 1, 32, kRed, 255);
        std::memcpy(&d[4], &w, 4);
        const uint32_t stored = 2 * h;
        std::memcpy(&d[8], &stored, 4);
        d.resize(40 + size_t(w) * 4, 0);  // one row of it
        return d;
    };
    Bytes damaged = IconImage(4, 4, 32, kRed, 255);
    damaged[4] = 0;  // no width
    const struct {
        const char* what;
        std::vector<Entry> entries;
        limits::Refusal refusal;
    } cases[] = {
        {"70000 wide", {{16, 16, 32, claiming(70000, 1)}}, limits::Refusal::Side},
        {"20000 x 20000", {{16, 16, 32, claiming(20000, 20000)}}, limits::Refusal::Pixels},
        {"16384^2 holding one row", {{16, 16, 32, claiming(16384, 16384)}}, limits::Refusal::Data},
        {"16384^2 holding one row, then a damaged one",
         {{16, 16, 32, claiming(16384, 16384)}, {4, 4, 32, damaged}},
         limits::Refusal::Data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = Ico(c.entries);
        Header header;
        ASSERT_EQ(ReadPictureHeader(file.data(), file.size(), header), DecodeResult::TooLarge);
        EXPECT_EQ(header.refusal, c.refusal);
        Picture p;
        EXPECT_EQ(DecodePicture(file.data(), file.size(), p), DecodeResult::TooLarge);
    }
}

TEST(IcoSniff, StrictAboutAWeakSignature) {
    const Bytes good = Ico({{8, 8, 32, IconImage(8, 8, 32, kGreen, 255)}});
    ASSERT_TRUE(SniffIco(good.data(), good.size()));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"reserved not zero", 0, 1},    {"type 3", 2, 3},
        {"no entries", 4, 0},           {"planes 7", 10, 7},
        {"bit count 7", 12, 7},         {"offset inside the directory", 18, 4},
        {"offset past the end", 20, 1}, {"payload not an image", 22, 0x41},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        b[c.at] = c.value;
        EXPECT_FALSE(SniffIco(b.data(), b.size())) << c.what;
    }
    Bytes many = good;
    many[4] = 0x2C;
    many[5] = 1;  // 300 entries
    EXPECT_FALSE(SniffIco(many.data(), many.size()));
    EXPECT_FALSE(SniffIco(good.data(), 21));

    const char text[] = "\0\0\1\0 is how an icon starts, but this is text";
    EXPECT_FALSE(SniffIco(reinterpret_cast<const uint8_t*>(text), sizeof text - 1));
    Bytes bmp = testing_support::MakeBmp24(2, 2, [](int, int) { return testing_support::Rgb{1, 2, 3}; });
    EXPECT_FALSE(SniffIco(bmp.data(), bmp.size()));
    Picture p;
    EXPECT_EQ(DecodeIco(bmp.data(), bmp.size(), p), DecodeResult::Invalid);
}

}  // namespace
