// PNG decoding: every colour type and depth against a model of the samples,
// transparency, interlacing, cut files told from damaged ones, oversized
// headers and metadata bombs.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "support.h"

using imaging::DecodePng;
using imaging::DecodeResult;
using imaging::Picture;
using imaging::PixelLayout;
using testing_support::Put32BE;
using testing_support::TakeEncodedPng;

namespace {

using Bytes = std::vector<uint8_t>;
using Sample = std::array<uint16_t, 4>;  // channels in PNG order (grey/index, or R G B), alpha last

struct Spec {
    uint32_t width = 0, height = 0;
    uint8_t depth = 8, colorType = SPNG_COLOR_TYPE_TRUECOLOR;
    bool interlace = false;
    std::vector<Sample> pixels;                // width * height
    std::vector<std::array<uint8_t, 3>> plte;  // palette pictures
    std::vector<uint8_t> plteAlpha;            // tRNS for palette pictures
    bool colorKey = false;                     // tRNS for grey / RGB pictures
    Sample key{};
    Bytes icc, exif;
    std::vector<spng_text> texts;
};

int Channels(uint8_t colorType) {
    switch (colorType) {
        case SPNG_COLOR_TYPE_GRAYSCALE: case SPNG_COLOR_TYPE_INDEXED: return 1;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
        default: return 4;
    }
}

// Packs the samples as PNG rows (libspng takes 16-bit samples in host order).
Bytes PackRows(const Spec& s) {
    const int ch = Channels(s.colorType);
    const size_t rowBytes = (size_t(s.width) * ch * s.depth + 7) / 8;
    Bytes out(rowBytes * s.height, 0);
    for (uint32_t y = 0; y < s.height; ++y) {
        uint8_t* row = out.data() + y * rowBytes;
        size_t bit = 0;
        for (uint32_t x = 0; x < s.width; ++x) {
            const Sample& p = s.pixels[size_t(y) * s.width + x];
            for (int c = 0; c < ch; ++c) {
                uint16_t v = p[c];
                if (s.depth == 16) {
                    std::memcpy(row + bit / 8, &v, 2);
                } else if (s.depth == 8) {
                    row[bit / 8] = uint8_t(v);
                } else {
                    row[bit / 8] |= uint8_t(v << (8 - s.depth - bit % 8));
                }
                bit += s.depth;
            }
        }
    }
    return out;
}

Bytes Encode(const Spec& s) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{s.width, s.height, s.depth, s.colorType, 0, 0, uint8_t(s.interlace ? 1 : 0)};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!s.plte.empty()) {
        spng_plte plte{};
        plte.n_entries = uint32_t(s.plte.size());
        for (size_t i = 0; i < s.plte.size(); ++i)
            plte.entries[i] = {s.plte[i][0], s.plte[i][1], s.plte[i][2], 255};
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    if (!s.plteAlpha.empty() || s.colorKey) {
        spng_trns trns{};
        trns.gray = s.key[0];
        trns.red = s.key[0];
        trns.green = s.key[1];
        trns.blue = s.key[2];
        trns.n_type3_entries = uint32_t(s.plteAlpha.size());
        std::copy(s.plteAlpha.begin(), s.plteAlpha.end(), trns.type3_alpha);
        EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
    }
    if (!s.icc.empty()) {
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "test");
        iccp.profile_len = s.icc.size();
        iccp.profile = reinterpret_cast<char*>(const_cast<uint8_t*>(s.icc.data()));
        EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
    }
    if (!s.exif.empty()) {
        spng_exif exif{s.exif.size(), reinterpret_cast<char*>(const_cast<uint8_t*>(s.exif.data()))};
        EXPECT_EQ(spng_set_exif(ctx, &exif), 0);
    }
    if (!s.texts.empty()) {
        std::vector<spng_text> texts = s.texts;
        EXPECT_EQ(spng_set_text(ctx, texts.data(), uint32_t(texts.size())), 0);
    }
    Bytes rows = PackRows(s);
    EXPECT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    return TakeEncodedPng(ctx);
}

Bytes Chunk(const char* type, const Bytes& payload) {
    Bytes c(8);
    Put32BE(c, 0, uint32_t(payload.size()));
    c.insert(c.begin() + 4, type, type + 4);
    c.resize(8);
    c.insert(c.end(), payload.begin(), payload.end());
    c.resize(c.size() + 4);
    Put32BE(c, c.size() - 4, testing_support::Crc32(c.data() + 4, 4 + payload.size()));
    return c;
}

// Rewrites the IHDR dimensions of an encoded file (and its CRC).
Bytes WithDimensions(Bytes png, uint32_t w, uint32_t h) {
    Put32BE(png, 16, w);
    Put32BE(png, 20, h);
    Put32BE(png, 29, testing_support::Crc32(png.data() + 12, 17));
    return png;
}

