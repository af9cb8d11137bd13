/* Tavrel.dll as a Windows host loads it: the export table, the lifecycle,
 * sum and the assignment operator, conversions of the common formats, the
 * failure paths with their message boxes, non-ASCII paths, destinations in
 * folders near and past MAX_PATH, and many conversions in a row. Pictures are made and read back with the platform's
 * own imaging library. Structure is checked, not pixels: the platform
 * differs in those from machine to machine.
 * Usage: windows_test FOLDER-OF-Tavrel.dll SCRATCH-FOLDER */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include "counts.h"

static int passed, failed;

static void Check(int ok, const char* what, ...) {
    va_list args;
    va_start(args, what);
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAIL ");
        vprintf(what, args);
        printf("\n");
    }
    va_end(args);
}

/* ---- the library ---- */

typedef int(__cdecl* InitFn)(void);
typedef int(__cdecl* ConvertFn)(const wchar_t*, const wchar_t*, int);
typedef void(__cdecl* ExitFn)(void);
typedef int(__cdecl* SumFn)(int, int);
typedef void*(__attribute__((thiscall)) * AssignFn)(void* self, const void* other);

static HMODULE lib;
static InitFn Init;
static ConvertFn Convert;
static ExitFn Exit_;
static SumFn Sum;
static AssignFn Assign;

/* ---- message boxes: read and closed by a hook on this thread ---- */

#define kMaxBoxes 16
static wchar_t boxes[kMaxBoxes][512];
static int boxCount;

static BOOL CALLBACK CollectText(HWND child, LPARAM found) {
    wchar_t name[32], text[512];
    if (GetClassNameW(child, name, 32) && _wcsicmp(name, L"Static") == 0 && GetWindowTextW(child, text, 512) > 0) {
        wcscpy((wchar_t*)found, text);
        return FALSE;
    }
    return TRUE;
}

/* The box's text is set while it initialises, after it is activated: it is
 * read, and the box closed, from a timer message, which its modal loop
 * handles only once it has nothing else to do. */
static HWND openBox;

static void CALLBACK ReadAndClose(HWND window, UINT message, UINT_PTR id, DWORD time) {
    (void)window, (void)message, (void)time;
    KillTimer(NULL, id);
    if (!openBox) return;
    wchar_t text[512] = L"";
    EnumChildWindows(openBox, CollectText, (LPARAM)text);
    if (boxCount < kMaxBoxes) wcscpy(boxes[boxCount], text);
    ++boxCount;
    PostMessageW(openBox, WM_COMMAND, IDOK, 0);
    openBox = NULL;
}

static LRESULT CALLBACK BoxHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = (HWND)wParam;
        wchar_t name[32];
        if (GetClassNameW(box, name, 32) && wcscmp(name, L"#32770") == 0) {
            openBox = box;
            SetTimer(NULL, 0, 1, ReadAndClose);
        }
    }
    return CallNextHookEx(NULL, code, wParam, lParam);
}

static void ResetBoxes(void) { boxCount = 0; }

static int BoxesAre(int n, ...) {
    va_list args;
    va_start(args, n);
    int same = boxCount == n;
    for (int i = 0; same && i < n; ++i) same = wcscmp(boxes[i], va_arg(args, const wchar_t*)) == 0;
    va_end(args);
    return same;
}

/* ---- pictures, through the platform's imaging library ---- */

static int EncoderFor(const wchar_t* mime, CLSID* clsid) {
    UINT count = 0, size = 0;
    GdipGetImageEncodersSize(&count, &size);
    if (size == 0) return 0;
    ImageCodecInfo* list = (ImageCodecInfo*)malloc(size);
    int found = 0;
    if (list && GdipGetImageEncoders(count, size, list) == Ok)
        for (UINT i = 0; i < count && !found; ++i)
            if (wcscmp(list[i].MimeType, mime) == 0) {
                *clsid = list[i].Clsid;
                found = 1;
            }
    free(list);
    return found;
}

/* A w x h picture: a red disc on a transparent (or, for formats without
 * alpha, blue) ground. */
static int MakePicture(const wchar_t* path, const wchar_t* mime, int w, int h) {
    GpBitmap* bitmap = NULL;
    if (GdipCreateBitmapFromScan0(w, h, 0, PixelFormat32bppARGB, NULL, &bitmap) != Ok) return 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int dx = x - w / 2, dy = y - h / 2, inside = dx * dx + dy * dy < (h / 3) * (h / 3);
            GdipBitmapSetPixel(bitmap, x, y, inside ? 0xFFE01010 : 0x000000FF);
        }
    CLSID clsid;
    int ok = EncoderFor(mime, &clsid) && GdipSaveImageToFile((GpImage*)bitmap, path, &clsid, NULL) == Ok;
    GdipDisposeImage((GpImage*)bitmap);
    return ok;
}

