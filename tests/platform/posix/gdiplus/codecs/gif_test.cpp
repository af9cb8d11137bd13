// GIF decoding: the first frame on its logical screen, colour tables,
// transparency, interlacing, cut files, oversized screens and many frames.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"

using imaging::DecodeGif;
using imaging::DecodeResult;
using imaging::Picture;
using imaging::PixelLayout;

namespace {

using Bytes = std::vector<uint8_t>;
using Palette = std::vector<GifColorType>;
using Bgra = std::array<uint8_t, 4>;

struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlace = false;
    Palette local;               // empty: the global table
    int transparent = -1;        // graphic control block when >= 0
    std::vector<uint8_t> index;  // width * height, top row first
};

int Write(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

ColorMapObject* Map(const Palette& p) {
    if (p.empty()) return nullptr;
    int n = 2;
    while (n < int(p.size())) n *= 2;
    Palette padded = p;
    padded.resize(size_t(n), GifColorType{0, 0, 0});
    return GifMakeMapObject(n, padded.data());
}

Bytes MakeGif(int screenW, int screenH, const Palette& global, const std::vector<Frame>& frames) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, Write, &err);
    EXPECT_NE(gif, nullptr);
    EGifSetGifVersion(gif, true);
    ColorMapObject* gmap = Map(global);
    EXPECT_EQ(EGifPutScreenDesc(gif, screenW, screenH, 8, 0, gmap), GIF_OK);
    for (const Frame& f : frames) {
        if (f.transparent >= 0) {
            GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, f.transparent};
            GifByteType ext[4];
            EGifGCBToExtension(&gcb, ext);
            EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
        }
        ColorMapObject* lmap = Map(f.local);
        EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, lmap), GIF_OK);
        std::vector<int> order;
        if (f.interlace) {
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < f.height; y += step[p]) order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            std::vector<uint8_t> row(f.index.begin() + size_t(y) * f.width, f.index.begin() + size_t(y + 1) * f.width);
            EXPECT_EQ(EGifPutLine(gif, row.data(), f.width), GIF_OK);
        }
        GifFreeMapObject(lmap);
    }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(gmap);
    return out;
}

uint32_t Lcg(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

Palette RandomPalette(int n, uint32_t seed) {
    Palette p;
    for (int i = 0; i < n; ++i) p.push_back({uint8_t(Lcg(seed)), uint8_t(Lcg(seed)), uint8_t(Lcg(seed))});
    return p;
}

Frame RandomFrame(int left, int top, int w, int h, int colours, uint32_t seed) {
    Frame f;
    f.left = left;
    f.top = top;
    f.width = w;
    f.height = h;
    for (int i = 0; i < w * h; ++i) f.index.push_back(uint8_t(Lcg(seed) % colours));
    return f;
}

Bgra At(const Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* px = p.Row(y) + size_t(x) * p.BytesPerPixel();
    return {px[0], px[1], px[2], p.HasAlpha() ? px[3] : uint8_t(255)};
}

Bgra Colour(const GifColorType& c) { return {c.Blue, c.Green, c.Red, 255}; }

// What the screen pixel should be after drawing frame `f` with table `p`.
Bgra Expected(const Frame& f, const Palette& p, int x, int y) {
    if (x < f.left || y < f.top || x >= f.left + f.width || y >= f.top + f.height) return {0, 0, 0, 0};
    int i = f.index[size_t(y - f.top) * f.width + (x - f.left)];
    if (i == f.transparent) return {0, 0, 0, 0};
    return Colour(p[size_t(i)]);
}

bool Blank(const Picture& p, uint32_t x, uint32_t y) {
    return At(p, x, y) == (p.HasAlpha() ? Bgra{0, 0, 0, 0} : Bgra{255, 255, 255, 255});
}

void ExpectScreen(const Picture& p, int w, int h, const Frame& f, const Palette& table) {
    ASSERT_EQ(p.width, uint32_t(w));
    ASSERT_EQ(p.height, uint32_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Bgra e = Expected(f, table, x, y), g = At(p, uint32_t(x), uint32_t(y));
            if (!p.HasAlpha()) e[3] = 255;
            ASSERT_EQ(g, e) << "pixel " << x << "," << y;
        }
}

Picture DecodeOk(const Bytes& gif) {
    Picture p;
    EXPECT_EQ(DecodeGif(gif.data(), gif.size(), p), DecodeResult::Ok);
    return p;
}

}  // namespace