// Inserts a chunk just before IEND.
Bytes InsertBeforeEnd(Bytes png, const Bytes& chunk) {
    png.insert(png.end() - 12, chunk.begin(), chunk.end());
    return png;
}

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Offset of the nth chunk of `type` (its length field), or the file's size.
size_t ChunkAt(const Bytes& png, const char* type, int nth = 0) {
    for (size_t pos = 8; pos + 12 <= png.size(); pos += 12 + Get32(png.data() + pos))
        if (std::memcmp(png.data() + pos + 4, type, 4) == 0 && nth-- == 0) return pos;
    return png.size();
}

// The same file with its image data cut into IDAT chunks of `bytes` each,
// as encoders that stream their output write it.
Bytes Rechunked(const Bytes& png, size_t bytes) {
    Bytes data, out(png.begin(), png.begin() + ChunkAt(png, "IDAT"));
    size_t pos = out.size();
    for (; std::memcmp(png.data() + pos + 4, "IDAT", 4) == 0; pos += 12 + Get32(png.data() + pos))
        data.insert(data.end(), png.begin() + pos + 8, png.begin() + pos + 8 + Get32(png.data() + pos));
    for (size_t at = 0; at < data.size(); at += bytes) {
        const Bytes c = Chunk("IDAT", Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + bytes)));
        out.insert(out.end(), c.begin(), c.end());
    }
    out.insert(out.end(), png.begin() + pos, png.end());
    return out;
}

// TIFF-structured EXIF block holding only the orientation tag.
Bytes ExifOrientation(uint16_t value) {
    return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
            uint8_t(value >> 8), uint8_t(value), 0, 0, 0, 0, 0, 0, 0, 0};
}

uint32_t Lcg(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// A picture of pseudo-random samples valid for the colour type and depth.
Spec RandomSpec(uint8_t colorType, uint8_t depth, uint32_t w, uint32_t h, uint32_t seed) {
    Spec s;
    s.width = w;
    s.height = h;
    s.colorType = colorType;
    s.depth = depth;
    const uint32_t maxSample = depth == 16 ? 0xFFFF : (1u << depth) - 1;
    if (colorType == SPNG_COLOR_TYPE_INDEXED) {
        for (uint32_t i = 0; i <= maxSample; ++i)
            s.plte.push_back({uint8_t(Lcg(seed)), uint8_t(Lcg(seed)), uint8_t(Lcg(seed))});
    }
    const int ch = Channels(colorType);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        Sample p{};
        for (int c = 0; c < ch; ++c) p[c] = uint16_t(Lcg(seed) % (maxSample + 1));
        s.pixels.push_back(p);
    }
    return s;
}

uint8_t Scale(uint32_t v, int depth) {
    if (depth == 16) return uint8_t((v * 255 + 32767) / 65535);
    return uint8_t(v * 255 / ((1u << depth) - 1));
}

// The B, G, R, A the decoder should give for one pixel of the description.
std::array<uint8_t, 4> Expected(const Spec& s, uint32_t x, uint32_t y) {
    const Sample& p = s.pixels[size_t(y) * s.width + x];
    switch (s.colorType) {
        case SPNG_COLOR_TYPE_INDEXED: {
            const auto& c = s.plte[p[0]];
            uint8_t a = p[0] < s.plteAlpha.size() ? s.plteAlpha[p[0]] : 255;
            return {c[2], c[1], c[0], a};
        }
        case SPNG_COLOR_TYPE_GRAYSCALE: {
            uint8_t g = Scale(p[0], s.depth);
            return {g, g, g, uint8_t(s.colorKey && p[0] == s.key[0] ? 0 : 255)};
        }
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
            uint8_t g = Scale(p[0], s.depth);
            return {g, g, g, Scale(p[1], s.depth)};
        }
        case SPNG_COLOR_TYPE_TRUECOLOR: {
            bool keyed = s.colorKey && p[0] == s.key[0] && p[1] == s.key[1] && p[2] == s.key[2];
            return {Scale(p[2], s.depth), Scale(p[1], s.depth), Scale(p[0], s.depth), uint8_t(keyed ? 0 : 255)};
        }
        default:
            return {Scale(p[2], s.depth), Scale(p[1], s.depth), Scale(p[0], s.depth), Scale(p[3], s.depth)};
    }
}

bool HasTransparency(const Spec& s) {
    return s.colorKey || !s.plteAlpha.empty() || s.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
           s.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
}

bool PixelIs(const Picture& p, uint32_t x, uint32_t y, const std::array<uint8_t, 4>& bgra) {
    const uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
    if (px[0] != bgra[0] || px[1] != bgra[1] || px[2] != bgra[2]) return false;
    return !p.HasAlpha() || px[3] == bgra[3];
}

