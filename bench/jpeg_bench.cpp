// JPEG decode of a 24-megapixel photograph and encode of the 500 x 500
// thumbnail, plus the colour and orientation passes a decode may add.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>

#include "platform/posix/gdiplus/codecs/decoder.h"

using namespace imaging;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 13;
    h *= 0x85EBCA6Bu;
    return h ^ (h >> 16);
}

// Smoothly interpolated lattice noise in [0, 1).
float ValueNoise(float x, float y, uint32_t seed) {
    int xi = int(x), yi = int(y);
    float fx = x - float(xi), fy = y - float(yi);
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    auto v = [&](int dx, int dy) { return float(Hash(uint32_t(xi + dx), uint32_t(yi + dy), seed) >> 8) / 16777216.0f; };
    float top = v(0, 0) + (v(1, 0) - v(0, 0)) * fx;
    float bottom = v(0, 1) + (v(1, 1) - v(0, 1)) * fx;
    return top + (bottom - top) * fy;
}

// Photo-like BGR: large soft shapes, texture at several scales and a
// little sensor noise; `scale` is the picture's size relative to 500.
Bytes Photo(int w, int h) {
    Bytes px(size_t(w) * h * 3);
    const float base = float(std::max(w, h)) / 6.0f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float c[3];
            for (int ch = 0; ch < 3; ++ch) {
                float sum = 0, amp = 0.55f, cell = base;
                for (int octave = 0; octave < 5; ++octave, amp *= 0.5f, cell /= 2.7f)
                    sum += amp * ValueNoise(float(x) / cell, float(y) / cell, uint32_t(ch * 16 + octave));
                c[ch] = sum;
            }
            float noise = float(Hash(uint32_t(x), uint32_t(y), 99) % 7) - 3.0f;
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            for (int ch = 0; ch < 3; ++ch) {
                float mixed = 0.6f * c[ch] + 0.4f * c[(ch + 1) % 3];
                p[ch] = uint8_t(std::clamp(mixed * 300.0f - 20.0f + noise, 0.0f, 255.0f));
            }
        }
    return px;
}

// libjpeg directly, for the encoder variants EncodeJpeg does not pick at q90.
Bytes EncodeVariant(const Bytes& bgr, int w, int h, int quality, int lumaSampling, bool optimize) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.optimize_coding = optimize;
    c.dct_method = JDCT_ISLOW;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = lumaSampling;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr.data() + size_t(c.next_scanline) * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

const Bytes& Photo500() {
    static const Bytes px = Photo(500, 500);
    return px;
}

const Bytes& Camera24MP() {
    // A camera-like file: 6000 x 4000, q92, 4:2:0.
    static const Bytes file = EncodeVariant(Photo(6000, 4000), 6000, 4000, 92, 2, true);
    return file;
}

void BM_DecodeJpeg24MP(benchmark::State& state) {
    const Bytes& f = Camera24MP();
    for (auto _ : state) {
        Picture p;
        DecodeResult r = DecodeJpeg(f.data(), f.size(), p);
        if (r != DecodeResult::Ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p.pixels.data());
    }
    state.counters["file_bytes"] = double(f.size());
    state.counters["MPix/s"] = benchmark::Counter(24.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeJpeg24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJpeg500(benchmark::State& state) {
    const int quality = int(state.range(0));
    const Bytes& px = Photo500();
    Bytes out;
    for (auto _ : state) {
        if (!EncodeJpeg(px.data(), 1500, 500, 500, quality, out)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
}
BENCHMARK(BM_EncodeJpeg500)->Arg(90)->Arg(75)->Unit(benchmark::kMillisecond);

// The same picture at q90 in the layouts EncodeJpeg chose between.
void BM_EncodeVariant500(benchmark::State& state) {
    const int luma = int(state.range(0));
    const bool optimize = state.range(1) != 0;
    const Bytes& px = Photo500();
    size_t bytes = 0;
    for (auto _ : state) {
        Bytes out = EncodeVariant(px, 500, 500, 90, luma, optimize);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(bytes);
    state.SetLabel(std::string(luma == 1 ? "4:4:4" : "4:2:0") + (optimize ? " optimised" : " standard tables"));
}
BENCHMARK(BM_EncodeVariant500)->Args({1, 1})->Args({2, 1})->Args({1, 0})->Args({2, 0})->Unit(benchmark::kMillisecond);

Bytes WideGamutProfile() {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    cmsCloseProfile(p);
    return out;
}

void BM_ApplyColorProfile24MP(benchmark::State& state) {
    const Bytes& f = Camera24MP();
    Picture p;
    DecodeJpeg(f.data(), f.size(), p);
    const Bytes profile = WideGamutProfile();
    for (auto _ : state) {
        p.iccProfile = profile;
        ApplyColorProfile(p);
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(BM_ApplyColorProfile24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyOrientation24MP(benchmark::State& state) {
    const Bytes& f = Camera24MP();
    Picture p;
    DecodeJpeg(f.data(), f.size(), p);
    const int orientation = int(state.range(0));
    for (auto _ : state) {
        p.orientation = orientation;
        if (!ApplyOrientation(p)) state.SkipWithError("out of memory");
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(BM_ApplyOrientation24MP)->Arg(6)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
