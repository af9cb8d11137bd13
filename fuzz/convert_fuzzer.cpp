// The whole conversion from a file through the exported functions.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Tavrel.h"
#include "fuzz_limits.h"
#include "live_objects.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/posix/seam/seam.h"

namespace {

constexpr int kSide = 64;

std::string ReadAll(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

// Entries of the folder besides "in" and "out.jpg": a temporary file left behind.
bool OnlyExpectedFiles(const std::string& dir) {
    bool clean = true;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "in" && name != "out.jpg") clean = false;
        }
        closedir(d);
    }
    return clean;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseFuzzingLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string dir = [] {
        char tmpl[] = "/tmp/tavrel-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) __builtin_trap();
        seam::RecordMessageBoxes(true);
        if (!InitConvertSquareJpegImage()) __builtin_trap();
        return std::string(made);
    }();
    const std::string source = dir + "/in", destination = dir + "/out.jpg";
    unlink(destination.c_str());
    if (FILE* f = std::fopen(source.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::u16string src(source.begin(), source.end()), dst(destination.begin(), destination.end());
    const fuzzing::Counts before = fuzzing::LiveObjects();
    const int ok = ConvertSquareJpegImage(src.c_str(), dst.c_str(), kSide);
    if (fuzzing::LiveObjects() != before) __builtin_trap();
    if (!OnlyExpectedFiles(dir)) __builtin_trap();
    struct stat st;
    const bool written = stat(destination.c_str(), &st) == 0;
    if (ok == 1) {
        // Success means a whole kSide x kSide JPEG at the destination and no message.
        const std::string jpeg = ReadAll(destination);
        imaging::Picture back;
        if (!seam::MessageBoxes().empty() ||
            imaging::DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), back) !=
                imaging::DecodeResult::Ok ||
            back.width != kSide || back.height != kSide)
            __builtin_trap();
    } else if (ok != 0 || written || seam::MessageBoxes().empty()) {
        // Failure means no destination and at least one message.
        __builtin_trap();
    }
    seam::Reset();
    seam::RecordMessageBoxes(true);
    return 0;
}
