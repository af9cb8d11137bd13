// EXIF orientation: reading the tag from hostile TIFF blocks, and turning
// pictures upright.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"

using namespace imaging;

namespace {

using Bytes = std::vector<uint8_t>;

struct Entry {
    uint16_t tag, type;
    uint32_t count;
    uint16_t value;
};

// A TIFF block: header, then IFD0 at `ifd` with the entries (SHORT values
// left-justified in the value field, as TIFF stores them).
Bytes Tiff(bool bigEndian, const std::vector<Entry>& entries, uint32_t ifd = 8, int declaredCount = -1) {
    Bytes b;
    auto u16 = [&](uint16_t v) {
        if (bigEndian)
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    };
    auto u32 = [&](uint32_t v) {
        if (bigEndian)
            b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        else
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    b.push_back(bigEndian ? 'M' : 'I');
    b.push_back(bigEndian ? 'M' : 'I');
    u16(42);
    u32(ifd);
    if (ifd < 8 || ifd > 4096) return b;  // IFD0 not in the block: the header alone
    b.resize(ifd, 0);
    u16(uint16_t(declaredCount < 0 ? entries.size() : size_t(declaredCount)));
    for (const Entry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        u16(e.value);
        u16(0);
    }
    u32(0);
    return b;
}

Entry Orientation(uint16_t v) { return {0x0112, 3, 1, v}; }
const Entry kWidth = {0x0100, 3, 1, 640};
const Entry kMake = {0x010F, 2, 6, 0x4142};

int Read(const Bytes& b) { return ReadExifOrientation(b.data(), b.size()); }

}  // namespace

TEST(ExifOrientation, ReadsTheTagInBothByteOrders) {
    for (bool big : {false, true})
        for (uint16_t v = 1; v <= 8; ++v) {
            EXPECT_EQ(Read(Tiff(big, {kWidth, kMake, Orientation(v)})), v) << big << " " << v;
            EXPECT_EQ(Read(Tiff(big, {Orientation(v)}, 26)), v) << "IFD0 further on";
        }
}

TEST(ExifOrientation, AnythingOddGivesOne) {
    Bytes good = Tiff(true, {kWidth, Orientation(6)});
    Bytes wrongOrder = good;
    wrongOrder[1] = 'I';
    Bytes wrongMagic = good;
    wrongMagic[3] = 43;
    // The same bytes read with the other byte order make a different tag.
    Bytes swapped = good;
    swapped[0] = swapped[1] = 'I';
    struct Case {
        const char* name;
        Bytes block;
    } cases[] = {
        {"no orientation", Tiff(false, {kWidth, kMake})},
        {"value 0", Tiff(false, {Orientation(0)})},
        {"value 9", Tiff(false, {Orientation(9)})},
        {"value 0x0600", Tiff(true, {{0x0112, 3, 1, 0x0600}})},
        {"LONG type", Tiff(false, {{0x0112, 4, 1, 6}})},
        {"count 2", Tiff(false, {{0x0112, 3, 2, 6}})},
        {"mixed byte order", wrongOrder},
        {"magic 43", wrongMagic},
        {"read little-endian", swapped},
        {"IFD0 inside the header", Tiff(false, {Orientation(6)}, 4)},
        {"IFD0 past the end", Tiff(false, {}, 0xFFFFFFF0u)},
        {"entry count past the end", Tiff(false, {Orientation(6)}, 8, 40)},
        {"entry count 0xFFFF", Tiff(true, {Orientation(6)}, 8, 0xFFFF)},
        {"header only", Bytes{'I', 'I', 42, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(c.block), 1) << c.name;
    EXPECT_EQ(ReadExifOrientation(nullptr, 100), 1);
    EXPECT_EQ(ReadExifOrientation(good.data(), 0), 1);
}

TEST(ExifOrientation, EveryCutAndDamageStaysInBounds) {
    // Each prefix lives in its own exact-size buffer so that a read past
    // the end shows under the address sanitizer.
    Bytes good = Tiff(false, {kWidth, kMake, Orientation(8)});
    const size_t full = good.size();
    for (size_t n = 0; n < full; ++n) {
        Bytes cut(good.begin(), good.begin() + n);
        int want = n >= full - 4 ? 8 : 1;  // only the next-IFD link may be missing
        EXPECT_EQ(ReadExifOrientation(cut.empty() ? nullptr : cut.data(), n), want) << n;
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        Bytes d = good;
        for (int k = 0; k < 3; ++k) d[rng() % d.size()] = uint8_t(rng());
        d.resize(rng() % (d.size() + 1));
        int v = ReadExifOrientation(d.data(), d.size());
        EXPECT_TRUE(v >= 1 && v <= 8);
    }
}

namespace {

// Pixel id in the first channel, id + 100 in the second, id + 200 in the
// last (alpha for Bgra32): every byte of the pixel must travel with it.
Picture Ids(uint32_t w, uint32_t h, PixelLayout layout) {
    Picture p;
    EXPECT_TRUE(p.Allocate(w, h, layout));
    std::memset(p.pixels.data(), 0xEE, p.stride * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
            uint8_t id = uint8_t(y * w + x);
            px[0] = id;
            px[1] = uint8_t(id + 100);
            px[p.BytesPerPixel() - 1] = uint8_t(id + 200);
        }
    return p;
}

std::string Layout(const Picture& p) {
    std::string s;
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
            bool whole = px[1] == uint8_t(px[0] + 100) && px[p.BytesPerPixel() - 1] == uint8_t(px[0] + 200);
            s += whole ? char('a' + px[0]) : '?';
        }
        if (y + 1 < p.height) s += '/';
    }
    return s;
}

}  // namespace

TEST(ApplyOrientation, AllEightOnATwoByThree) {
    // Stored 2 wide, 3 tall:  a b / c d / e f
    struct Case {
        int orientation;
        const char* shown;
    } cases[] = {
        {1, "ab/cd/ef"}, {2, "ba/dc/fe"}, {3, "fe/dc/ba"}, {4, "ef/cd/ab"},
        {5, "ace/bdf"},  {6, "eca/fdb"},  {7, "fdb/eca"},  {8, "bdf/ace"},
    };
    for (PixelLayout layout : {PixelLayout::Bgr24, PixelLayout::Bgra32})
        for (const Case& c : cases) {
            Picture p = Ids(2, 3, layout);
            p.orientation = c.orientation;
            ASSERT_TRUE(ApplyOrientation(p));
            EXPECT_EQ(Layout(p), c.shown) << "orientation " << c.orientation;
            EXPECT_EQ(p.orientation, 1);
            EXPECT_EQ(p.layout, layout);
            bool turned = c.orientation >= 5;
            EXPECT_EQ(p.width, turned ? 3u : 2u);
            EXPECT_EQ(p.height, turned ? 2u : 3u);
            EXPECT_EQ(p.stride, (size_t(p.width) * p.BytesPerPixel() + 3) & ~size_t(3));
        }
}

TEST(ApplyOrientation, OutOfRangeLeavesThePicture) {
    for (int o : {0, 1, 9, -3}) {
        Picture p = Ids(2, 3, PixelLayout::Bgr24);
        p.orientation = o;
        ASSERT_TRUE(ApplyOrientation(p));
        EXPECT_EQ(Layout(p), "ab/cd/ef") << o;
        EXPECT_EQ(p.orientation, 1);
    }
    Picture empty;
    empty.orientation = 6;
    EXPECT_TRUE(ApplyOrientation(empty));
}

TEST(ApplyOrientation, BigPicturesRoundTrip) {
    // Past the 64-pixel tiles in both directions, odd sizes: turning there
    // and back (6 then 8, 5 twice, 7 twice, 3 twice) restores every pixel.
    const uint32_t w = 203, h = 131;
    for (PixelLayout layout : {PixelLayout::Bgr24, PixelLayout::Bgra32}) {
        Picture original;
        ASSERT_TRUE(original.Allocate(w, h, layout));
        std::mt19937 rng(9);
        for (size_t i = 0; i < original.stride * h; ++i) original.pixels.data()[i] = uint8_t(rng());
        const int bpp = original.BytesPerPixel();
        struct Pair {
            int first, second;
        } pairs[] = {{6, 8}, {8, 6}, {5, 5}, {7, 7}, {3, 3}, {2, 2}, {4, 4}};
        for (const Pair& pr : pairs) {
            Picture p;
            ASSERT_TRUE(p.Allocate(w, h, layout));
            std::memcpy(p.pixels.data(), original.pixels.data(), original.stride * h);
            p.orientation = pr.first;
            ASSERT_TRUE(ApplyOrientation(p));
            if (pr.first == 6) {
                // Stored bottom-left ends up top-left, stored top-left top-right.
                EXPECT_EQ(std::memcmp(p.Row(0), original.Row(h - 1), bpp), 0);
                EXPECT_EQ(std::memcmp(p.Row(0) + size_t(h - 1) * bpp, original.Row(0), bpp), 0);
            }
            p.orientation = pr.second;
            ASSERT_TRUE(ApplyOrientation(p));
            ASSERT_EQ(p.width, w);
            ASSERT_EQ(p.height, h);
            bool same = true;
            for (uint32_t y = 0; y < h && same; ++y)
                same = std::memcmp(p.Row(y), original.Row(y), size_t(w) * bpp) == 0;
            EXPECT_TRUE(same) << pr.first << " then " << pr.second;
        }
    }
}
