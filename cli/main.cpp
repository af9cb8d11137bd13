// tavrel: converts pictures into square JPEG thumbnails through
// libTavrel.so, loaded at run time as any host would load it. One picture
// (tavrel SRC DST [SIDE]) or many at once (batch.cpp).
#include <cstdio>
#include <cstring>
#include <string>

#include "batch.h"
#include "library.h"

using namespace tavrel_cli;

namespace {

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int ConvertOne(int argc, char** argv) {
    if (argc < 3 || argc > 4) return Usage();
    std::u16string source, destination;
    if (!Utf8ToUtf16(argv[1], source) || !Utf8ToUtf16(argv[2], destination)) {
        std::fputs("tavrel: paths must be UTF-8\n", stderr);
        return Usage();
    }
    long long side = 0;
    if (argc == 4 && !ParseInteger(argv[3], 1, INT32_MAX, side)) {
        std::fputs("tavrel: SIDE must be a positive integer\n", stderr);
        return Usage();
    }

    Library library;
    std::string error;
    if (!LoadTavrel(library, error)) {
        std::fprintf(stderr, "tavrel: %s\n", error.c_str());
        return 1;
    }
    int status = 1;
    if (library.init() == 1 && library.convert(source.c_str(), destination.c_str(), int32_t(side)) == 1) status = 0;
    library.exit();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tavrel %s\n", TAVREL_VERSION);
        return 0;
    }
    // Any option at all means the batch form; the single form takes none.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '\0') return RunBatch(argc, argv);
    return ConvertOne(argc, argv);
}
