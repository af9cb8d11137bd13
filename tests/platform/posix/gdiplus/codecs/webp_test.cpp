// WebP decoding: lossless and lossy pictures, alpha, metadata, the first
// frame of an animation on its canvas, cut files and oversized canvases.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"
#include "support.h"

using imaging::DecodeResult;
using imaging::DecodeWebp;
using imaging::Picture;
using imaging::PixelLayout;
using testing_support::AppendLE;
using testing_support::AppendRiffChunk;
using testing_support::WebpFile;

namespace {

using Bytes = std::vector<uint8_t>;
using Bgra = std::array<uint8_t, 4>;

struct Image {
    int width = 0, height = 0;
    std::vector<Bgra> px;
    Bgra At(int x, int y) const { return px[size_t(y) * width + x]; }
};

uint32_t Lcg(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

Image Noise(int w, int h, uint32_t seed, bool alpha) {
    Image im{w, h, {}};
    for (int i = 0; i < w * h; ++i)
        im.px.push_back({uint8_t(Lcg(seed)), uint8_t(Lcg(seed)), uint8_t(Lcg(seed)),
                         uint8_t(alpha ? Lcg(seed) : 255)});
    return im;
}

// Four flat quadrants: survives lossy coding within a small tolerance.
Image Quadrants(int w, int h, const std::array<Bgra, 4>& c) {
    Image im{w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.px.push_back(c[(y >= h / 2) * 2 + (x >= w / 2)]);
    return im;
}

Bytes Take(uint8_t* out, size_t n) {
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

Bytes Lossless(const Image& im) {
    uint8_t* out = nullptr;
    size_t n = WebPEncodeLosslessBGRA(&im.px[0][0], im.width, im.height, im.width * 4, &out);
    EXPECT_GT(n, 0u);
    return Take(out, n);
}

Bytes Lossy(const Image& im, bool alpha) {
    uint8_t* out = nullptr;
    size_t n;
    if (alpha) {
        n = WebPEncodeBGRA(&im.px[0][0], im.width, im.height, im.width * 4, 95, &out);
    } else {
        std::vector<uint8_t> bgr;
        for (const Bgra& p : im.px) bgr.insert(bgr.end(), {p[0], p[1], p[2]});
        n = WebPEncodeBGR(bgr.data(), im.width, im.height, im.width * 3, 95, &out);
    }
    EXPECT_GT(n, 0u);
    return Take(out, n);
}

// The image chunks of an encoded file (ALPH + VP8, or VP8L), without VP8X.
Bytes ImageChunks(const Bytes& file) {
    Bytes out;
    for (size_t pos = 12; pos + 8 <= file.size();) {
        uint32_t n = file[pos + 4] | file[pos + 5] << 8 | file[pos + 6] << 16 | uint32_t(file[pos + 7]) << 24;
        size_t total = 8 + n + (n & 1);
        if (std::memcmp(&file[pos], "VP8X", 4) != 0)
            out.insert(out.end(), file.begin() + pos, file.begin() + pos + total);
        pos += total;
    }
    return out;
}

Bytes Vp8x(uint8_t flags, uint32_t w, uint32_t h) {
    Bytes p = {flags, 0, 0, 0};
    AppendLE(p, w - 1, 3);
    AppendLE(p, h - 1, 3);
    Bytes c;
    AppendRiffChunk(c, "VP8X", p);
    return c;
}

Bytes Anmf(int x, int y, int w, int h, const Bytes& imageChunks) {
    Bytes p;
    AppendLE(p, uint32_t(x / 2), 3);
    AppendLE(p, uint32_t(y / 2), 3);
    AppendLE(p, uint32_t(w - 1), 3);
    AppendLE(p, uint32_t(h - 1), 3);
    AppendLE(p, 100, 3);  // duration
    p.push_back(0);
    p.insert(p.end(), imageChunks.begin(), imageChunks.end());
    Bytes c;
    AppendRiffChunk(c, "ANMF", p);
    return c;
}

constexpr uint8_t kAnimation = 0x02, kExif = 0x08, kAlpha = 0x10, kIcc = 0x20;

Bytes Anim() {
    Bytes p = {255, 255, 255, 255, 0, 0};  // white background, loop forever
    Bytes c;
    AppendRiffChunk(c, "ANIM", p);
    return c;
}

Bytes ExifOrientation(uint16_t value) {
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            uint8_t(value), uint8_t(value >> 8), 0, 0, 0, 0, 0, 0, 0, 0};
}

Bgra At(const Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
    return {px[0], px[1], px[2], p.HasAlpha() ? px[3] : uint8_t(255)};
}

int Diff(const Bgra& a, const Bgra& b) {
    int d = 0;
    for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
    return d;
}

// Colours near an edge in the source move the most under lossy coding
// (more so next to transparent pixels, whose colour the encoder discards).
bool NearEdge(const Image& im, int x, int y) {
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            int nx = std::clamp(x + dx, 0, im.width - 1), ny = std::clamp(y + dy, 0, im.height - 1);
            if (im.At(nx, ny) != im.At(x, y)) return true;
        }
    return false;
}

// Compares the picture with an image placed at (ox, oy); the rest transparent.
// Alpha is always exact; colours within `tolerance` (lossy: away from edges).
void ExpectCanvas(const Picture& p, uint32_t w, uint32_t h, const Image& im, int ox, int oy, int tolerance) {
    ASSERT_EQ(p.width, w);
    ASSERT_EQ(p.height, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Bgra g = At(p, x, y);
            int ix = int(x) - ox, iy = int(y) - oy;
            if (ix < 0 || iy < 0 || ix >= im.width || iy >= im.height) {
                ASSERT_EQ(g[3], 0) << x << "," << y;
                continue;
            }
            Bgra e = im.At(ix, iy);
            ASSERT_EQ(g[3], e[3]) << x << "," << y;
            if (e[3] == 0 || (tolerance > 0 && NearEdge(im, ix, iy))) continue;
            ASSERT_LE(Diff(g, e), tolerance) << x << "," << y;
        }
}

Picture DecodeOk(const Bytes& file) {
    Picture p;
    EXPECT_EQ(DecodeWebp(file.data(), file.size(), p), DecodeResult::Ok);
    return p;
}

bool Blank(const Picture& p, uint32_t x, uint32_t y) {
    return At(p, x, y) == (p.HasAlpha() ? Bgra{0, 0, 0, 0} : Bgra{255, 255, 255, 255});
}

}  // namespace

TEST(Webp, LosslessKnownColours) {
    Image opaque{3, 2, {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255},
                        {10, 20, 30, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}};
    Picture p = DecodeOk(Lossless(opaque));
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ExpectCanvas(p, 3, 2, opaque, 0, 0, 0);

    Image alpha = Noise(7, 5, 1, true);
    alpha.px[0][3] = 0;
    alpha.px[1][3] = 255;
    Picture q = DecodeOk(Lossless(alpha));
    EXPECT_EQ(q.layout, PixelLayout::Bgra32);
    ExpectCanvas(q, 7, 5, alpha, 0, 0, 0);  // straight alpha, colours exact
}

TEST(Webp, LossyWithAndWithoutAlpha) {
    std::array<Bgra, 4> colours = {Bgra{200, 30, 40, 255}, {20, 220, 60, 255}, {90, 90, 250, 255},
                                   {128, 128, 128, 255}};
    Image im = Quadrants(32, 32, colours);
    Picture p = DecodeOk(Lossy(im, false));
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ExpectCanvas(p, 32, 32, im, 0, 0, 12);

    // Alpha travels in its own (lossless) plane next to the lossy colours.
    colours[1][3] = 0;
    colours[2][3] = 100;
    Image withAlpha = Quadrants(32, 32, colours);
    Bytes file = Lossy(withAlpha, true);
    ASSERT_NE(std::string(file.begin(), file.end()).find("ALPH"), std::string::npos);
    Picture q = DecodeOk(file);
    EXPECT_EQ(q.layout, PixelLayout::Bgra32);
    ExpectCanvas(q, 32, 32, withAlpha, 0, 0, 12);
}

TEST(Webp, ProfileAndOrientationFromTheExtendedHeader) {
    Image im = Noise(4, 3, 2, false);
    Bytes icc(700);
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 13);
    Bytes chunks = Vp8x(kIcc | kExif, 4, 3);
    AppendRiffChunk(chunks, "ICCP", icc);
    Bytes image = ImageChunks(Lossless(im));
    chunks.insert(chunks.end(), image.begin(), image.end());
    Bytes plainExif = chunks, prefixedExif = chunks;
    AppendRiffChunk(plainExif, "EXIF", ExifOrientation(6));
    Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    Bytes block = ExifOrientation(3);
    prefixed.insert(prefixed.end(), block.begin(), block.end());
    AppendRiffChunk(prefixedExif, "EXIF", prefixed);

