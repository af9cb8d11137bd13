// Laying straight-alpha pixels over the background in place: every pixel is
// the rounded blend, whatever the row's length (4-pixel blocks and the tail).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "shared/dibstride.h"
#include "platform/posix/gdiplus/composite.h"

namespace {

unsigned Blend(unsigned src, unsigned alpha, unsigned background) {
    return (src * alpha + background * (255 - alpha) + 127) / 255;
}

struct Rows {
    uint32_t width, height;
    size_t fromStride, toStride;
    std::vector<uint8_t> block, original;
};

Rows Random(uint32_t width, uint32_t height, size_t extra, unsigned seed) {
    Rows r{width, height, size_t(width) * 4 + extra, DibStride(size_t(24), size_t(width)), {}, {}};
    r.block.resize(r.fromStride * height);
    std::mt19937 rng(seed);
    for (uint8_t& b : r.block) b = uint8_t(rng());
    r.original = r.block;
    return r;
}

void ExpectBlended(const Rows& r, uint32_t background) {
    const unsigned bg[3] = {background & 0xFF, (background >> 8) & 0xFF, (background >> 16) & 0xFF};
    for (uint32_t y = 0; y < r.height; ++y) {
        const uint8_t* in = r.original.data() + size_t(y) * r.fromStride;
        const uint8_t* out = r.block.data() + size_t(y) * r.toStride;
        for (uint32_t x = 0; x < r.width; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out[3 * x + c], Blend(in[4 * x + c], in[4 * x + 3], bg[c]))
                    << "width " << r.width << " pixel " << x << "," << y << " channel " << c;
        for (size_t i = size_t(r.width) * 3; i < r.toStride; ++i)
            ASSERT_EQ(out[i], 0) << "padding of row " << y << " at width " << r.width;
    }
}

TEST(Composite, EveryRowLengthBlendsEachPixel) {
    for (uint32_t width = 1; width <= 13; ++width)
        for (const uint32_t background : {0xFFFFFFFFu, 0xFF102030u, 0x00000000u}) {
            Rows r = Random(width, 3, 0, width * 31 + background);
            composite::OverInPlace(r.block.data(), r.width, r.height, r.fromStride, r.toStride, background);
            ExpectBlended(r, background);
        }
}

TEST(Composite, SourceRowsLongerThanTheirPixels) {
    Rows r = Random(9, 4, 8, 7);
    composite::OverInPlace(r.block.data(), r.width, r.height, r.fromStride, r.toStride, 0xFFFFFFFFu);
    ExpectBlended(r, 0xFFFFFFFFu);
}

TEST(Composite, EveryValueAndAlpha) {
    // One row holding each channel value under each alpha.
    Rows r{65536, 1, 65536 * 4, DibStride(size_t(24), size_t(65536)), std::vector<uint8_t>(65536 * 4), {}};
    for (uint32_t i = 0; i < 65536; ++i) {
        r.block[4 * i] = uint8_t(i & 0xFF);
        r.block[4 * i + 1] = uint8_t(255 - (i & 0xFF));
        r.block[4 * i + 2] = uint8_t((i * 7) & 0xFF);
        r.block[4 * i + 3] = uint8_t(i >> 8);
    }
    r.original = r.block;
    composite::OverInPlace(r.block.data(), r.width, r.height, r.fromStride, r.toStride, 0xFF7F00FFu);
    ExpectBlended(r, 0xFF7F00FFu);
}

TEST(Composite, OpaqueAndClearPixels) {
    Rows r{4, 1, 16, 12, {10, 20, 30, 255, 10, 20, 30, 0, 200, 100, 50, 255, 1, 2, 3, 0}, {}};
    r.original = r.block;
    composite::OverInPlace(r.block.data(), r.width, r.height, r.fromStride, r.toStride, 0xFF405060u);
    const std::vector<uint8_t> expected = {10, 20, 30, 0x60, 0x50, 0x40, 200, 100, 50, 0x60, 0x50, 0x40};
    EXPECT_EQ(std::vector<uint8_t>(r.block.begin(), r.block.begin() + 12), expected);
}

}  // namespace
