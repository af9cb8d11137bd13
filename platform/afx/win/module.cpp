// The library's start-up and unload (Windows build). Only what the loader
// lock allows happens here: the module handle is kept, and the thread-local
// variables of a thread that ends, or of every thread at unload, are freed
// with their TLS slot (a host that loads and unloads the library must not
// run out of slots).
#include "platform/afx/win/module.h"
#include "platform/win/runtime.h"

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

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: g_module = instance; break;
        case DLL_THREAD_DETACH: runtime::ReleaseThreadVariables(); break;
        // A process that is ending frees everything anyway, and its other
        // threads may be stopped anywhere: nothing is touched then.
        case DLL_PROCESS_DETACH:
            if (!reserved) runtime::ReleaseAllThreadVariables();
            break;
    }
    return TRUE;
}