    Picture p = DecodeOk(WebpFile(plainExif));
    EXPECT_EQ(p.iccProfile, icc);
    EXPECT_EQ(p.orientation, 6);
    ExpectCanvas(p, 4, 3, im, 0, 0, 0);
    EXPECT_EQ(DecodeOk(WebpFile(prefixedExif)).orientation, 3);

    // A profile over the cap is left out; the picture still decodes.
    Bytes big = Vp8x(kIcc, 4, 3);
    AppendRiffChunk(big, "ICCP", Bytes(limits::kMaxMetadataBytes + 1, 7));
    big.insert(big.end(), image.begin(), image.end());
    Picture q = DecodeOk(WebpFile(big));
    EXPECT_TRUE(q.iccProfile.empty());
    ExpectCanvas(q, 4, 3, im, 0, 0, 0);
}

TEST(Webp, AnimationGivesItsFirstFrameOnTheCanvas) {
    Image first = Noise(4, 2, 3, false), second = Noise(10, 8, 4, false);
    Bytes chunks = Vp8x(kAnimation, 10, 8);
    Bytes anim = Anim();
    chunks.insert(chunks.end(), anim.begin(), anim.end());
    Bytes f1 = Anmf(2, 4, 4, 2, ImageChunks(Lossless(first)));
    Bytes f2 = Anmf(0, 0, 10, 8, ImageChunks(Lossless(second)));
    chunks.insert(chunks.end(), f1.begin(), f1.end());
    chunks.insert(chunks.end(), f2.begin(), f2.end());
    Picture p = DecodeOk(WebpFile(chunks));
    ASSERT_EQ(p.layout, PixelLayout::Bgra32);
    ExpectCanvas(p, 10, 8, first, 2, 4, 0);

    // A first frame covering the canvas without alpha stays opaque.
    Bytes cover = Vp8x(kAnimation, 10, 8);
    cover.insert(cover.end(), anim.begin(), anim.end());
    cover.insert(cover.end(), f2.begin(), f2.end());
    cover.insert(cover.end(), f1.begin(), f1.end());
    Picture q = DecodeOk(WebpFile(cover));
    EXPECT_EQ(q.layout, PixelLayout::Bgr24);
    ExpectCanvas(q, 10, 8, second, 0, 0, 0);

    // Lossy frame with alpha inside a larger canvas.
    std::array<Bgra, 4> colours = {Bgra{200, 30, 40, 255}, {20, 220, 60, 0}, {90, 90, 250, 128}, {128, 128, 128, 255}};
    Image lossy = Quadrants(16, 16, colours);
    Bytes l = Vp8x(kAnimation | kAlpha, 20, 18);
    l.insert(l.end(), anim.begin(), anim.end());
    Bytes lf = Anmf(4, 2, 16, 16, ImageChunks(Lossy(lossy, true)));
    l.insert(l.end(), lf.begin(), lf.end());
    ExpectCanvas(DecodeOk(WebpFile(l)), 20, 18, lossy, 4, 2, 12);
}