/* A w x h GIF with a transparent ground and a red block, written by hand:
 * the platform's own GIF encoder differs too much from one platform to the
 * next. A clear code before every pixel keeps the LZW codes 3 bits wide. */
static int MakeGif(const wchar_t* path, int w, int h) {
    unsigned char* file = (unsigned char*)malloc(64 + (size_t)w * h * 2);
    size_t n = 0;
    const unsigned char head[] = {'G', 'I', 'F', '8', '9', 'a', (unsigned char)w, (unsigned char)(w >> 8),
                                  (unsigned char)h, (unsigned char)(h >> 8), 0x81, 0, 0,
                                  0, 0, 255, 224, 16, 16, 0, 0, 0, 0, 0, 0,  /* palette: blue, red */
                                  0x21, 0xF9, 4, 0x01, 0, 0, 0, 0,           /* index 0 transparent */
                                  0x2C, 0, 0, 0, 0, (unsigned char)w, (unsigned char)(w >> 8),
                                  (unsigned char)h, (unsigned char)(h >> 8), 0, 2};
    memcpy(file, head, sizeof head);
    n = sizeof head;
    unsigned char block[255];
    int used = 0;
    unsigned bits = 0, count = 0;
    for (int i = 0; i <= w * h; ++i) {
        const int x = i % w, y = i / w;
        const unsigned codes[2] = {4, (x >= w / 4 && x < 3 * w / 4 && y >= h / 4 && y < 3 * h / 4) ? 1u : 0u};
        for (int k = 0; k < (i < w * h ? 2 : 1); ++k) {
            bits |= (i < w * h ? codes[k] : 5u) << count;  /* the last code: end of information */
            count += 3;
            while (count >= 8 || (i == w * h && count > 0)) {
                block[used++] = (unsigned char)bits;
                bits >>= 8;
                count = count >= 8 ? count - 8 : 0;
                if (used == 255) {
                    file[n++] = 255;
                    memcpy(file + n, block, 255);
                    n += 255;
                    used = 0;
                }
            }
        }
    }
    if (used) {
        file[n++] = (unsigned char)used;
        memcpy(file + n, block, (size_t)used);
        n += (size_t)used;
    }
    file[n++] = 0;
    file[n++] = ';';
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD done = 0;
    const int ok = f != INVALID_HANDLE_VALUE && WriteFile(f, file, (DWORD)n, &done, NULL) && done == n;
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    free(file);
    return ok;
}

/* The file's last two bytes are the end-of-image marker: nothing of the
 * encoder's memory block was written past the picture. */
static int EndsAtItsMarker(const wchar_t* path) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return 0;
    unsigned char end[2] = {0, 0};
    DWORD got = 0;
    const BOOL ok = SetFilePointer(f, -2, NULL, FILE_END) != INVALID_SET_FILE_POINTER &&
                    ReadFile(f, end, 2, &got, NULL) && got == 2;
    CloseHandle(f);
    return ok && end[0] == 0xFF && end[1] == 0xD9;
}

/* Width and height of a whole JPEG file, and whether its four corners are white. */
static int ReadJpeg(const wchar_t* path, UINT* w, UINT* h, int* whiteCorners) {
    GpImage* image = NULL;
    *w = *h = 0;
    *whiteCorners = 0;
    if (!EndsAtItsMarker(path) || GdipLoadImageFromFile(path, &image) != Ok) return 0;
    GUID format;
    int jpeg = GdipGetImageRawFormat(image, &format) == Ok && IsEqualGUID(&format, &ImageFormatJPEG);
    GdipGetImageWidth(image, w);
    GdipGetImageHeight(image, h);
    int white = *w > 0 && *h > 0;
    const UINT xs[2] = {0, *w - 1}, ys[2] = {0, *h - 1};
    for (int i = 0; white && i < 4; ++i) {
        ARGB c = 0;
        GdipBitmapGetPixel((GpBitmap*)image, xs[i & 1], ys[i >> 1], &c);
        white = ((c >> 16) & 0xFF) > 235 && ((c >> 8) & 0xFF) > 235 && (c & 0xFF) > 235;
    }
    *whiteCorners = white;
    GdipDisposeImage(image);
    return jpeg;
}