bool PixelIsBlank(const Picture& p, uint32_t x, uint32_t y) {
    return p.HasAlpha() ? PixelIs(p, x, y, {0, 0, 0, 0}) : PixelIs(p, x, y, {255, 255, 255, 255});
}

// Compares every pixel; reports the first difference.
void ExpectPicture(const Picture& p, const Spec& s) {
    ASSERT_EQ(p.width, s.width);
    ASSERT_EQ(p.height, s.height);
    EXPECT_EQ(p.layout, HasTransparency(s) ? PixelLayout::Bgra32 : PixelLayout::Bgr24);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x)
            if (!PixelIs(p, x, y, Expected(s, x, y))) {
                const uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
                auto e = Expected(s, x, y);
                FAIL() << "pixel " << x << "," << y << ": got " << int(px[0]) << " " << int(px[1]) << " "
                       << int(px[2]) << " want " << int(e[0]) << " " << int(e[1]) << " " << int(e[2]) << " "
                       << int(e[3]);
            }
}

struct Format {
    uint8_t colorType, depth;
};

const Format kFormats[] = {
    {SPNG_COLOR_TYPE_GRAYSCALE, 1},       {SPNG_COLOR_TYPE_GRAYSCALE, 2},  {SPNG_COLOR_TYPE_GRAYSCALE, 4},
    {SPNG_COLOR_TYPE_GRAYSCALE, 8},       {SPNG_COLOR_TYPE_GRAYSCALE, 16}, {SPNG_COLOR_TYPE_TRUECOLOR, 8},
    {SPNG_COLOR_TYPE_TRUECOLOR, 16},      {SPNG_COLOR_TYPE_INDEXED, 1},    {SPNG_COLOR_TYPE_INDEXED, 2},
    {SPNG_COLOR_TYPE_INDEXED, 4},         {SPNG_COLOR_TYPE_INDEXED, 8},    {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8},
    {SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16}, {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
    {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16},
};

std::string Name(const Spec& s) {
    return "type " + std::to_string(s.colorType) + " depth " + std::to_string(s.depth) +
           (s.interlace ? " adam7" : "");
}

Bytes Fixture(const char* name) {
    std::ifstream in(std::string(TAVREL_FIXTURES) + "/png/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A picture written row by row by libspng's encoder at its defaults
// (adaptive filters, zlib's default level), as an application writes one;
// `fill` packs row y. Palette pictures get a grey ramp of 2^depth entries.
Bytes EncodeRows(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType,
                 const std::function<void(uint32_t, uint8_t*)>& fill) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{w, h, depth, colorType, 0, 0, 0};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (colorType == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 1u << depth;
        for (uint32_t i = 0; i < plte.n_entries; ++i) {
            const uint8_t v = uint8_t(i * 255 / (plte.n_entries - 1));
            plte.entries[i] = {v, v, v, 255};
        }
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE), 0);
    Bytes row((size_t(w) * Channels(colorType) * depth + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        fill(y, row.data());
        const int err = spng_encode_row(ctx, row.data(), row.size());
        if (err != 0 && !(err == SPNG_EOI && y + 1 == h)) ADD_FAILURE() << "row " << y << ": " << spng_strerror(err);
    }
    return TakeEncodedPng(ctx);
}

Picture DecodeOk(const Bytes& png) {
    Picture p;
    EXPECT_EQ(DecodePng(png.data(), png.size(), p), DecodeResult::Ok);
    return p;
}

}  // namespace

// 13 x 11 leaves partial bytes at the row ends and uneven Adam7 passes;
// 1 x 1 and 3 x 2 leave most passes empty.
TEST(Png, EveryColourTypeAndDepthPlainAndInterlaced) {
    uint32_t seed = 1;
    for (const Format& f : kFormats) {
        for (bool interlace : {false, true}) {
            for (auto [w, h] : {std::pair<uint32_t, uint32_t>{13, 11}, {1, 1}, {3, 2}}) {
                Spec s = RandomSpec(f.colorType, f.depth, w, h, seed++);
                s.interlace = interlace;
                SCOPED_TRACE(Name(s) + " " + std::to_string(w) + "x" + std::to_string(h));
                ExpectPicture(DecodeOk(Encode(s)), s);
            }
        }
    }
}

TEST(Png, SixteenBitSamplesAreRoundedNotTruncated) {
    Spec s;
    s.width = 6;
    s.height = 1;
    s.depth = 16;
    s.colorType = SPNG_COLOR_TYPE_GRAYSCALE;
    for (uint16_t v : {0x0000, 0x00FF, 0x01FF, 0x8080, 0xFF00, 0xFFFF}) s.pixels.push_back({v, 0, 0, 0});
    Picture p = DecodeOk(Encode(s));
    ASSERT_EQ(p.width, 6u);
    const uint8_t want[6] = {0, 1, 2, 128, 254, 255};  // truncation would give 0 0 1 128 255 255
    for (int x = 0; x < 6; ++x) EXPECT_EQ(p.Row(0)[3 * x], want[x]) << "x " << x;
}

TEST(Png, TransparencyChunkGivesStraightAlpha) {
    uint32_t seed = 77;
    for (bool interlace : {false, true}) {
        // Palette alpha for the first entries only; the others stay opaque.
        Spec pal = RandomSpec(SPNG_COLOR_TYPE_INDEXED, 4, 9, 7, seed++);
        pal.plteAlpha = {0, 128, 255, 7};
        pal.interlace = interlace;

        // Colour keys: only exact matches become transparent.
        Spec grey = RandomSpec(SPNG_COLOR_TYPE_GRAYSCALE, 2, 9, 7, seed++);
        grey.colorKey = true;
        grey.key = {2, 0, 0, 0};

        Spec rgb8 = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 9, 7, seed++);
        rgb8.colorKey = true;
        rgb8.key = rgb8.pixels[5];
        rgb8.pixels[20] = rgb8.key;

        // 16-bit key: a neighbour equal after reduction to 8 bits stays opaque.
        Spec rgb16 = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 16, 9, 7, seed++);
        rgb16.colorKey = true;
        rgb16.key = {0x1234, 0x5678, 0x9ABC, 0};
        rgb16.pixels[3] = rgb16.key;
        rgb16.pixels[4] = {0x1235, 0x5678, 0x9ABC, 0};

        Spec grey16 = RandomSpec(SPNG_COLOR_TYPE_GRAYSCALE, 16, 9, 7, seed++);
        grey16.colorKey = true;
        grey16.key = {0x4000, 0, 0, 0};
        grey16.pixels[0] = grey16.key;

        for (Spec* s : {&pal, &grey, &rgb8, &rgb16, &grey16}) {
            s->interlace = interlace;
            SCOPED_TRACE(Name(*s) + " with tRNS");
            Picture p = DecodeOk(Encode(*s));
            ExpectPicture(p, *s);
        }
        Picture p16 = DecodeOk(Encode(rgb16));
        EXPECT_EQ(p16.Row(0)[3 * 4 + 3], 0);
        EXPECT_EQ(p16.Row(0)[4 * 4 + 3], 255);
    }
}