TEST(Webp, LaterFramesAreNeverDecoded) {
    Image first = Noise(6, 6, 5, false);
    Bytes frame = ImageChunks(Lossless(first));
    // Same 6 x 6 header, garbage body: decoding it would fail.
    Bytes broken = frame;
    for (size_t i = 8 + 5; i < broken.size(); ++i) broken[i] = uint8_t(0xA5 ^ i);
    Bytes alone = WebpFile(broken);
    Picture check;
    ASSERT_NE(DecodeWebp(alone.data(), alone.size(), check), DecodeResult::Ok);

    Bytes chunks = Vp8x(kAnimation, 6, 6);
    Bytes anim = Anim();
    chunks.insert(chunks.end(), anim.begin(), anim.end());
    Bytes f1 = Anmf(0, 0, 6, 6, frame), fn = Anmf(0, 0, 6, 6, broken);
    chunks.insert(chunks.end(), f1.begin(), f1.end());
    for (int i = 0; i < 3000; ++i) chunks.insert(chunks.end(), fn.begin(), fn.end());
    ExpectCanvas(DecodeOk(WebpFile(chunks)), 6, 6, first, 0, 0, 0);
}

TEST(Webp, CutFileKeepsTheRowsThatArrived) {
    for (bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        Image im = Noise(64, 64, 6, false);
        Bytes file = lossless ? Lossless(im) : Lossy(im, false);
        // The rows kept must be those of the whole file, as libwebp decodes it.
        int w = 0, h = 0;
        uint8_t* whole = WebPDecodeBGR(file.data(), file.size(), &w, &h);
        ASSERT_NE(whole, nullptr);
        Bytes reference(whole, whole + size_t(w) * h * 3);
        WebPFree(whole);

        Bytes cut(file.begin(), file.begin() + file.size() * 3 / 5);
        Picture p;
        ASSERT_EQ(DecodeWebp(cut.data(), cut.size(), p), DecodeResult::Truncated);
        ASSERT_EQ(p.width, 64u);
        ASSERT_EQ(p.height, 64u);
        ASSERT_EQ(p.layout, PixelLayout::Bgr24);
        uint32_t good = 0;
        while (good < 64 && std::memcmp(p.Row(good), &reference[size_t(good) * 64 * 3], 64 * 3) == 0) ++good;
        EXPECT_GT(good, 10u);
        EXPECT_LT(good, 60u);
        for (uint32_t y = good; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) ASSERT_TRUE(Blank(p, x, y)) << x << "," << y;
    }
    // Cut before any row could be decoded.
    Bytes file = Lossy(Noise(64, 64, 7, false), false);
    Bytes cut(file.begin(), file.begin() + 40);
    Picture p;
    EXPECT_EQ(DecodeWebp(cut.data(), cut.size(), p), DecodeResult::Invalid);
}

