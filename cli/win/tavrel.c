/* tavrel.exe: one picture into a square JPEG thumbnail through Tavrel.dll,
 * loaded from beside the executable as a host loads it.
 * Usage: tavrel SRC DST [SIDE] */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

typedef int(__cdecl* InitFn)(void);
typedef int(__cdecl* ConvertFn)(const wchar_t*, const wchar_t*, int);
typedef void(__cdecl* ExitFn)(void);

static HMODULE LoadBeside(void) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return NULL;
    while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/') --n;
    if (n + wcslen(L"Tavrel.dll") >= MAX_PATH) return NULL;
    wcscpy(path + n, L"Tavrel.dll");
    return LoadLibraryW(path);
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || argc > 4) {
        fputs("usage: tavrel SRC DST [SIDE]\n", stderr);
        return 2;
    }
    long side = 0;
    if (argc == 4) {
        wchar_t* end = NULL;
        side = wcstol(argv[3], &end, 10);
        if (*argv[3] == 0 || *end != 0 || side <= 0 || side > 0x7FFFFFFF) {
            fputs("tavrel: SIDE must be a positive integer\n", stderr);
            return 2;
        }
    }
    HMODULE library = LoadBeside();
    if (!library) {
        fprintf(stderr, "tavrel: cannot load Tavrel.dll (error %lu)\n", GetLastError());
        return 1;
    }
    InitFn init = (InitFn)(void*)GetProcAddress(library, "InitConvertSquareJpegImage");
    ConvertFn convert = (ConvertFn)(void*)GetProcAddress(library, "ConvertSquareJpegImage");
    ExitFn exit_ = (ExitFn)(void*)GetProcAddress(library, "ExitConvertSquareJpegImage");
    int status = 1;
    if (init && convert && exit_) {
        if (init() == 1 && convert(argv[1], argv[2], (int)side) == 1) status = 0;
        exit_();
    } else {
        fputs("tavrel: Tavrel.dll lacks its exports\n", stderr);
    }
    FreeLibrary(library);
    return status;
}
