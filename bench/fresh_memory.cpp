// What first touching memory costs this process: maps MIB megabytes, asks
// for huge pages or not, writes every byte once and prints the seconds.
// On virtual machines that hand free memory back to their host the figure
// depends on what ran just before; run it after different programs.
//
// Usage: fresh_memory [MIB] [huge|small]   (default 200 huge)
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    const bool huge = argc <= 2 || std::strcmp(argv[2], "small") != 0;
    if (mib <= 0) {
        std::fputs("usage: fresh_memory [MIB] [huge|small]\n", stderr);
        return 2;
    }
    const size_t bytes = size_t(mib) << 20, align = size_t(2) << 20;
    void* map = mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::perror("fresh_memory: mmap");
        return 1;
    }
    auto* p = reinterpret_cast<unsigned char*>((uintptr_t(map) + align - 1) & ~(align - 1));
    madvise(p, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    const auto start = std::chrono::steady_clock::now();
    std::memset(p, 1, bytes);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld MiB, %s pages: %.3f s (%.2f ms per MiB)\n", mib, huge ? "huge" : "4 KB", s, s * 1000 / double(mib));
    return 0;
}
