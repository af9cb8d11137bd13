// The whole in-memory path: decode, copy, canvas, square, JPEG encode.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/gdiplus/gdiplus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        static ULONG_PTR token = 0;
        Gdiplus::GdiplusStartupInput input;
        g_pConvert = new NConvertSquareJpegImage;
        g_pConvert->m_nSquareSize = 64;  // keeps the encode cheap
        return GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    }();
    if (!started || size > 0xFFFFFFFFu) return 0;
    HBITMAP bitmap = DecodeImageBytes(data, UINT(size));
    if (!bitmap) return 0;
    const INT cloned = MakeClone(bitmap);
    DeleteObject(bitmap);
    if (cloned && MakeTemp() && MakeSquare()) {
        UINT count = 0;
        std::unique_ptr<BYTE[]> jpeg(EncodeDibToJpeg(g_pConvert->m_pSquare->m_pBMI, g_pConvert->m_pSquare->m_pBits,
                                                     &count, g_pConvert->m_nQuality));
    }
    ReleaseImages(g_pConvert);
    return 0;
}