TEST(Gif, KnownColoursOpaqueFrameIsBgr24) {
    Palette pal = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
    Frame f;
    f.width = 3;
    f.height = 2;
    f.index = {0, 1, 2, 3, 2, 1};
    Picture p = DecodeOk(MakeGif(3, 2, pal, {f}));
    EXPECT_EQ(p.layout, PixelLayout::Bgr24);
    ExpectScreen(p, 3, 2, f, pal);
    EXPECT_EQ(At(p, 0, 0), (Bgra{0, 0, 255, 255}));
    EXPECT_EQ(At(p, 0, 1), (Bgra{30, 20, 10, 255}));
}

TEST(Gif, LocalTableWinsOverGlobal) {
    Palette global = RandomPalette(16, 1), local = RandomPalette(16, 2);
    Frame f = RandomFrame(0, 0, 7, 5, 16, 3);
    f.local = local;
    Picture p = DecodeOk(MakeGif(7, 5, global, {f}));
    ExpectScreen(p, 7, 5, f, local);

    // Without any table there is nothing to draw with.
    Frame g = RandomFrame(0, 0, 2, 2, 4, 4);
    Bytes gif = MakeGif(2, 2, RandomPalette(4, 5), {g});
    ASSERT_EQ(gif[10] & 0x87, 0x81);  // global table of 4 entries
    gif[10] &= 0x7F;
    gif.erase(gif.begin() + 13, gif.begin() + 13 + 12);
    Picture q;
    EXPECT_EQ(DecodeGif(gif.data(), gif.size(), q), DecodeResult::Invalid);
}

TEST(Gif, TransparentIndexGivesStraightAlpha) {
    Palette pal = RandomPalette(8, 6);
    Frame f = RandomFrame(0, 0, 9, 6, 8, 7);
    f.transparent = 3;
    f.index[0] = 3;
    Picture p = DecodeOk(MakeGif(9, 6, pal, {f}));
    ASSERT_EQ(p.layout, PixelLayout::Bgra32);
    ExpectScreen(p, 9, 6, f, pal);
    EXPECT_EQ(At(p, 0, 0)[3], 0);
}

TEST(Gif, FrameIsPlacedOnTheScreenAndClipped) {
    Palette pal = RandomPalette(4, 8);
    Frame f = RandomFrame(3, 2, 2, 2, 4, 9);
    Picture p = DecodeOk(MakeGif(6, 5, pal, {f}));
    ASSERT_EQ(p.layout, PixelLayout::Bgra32);  // the rest of the screen is transparent
    ExpectScreen(p, 6, 5, f, pal);

    // A frame running past the screen edge is cut to the screen.
    Frame wide = RandomFrame(4, 3, 10, 10, 4, 10);
    wide.interlace = true;
    Picture q = DecodeOk(MakeGif(6, 5, pal, {wide}));
    ExpectScreen(q, 6, 5, wide, pal);

    // An empty screen takes the size of the first frame.
    Frame g = RandomFrame(1, 1, 3, 2, 4, 11);
    Picture r = DecodeOk(MakeGif(0, 0, pal, {g}));
    ExpectScreen(r, 4, 3, g, pal);
}

TEST(Gif, InterlacedRowsGoBackInPlace) {
    Palette pal = RandomPalette(32, 12);
    for (int h : {1, 2, 5, 9, 17}) {
        Frame f = RandomFrame(0, 0, 5, h, 32, 13 + h);
        f.interlace = true;
        SCOPED_TRACE(h);
        ExpectScreen(DecodeOk(MakeGif(5, h, pal, {f})), 5, h, f, pal);
    }
}

TEST(Gif, MadeByAnotherEncoder) {
    // 4 x 9 interlaced: rows alternate red and blue, row 4 green; index 3 transparent at (3,8).
    std::ifstream in(std::string(TAVREL_FIXTURES) + "/gif/interlaced.gif", std::ios::binary);
    Bytes gif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(gif.size(), 13u);
    Picture p = DecodeOk(gif);
    ASSERT_EQ(p.width, 4u);
    ASSERT_EQ(p.height, 9u);
    ASSERT_EQ(p.layout, PixelLayout::Bgra32);
    for (uint32_t y = 0; y < 9; ++y) {
        Bgra want = y == 4 ? Bgra{0, 255, 0, 255} : y % 2 ? Bgra{255, 0, 0, 255} : Bgra{0, 0, 255, 255};
        for (uint32_t x = 0; x < 4; ++x) {
            if (x == 3 && y == 8) {
                EXPECT_EQ(At(p, x, y)[3], 0);
            } else {
                EXPECT_EQ(At(p, x, y), want) << x << "," << y;
            }
        }
    }
}

