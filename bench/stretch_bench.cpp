// The halftone reduction of a square 24-bit canvas to 500 x 500, each size
// beside a plain memcpy of the same canvas's bytes (the yardstick: at most 3x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

#include "platform/posix/gdi/gdi_internal.h"
#include "platform/gdi/wingdi.h"

namespace {

struct Canvas {
    BITMAPINFOHEADER header{};
    HBITMAP bitmap = nullptr;
    BYTE* bits = nullptr;
    size_t bytes = 0;
};

// pattern: hashed bytes everywhere; banded: as the pipeline lays out a 16:10
// picture, hashed rows centred between white bands.
enum Fill { kFlat, kPattern, kBanded };

Canvas MakeCanvas(int side, Fill fill) {
    Canvas c;
    c.header.biSize = sizeof(BITMAPINFOHEADER);
    c.header.biWidth = side;
    c.header.biHeight = side;
    c.header.biPlanes = 1;
    c.header.biBitCount = 24;
    c.header.biCompression = BI_RGB;
    void* bits = nullptr;
    c.bitmap = CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&c.header), DIB_RGB_COLORS, &bits,
                                nullptr, 0);
    c.bits = static_cast<BYTE*>(bits);
    c.bytes = size_t((side * 3 + 3) & ~3) * size_t(side);
    if (c.bits && fill != kFlat)
        for (size_t i = 0; i < c.bytes; ++i) c.bits[i] = BYTE((i * 2654435761u) >> 13);
    else if (c.bits)
        std::memset(c.bits, 0x5a, c.bytes);  // touch every page up front
    if (c.bits && fill == kBanded) {
        const size_t stride = c.bytes / size_t(side), band = size_t(side - side * 10 / 16) / 2;
        std::memset(c.bits, 0xFF, band * stride);
        std::memset(c.bits + c.bytes - band * stride, 0xFF, band * stride);
    }
    return c;
}

// Canvases live for the whole run: setting up a 108 MB one per repetition
// would cost more than what is measured.
const Canvas& CanvasOf(int side, Fill fill) {
    static std::map<std::pair<int, Fill>, Canvas> canvases;
    auto it = canvases.find({side, fill});
    if (it == canvases.end()) it = canvases.emplace(std::make_pair(side, fill), MakeCanvas(side, fill)).first;
    return it->second;
}

void BM_Memcpy(benchmark::State& state) {
    const int side = int(state.range(0));
    const Canvas& from = CanvasOf(side, kPattern);
    const Canvas& to = CanvasOf(side, kFlat);
    if (!from.bits || !to.bits) {
        state.SkipWithError("no canvas");
        return;
    }
    for (auto _ : state) {
        std::memcpy(to.bits, from.bits, from.bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.bytes));
}

void Reduce(benchmark::State& state, Fill fill, const gdi::HalftoneOptions& options = {}) {
    const int side = int(state.range(0));
    const Canvas& from = CanvasOf(side, fill);
    const Canvas& square = CanvasOf(500, kFlat);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = dc ? SelectObject(dc, square.bitmap) : nullptr;
    if (!from.bits || !previous) {
        state.SkipWithError("no canvas or DC");
        if (dc) DeleteDC(dc);
        return;
    }
    SetStretchBltMode(dc, HALFTONE);
    for (auto _ : state) {
        const int lines = gdi::StretchDIBitsWith(options, dc, 0, 0, 500, 500, 0, 0, side, side, from.bits,
                                                 reinterpret_cast<const BITMAPINFO*>(&from.header), DIB_RGB_COLORS,
                                                 SRCCOPY);
        if (lines != 500) state.SkipWithError("StretchDIBits failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.bytes));
    SelectObject(dc, previous);
    DeleteDC(dc);
}

void BM_Reduce(benchmark::State& state) { Reduce(state, kPattern); }

// The banded canvas with the shortcut for rows of one colour (1) or without (0).
void BM_ReduceBanded(benchmark::State& state) {
    gdi::HalftoneOptions options;
    options.uniformRows = state.range(1) != 0;
    Reduce(state, kBanded, options);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(6000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reduce)->Arg(6000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reduce)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(1237)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reduce)->Arg(1237)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceBanded)->ArgsProduct({{6000, 1280}, {0, 1}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