TEST(Png, MadeByAnotherEncoder) {
    // 3 x 2, 16-bit RGBA, Adam7 (see tests/fixtures/png/README.txt).
    Bytes rgba = Fixture("rgba16_adam7.png");
    Picture p = DecodeOk(rgba);
    ASSERT_EQ(p.width, 3u);
    ASSERT_EQ(p.height, 2u);
    ASSERT_EQ(p.layout, PixelLayout::Bgra32);
    EXPECT_TRUE(PixelIs(p, 0, 0, {0, 0, 255, 255}));
    EXPECT_TRUE(PixelIs(p, 1, 0, {0, 255, 0, 128}));
    EXPECT_TRUE(PixelIs(p, 2, 0, {255, 0, 0, 0}));
    EXPECT_TRUE(PixelIs(p, 0, 1, {1, 2, 254, 255}));  // 0x00FF, 0x01FF, 0xFF00 rounded
    EXPECT_TRUE(PixelIs(p, 1, 1, {255, 255, 255, 255}));
    EXPECT_TRUE(PixelIs(p, 2, 1, {128, 128, 128, 64}));

    // 4 x 1 palette picture with a transparent entry.
    Bytes pal = Fixture("palette_trns.png");
    Picture q = DecodeOk(pal);
    ASSERT_EQ(q.width, 4u);
    ASSERT_EQ(q.layout, PixelLayout::Bgra32);
    EXPECT_TRUE(PixelIs(q, 0, 0, {0, 0, 255, 255}));
    EXPECT_TRUE(PixelIs(q, 1, 0, {0, 255, 0, 255}));
    EXPECT_EQ(q.Row(0)[2 * 4 + 3], 0);
    EXPECT_TRUE(PixelIs(q, 3, 0, {255, 0, 0, 255}));
}

TEST(Png, CutFileKeepsTheRowsThatArrived) {
    // Random samples barely compress, so the rows arrive in step with the bytes.
    Spec s = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 40, 30, 5);
    Bytes png = Encode(s);
    Bytes cut(png.begin(), png.begin() + png.size() / 2);
    Picture p;
    ASSERT_EQ(DecodePng(cut.data(), cut.size(), p), DecodeResult::Truncated);
    ASSERT_EQ(p.width, 40u);
    ASSERT_EQ(p.height, 30u);
    uint32_t good = 0;
    while (good < s.height) {
        bool all = true;
        for (uint32_t x = 0; x < s.width; ++x) all = all && PixelIs(p, x, good, Expected(s, x, good));
        if (!all) break;
        ++good;
    }
    EXPECT_GT(good, 5u);
    EXPECT_LT(good, 25u);
    for (uint32_t y = good; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) ASSERT_TRUE(PixelIsBlank(p, x, y)) << x << "," << y;
}

