#include "Tavrel.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/kernel/synch.h"

namespace {

// One converter per process: calls from several threads wait for each other
// instead of sharing it mid-conversion. The platform's own lock, set up
// statically with nothing to delete: usable at any time, and a host that
// loads and unloads the library loses no handle or TLS slot to it (a
// thread library's mutex would cost both at every load).
SRWLOCK g_exportLock = SRWLOCK_INIT;

class ExportGuard {
public:
    ExportGuard() { AcquireSRWLockExclusive(&g_exportLock); }
    ~ExportGuard() { ReleaseSRWLockExclusive(&g_exportLock); }
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;
};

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

extern "C" TAVREL_API int TAVREL_CALL InitConvertSquareJpegImage(void) {
    ExportGuard guard;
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

extern "C" TAVREL_API int TAVREL_CALL ConvertSquareJpegImage(const TAVREL_PATH_CHAR* source,
                                                             const TAVREL_PATH_CHAR* destination, int32_t side) {
    ExportGuard guard;
    try {
        return Convert(source, destination, side);
    } catch (...) {
        // Nothing may leave the library; the steps already took their failure paths.
        if (g_pConvert) ReleaseImages(g_pConvert);
        return 0;
    }
}

extern "C" TAVREL_API void TAVREL_CALL ExitConvertSquareJpegImage(void) {
    ExportGuard guard;
    if (g_pConvert) delete g_pConvert;
    g_pConvert = nullptr;
}

extern "C" TAVREL_API int32_t TAVREL_CALL sum(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}

CTavrel& CTavrel::operator=(const CTavrel&) { return *this; }
