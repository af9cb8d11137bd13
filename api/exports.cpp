#include <mutex>

#include "Tavrel.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

// One converter per process: calls from several threads wait for each other
// instead of sharing it mid-conversion.
// Constant-initialised with nothing to destroy: usable at any time, and
// nothing is left behind when the library is unloaded.
std::mutex g_exportLock;
std::mutex& ExportLock() { return g_exportLock; }

INT Fail(LPCWSTR text) {
    AfxMessageBox(text, MB_OK, 0);
    ReleaseImages(g_pConvert);
    return 0;
}

INT Convert(LPCWSTR source, LPCWSTR destination, INT side) {
    if (!g_pConvert) return 0;
    if (side > 0) g_pConvert->m_nSquareSize = side;

    HBITMAP bitmap = LoadSourceBitmap(CString(source));
    if (!bitmap) {
        AfxMessageBox(source, MB_OK, 0);
        return Fail(TEXT("hBmp"));
    }
    const INT cloned = MakeClone(bitmap);
    DeleteObject(bitmap);
    if (!cloned) return Fail(TEXT("bClone"));
    if (!MakeTemp()) return Fail(TEXT("bMakeTemp"));
    if (!MakeSquare()) return Fail(TEXT("bMakeSquare"));
    if (!SaveSquare(CString(destination))) return Fail(TEXT("bSaveSquare"));
    ReleaseImages(g_pConvert);
    return 1;
}

}  // namespace

extern "C" TAVREL_API int InitConvertSquareJpegImage(void) {
    std::lock_guard<std::mutex> guard(ExportLock());
    // A converter that already exists is deleted first (its destructor stops
    // its imaging start-up and frees what it keeps); the new one starts afresh.
    delete g_pConvert;
    g_pConvert = nullptr;
    g_pConvert = new NConvertSquareJpegImage;
    if (!g_pConvert) return 0;
    Gdiplus::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    return Gdiplus::GdiplusStartup(&g_pConvert->m_gdiplusToken, &input, nullptr) == Gdiplus::Ok ? 1 : 0;
}

extern "C" TAVREL_API int ConvertSquareJpegImage(const TAVREL_PATH_CHAR* source, const TAVREL_PATH_CHAR* destination,
                                                 int32_t side) {
    std::lock_guard<std::mutex> guard(ExportLock());
    try {
        return Convert(source, destination, side);
    } catch (...) {
        // Nothing may leave the library; the steps already took their failure paths.
        if (g_pConvert) ReleaseImages(g_pConvert);
        return 0;
    }
}

extern "C" TAVREL_API void ExitConvertSquareJpegImage(void) {
    std::lock_guard<std::mutex> guard(ExportLock());
    if (g_pConvert) delete g_pConvert;
    g_pConvert = nullptr;
}

extern "C" TAVREL_API int32_t sum(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}

CTavrel& CTavrel::operator=(const CTavrel&) { return *this; }
