/* Tavrel.dll in a plug-in host that loads and unloads it over and over:
 * each cycle loads it, starts it, converts, ends it and unloads it, and the
 * host must end with every TLS slot it had and (nearly) every handle. A
 * library that keeps one slot per load starves the host after about a
 * thousand cycles (the platform has 1,088 slots), and the next load then
 * aborts it. The same for unwind_probe.dll, the library's run-time support
 * with code that throws, on the host's thread and on a thread that ends.
 * Usage: reload_test DLL-FOLDER SCRATCH-FOLDER CYCLES CONVERSIONS-PER-CYCLE PROBE-CYCLES */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "counts.h"

typedef int(__cdecl* InitFn)(void);
typedef int(__cdecl* ConvertFn)(const wchar_t*, const wchar_t*, int);
typedef void(__cdecl* ExitFn)(void);
typedef int(__cdecl* ThrowFn)(int);
typedef int(__cdecl* ErrorFn)(void);

static int passed, failed;

static void Check(int ok, const char* what, unsigned long a, unsigned long b) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAIL ");
        printf(what, a, b);
        printf("\n");
    }
}

/* A 96 x 64 24-bit BMP, larger than the side so that each conversion
 * reduces (the path that selects bitmaps in and out of a device context). */
static int MakeBmp(const wchar_t* path) {
    enum { w = 96, h = 64, row = w * 3, size = 54 + row * h };
    static unsigned char file[size];
    const unsigned char head[54] = {'B', 'M', size & 0xFF, (size >> 8) & 0xFF, size >> 16, 0, 0, 0, 0, 0, 54, 0, 0, 0,
                                    40, 0, 0, 0, w, 0, 0, 0, h, 0, 0, 0, 1, 0, 24};
    memcpy(file, head, sizeof head);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = file + 54 + y * row + x * 3;
            p[0] = (unsigned char)(x * 2), p[1] = (unsigned char)(y * 4), p[2] = 200;
        }
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD done = 0;
    const int ok = f != INVALID_HANDLE_VALUE && WriteFile(f, file, size, &done, NULL) && done == size;
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return ok;
}

static const wchar_t *src, *dst;
static int conversions;

/* Unloaded, and gone from the process. */
static int Unload(HMODULE lib, const wchar_t* name, int cycle) {
    if (!FreeLibrary(lib) || GetModuleHandleW(name)) {
        printf("FAIL cycle %d: %ls stayed loaded after FreeLibrary\n", cycle, name);
        return 0;
    }
    return 1;
}

/* One load, start, conversions, end and unload; 0 with the reason printed
 * when any of it fails. */
static int Cycle(const wchar_t* dll, int cycle) {
    HMODULE lib = LoadLibraryW(dll);
    if (!lib) {
        printf("FAIL cycle %d: cannot load the library (error %lu)\n", cycle, GetLastError());
        return 0;
    }
    InitFn init = (InitFn)(void*)GetProcAddress(lib, "InitConvertSquareJpegImage");
    ConvertFn convert = (ConvertFn)(void*)GetProcAddress(lib, "ConvertSquareJpegImage");
    ExitFn exit_ = (ExitFn)(void*)GetProcAddress(lib, "ExitConvertSquareJpegImage");
    int ok = init && convert && exit_ && init() == 1;
    for (int i = 0; ok && i < conversions; ++i) ok = convert(src, dst, 32) == 1;
    if (exit_) exit_();
    if (!ok) printf("FAIL cycle %d: the library did not start or convert\n", cycle);
    return Unload(lib, L"Tavrel.dll", cycle) && ok;
}

/* One load, a throw through six frames here and on a new thread, one
 * between a failed call and the read of its error, and unload. */