TEST(Webp, EveryCutLengthIsHandled) {
    Image im = Noise(12, 10, 7, true);
    Bytes file = Lossless(im);
    for (size_t n = 0; n < file.size(); ++n) {
        Picture p;
        DecodeResult r = DecodeWebp(file.data(), n, p);
        if (n < 25) {  // RIFF header, chunk header and the VP8L size fields
            ASSERT_EQ(r, DecodeResult::Invalid) << n;
            continue;
        }
        if (!imaging::Usable(r)) {
            ASSERT_EQ(r, DecodeResult::Invalid) << n;
            continue;
        }
        ASSERT_EQ(p.width, 12u);
        ASSERT_EQ(p.height, 10u);
        for (uint32_t y = 0; y < 10; ++y)
            for (uint32_t x = 0; x < 12; ++x) {
                Bgra g = At(p, x, y), e = im.At(int(x), int(y));
                ASSERT_TRUE(g == e || Blank(p, x, y)) << "cut " << n << " at " << x << "," << y;
            }
    }
    Picture p;
    EXPECT_EQ(DecodeWebp(file.data(), file.size(), p), DecodeResult::Ok);
}

TEST(Webp, HugeCanvasIsRefused) {
    Bytes frame = ImageChunks(Lossless(Noise(2, 2, 8, false)));
    const struct {
        uint32_t w, h;
        limits::Refusal refusal;
    } cases[] = {{60000, 60000, limits::Refusal::Pixels},
                 {16385, 16384, limits::Refusal::Pixels},
                 {65536, 2, limits::Refusal::Side}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Bytes chunks = Vp8x(kAnimation, c.w, c.h);
        Bytes anim = Anim(), f = Anmf(0, 0, 2, 2, frame);
        chunks.insert(chunks.end(), anim.begin(), anim.end());
        chunks.insert(chunks.end(), f.begin(), f.end());
        Bytes file = WebpFile(chunks);
        Picture p;
        EXPECT_EQ(DecodeWebp(file.data(), file.size(), p), DecodeResult::TooLarge);
        EXPECT_EQ(p.pixels.data(), nullptr);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadWebpHeader(file.data(), file.size(), header), DecodeResult::TooLarge);
        EXPECT_EQ(header.refusal, c.refusal);
    }
}