TEST(Gif, OnlyTheFirstFrameIsRead) {
    Palette pal = RandomPalette(16, 20);
    Frame first = RandomFrame(0, 0, 8, 8, 16, 21);
    Frame second = RandomFrame(0, 0, 8, 8, 16, 22);
    Bytes one = MakeGif(8, 8, pal, {first});
    Bytes two = MakeGif(8, 8, pal, {first, second});
    ExpectScreen(DecodeOk(two), 8, 8, first, pal);

    // Whatever follows the first frame is never looked at.
    Bytes junk = one;
    junk.pop_back();  // trailer
    uint32_t seed = 25;
    for (int i = 0; i < 4000; ++i) junk.push_back(uint8_t(Lcg(seed) | 1));
    ExpectScreen(DecodeOk(junk), 8, 8, first, pal);

    // Thousands of frames decode as the first one.
    std::vector<Frame> many(5000, RandomFrame(0, 0, 2, 2, 16, 23));
    many[0] = RandomFrame(0, 0, 8, 8, 16, 24);
    Bytes lots = MakeGif(8, 8, pal, many);
    ExpectScreen(DecodeOk(lots), 8, 8, many[0], pal);
}

TEST(Gif, CutFileKeepsTheRowsThatArrived) {
    Palette pal = RandomPalette(256, 30);
    Frame f = RandomFrame(0, 0, 40, 40, 256, 31);
    Bytes gif = MakeGif(40, 40, pal, {f});
    const size_t pixelsAt = 13 + 768 + 10 + 1;  // screen, table, image descriptor, code size
    Bytes cut(gif.begin(), gif.begin() + pixelsAt + (gif.size() - pixelsAt) / 2);
    Picture p;
    ASSERT_EQ(DecodeGif(cut.data(), cut.size(), p), DecodeResult::Truncated);
    ASSERT_EQ(p.layout, PixelLayout::Bgr24);
    uint32_t good = 0;
    for (; good < 40; ++good) {
        bool right = true;
        for (uint32_t x = 0; x < 40; ++x) right = right && At(p, x, good) == Expected(f, pal, int(x), int(good));
        if (!right) break;
    }
    EXPECT_GT(good, 5u);
    EXPECT_LT(good, 35u);
    for (uint32_t y = good; y < 40; ++y)
        for (uint32_t x = 0; x < 40; ++x) ASSERT_TRUE(Blank(p, x, y)) << x << "," << y;

    // Interlaced: the first pass arrives first.
    f.interlace = true;
    Bytes inter = MakeGif(40, 40, pal, {f});
    Bytes icut(inter.begin(), inter.begin() + inter.size() * 2 / 5);
    Picture q;
    ASSERT_EQ(DecodeGif(icut.data(), icut.size(), q), DecodeResult::Truncated);
    for (uint32_t x = 0; x < 40; ++x) EXPECT_EQ(At(q, x, 8), Expected(f, pal, int(x), 8));
    for (uint32_t x = 0; x < 40; ++x) EXPECT_TRUE(Blank(q, x, 1)) << x;
}

TEST(Gif, EveryCutLengthIsHandled) {
    Palette pal = RandomPalette(4, 40);
    Frame f = RandomFrame(1, 1, 6, 6, 4, 41);
    f.transparent = 2;
    Bytes gif = MakeGif(8, 8, pal, {f});
    for (size_t n = 0; n < gif.size(); ++n) {
        Picture p;
        DecodeResult r = DecodeGif(gif.data(), n, p);
        if (n < 10) {
            ASSERT_EQ(r, DecodeResult::Invalid) << n;
            continue;
        }
        // Cut before the first image's data there is nothing to show.
        if (!imaging::Usable(r)) {
            ASSERT_EQ(r, DecodeResult::Invalid) << n;
            continue;
        }
        ASSERT_EQ(p.width, 8u);
        ASSERT_EQ(p.height, 8u);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x)
                ASSERT_TRUE(At(p, x, y) == Expected(f, pal, int(x), int(y)) || Blank(p, x, y)) << n;
    }
}

