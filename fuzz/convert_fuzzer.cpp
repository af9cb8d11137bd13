// The whole conversion from a file through the exported functions.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Tavrel.h"
#include "platform/seam/seam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string dir = [] {
        char tmpl[] = "/tmp/tavrel-fuzz-XXXXXX";
        const char* made = mkdtemp(tmpl);
        seam::RecordMessageBoxes(true);
        InitConvertSquareJpegImage();
        return std::string(made ? made : "/tmp");
    }();
    const std::string source = dir + "/in", destination = dir + "/out.jpg";
    if (FILE* f = std::fopen(source.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::u16string src(source.begin(), source.end()), dst(destination.begin(), destination.end());
    ConvertSquareJpegImage(src.c_str(), dst.c_str(), 64);
    seam::Reset();
    seam::RecordMessageBoxes(true);
    return 0;
}