static char* Narrow(const wchar_t* w) {
    static char out[4][1024];
    static int next;
    char* p = out[next++ % 4];
    WideCharToMultiByte(CP_UTF8, 0, w, -1, p, sizeof out[0], NULL, NULL);
    return p;
}

static wchar_t scratch[MAX_PATH];

/* A path in the scratch folder; each call a string of its own (a test
 * program: they live until it ends). */
static const wchar_t* In(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    swprintf(path, MAX_PATH, L"%ls\\%ls", scratch, name);
    return _wcsdup(path);
}

static long FileSize(const wchar_t* path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &d)) return -1;
    return (long)d.nFileSizeLow;
}

static int SameBytes(const wchar_t* path, const char* bytes, size_t n) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return 0;
    char buffer[256];
    DWORD got = 0;
    BOOL ok = ReadFile(f, buffer, sizeof buffer, &got, NULL);
    CloseHandle(f);
    return ok && got == n && memcmp(buffer, bytes, n) == 0;
}

static void WriteBytes(const wchar_t* path, const char* bytes, size_t n) {
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD done = 0;
    if (f != INVALID_HANDLE_VALUE) {
        WriteFile(f, bytes, (DWORD)n, &done, NULL);
        CloseHandle(f);
    }
}

/* ---- the cases ---- */

static void ExportTable(void) {
    Check(Init && Convert && Exit_ && Sum && Assign, "the five exports are found by name");
    Check(GetProcAddress(lib, "_ZN7CTavrelaSERKS_") == NULL, "no compiler-private names are exported");
}

static void SumAndAssignment(void) {
    Check(Sum(INT_MAX, 1) == INT_MIN, "sum wraps at the limits");
    Check(Sum(-5, 3) == -2, "sum(-5, 3)");
    char a = 0, b = 0;
    Check(Assign(&a, &b) == &a, "the assignment returns its left operand (__thiscall)");
}

static void Lifecycle(void) {
    const wchar_t* src = In(L"life.png");
    Check(MakePicture(src, L"image/png", 120, 80), "made %s", Narrow(src));
    ResetBoxes();
    Exit_();
    Check(Convert(src, In(L"never.jpg"), 300) == 0 && boxCount == 0, "no converter: 0 and no box");
    Exit_();
    Exit_();
    Check(Convert(src, In(L"never.jpg"), 0) == 0 && FileSize(In(L"never.jpg")) < 0, "Exit twice: still nothing");

    UINT w, h;
    int white = 0;
    Check(Init() == 1, "Init");
    Check(Convert(src, In(L"side300.jpg"), 300) == 1, "converts at 300");
    Check(Convert(src, In(L"side0.jpg"), 0) == 1, "converts at 0");
    Check(ReadJpeg(In(L"side0.jpg"), &w, &h, &white) && w == 300 && h == 300, "side 0 keeps 300 (%ux%u)", w, h);
    ResetBoxes();
    Check(Convert(In(L"missing.png"), In(L"x.jpg"), 200) == 0, "a missing source fails");
    Check(Convert(src, In(L"stored.jpg"), -1) == 1 && ReadJpeg(In(L"stored.jpg"), &w, &h, &white) && w == 200,
          "the side of a failed conversion is kept (%u)", w);
    Exit_();
    Check(Init() == 1, "Init after Exit");
    Check(Convert(src, In(L"again.jpg"), 0) == 1 && ReadJpeg(In(L"again.jpg"), &w, &h, &white) && w == 500 &&
              h == 500,
          "Init after Exit restores 500 (%ux%u)", w, h);
}

static void Formats(void) {
    const struct {
        const wchar_t *name, *mime;
    } formats[] = {
        {L"pic.jpg", L"image/jpeg"}, {L"pic.png", L"image/png"}, {L"pic.gif", L"image/gif"}, {L"pic.bmp", L"image/bmp"}};
    for (int i = 0; i < 4; ++i) {
        const wchar_t* src = In(formats[i].name);
        const int made = wcscmp(formats[i].mime, L"image/gif") == 0 ? MakeGif(src, 160, 90)
                                                                     : MakePicture(src, formats[i].mime, 160, 90);
        if (!made) {
            Check(0, "made %s", Narrow(src));
            continue;
        }
        wchar_t dst[MAX_PATH];
        swprintf(dst, MAX_PATH, L"%ls.out.jpg", src);
        ResetBoxes();
        UINT w, h;
        int white = 0;
        Check(Convert(src, dst, 64) == 1 && boxCount == 0, "%s converts", Narrow(formats[i].name));
        Check(ReadJpeg(dst, &w, &h, &white) && w == 64 && h == 64 && white,
              "%s gives a 64 x 64 JPEG with white corners (%ux%u, corners %d)", Narrow(formats[i].name), w, h, white);
    }
}