// An animation's canvas is allocated whole for frames that may cover a
// pixel of it: past a megapixel, its frames' rectangles must add up to a
// sixteenth of it (a lossy frame's counted no larger than its data carries).
TEST(Webp, AnimationCanvasMustBeCoveredByItsFrames) {
    struct Placed {
        int x, y, w, h;
        Bytes chunks;
    };
    const Bytes one = ImageChunks(Lossless(Noise(1, 1, 11, false)));
    const Image flat = Quadrants(1024, 1024, {Bgra{90, 90, 250, 255}, {90, 90, 250, 255}, {90, 90, 250, 255},
                                              {90, 90, 250, 255}});
    const Bytes lossless = ImageChunks(Lossless(flat)), lossy = ImageChunks(Lossy(flat, false));
    // A 16 x 16 lossy frame whose key frame header claims 1024^2: its data
    // carries fewer pixels than the real one's.
    Bytes lossyClaim = ImageChunks(Lossy(Noise(16, 16, 12, false), false));
    ASSERT_EQ(std::memcmp(lossyClaim.data(), "VP8 ", 4), 0);
    lossyClaim[8 + 6] = 0, lossyClaim[8 + 7] = 1024 >> 8, lossyClaim[8 + 8] = 0, lossyClaim[8 + 9] = 1024 >> 8;
    ASSERT_LT(lossyClaim.size() * limits::kWebpLossyPixelsPerByte, 1024u * 1024);
    ASSERT_GE(lossy.size() * limits::kWebpLossyPixelsPerByte, 1024u * 1024);

    // The 1 x 1 frame, then `count` flat ones tiling the top left 2048^2.
    auto tiles = [&](const Bytes& chunks, int count) {
        std::vector<Placed> frames = {{0, 0, 1, 1, one}};
        for (int i = 0; i < count; ++i) frames.push_back({1024 * (i % 2), 1024 * (i / 2), 1024, 1024, chunks});
        return frames;
    };
    // A 101^2 sprite moving over the canvas, as gif2webp writes one without key frames.
    std::vector<Placed> sprite;
    for (int i = 0; i < 20; ++i) sprite.push_back({60 * i, 50 * i, 101, 101, ImageChunks(Lossless(Noise(101, 101, 13, true)))});
    const struct {
        const char* name;
        uint32_t w, h;
        std::vector<Placed> frames;
        DecodeResult result;
    } cases[] = {
        {"1 x 1 frame on 16384^2", 16384, 16384, {{0, 0, 1, 1, one}}, DecodeResult::TooLarge},
        {"1 x 1 frame on 1024^2", 1024, 1024, {{0, 0, 1, 1, one}}, DecodeResult::Ok},
        {"1 x 1 frame on 1026 x 1024", 1026, 1024, {{0, 0, 1, 1, one}}, DecodeResult::TooLarge},
        {"a 101^2 sprite in 20 places on 1500^2", 1500, 1500, sprite, DecodeResult::Ok},
        {"then four lossless 1024^2 frames, on 16384^2", 16384, 16384, tiles(lossless, 4), DecodeResult::TooLarge},
        {"then four lossless 1024^2 frames, on 8192^2", 8192, 8192, tiles(lossless, 4), DecodeResult::Ok},
        {"then four lossy 1024^2 frames, on 7680 x 8192", 7680, 8192, tiles(lossy, 4), DecodeResult::Ok},
        {"then four lossy frames claiming 1024^2, on 7680 x 8192", 7680, 8192, tiles(lossyClaim, 4),
         DecodeResult::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes chunks = Vp8x(kAnimation, c.w, c.h), anim = Anim();
        chunks.insert(chunks.end(), anim.begin(), anim.end());
        for (const Placed& f : c.frames) {
            const Bytes frame = Anmf(f.x, f.y, f.w, f.h, f.chunks);
            chunks.insert(chunks.end(), frame.begin(), frame.end());
        }
        const Bytes file = WebpFile(chunks);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadWebpHeader(file.data(), file.size(), header), c.result);
        Picture p;
        EXPECT_EQ(DecodeWebp(file.data(), file.size(), p), c.result);
        if (c.result == DecodeResult::TooLarge) {
            EXPECT_EQ(header.refusal, limits::Refusal::Data);
            EXPECT_EQ(p.pixels.data(), nullptr);
        } else {
            EXPECT_EQ(header.width, c.w);
            EXPECT_EQ(p.width, c.w);
            EXPECT_EQ(p.height, c.h);
        }
    }
}

TEST(Webp, SniffsOnlyWebp) {
    Bytes file = Lossless(Noise(2, 2, 9, false));
    EXPECT_TRUE(imaging::SniffWebp(file.data(), 12));
    EXPECT_FALSE(imaging::SniffWebp(file.data(), 11));
    const std::string no[] = {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "\x89PNG\r\n\x1a\n....", "GIF89a......",
                              "Text that is not an image."};
    for (const std::string& s : no) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
        EXPECT_FALSE(imaging::SniffWebp(b, s.size())) << s;
        Picture p;
        EXPECT_EQ(DecodeWebp(b, s.size(), p), DecodeResult::Invalid);
    }
    Picture p;
    EXPECT_EQ(DecodeWebp(nullptr, 0, p), DecodeResult::Invalid);
    Bytes bare = WebpFile({});
    EXPECT_EQ(DecodeWebp(bare.data(), bare.size(), p), DecodeResult::Invalid);
}

TEST(Webp, ThroughTheFormatTable) {
    Image im = Noise(5, 4, 10, true);
    Bytes file = Lossless(im);
    const imaging::Format* f = imaging::FindFormat(file.data(), file.size());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "webp");
    Picture p;
    ASSERT_EQ(imaging::DecodePicture(file.data(), file.size(), p), DecodeResult::Ok);
    ExpectCanvas(p, 5, 4, im, 0, 0, 0);
}
