// The whole in-memory path: decode, copy, canvas, square, JPEG encode.
#include <cstddef>
#include <cstdint>

#include "codec/bridge.h"
#include "fuzz_limits.h"
#include "live_objects.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/gdiplus/gdiplus.h"

namespace {
constexpr int kSide = 64;  // keeps the encode cheap
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseFuzzingLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        static ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        g_pConvert = new NConvertSquareJpegImage;
        g_pConvert->m_nSquareSize = kSide;
        return GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    }();
    if (!started || size > 0xFFFFFFFFu) return 0;
    const fuzzing::Counts before = fuzzing::LiveObjects();
    if (HBITMAP bitmap = DecodeImageBytes(data, UINT(size))) {
        BITMAP bm;
        if (GetObjectW(bitmap, sizeof(bm), &bm) != int(sizeof(bm)) || bm.bmWidth <= 0 || bm.bmHeight <= 0 ||
            bm.bmBitsPixel != 24)
            __builtin_trap();
        const INT cloned = MakeClone(bitmap);
        DeleteObject(bitmap);
        if (cloned && MakeTemp() && MakeSquare()) {
            const BITMAPINFOHEADER& h = g_pConvert->m_pSquare->m_pBMI->bmiHeader;
            if (h.biWidth != kSide || (h.biHeight != kSide && h.biHeight != -kSide)) __builtin_trap();
            EncodedJpeg jpeg;
            if (EncodeDibToJpeg(g_pConvert->m_pSquare->m_pBMI, g_pConvert->m_pSquare->m_pBits,
                                g_pConvert->m_nQuality, jpeg)) {
                // What was encoded must read back as the square.
                imaging::Picture back;
                if (imaging::DecodeJpeg(jpeg.data(), jpeg.size(), back) != imaging::DecodeResult::Ok ||
                    back.width != kSide || back.height != kSide)
                    __builtin_trap();
            } else if (jpeg.data() || jpeg.size() != 0) {
                __builtin_trap();
            }
        }
        ReleaseImages(g_pConvert);
    }
    if (fuzzing::LiveObjects() != before) __builtin_trap();
    return 0;
}