static int ProbeCycle(const wchar_t* dll, int cycle) {
    HMODULE lib = LoadLibraryW(dll);
    if (!lib) {
        printf("FAIL cycle %d: cannot load the probe (error %lu)\n", cycle, GetLastError());
        return 0;
    }
    ThrowFn here = (ThrowFn)(void*)GetProcAddress(lib, "ThrowThrough");
    ThrowFn there = (ThrowFn)(void*)GetProcAddress(lib, "ThrowOnThread");
    ErrorFn lastError = (ErrorFn)(void*)GetProcAddress(lib, "LastErrorThroughThrow");
    const int unwound = here ? here(5) : -1, unwoundThere = there ? there(5) : -1;
    const int error = lastError ? lastError() : -1;
    int ok = unwound == 6 && unwoundThere == 6;
    if (!ok) printf("FAIL cycle %d: the throws unwound %d and %d frames, not 6\n", cycle, unwound, unwoundThere);
    if (error != ERROR_SHARING_VIOLATION) {
        printf("FAIL cycle %d: a throw changed the last error (%d)\n", cycle, error);
        ok = 0;
    }
    return Unload(lib, L"unwind_probe.dll", cycle) && ok;
}

/* `cycles` cycles after a first one, and what the host lost over them. */
static void Measure(const char* what, int (*cycle)(const wchar_t*, int), const wchar_t* dll, int cycles) {
    int ok = cycle(dll, 0);
    const DWORD handles0 = CountHandles(), gdi0 = CountGdiObjects(), tls0 = CountFreeTlsSlots();
    int done = 0;
    while (ok && done < cycles) ok = cycle(dll, ++done);
    const DWORD handles1 = CountHandles(), gdi1 = CountGdiObjects(), tls1 = CountFreeTlsSlots();
    printf("reload: %s: %d cycles: handles %lu then %lu, graphics objects %lu then %lu, free TLS slots %lu then %lu\n",
           what, done, handles0, handles1, gdi0, gdi1, tls0, tls1);
    Check(ok, "every cycle loaded, ran and unloaded (%lu of %lu)", (unsigned long)done, (unsigned long)cycles);
    Check(tls1 == tls0, "no TLS slot lost (%lu then %lu free)", tls0, tls1);
    /* Fewer than a handle per four cycles: what the platform itself keeps
     * now and then, never one per load. */
    Check(handles1 <= handles0 || (handles1 - handles0) * 4 < (DWORD)done,
          "fewer than 0.25 handles lost per cycle (%lu then %lu)", handles0, handles1);
    Check(gdi1 <= gdi0, "no graphics object lost (%lu then %lu)", gdi0, gdi1);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: reload_test DLL-FOLDER SCRATCH-FOLDER CYCLES CONVERSIONS-PER-CYCLE PROBE-CYCLES\n");
        return 2;
    }
    static wchar_t dll[MAX_PATH], probe[MAX_PATH], source[MAX_PATH], destination[MAX_PATH];
    swprintf(dll, MAX_PATH, L"%ls\\Tavrel.dll", argv[1]);
    swprintf(probe, MAX_PATH, L"%ls\\unwind_probe.dll", argv[1]);
    CreateDirectoryW(argv[2], NULL);
    swprintf(source, MAX_PATH, L"%ls\\reload.bmp", argv[2]);
    swprintf(destination, MAX_PATH, L"%ls\\reload.jpg", argv[2]);
    src = source, dst = destination;
    const int cycles = _wtoi(argv[3]), probeCycles = _wtoi(argv[5]);
    conversions = _wtoi(argv[4]);
    if (cycles < 1 || conversions < 0 || probeCycles < 1 || !MakeBmp(src)) {
        printf("FAIL cannot set up (cycles %d, conversions %d)\n0 passed, 1 failed\n", cycles, conversions);
        return 1;
    }
    Check(CountsSeeLeaks(), "the counts see a handle, a graphics object and a TLS slot held on purpose", 0, 0);
    /* The platform's own libraries stay loaded, as in any host that draws:
     * what they keep at their first load is theirs, not the library's. */
    LoadLibraryW(L"gdiplus.dll");
    LoadLibraryW(L"ole32.dll");
    Measure("Tavrel.dll", Cycle, dll, cycles);
    Measure("unwind_probe.dll", ProbeCycle, probe, probeCycles);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
