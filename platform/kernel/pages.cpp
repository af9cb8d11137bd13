#include "platform/kernel/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pages {

size_t MappedLength(size_t bytes) {
    // Lengths in steps of 2 MB, so a slightly larger picture still fits a kept block.
    constexpr size_t kStep = size_t(2) << 20;
    return (bytes + kStep - 1) & ~(kStep - 1);
}

namespace {

// What the cache may hold at once. Any freed block may stay, the largest
// included: within one conversion the decoded picture is freed just before
// the larger canvas is made, and that canvas then grows out of the
// picture's warm pages instead of asking the system for all-new ones.
constexpr size_t kCacheBlocks = 4;
constexpr size_t kCacheBytes = size_t(160) << 20;

// Constant-initialised and with nothing to destroy, so blocks may be freed
// at any time during exit, and nothing is left behind at unload.
struct Cache {
    std::mutex lock;
    void* block[kCacheBlocks] = {};
    size_t length[kCacheBlocks] = {};
    size_t total = 0;
};
constinit Cache g_cache;

Cache& cache() { return g_cache; }

void* Map(size_t length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Small pages whatever the system's default: a huge page is cheap only
    // while its memory is still backed by the host, and costs several times
    // its small pages' share once the host has taken it back.
    madvise(p, length, MADV_NOHUGEPAGE);  // advice only
    return p;
}

}  // namespace

void* Allocate(size_t bytes, bool zeroed) {
    if (bytes == 0) bytes = 1;
    if (bytes < kMapFrom) return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    const size_t length = MappedLength(bytes);
    void* kept = nullptr;
    size_t keptLength = 0;
    {
        // A kept block that fits, the smallest; else the largest smaller one, to grow.
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        int fits = -1, grows = -1;
        for (size_t i = 0; i < kCacheBlocks; ++i) {
            if (!c.block[i]) continue;
            if (c.length[i] >= length) {
                if (fits < 0 || c.length[i] < c.length[fits]) fits = int(i);
            } else if (grows < 0 || c.length[i] > c.length[grows]) {
                grows = int(i);
            }
        }
        const int best = fits >= 0 ? fits : grows;
        if (best >= 0) {
            kept = c.block[best];
            keptLength = c.length[best];
            c.block[best] = nullptr;
            c.total -= keptLength;
        }
    }
    if (!kept) return Map(length);  // fresh pages are zero

    if (keptLength >= length) {
        // The caller frees with its own size: give the spare length back now.
        if (keptLength > length) munmap(static_cast<char*>(kept) + length, keptLength - length);
        if (zeroed) std::memset(kept, 0, bytes);
        return kept;
    }
    // Grow: move the kept pages to the start of a new range; the rest of the
    // range is fresh.
    void* p = Map(length);
    if (!p) {
        munmap(kept, keptLength);
        return nullptr;
    }
    if (mremap(kept, keptLength, keptLength, MREMAP_MAYMOVE | MREMAP_FIXED, p) == MAP_FAILED) {
        munmap(kept, keptLength);  // the new range stays as it is: all fresh
        return p;
    }
    if (zeroed) std::memset(p, 0, keptLength);
    return p;
}

void Free(void* block, size_t bytes) {
    if (!block) return;
    if (bytes == 0) bytes = 1;
    if (bytes < kMapFrom) {
        std::free(block);
        return;
    }
    const size_t length = MappedLength(bytes);
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        if (length <= kCacheBytes) {
            // Make room by dropping the smallest kept blocks.
            while (c.total + length > kCacheBytes) {
                int smallest = -1;
                for (size_t i = 0; i < kCacheBlocks; ++i)
                    if (c.block[i] && (smallest < 0 || c.length[i] < c.length[smallest])) smallest = int(i);
                if (smallest < 0) break;
                munmap(c.block[smallest], c.length[smallest]);
                c.total -= c.length[smallest];
                c.block[smallest] = nullptr;
            }
            for (size_t i = 0; i < kCacheBlocks; ++i)
                if (!c.block[i]) {
                    c.block[i] = block;
                    c.length[i] = length;
                    c.total += length;
                    return;
                }
        }
    }
    munmap(block, length);
}

void* Shrink(void* block, size_t from, size_t to) {
    if (from == 0) from = 1;
    if (to == 0) to = 1;
    if (from < kMapFrom) return std::realloc(block, to);
    if (to >= kMapFrom) {
        const size_t had = MappedLength(from), keep = MappedLength(to);
        if (had > keep) munmap(static_cast<char*>(block) + keep, had - keep);
        return block;
    }
    void* small = std::malloc(to);  // below the mapping size: back to the C heap
    if (!small) return nullptr;
    std::memcpy(small, block, to);
    Free(block, from);
    return small;
}

void Trim() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    for (size_t i = 0; i < kCacheBlocks; ++i)
        if (c.block[i]) {
            munmap(c.block[i], c.length[i]);
            c.block[i] = nullptr;
        }
    c.total = 0;
}

size_t KeptBytes() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    return c.total;
}

}  // namespace pages
