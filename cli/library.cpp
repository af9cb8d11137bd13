#include "library.h"

#include "shared/utf.h"
#include "shared/limits.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#ifndef TAVREL_LIBDIR_FROM_BIN
#define TAVREL_LIBDIR_FROM_BIN "../lib"
#endif

// TAVREL_*_SONAME come from the build: the libraries' own run-time names.
namespace tavrel_cli {

const CodecLibrary kCodecLibraries[7] = {
    {"libjpeg", TAVREL_JPEG_SONAME, nullptr},     {"libspng", TAVREL_SPNG_SONAME, "png"},
    {"libtiff", TAVREL_TIFF_SONAME, "tiff"},      {"giflib", TAVREL_GIF_SONAME, "gif"},
    {"libwebp", TAVREL_WEBP_SONAME, "webp"},      {"libwebpdemux", TAVREL_WEBPDEMUX_SONAME, "webp"},
    {"lcms2", TAVREL_LCMS2_SONAME, nullptr},
};

bool CanOpen(const char* soname, std::string& error) {
    void* h = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        error = why ? why : "cannot be opened";
        return false;
    }
    dlclose(h);
    return true;
}

void PrintCodecLibraries(std::FILE* out) {
    for (const CodecLibrary& codec : kCodecLibraries) {
        std::string error;
        if (CanOpen(codec.soname, error))
            std::fprintf(out, "%-13s %-20s found\n", codec.name, codec.soname);
        else
            std::fprintf(out, "%-13s %-20s not found: %s\n", codec.name, codec.soname, error.c_str());
    }
}

namespace {

// The versioned name is what an installed copy provides; the bare name is
// what a build tree or a hand-copied library may have.
const char* const kNames[] = {"libTavrel.so.1", "libTavrel.so"};

void* Open(std::string& error) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.rfind('/') + 1);
        // Beside the executable (a build tree, a shipped folder), then the
        // installed library folder, which dlopen's own use of the RUNPATH
        // misses when a sanitizer intercepts the call.
        for (const std::string& folder : {dir, dir + TAVREL_LIBDIR_FROM_BIN "/"})
            for (const char* name : kNames) {
                const std::string path = folder + name;
                if (access(path.c_str(), F_OK) != 0) continue;
                if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
                // The copy shipped with this tavrel is broken: say how, rather
                // than go on to some other copy, or say only that none loaded.
                const char* why = dlerror();
                error = why ? why : path + ": cannot be loaded";
                return nullptr;
            }
    }
    for (const char* name : kNames) {
        if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
        if (error.empty()) error = dlerror();
    }
    return nullptr;
}

}  // namespace

bool LoadTavrel(Library& library, std::string& error) {
    error.clear();
    void* handle = Open(error);
    if (!handle) {
        error = "cannot load libTavrel: " + error;
        return false;
    }
    library.init = reinterpret_cast<decltype(library.init)>(dlsym(handle, "InitConvertSquareJpegImage"));
    library.convert =
        reinterpret_cast<decltype(library.convert)>(dlsym(handle, "ConvertSquareJpegImage"));
    library.exit = reinterpret_cast<decltype(library.exit)>(dlsym(handle, "ExitConvertSquareJpegImage"));
    if (!library.init || !library.convert || !library.exit) {
        error = "libTavrel.so lacks its exports";
        return false;
    }
    return true;
}

bool Utf8ToUtf16(const std::string& in, std::u16string& out) { return utf::BytesToUtf16(in, out); }

std::string DisplayName(const std::string& name) {
    std::u16string wide;
    if (!Utf8ToUtf16(name, wide)) return name;
    return utf::Utf16ToUtf8Lossy(wide.c_str());  // a byte that was not UTF-8 shown as the library shows it
}

std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string OverSourceLimit() {
    return "larger than " + Grouped(limits::kMaxSourceBytes) + " bytes, the library's limit";
}

bool ParseInteger(const char* text, long long min, long long max, long long& value) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    value = v;
    return true;
}

}  // namespace tavrel_cli
