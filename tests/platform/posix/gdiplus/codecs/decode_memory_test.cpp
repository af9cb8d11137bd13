// What a header read says a decode holds (Header::decodeBytes) against the
// resident memory a decode of that picture adds, in a child process whose
// peak is reset first. A host budgets memory with the figure, so one below
// what the decode takes lets a batch overrun its budget.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "peak.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::AppendLE;
using testing_support::AppendRiffChunk;
using testing_support::TakeEncodedPng;
using testing_support::WebpFile;

uint32_t Lcg(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t(Lcg(seed));
    return b;
}

// libspng's encoder: 16-bit RGBA (host order), plain or Adam7, with an
// optional profile.
Bytes Png16(uint32_t w, uint32_t h, bool adam7, const Bytes& icc) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
    spng_ihdr ihdr{w, h, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, uint8_t(adam7)};
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!icc.empty()) {
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "test");
        iccp.profile_len = icc.size();
        iccp.profile = reinterpret_cast<char*>(const_cast<uint8_t*>(icc.data()));
        EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
    }
    const Bytes rows = Noise(size_t(w) * h * 8, 3);
    EXPECT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    return TakeEncodedPng(ctx);
}

int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// giflib's encoder: a w x h screen and frame of 256 colours, index 0
// transparent (so the picture has alpha).
Bytes Gif(int w, int h, bool interlace) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, GifWrite, &err);
    EGifSetGifVersion(gif, true);
    std::vector<GifColorType> colours(256);
    for (int i = 0; i < 256; ++i) colours[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    EXPECT_EQ(EGifPutScreenDesc(gif, w, h, 8, 0, map), GIF_OK);
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 0};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, w, h, interlace, nullptr), GIF_OK);
    Bytes row;
    for (int y = 0; y < h; ++y) {
        row = Noise(size_t(w), uint32_t(y) + 1);
        EXPECT_EQ(EGifPutLine(gif, row.data(), w), GIF_OK);
    }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

Bytes Take(uint8_t* p, size_t n) {
    Bytes b(p, p + n);
    WebPFree(p);
    return b;
}

// libwebp's encoder: noisy BGRA with alpha, lossless or lossy.
Bytes Webp(int w, int h, bool lossless) {
    const Bytes px = Noise(size_t(w) * h * 4, 5);
    uint8_t* out = nullptr;
    const size_t n = lossless ? WebPEncodeLosslessBGRA(px.data(), w, h, w * 4, &out)
                              : WebPEncodeBGRA(px.data(), w, h, w * 4, 75, &out);
    EXPECT_GT(n, 0u);
    return Take(out, n);
}

// An animation of a 2w x 2h canvas tiled by four copies of a still
// picture's image chunks.
Bytes Animation(const Bytes& still, int w, int h) {
    Bytes image;
    for (size_t pos = 12; pos + 8 <= still.size();) {
        const uint32_t n = uint32_t(still[pos + 4]) | uint32_t(still[pos + 5]) << 8 |
                           uint32_t(still[pos + 6]) << 16 | uint32_t(still[pos + 7]) << 24;
        const size_t total = 8 + n + (n & 1);
        if (std::memcmp(&still[pos], "VP8X", 4) != 0) image.insert(image.end(), &still[pos], &still[pos] + total);
        pos += total;
    }
    Bytes body, vp8x = {0x12, 0, 0, 0}, anim = {255, 255, 255, 255, 0, 0};  // animation, alpha
    AppendLE(vp8x, uint32_t(2 * w - 1), 3);
    AppendLE(vp8x, uint32_t(2 * h - 1), 3);
    AppendRiffChunk(body, "VP8X", vp8x);
    AppendRiffChunk(body, "ANIM", anim);
    for (int i = 0; i < 4; ++i) {
        Bytes frame;
        AppendLE(frame, uint32_t(w * (i % 2) / 2), 3);
        AppendLE(frame, uint32_t(h * (i / 2) / 2), 3);
        AppendLE(frame, uint32_t(w - 1), 3);
        AppendLE(frame, uint32_t(h - 1), 3);
        AppendLE(frame, 100, 3);
        frame.push_back(0);
        frame.insert(frame.end(), image.begin(), image.end());
        AppendRiffChunk(body, "ANMF", frame);
    }
    return WebpFile(body);
}

TEST(DecodeBytes, CoverWhatTheDecodeHolds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer pads every block and keeps freed ones: it measures its own memory, "
                    "not the shipped library's";
#endif
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"png RGBA16 4096 x 256", Png16(4096, 256, false, {})},
        {"png RGBA16 Adam7 4096 x 256", Png16(4096, 256, true, {})},
        {"png RGBA16 64 x 64 with a 6 MB profile", Png16(64, 64, false, Noise(6 << 20, 7))},
        {"gif 2048^2 transparent", Gif(2048, 2048, false)},
        {"gif 2048^2 transparent, interlaced", Gif(2048, 2048, true)},
        {"webp lossless 2048^2 with alpha", Webp(2048, 2048, true)},
        {"webp lossy 2048^2 with alpha", Webp(2048, 2048, false)},
        {"webp animation, lossless 1024^2 frames", Animation(Webp(1024, 1024, true), 1024, 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::Header header;
        ASSERT_EQ(imaging::ReadPictureHeader(c.file.data(), c.file.size(), header), imaging::DecodeResult::Ok);
        const long long grew = testing_support::PeakGrowth([&] {
            imaging::Picture picture;
            return imaging::DecodePicture(c.file.data(), c.file.size(), picture, false) == imaging::DecodeResult::Ok;
        });
        if (grew == -1) GTEST_SKIP() << "no /proc/self/clear_refs to reset the peak with";
        ASSERT_GE(grew, 0) << "the decode failed";
        const long kb = long(grew / 1024), modelKb = long(header.decodeBytes / 1024);
        std::printf("  %-44s decode added %7ld KB, the header says %7ld KB\n", c.name, kb, modelKb);
        // The measure sees the picture's own pixels (4 bytes each here)...
        EXPECT_GE(kb, long(uint64_t(header.width) * header.height * 4 / 1024));
        // ...and the header's figure covers all of it.
        EXPECT_GE(modelKb, kb);
    }
}

}  // namespace