static void Failures(void) {
    const char old[] = "old bytes";
    const wchar_t* dst = In(L"kept.jpg");
    const wchar_t* src = In(L"good.png");
    MakePicture(src, L"image/png", 50, 50);
    CreateDirectoryW(In(L"folder.png"), NULL);
    const struct {
        const wchar_t *what, *source, *destination, *first, *second;
    } cases[] = {
        {L"a missing source", In(L"nothing here.png"), dst, In(L"nothing here.png"), L"hBmp"},
        {L"a folder as source", In(L"folder.png"), dst, In(L"folder.png"), L"hBmp"},
        {L"a destination in a missing folder", src, In(L"no\\such\\out.jpg"), L"bSaveSquare", NULL},
    };
    for (int i = 0; i < 3; ++i) {
        WriteBytes(dst, old, sizeof old);
        ResetBoxes();
        const int result = Convert(cases[i].source, cases[i].destination, 100);
        const int boxesRight = cases[i].second ? BoxesAre(2, cases[i].first, cases[i].second)
                                               : BoxesAre(1, cases[i].first);
        Check(result == 0 && boxesRight, "%s: 0 and its boxes in order (%d boxes, first \"%s\")", Narrow(cases[i].what),
              boxCount, boxCount ? Narrow(boxes[0]) : "");
        Check(SameBytes(dst, old, sizeof old), "%s: the existing destination is unchanged", Narrow(cases[i].what));
    }
}

static void NonAsciiPaths(void) {
    const wchar_t* src = In(L"caf\u00e9 \u4e2d\u6587.png");
    const wchar_t* dst = In(L"\u00fcber \u0436.jpg");
    UINT w, h;
    int white = 0;
    Check(MakePicture(src, L"image/png", 70, 40), "made a picture under a non-ASCII name");
    Check(Convert(src, dst, 50) == 1 && ReadJpeg(dst, &w, &h, &white) && w == 50 && h == 50,
          "non-ASCII source and destination");
}

/* Whether a temporary file of the save is in `folder`. */
static int LeftoversIn(const wchar_t* folder) {
    wchar_t pattern[1024];
    swprintf(pattern, 1024, L"%ls\\.tav-*", folder);
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern, &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FindClose(h);
    return 1;
}

/* Whether the platform gives the final name of the file at `path`, which
 * replacing it needs (Wine's stops near MAX_PATH; Windows' goes on to
 * 32,767 characters). */
static int PlatformNames(const wchar_t* path) {
    HANDLE f = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                           NULL);
    if (f == INVALID_HANDLE_VALUE) return 0;
    const DWORD room = GetFinalPathNameByHandleW(f, NULL, 0, FILE_NAME_NORMALIZED);
    CloseHandle(f);
    return room > 0;
}

/* Folders of 240 to 260 characters, around where MAX_PATH (260) ends, and
 * a folder of some 400 reached through \\?\: an existing destination
 * there is replaced (or, where the platform cannot name it, refused and
 * left as it was) and a new one made, each a whole JPEG, with no temporary
 * file left. Paths that would pass MAX_PATH are given in the \\?\ form,
 * as a Windows host must. */
