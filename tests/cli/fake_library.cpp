// A stand-in for libTavrel.so with the same five exports, for batch tests
// that need a worker to hang or die at a known point. Copied beside a copy of
// tavrel under the library's name, so the shipped host needs no switch.
// What a conversion does depends on a word in the source's file name:
//   "tmphang", "tmpabort": leave a temporary file where the library's save
//       writes one, then hang or abort ("tmphang" then writes its pid to
//       SOURCE.waiting, for a test to know it is there)
//   "hang": never return          "abort": abort()
//   "leak": convert, and lose a block of memory on the way
//   "tmpwait": leave a temporary file as "tmphang" does and write the pid to
//       SOURCE.waiting, wait until SOURCE.go exists, then convert (the
//       temporary file removed, as a finished save leaves none)
//   "wait": write the pid to SOURCE.waiting, wait until SOURCE.go exists,
//       then convert
//   "keep": convert, and keep 40 MB (touched) until the converter ends, as
//       the library keeps freed pixel blocks; ending it writes SOURCE.handed-back
// anything else: an unreadable source fails as the library's does (hBmp);
// a readable one gives a grey JPEG of side x side, saved as the library
// saves (a temporary file renamed over the destination).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <cstring>
#include <string>
#include <vector>

#define TAVREL_BUILDING
#include "Tavrel.h"
#include "jpeg_writer.h"
#include "shared/temporary.h"

namespace {

// The tests use ASCII paths only.
std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out += char(*s < 0x80 ? *s : '?');
    return out;
}

[[noreturn]] void Hang() {
    for (;;) pause();
}

// SOURCE.waiting with this worker's pid, for a test that finds or kills it;
// it appears whole (written, then renamed into place).
void Announce(const std::string& source) {
    if (FILE* f = fopen((source + ".waiting.part").c_str(), "wb")) {
        fprintf(f, "%d\n", int(getpid()));
        fclose(f);
        rename((source + ".waiting.part").c_str(), (source + ".waiting").c_str());
    }
}

void AwaitGo(const std::string& source) {
    while (access((source + ".go").c_str(), F_OK) != 0) usleep(1000);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Mid-save, as the library leaves it: the destination untouched and the new
// picture in a temporary file beside the file the destination finally
// names, or in the destination's own folder when there is none yet. A
// dangling link's target is created first, empty, as opening creates it.
std::string LeaveTemporary(const std::string& destination) {
    struct stat link, st;
    if (lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(destination.c_str(), &st) != 0) {
        const int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
    }
    char real[PATH_MAX];
    std::string folder;
    if (realpath(destination.c_str(), real)) {
        folder = real;
        folder.erase(folder.rfind('/') + 1);
    } else if (const size_t slash = destination.rfind('/'); slash != std::string::npos) {
        folder = destination.substr(0, slash + 1);
    }
    char name[temporary::kMaxNameChars];
    temporary::FormatName(name, uint32_t(getpid()), 0x1234);
    const std::string temporary = folder + name;
    FILE* f = fopen(temporary.c_str(), "wb");
    if (!f) return temporary;
    fputs("part of a picture", f);
    fclose(f);
    return temporary;
}

bool WriteGrey(const std::string& path, int side) {
    testing_support::JpegRecipe r;
    r.width = r.height = side;
    r.quality = 90;
    const std::vector<uint8_t> bytes =
        testing_support::EncodeJpegRows(r, [&](int, uint8_t* row) { std::memset(row, 128, size_t(side) * 3); });
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && written;
}

// The picture appears whole, as the library's does: written beside the
// destination and renamed over it, so that a test watching the folder never
// sees a part of it. A link is written through, as opening it writes.
bool Save(const std::string& destination, int side) {
    struct stat link;
    const size_t slash = destination.rfind('/');
    if (lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return WriteGrey(destination, side);
    const std::string temporary = (slash == std::string::npos ? std::string() : destination.substr(0, slash + 1)) +
                                  ".tav-" + std::to_string(getpid()) + "-FA4E.tmp";
    if (WriteGrey(temporary, side) && rename(temporary.c_str(), destination.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

// What a "keep" conversion holds, and for which source.
char* g_kept = nullptr;
std::string g_keptFor;

}  // namespace

extern "C" int InitConvertSquareJpegImage(void) { return 1; }

extern "C" int ConvertSquareJpegImage(const char16_t* source, const char16_t* destination, int32_t side) {
    const std::string src = Narrow(source), dst = Narrow(destination), name = BaseName(src);
    if (name.find("tmphang") != std::string::npos) {
        LeaveTemporary(dst);
        Announce(src);
        Hang();
    }
    if (name.find("tmpwait") != std::string::npos) {
        const std::string temporary = LeaveTemporary(dst);
        Announce(src);
        AwaitGo(src);
        unlink(temporary.c_str());
    }
    if (name.find("tmpabort") != std::string::npos) {
        LeaveTemporary(dst);
        abort();
    }
    if (name.find("hang") != std::string::npos) Hang();
    if (name.find("abort") != std::string::npos) abort();
    if (name.find("leak") != std::string::npos) {
        volatile char* lost = static_cast<char*>(malloc(4096));
        lost[0] = 1;
        lost = nullptr;
    }
    if (name.find("keep") != std::string::npos && !g_kept) {
        constexpr size_t kKept = size_t(40) << 20;
        g_kept = static_cast<char*>(malloc(kKept));
        if (g_kept) memset(g_kept, 1, kKept);
        g_keptFor = src;
    }
    if (name.find("wait") != std::string::npos && name.find("tmpwait") == std::string::npos) {
        Announce(src);
        AwaitGo(src);
    }
    if (access(src.c_str(), R_OK) != 0) {
        fprintf(stderr, "Tavrel: %s\nTavrel: hBmp\n", src.c_str());
        return 0;
    }
    if (!Save(dst, side > 0 ? side : 500)) {
        fputs("Tavrel: bSaveSquare\n", stderr);
        return 0;
    }
    return 1;
}

extern "C" void ExitConvertSquareJpegImage(void) {
    if (!g_kept) return;
    free(g_kept);
    g_kept = nullptr;
    if (FILE* f = fopen((g_keptFor + ".handed-back").c_str(), "wb")) fclose(f);
}

extern "C" int32_t sum(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

CTavrel& CTavrel::operator=(const CTavrel&) { return *this; }