TEST(Png, CutInterlacedFileKeepsTheEarlyPasses) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 32, 32, 6);
    s.interlace = true;
    Bytes png = Encode(s);
    // Passes 1-5 hold half the pixels; 40% of the data ends inside them.
    Bytes cut(png.begin(), png.begin() + png.size() * 2 / 5);
    Picture p;
    ASSERT_EQ(DecodePng(cut.data(), cut.size(), p), DecodeResult::Truncated);
    ASSERT_EQ(p.layout, PixelLayout::Bgr24);
    size_t kept = 0, blank = 0;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            if (x % 8 == 0 && y % 8 == 0) {
                EXPECT_TRUE(PixelIs(p, x, y, Expected(s, x, y)));
            }
            bool right = PixelIs(p, x, y, Expected(s, x, y));
            bool isBlank = PixelIsBlank(p, x, y);
            EXPECT_TRUE(right || isBlank) << x << "," << y;
            kept += right;
            blank += isBlank && !right;
        }
    EXPECT_GT(kept, 16u);
    EXPECT_GT(blank, 100u);
}

TEST(Png, EveryCutLengthIsHandled) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_INDEXED, 8, 16, 16, 9);
    s.plteAlpha = {0, 50};
    Bytes png = Encode(s);
    for (size_t n = 0; n < png.size(); ++n) {
        Picture p;
        DecodeResult r = DecodePng(png.data(), n, p);
        if (n < 24) {  // the dimensions are not all there
            ASSERT_EQ(r, DecodeResult::Invalid) << n;
            continue;
        }
        // Up to the end of the header there is no pixel data at all.
        if (n > 33) {
            ASSERT_TRUE(imaging::Usable(r)) << n;
        }
        if (!imaging::Usable(r)) {
            ASSERT_EQ(r, DecodeResult::Invalid) << n;
            continue;
        }
        if (p.rowsDecoded == 0) continue;  // cut before the image data: no picture made
        ASSERT_EQ(p.width, 16u);
        ASSERT_EQ(p.height, 16u);
        // Rows are either right or blank, right ones first.
        bool blankSeen = false;
        for (uint32_t y = 0; y < 16; ++y) {
            bool right = true, isBlank = true;
            for (uint32_t x = 0; x < 16; ++x) {
                right = right && PixelIs(p, x, y, Expected(s, x, y));
                isBlank = isBlank && PixelIsBlank(p, x, y);
            }
            ASSERT_TRUE(blankSeen ? isBlank : right || isBlank) << "cut " << n << " row " << y;
            blankSeen = blankSeen || (isBlank && !right);
        }
        if (r == DecodeResult::Ok) ExpectPicture(p, s);
    }
}

TEST(Png, EmptyAndForeignBytes) {
    Picture p;
    EXPECT_EQ(DecodePng(nullptr, 0, p), DecodeResult::Invalid);
    const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    EXPECT_EQ(DecodePng(sig, 8, p), DecodeResult::Invalid);
    EXPECT_TRUE(imaging::SniffPng(sig, 8));
    EXPECT_FALSE(imaging::SniffPng(sig, 7));
    const std::string others[] = {
        std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), "GIF89a\x01\0\x01\0", "RIFF\x10\0\0\0WEBPVP8L",
        "BM\x36\0\0\0\0\0\0\0", "\x89PNG\r\n\x1a\x0b", "Just some text, not a picture.",
    };
    for (const std::string& o : others) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(o.data());
        EXPECT_FALSE(imaging::SniffPng(b, o.size())) << o;
        EXPECT_EQ(DecodePng(b, o.size(), p), DecodeResult::Invalid) << o;
    }
}

