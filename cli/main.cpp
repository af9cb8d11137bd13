// tavrel: converts pictures into square JPEG thumbnails through
// libTavrel.so, loaded at run time as any host would load it. One picture
// (tavrel SRC DST [SIDE]) or many at once (batch.cpp).
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "batch.h"
#include "library.h"

using namespace tavrel_cli;

namespace {

// Each conversion allocates and frees a few MB through malloc (the JPEG
// encoder's coefficient buffers, bitmaps under a megabyte). By default glibc
// hands that memory back at every free and the next picture faults it in
// again 4 KB at a time, which on a virtual machine costs as much as the
// encode itself. This process keeps its heap instead, and lets 14 MB or
// more of it be backed by huge pages, touched only as used.
void KeepHeap() {
    constexpr size_t kArena = size_t(16) << 20, kHuge = size_t(2) << 20;
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // so that the arena comes from the heap
    if (void* arena = std::malloc(kArena)) {
        const uintptr_t start = uintptr_t(arena);
        const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = (start + kArena) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        std::free(arena);
        // Later blocks are carved from the lowest free address: fill the
        // stretch below the first huge page, untouched, for good.
        [[maybe_unused]] static void* below = nullptr;
        if (begin - start > 64) below = std::malloc(begin - start - 32);
    }
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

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
    KeepHeap();
    // Any option at all means the batch form; the single form takes none.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '\0') return RunBatch(argc, argv);
    return ConvertOne(argc, argv);
}