static void LongFolders(void) {
    const wchar_t* src = In(L"long.png");
    MakePicture(src, L"image/png", 90, 60);
    const size_t base = wcslen(scratch);
    const int lengths[] = {240, 243, 244, 248, 250, 253, 254, 256, 259, 260, 400};
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        const int length = lengths[i];
        if ((size_t)length < base + 2) {
            Check(0, "the scratch folder (%u characters) is too long for a folder of %d", (unsigned)base, length);
            continue;
        }
        /* scratch\Lnnn-xxx...: one name, or several past 255 characters. */
        static wchar_t folder[1024], extended[1030], existing[1100], fresh[1100];
        swprintf(folder, 1024, L"%ls\\L%d-", scratch, length);
        size_t n = wcslen(folder);
        for (size_t since = 0; n < (size_t)length; ++n, ++since) folder[n] = since % 200 == 199 ? L'\\' : L'x';
        folder[n] = 0;
        swprintf(extended, 1030, L"\\\\?\\%ls", folder);
        for (size_t k = 4; extended[k]; ++k)
            if (extended[k] == L'\\') {
                extended[k] = 0;
                CreateDirectoryW(extended, NULL);
                extended[k] = L'\\';
            }
        CreateDirectoryW(extended, NULL);
        const int prefixed = length + 8 > MAX_PATH - 1;  /* "\\old.jpg" */
        swprintf(existing, 1100, L"%ls\\old.jpg", prefixed ? extended : folder);
        swprintf(fresh, 1100, L"%ls\\new.jpg", prefixed ? extended : folder);
        const char old[] = "old bytes";
        WriteBytes(existing, old, sizeof old);
        UINT w = 0, h = 0;
        int white = 0;
        ResetBoxes();
        if (PlatformNames(existing)) {
            Check(Convert(src, existing, 40) == 1 && ReadJpeg(existing, &w, &h, &white) && w == 40 && h == 40,
                  "a folder of %d characters: the existing destination replaced (%ux%u)", length, w, h);
        } else {
            Check(Convert(src, existing, 40) == 0 && BoxesAre(1, L"bSaveSquare") && SameBytes(existing, old, sizeof old),
                  "a folder of %d characters the platform cannot name: refused, the destination left (%d boxes)",
                  length, boxCount);
        }
        w = h = 0;
        Check(Convert(src, fresh, 40) == 1 && ReadJpeg(fresh, &w, &h, &white) && w == 40 && h == 40,
              "a folder of %d characters: a new destination made (%ux%u)", length, w, h);
        Check(!LeftoversIn(prefixed ? extended : folder), "a folder of %d characters: no temporary file left", length);
    }
}

/* The counts scan the handle and graphics-object tables (the platform's own
 * counts read 0 under Wine), and must see what is held on purpose. */
static void ManyInARow(void) {
    const wchar_t* src = In(L"many.png");
    MakePicture(src, L"image/png", 200, 120);
    Convert(src, In(L"many.jpg"), 100);  /* the first one settles what the platform keeps */
    Check(CountsSeeLeaks(), "the counts see a handle and a graphics object held on purpose");
    const DWORD handles0 = CountHandles(), gdi0 = CountGdiObjects();
    int ok = 1;
    const wchar_t* dst = In(L"many.jpg");
    for (int i = 0; i < 100; ++i) ok &= Convert(src, dst, 100) == 1;
    const DWORD handles1 = CountHandles(), gdi1 = CountGdiObjects();
    Check(ok, "100 conversions in a row");
    Check(handles1 <= handles0, "no handle left behind (%lu then %lu)", handles0, handles1);
    Check(gdi1 <= gdi0, "no graphics object left behind (%lu then %lu)", gdi0, gdi1);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: windows_test DLL-FOLDER SCRATCH-FOLDER\n");
        return 2;
    }
    wchar_t dll[MAX_PATH];
    swprintf(dll, MAX_PATH, L"%ls\\Tavrel.dll", argv[1]);
    wcscpy(scratch, argv[2]);
    CreateDirectoryW(scratch, NULL);
    lib = LoadLibraryW(dll);
    if (!lib) {
        printf("FAIL cannot load %s (error %lu)\n0 passed, 1 failed\n", Narrow(dll), GetLastError());
        return 1;
    }
    Init = (InitFn)(void*)GetProcAddress(lib, "InitConvertSquareJpegImage");
    Convert = (ConvertFn)(void*)GetProcAddress(lib, "ConvertSquareJpegImage");
    Exit_ = (ExitFn)(void*)GetProcAddress(lib, "ExitConvertSquareJpegImage");
    Sum = (SumFn)(void*)GetProcAddress(lib, "sum");
    Assign = (AssignFn)(void*)GetProcAddress(lib, "??4CTavrel@@QAEAAV0@ABV0@@Z");

    /* The test's own imaging start-up, for making and reading pictures. */
    GdiplusStartupInput input = {1, NULL, FALSE, FALSE};
    ULONG_PTR token = 0;
    GdiplusStartup(&token, &input, NULL);
    HHOOK hook = SetWindowsHookExW(WH_CBT, BoxHook, NULL, GetCurrentThreadId());

    ExportTable();
    if (Init && Convert && Exit_ && Sum && Assign) {
        SumAndAssignment();
        Lifecycle();
        Formats();
        Failures();
        NonAsciiPaths();
        LongFolders();
        ManyInARow();
        Exit_();
    }
    UnhookWindowsHookEx(hook);
    GdiplusShutdown(token);
    Check(FreeLibrary(lib), "FreeLibrary");
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