// A critical chunk whose CRC fails was damaged after it was written: the
// file fails, however many rows came before the damage (a cut file keeps
// them). Random samples barely compress, so each 1000-byte chunk of image
// data carries about eight of the 40 rows.
TEST(Png, DamagedCriticalChunkIsInvalid) {
    const Bytes png = Rechunked(Encode(RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 40, 30, 3)), 1000);
    ASSERT_LT(ChunkAt(png, "IDAT", 3), png.size());
    Spec palette = RandomSpec(SPNG_COLOR_TYPE_INDEXED, 4, 40, 30, 4);
    const Bytes pal = Encode(palette);
    // Overwrites `n` bytes at `at`, leaving the chunk's CRC as it was.
    auto damaged = [](Bytes f, size_t at, size_t n = 4) {
        for (size_t i = 0; i < n; ++i) f[at + i] ^= 0xA5;
        return f;
    };
    const size_t idat1 = ChunkAt(png, "IDAT", 1);
    size_t lastIdat = 0;
    for (int k = 0; ChunkAt(png, "IDAT", k) < png.size(); ++k) lastIdat = ChunkAt(png, "IDAT", k);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"IHDR height", damaged(png, 23, 1)},
        {"PLTE entry", damaged(pal, ChunkAt(pal, "PLTE") + 8, 1)},
        {"4 bytes inside the second IDAT", damaged(png, idat1 + 8 + 500)},
        {"the CRC of the second IDAT", damaged(png, idat1 + 8 + 1000)},
        // Every row decodes before the stream's own checksum is reached.
        {"the zlib checksum in the last IDAT", damaged(png, lastIdat + 8 + Get32(png.data() + lastIdat) - 4)},
        {"IEND's CRC", damaged(png, png.size() - 4)},
        {"the second IDAT, then a cut in the third", [&] {
             Bytes f = damaged(png, idat1 + 8 + 500);
             f.resize(ChunkAt(png, "IDAT", 2) + 8 + 500);
             return f;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        EXPECT_EQ(DecodePng(c.bytes.data(), c.bytes.size(), p), DecodeResult::Invalid);
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
    ExpectPicture(DecodeOk(pal), palette);
}

// The same file cut inside, or at the end of, one of its chunks keeps the
// rows that arrived: only whole chunks have a CRC to check.
TEST(Png, CutAcrossChunksKeepsTheRowsThatArrived) {
    const Spec s = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 40, 30, 3);
    const Bytes png = Rechunked(Encode(s), 1000);
    const size_t idat2 = ChunkAt(png, "IDAT", 2);
    for (size_t cut : {idat2 + 8 + 500, idat2, idat2 - 2}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(png.size()));
        Picture p;
        ASSERT_EQ(DecodePng(png.data(), cut, p), DecodeResult::Truncated);
        ASSERT_GE(p.rowsDecoded, 8u);
        EXPECT_LT(p.rowsDecoded, 30u);
        for (uint32_t y = 0; y < 30; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                ASSERT_TRUE(y < p.rowsDecoded ? PixelIs(p, x, y, Expected(s, x, y)) : PixelIsBlank(p, x, y))
                    << x << "," << y;
    }
}

// A damaged ancillary chunk is dropped and the picture kept, as libspng and
// libpng do by default: its pixels are whole, and what the chunk carried
// (transparency, the orientation, a comment) is lost. The damaged profile
// is DamagedProfileIsDropped.
TEST(Png, DamagedAncillaryChunkKeepsThePicture) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_INDEXED, 4, 9, 7, 16);
    const Spec opaque = s;
    s.plteAlpha = {0, 128};
    s.exif = ExifOrientation(6);
    const Bytes png = Encode(s);
    const Bytes plain = Encode(opaque);
    auto stale = [](Bytes f, size_t chunk) {
        f[chunk + 8] ^= 0x01;
        return f;
    };
    Bytes textAfter = InsertBeforeEnd(plain, Chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'}));
    Bytes exifAfter = InsertBeforeEnd(plain, Chunk("eXIf", ExifOrientation(8)));
    const struct {
        const char* name;
        Bytes bytes;
        bool transparent;
        int orientation;
    } cases[] = {
        {"tRNS", stale(png, ChunkAt(png, "tRNS")), false, 6},
        {"eXIf before the image data", stale(png, ChunkAt(png, "eXIf")), true, 1},
        {"eXIf after the image data", stale(exifAfter, ChunkAt(exifAfter, "eXIf")), false, 1},
        {"tEXt after the image data", stale(textAfter, ChunkAt(textAfter, "tEXt")), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(ChunkAt(c.bytes, "IEND"), c.bytes.size());
        Picture p = DecodeOk(c.bytes);
        ExpectPicture(p, c.transparent ? s : opaque);
        EXPECT_EQ(p.orientation, c.orientation);
    }
}

TEST(Png, HugeDeclaredPicturesAreRefusedBeforeDecoding) {
    Bytes png = Encode(RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 4, 4, 4));
    const std::pair<uint32_t, uint32_t> sizes[] = {
        {60000, 60000}, {16385, 16384}, {65536, 1}, {1, 65536}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (auto [w, h] : sizes) {
        Bytes big = WithDimensions(png, w, h);
        Picture p;
        EXPECT_EQ(DecodePng(big.data(), big.size(), p), DecodeResult::TooLarge) << w << "x" << h;
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
    // At the limit the header is accepted, given bytes enough after it to
    // carry the rows (at deflate's best ratio).
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{65535, 1}, {1, 65535}}) {
        Bytes edge = WithDimensions(png, w, h);
        edge.resize(33 + 400);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadPngHeader(edge.data(), edge.size(), header), DecodeResult::Ok) << w << "x" << h;
        EXPECT_EQ(header.width, w);
        EXPECT_EQ(header.height, h);
    }
}

