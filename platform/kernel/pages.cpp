#include "platform/kernel/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pages {

size_t MappedLength(size_t bytes) {
    constexpr size_t kHuge = size_t(2) << 20;
    return (bytes + kHuge - 1) & ~(kHuge - 1);
}

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// What the cache may hold: the blocks of one conversion of a picture up to
// about 12 megapixels. Larger blocks go back at once, so that a single large
// conversion's peak memory holds only what it uses.
constexpr size_t kCacheBlocks = 4;
constexpr size_t kCacheBytes = size_t(160) << 20;
constexpr size_t kCacheLargest = size_t(48) << 20;

struct Cache {
    std::mutex lock;
    void* block[kCacheBlocks] = {};
    size_t length[kCacheBlocks] = {};
    size_t total = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // kept past static destruction: blocks may be freed at exit
    return *c;
}

void* Map(size_t length) {
    // Over-map by one huge page so the block can start on a 2 MB boundary.
    const size_t total = length + kHugePage;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t start = (uintptr_t(p) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    const size_t head = start - uintptr_t(p);
    if (head) munmap(p, head);
    const size_t tail = total - head - length;
    if (tail) munmap(reinterpret_cast<void*>(start + length), tail);
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);  // advice only
    return reinterpret_cast<void*>(start);
}

}  // namespace

void* Allocate(size_t bytes, bool zeroed) {
    if (bytes == 0) bytes = 1;
    if (bytes < kMapFrom) return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    const size_t length = MappedLength(bytes);
    {
        // The smallest kept block that fits without wasting more than a quarter.
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        int best = -1;
        for (size_t i = 0; i < kCacheBlocks; ++i)
            if (c.block[i] && c.length[i] >= length && c.length[i] <= length + length / 4 &&
                (best < 0 || c.length[i] < c.length[best]))
                best = int(i);
        if (best >= 0) {
            void* p = c.block[best];
            const size_t kept = c.length[best];
            c.block[best] = nullptr;
            c.total -= kept;
            // The caller frees with its own size: give the spare length back now.
            if (kept > length) munmap(static_cast<char*>(p) + length, kept - length);
            if (zeroed) std::memset(p, 0, bytes);
            return p;
        }
    }
    return Map(length);  // fresh pages are zero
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
        if (length <= kCacheLargest) {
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

}  // namespace pages