TEST(Gif, HugeScreensAreRefused) {
    Palette pal = RandomPalette(2, 50);
    Frame f = RandomFrame(0, 0, 2, 2, 2, 51);
    for (auto [w, h] : {std::pair<int, int>{60000, 60000}, {16385, 16384}, {65535, 65535}}) {
        Bytes gif = MakeGif(w, h, pal, {f});
        Picture p;
        EXPECT_EQ(DecodeGif(gif.data(), gif.size(), p), DecodeResult::TooLarge) << w << "x" << h;
        EXPECT_EQ(p.pixels.data(), nullptr);
        // Cut before the first image: refused all the same.
        Picture q;
        EXPECT_FALSE(imaging::Usable(DecodeGif(gif.data(), 13, q)));
        EXPECT_EQ(q.pixels.data(), nullptr);
    }
    // A frame declared far larger than the screen costs only its visible rows.
    Frame big = RandomFrame(0, 0, 3, 3, 2, 52);
    Bytes gif = MakeGif(3, 3, pal, {big});
    const size_t desc = 13 + 6;  // image descriptor after the 2-entry global table
    ASSERT_EQ(gif[desc], ',');
    gif[desc + 5] = 0xFF, gif[desc + 6] = 0xFF;  // width 65535
    gif[desc + 7] = 0xFF, gif[desc + 8] = 0xFF;  // height 65535
    Picture p;
    DecodeResult r = DecodeGif(gif.data(), gif.size(), p);
    EXPECT_TRUE(r == DecodeResult::Truncated || r == DecodeResult::Ok);
    EXPECT_EQ(p.width, 3u);
}

TEST(Gif, SniffsOnlyGifSignatures) {
    const std::string yes[] = {"GIF87a", "GIF89a"};
    for (const std::string& s : yes) EXPECT_TRUE(imaging::SniffGif(reinterpret_cast<const uint8_t*>(s.data()), 6));
    const std::string no[] = {"GIF88a", "GIF8", "\x89PNG\r\n\x1a\n", "RIFF\0\0\0\0WEBP", "Plain words here."};
    for (const std::string& s : no) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
        EXPECT_FALSE(imaging::SniffGif(b, s.size())) << s;
        Picture p;
        EXPECT_EQ(DecodeGif(b, s.size(), p), DecodeResult::Invalid);
    }
    Picture p;
    EXPECT_EQ(DecodeGif(nullptr, 0, p), DecodeResult::Invalid);
    // Signature and screen, then a terminator without any image.
    Bytes empty = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, ';'};
    EXPECT_EQ(DecodeGif(empty.data(), empty.size(), p), DecodeResult::Invalid);
}

TEST(Gif, ThroughTheFormatTable) {
    Palette pal = RandomPalette(4, 60);
    Frame f = RandomFrame(0, 0, 3, 3, 4, 61);
    Bytes gif = MakeGif(3, 3, pal, {f});
    const imaging::Format* fmt = imaging::FindFormat(gif.data(), gif.size());
    ASSERT_NE(fmt, nullptr);
    EXPECT_STREQ(fmt->name, "gif");
    Picture p;
    ASSERT_EQ(imaging::DecodePicture(gif.data(), gif.size(), p), DecodeResult::Ok);
    ExpectScreen(p, 3, 3, f, pal);
}