TEST(Png, ProfileIsKeptAndBombsAreNotInflated) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 5, 4, 8);
    s.icc.resize(3000);
    for (size_t i = 0; i < s.icc.size(); ++i) s.icc[i] = uint8_t(i * 7);
    Bytes withProfile = Encode(s);
    Picture p = DecodeOk(withProfile);
    EXPECT_EQ(p.iccProfile, s.icc);
    ExpectPicture(p, s);
    // Kept when the file ends early or lacks its end chunk.
    for (size_t keep : {withProfile.size() - 12, withProfile.size() - 30}) {
        Picture c;
        EXPECT_TRUE(imaging::Usable(DecodePng(withProfile.data(), keep, c)));
        EXPECT_EQ(c.iccProfile, s.icc) << keep;
    }

    // 9 MiB of zeros compresses to a few KiB; the picture decodes without it.
    Spec bomb = s;
    bomb.icc.assign(9u << 20, 0);
    Bytes file = Encode(bomb);
    EXPECT_LT(file.size(), 64u * 1024);
    Picture q = DecodeOk(file);
    EXPECT_TRUE(q.iccProfile.empty());
    ExpectPicture(q, s);

    // 20 MiB each of compressed text in zTXt and iTXt.
    std::string zeros(20u << 20, 'a');
    Spec text = s;
    text.icc.clear();
    spng_text z{};
    std::strcpy(z.keyword, "Comment");
    z.type = SPNG_ZTXT;
    z.length = zeros.size();
    z.text = zeros.data();
    spng_text i = z;
    i.type = SPNG_ITXT;
    i.compression_flag = 1;
    i.language_tag = const_cast<char*>("");
    i.translated_keyword = const_cast<char*>("");
    text.texts = {z, i};
    Bytes textFile = Encode(text);
    EXPECT_LT(textFile.size(), 1u << 20);
    ExpectPicture(DecodeOk(textFile), text);
}

TEST(Png, DamagedProfileIsDropped) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 5, 4, 10);
    s.icc.assign(500, 9);
    Bytes png = Encode(s);
    // iCCP follows IHDR: flip a byte of its compressed data.
    ASSERT_EQ(std::memcmp(png.data() + 37, "iCCP", 4), 0);
    png[41 + 10] ^= 0x55;
    Picture p = DecodeOk(png);
    EXPECT_TRUE(p.iccProfile.empty());
    ExpectPicture(p, s);
}

TEST(Png, ExifOrientationBeforeOrAfterTheImage) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 5, 4, 11);
    s.exif = ExifOrientation(6);
    Bytes early = Encode(s);
    EXPECT_EQ(DecodeOk(early).orientation, 6);
    Picture cut;
    EXPECT_EQ(DecodePng(early.data(), early.size() - 30, cut), DecodeResult::Truncated);
    EXPECT_EQ(cut.orientation, 6);

    Spec plain = s;
    plain.exif.clear();
    Bytes late = InsertBeforeEnd(Encode(plain), Chunk("eXIf", ExifOrientation(8)));
    Picture p = DecodeOk(late);
    EXPECT_EQ(p.orientation, 8);
    ExpectPicture(p, plain);

    EXPECT_EQ(DecodeOk(Encode(plain)).orientation, 1);
}

TEST(Png, ThroughTheFormatTable) {
    Spec s = RandomSpec(SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 3, 3, 12);
    Bytes png = Encode(s);
    const imaging::Format* f = imaging::FindFormat(png.data(), png.size());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "png");
    Picture p;
    ASSERT_EQ(imaging::DecodePicture(png.data(), png.size(), p), DecodeResult::Ok);
    ExpectPicture(p, s);
}

// PNG puts IHDR first. A chunk before it (a text chunk, an unknown one) is
// refused by the header reader, and by the decoder, which must not find
// the IHDR behind the chunk it would drop.
TEST(Png, FileMustOpenWithItsHeader) {
    const Bytes png = Encode(RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 24, 16, 14));
    const Bytes text = Chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'});
    Bytes textFirst = png;
    textFirst.insert(textFirst.begin() + 8, text.begin(), text.end());
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"text chunk before IHDR", textFirst},
        {"found by fuzz_png", testing_support::ReadFile(std::string(TAVREL_FIXTURES) +
                                                        "/../regressions/png/ancillary_chunk_before_header.png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 33u);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadPngHeader(c.bytes.data(), c.bytes.size(), header), DecodeResult::Invalid);
        Picture p;
        EXPECT_EQ(DecodePng(c.bytes.data(), c.bytes.size(), p), DecodeResult::Invalid);
        EXPECT_EQ(p.pixels.data(), nullptr);
    }
    DecodeOk(png);
}

