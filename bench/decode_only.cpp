// The decode floor of a whole process: reads one file and decodes it with
// our own decoder (imaging::DecodePicture, profile and orientation applied),
// nothing else. Exit status 0 when the picture decoded, 1 otherwise, with
// the reason on standard error; -v prints its size.
//
// Usage: decode_only [-v] FILE
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/posix/gdiplus/codecs/decoder.h"

int main(int argc, char** argv) {
    bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    const char* path = argc == 2 + int(verbose) ? argv[1 + int(verbose)] : nullptr;
    if (!path) {
        std::fprintf(stderr, "usage: decode_only [-v] FILE\n");
        return 2;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<uint8_t> bytes(size_t(size > 0 ? size : 0));
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) return 1;
    imaging::Picture picture;
    const imaging::DecodeResult r = imaging::DecodePicture(bytes.data(), bytes.size(), picture);
    if (!imaging::Usable(r)) {
        const imaging::Format* format = imaging::FindFormat(bytes.data(), bytes.size());
        char why[256];
        imaging::DescribeRefusal(picture, format ? format->name : nullptr, why, sizeof(why));
        std::fprintf(stderr, "decode_only: %s: %s\n", path,
                     r == imaging::DecodeResult::OutOfMemory ? "out of memory" : why);
        return 1;
    }
    if (verbose) std::printf("%u x %u, %d bytes per pixel\n", picture.width, picture.height, picture.BytesPerPixel());
    return 0;
}
