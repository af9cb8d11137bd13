// The library's start-up and unload (Windows build). Only what the loader
// lock allows happens here: the module handle is kept, thread notices are
// turned off (nothing is kept per thread that needs freeing).
#include "platform/afx/win/module.h"

namespace {

HINSTANCE g_module = nullptr;
WCHAR g_name[MAX_PATH] = L"";

}  // namespace

namespace afx {

LPCWSTR ModuleName() {
    if (!g_name[0]) {
        WCHAR path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return L"Tavrel";
        DWORD start = n, end = n;
        while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
        for (DWORD i = start; i < n; ++i)
            if (path[i] == L'.') end = i;
        DWORD k = 0;
        for (DWORD i = start; i < end && k + 1 < MAX_PATH; ++i) g_name[k++] = path[i];
        g_name[k] = 0;
    }
    return g_name;
}

}  // namespace afx

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