// A refused header names the limit it breaks; a picture inside them reads
// with its own dimensions, whatever the host's canvas then makes of them.
TEST(Png, RefusalNamesTheLimit) {
    const Bytes png = Encode(RandomSpec(SPNG_COLOR_TYPE_TRUECOLOR, 8, 4, 4, 15));
    auto claiming = [&](uint32_t w, uint32_t h, size_t size) {
        Bytes f = WithDimensions(png, w, h);
        f.resize(size, 0);
        return f;
    };
    const struct {
        const char* name;
        Bytes bytes;
        DecodeResult result;
        limits::Refusal refusal;
    } cases[] = {
        {"20000^2", claiming(20000, 20000, 2 << 20), DecodeResult::TooLarge, limits::Refusal::Pixels},
        {"70000 x 10", claiming(70000, 10, 2 << 20), DecodeResult::TooLarge, limits::Refusal::Side},
        {"16384^2 RGB in 1 KB", claiming(16384, 16384, 1024), DecodeResult::TooLarge, limits::Refusal::Data},
        // 90 MB of filtered rows at deflate's best need 87 KB.
        {"30000 x 1000 in 100 KB", claiming(30000, 1000, 100 << 10), DecodeResult::Ok, limits::Refusal::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadPictureHeader(c.bytes.data(), c.bytes.size(), header), c.result);
        EXPECT_EQ(header.refusal, c.refusal);
        if (c.result == DecodeResult::Ok) {
            EXPECT_EQ(header.width, 30000u);
            EXPECT_EQ(header.height, 1000u);
        }
    }
}

// Below 8 bits a pixel is a fraction of a filtered byte, so deflate's ratio
// alone would let a flat 1-bit file of 33 KB claim 16384^2 pixels. Past
// kPngPixelsFromAnyData each pixel needs the data an 8-bit one does; flat
// pictures up to that size and detailed ones of any size still read.
TEST(Png, LowDepthPicturesNeedDataPastTheFloor) {
    auto flat = [](uint32_t, uint8_t*) {};
    // A scanned page: dust, one black pixel in 256 (real 1-bit scans of text
    // give 50 to 230 pixels a byte).
    auto specks = [](uint32_t y, uint8_t* row) {
        uint32_t seed = y * 2654435761u + 1;
        for (uint32_t x = 0; x < 9920; x += 1 + Lcg(seed) % 511) row[x / 8] |= uint8_t(0x80 >> (x % 8));
    };
    const struct {
        const char* name;
        uint32_t w, h;
        uint8_t depth, colorType;
        std::function<void(uint32_t, uint8_t*)> fill;
        bool refused;
    } cases[] = {
        {"flat 1-bit 8192^2, at the floor", 8192, 8192, 1, SPNG_COLOR_TYPE_GRAYSCALE, flat, false},
        {"flat 1-bit 12000^2", 12000, 12000, 1, SPNG_COLOR_TYPE_GRAYSCALE, flat, true},
        {"flat 1-bit 16384^2", 16384, 16384, 1, SPNG_COLOR_TYPE_GRAYSCALE, flat, true},
        {"flat 2-bit palette 16384 x 8192", 16384, 8192, 2, SPNG_COLOR_TYPE_INDEXED, flat, true},
        {"flat 8-bit grey 8500^2", 8500, 8500, 8, SPNG_COLOR_TYPE_GRAYSCALE, flat, false},
        {"1-bit A4 page at 1200 dpi, scanned", 9920, 14032, 1, SPNG_COLOR_TYPE_GRAYSCALE, specks, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = EncodeRows(c.w, c.h, c.depth, c.colorType, c.fill);
        ASSERT_GT(png.size(), 33u);
        imaging::Header header;
        const DecodeResult r = imaging::ReadPngHeader(png.data(), png.size(), header);
        std::printf("  %-36s %9zu bytes, %6llu pixels a byte: %s\n", c.name, png.size(),
                    static_cast<unsigned long long>(uint64_t(c.w) * c.h / (png.size() - 33)),
                    r == DecodeResult::Ok ? "reads" : "refused");
        if (c.refused) {
            EXPECT_EQ(r, DecodeResult::TooLarge);
            EXPECT_EQ(header.refusal, limits::Refusal::Data);
            Picture p;
            EXPECT_EQ(DecodePng(png.data(), png.size(), p), DecodeResult::TooLarge);
            EXPECT_EQ(p.pixels.data(), nullptr);
        } else {
            EXPECT_EQ(r, DecodeResult::Ok);
            EXPECT_EQ(header.width, c.w);
            EXPECT_EQ(header.height, c.h);
        }
    }
}