// The first frame's pixels decoded (whole rows, up to the last row on the
// screen) are bounded by what it shows. Its descriptor is rewritten, as a
// writer that knows no screen might leave it; the header reader decides,
// and the decoder, which starts with it, agrees.
TEST(Gif, FrameMostlyOffTheScreenIsRefused) {
    Palette pal = RandomPalette(2, 53);
    const struct {
        const char* name;
        int screenW, screenH;
        uint16_t left, top, width, height;
        bool interlace;
        DecodeResult result;
        limits::Refusal refusal;
    } cases[] = {
        // 16.8 million decoded for 4096 shown.
        {"4096^2 over a 1-pixel-wide screen", 1, 4096, 0, 0, 4096, 4096, false, DecodeResult::TooLarge,
         limits::Refusal::Work},
        // Rows 0 and 1 come in the first and last pass: half the frame first.
        {"interlaced 65535^2 over a 1 x 2 screen", 1, 2, 0, 0, 65535, 65535, true, DecodeResult::TooLarge,
         limits::Refusal::Work},
        {"8000 x 1000 over a 1000^2 screen", 1000, 1000, 0, 0, 8000, 1000, false, DecodeResult::TooLarge,
         limits::Refusal::Work},
        // Row 0 is the first one read: 65535 pixels decoded.
        {"interlaced 65535^2 over a 1 x 1 screen", 1, 1, 0, 0, 65535, 65535, true, DecodeResult::Ok,
         limits::Refusal::None},
        {"twice the screen each way", 2000, 2000, 0, 0, 4000, 4000, false, DecodeResult::Ok, limits::Refusal::None},
        {"twice the screen each way, interlaced", 2000, 2000, 0, 0, 4000, 4000, true, DecodeResult::Ok,
         limits::Refusal::None},
        {"half on the screen", 3000, 3000, 1500, 1500, 3000, 3000, false, DecodeResult::Ok, limits::Refusal::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes gif = MakeGif(c.screenW, c.screenH, pal, {RandomFrame(0, 0, 1, 1, 2, 54)});
        const size_t desc = 13 + 6;  // after the 2-entry global table
        ASSERT_EQ(gif[desc], ',');
        for (auto [at, v] : {std::pair<size_t, uint16_t>{1, c.left}, {3, c.top}, {5, c.width}, {7, c.height}}) {
            gif[desc + at] = uint8_t(v);
            gif[desc + at + 1] = uint8_t(v >> 8);
        }
        gif[desc + 9] = c.interlace ? 0x40 : 0;
        gif.insert(gif.end() - 1, 64 << 10, 0);  // data enough for the screen
        imaging::Header header;
        EXPECT_EQ(imaging::ReadGifHeader(gif.data(), gif.size(), header), c.result);
        EXPECT_EQ(header.refusal, c.refusal);
        if (c.result == DecodeResult::TooLarge) {
            Picture p;
            EXPECT_EQ(DecodeGif(gif.data(), gif.size(), p), DecodeResult::TooLarge);
            EXPECT_EQ(p.pixels.data(), nullptr);
        }
    }
}

// An interlaced frame far taller than the screen: once the screen's rows
// are in, the rest is never decoded, so data that ends there is a whole
// picture, not a cut one.
TEST(Gif, InterlacedFrameStopsOnceTheScreenRowsAreIn) {
    Palette pal = RandomPalette(4, 55);
    const int w = 5, declared = 65535;
    // Screen rows 0, 1, 2: row 1 comes in the last pass, after passes 1 to 3
    // (32768 rows); a few hundred more make sure its code is flushed.
    const int written = 32769 + 300;
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, Write, &err);
    ASSERT_NE(gif, nullptr);
    EGifSetGifVersion(gif, true);
    ColorMapObject* map = Map(pal);
    ASSERT_EQ(EGifPutScreenDesc(gif, w, 3, 8, 0, map), GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, 0, 0, w, declared, true, nullptr), GIF_OK);
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    std::vector<std::vector<uint8_t>> rows(3);
    int done = 0;
    for (int pass = 0; pass < 4 && done < written; ++pass)
        for (int y = start[pass]; y < declared && done < written; y += step[pass], ++done) {
            std::vector<uint8_t> row(w);
            for (int x = 0; x < w; ++x) row[size_t(x)] = uint8_t((x + y) % 4);
            if (y < 3) rows[size_t(y)] = row;
            ASSERT_EQ(EGifPutLine(gif, row.data(), w), GIF_OK);
        }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    ASSERT_GT(out.size(), 100u);

    Picture p;
    ASSERT_EQ(DecodeGif(out.data(), out.size(), p), DecodeResult::Ok);
    ASSERT_EQ(p.width, uint32_t(w));
    ASSERT_EQ(p.height, 3u);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < uint32_t(w); ++x) EXPECT_EQ(At(p, x, y), Colour(pal[rows[y][x]])) << x << "," << y;
}

TEST(Gif, RefusalNamesTheLimit) {
    Palette pal = RandomPalette(2, 56);
    const Bytes small = MakeGif(4, 4, pal, {RandomFrame(0, 0, 4, 4, 2, 57)});
    auto screen = [&](uint16_t w, uint16_t h, size_t size) {
        Bytes f = small;
        f[6] = uint8_t(w), f[7] = uint8_t(w >> 8), f[8] = uint8_t(h), f[9] = uint8_t(h >> 8);
        f.insert(f.end() - 1, size > f.size() ? size - f.size() : 0, 0);
        return f;
    };
    const struct {
        const char* name;
        Bytes bytes;
        limits::Refusal refusal;
    } cases[] = {
        {"20000^2 screen", screen(20000, 20000, 2 << 20), limits::Refusal::Pixels},
        {"16384^2 screen in 40 bytes", screen(16384, 16384, 0), limits::Refusal::Data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::Header header;
        EXPECT_EQ(imaging::ReadPictureHeader(c.bytes.data(), c.bytes.size(), header), DecodeResult::TooLarge);
        EXPECT_EQ(header.refusal, c.refusal);
    }
}
