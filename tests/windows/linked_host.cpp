// A host linked against Tavrel.lib through the header, as Windows programs
// are built: scripts/windows builds it once with the platform's usual
// compiler's ABI, stdcall by default (/Gz) and /safeseh, and once with
// MinGW's. No C run-time (kernel32 alone, its own entry point). It calls
// all five exports, the assignment as __thiscall, and converts a picture
// it writes itself.
// Usage: linked_host SCRATCH-FOLDER
#include "Tavrel.h"

extern "C" {
// The few kernel32 calls used here, as the platform documents them.
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW(void);
__declspec(dllimport) void* __stdcall CreateFileW(const wchar_t* name, unsigned long access, unsigned long share,
                                                  void* security, unsigned long disposition, unsigned long flags,
                                                  void* templ);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long count,
                                              unsigned long* done, void* overlapped);
__declspec(dllimport) int __stdcall ReadFile(void* file, void* bytes, unsigned long count, unsigned long* done,
                                             void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
}

namespace {

void* const kInvalid = reinterpret_cast<void*>(-1);
const unsigned long kRead = 0x80000000ul, kWrite = 0x40000000ul, kCreateAlways = 2, kOpenExisting = 3;

int passed, failed;

void Print(const char* text) {
    unsigned long n = 0, done;
    while (text[n]) ++n;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, n, &done, nullptr);
}

void PrintNumber(int value) {
    char text[16];
    int n = 15;
    text[n] = 0;
    unsigned v = value < 0 ? 0u - unsigned(value) : unsigned(value);
    do {
        text[--n] = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) text[--n] = '-';
    Print(text + n);
}

void Check(bool ok, const char* what) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    Print("FAIL ");
    Print(what);
    Print("\n");
}

// `folder` + '\' + `name` into `out` (room for `room` characters).
bool Join(wchar_t* out, int room, const wchar_t* folder, const wchar_t* name) {
    int n = 0;
    for (const wchar_t* p = folder; *p; ++p)
        if (n + 1 < room) out[n++] = *p;
    if (n + 1 < room) out[n++] = L'\\';
    for (const wchar_t* p = name; *p; ++p)
        if (n + 1 < room) out[n++] = *p;
    out[n] = 0;
    return n + 1 < room;
}

// The argument after the program's name, in place (it is the host's to keep).
wchar_t* Argument() {
    wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {
        }
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    wchar_t* end = p;
    while (*end) ++end;
    while (end > p && (end[-1] == L' ' || end[-1] == L'\t')) --end;
    if (*p == L'"' && end > p + 1 && end[-1] == L'"') {
        ++p;
        --end;
    }
    *end = 0;
    return p;
}

unsigned char g_bmp[54 + 48 * 3 * 30];

// A 48 x 30 24-bit BMP, wider than the side asked for.
bool WriteBmp(const wchar_t* path) {
    const unsigned size = sizeof g_bmp;
    const unsigned char head[54] = {'B', 'M', (unsigned char)size, (unsigned char)(size >> 8), 0, 0, 0, 0, 0, 0,
                                    54, 0, 0, 0, 40, 0, 0, 0, 48, 0, 0, 0, 30, 0, 0, 0, 1, 0, 24};
    for (int i = 0; i < 54; ++i) g_bmp[i] = head[i];
    for (unsigned i = 54; i < size; ++i) g_bmp[i] = (unsigned char)(i * 7);
    void* f = CreateFileW(path, kWrite, 0, nullptr, kCreateAlways, 0, nullptr);
    if (f == kInvalid) return false;
    unsigned long done = 0;
    const bool ok = WriteFile(f, g_bmp, size, &done, nullptr) && done == size;
    return CloseHandle(f) && ok;
}

unsigned char g_jpeg[65536];
// Static: a large frame would need the run-time's stack probe.
wchar_t g_source[1024], g_destination[1024];

// The width and height of the JPEG at `path`, from its frame header.
bool JpegSize(const wchar_t* path, int* w, int* h) {
    void* f = CreateFileW(path, kRead, 1, nullptr, kOpenExisting, 0, nullptr);
    if (f == kInvalid) return false;
    unsigned long n = 0;
    ReadFile(f, g_jpeg, sizeof g_jpeg, &n, nullptr);
    CloseHandle(f);
    if (n < 4 || g_jpeg[0] != 0xFF || g_jpeg[1] != 0xD8) return false;
    for (unsigned long i = 2; i + 9 < n;) {
        if (g_jpeg[i] != 0xFF) return false;
        const unsigned char marker = g_jpeg[i + 1];
        if (marker >= 0xC0 && marker <= 0xC2) {
            *h = g_jpeg[i + 5] << 8 | g_jpeg[i + 6];
            *w = g_jpeg[i + 7] << 8 | g_jpeg[i + 8];
            return true;
        }
        i += 2 + (g_jpeg[i + 2] << 8 | g_jpeg[i + 3]);
    }
    return false;
}

}  // namespace

extern "C" void __cdecl start() {
    const wchar_t* folder = Argument();
    wchar_t* source = g_source;
    wchar_t* destination = g_destination;
    const bool named = *folder && Join(source, 1024, folder, L"msvc host.bmp") &&
                       Join(destination, 1024, folder, L"msvc host.jpg");
    Check(named && WriteBmp(source), "writes its picture");
    Check(InitConvertSquareJpegImage() == 1, "InitConvertSquareJpegImage");
    Check(sum(2, 3) == 5 && sum(0x7FFFFFFF, 1) == int32_t(0x80000000u), "sum, wrapping at the limit");
    CTavrel a, b;
    Check(&(a = b) == &a, "the assignment returns its left operand");
    Check(ConvertSquareJpegImage(source, destination, 16) == 1, "converts the picture");
    int w = 0, h = 0;
    Check(JpegSize(destination, &w, &h) && w == 16 && h == 16, "a 16 x 16 JPEG");
    ExitConvertSquareJpegImage();
    Check(ConvertSquareJpegImage(source, destination, 16) == 0, "no conversion after ExitConvertSquareJpegImage");
    Print("linked_host: ");
    PrintNumber(passed);
    Print(" passed, ");
    PrintNumber(failed);
    Print(" failed\n");
    ExitProcess(failed ? 1 : 0);
}
