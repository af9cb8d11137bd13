#include "platform/posix/kernel/pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace pages {

size_t MappedLength(size_t bytes) {
    constexpr size_t kStep = size_t(2) << 20;
    return (bytes + kStep - 1) & ~(kStep - 1);
}

namespace {

// What the cache may hold at once. Freed blocks stay, the largest included,
// as a pool of warm pages: a new block takes what it needs of them, cutting
// a larger one or gathering several, before it asks the system for new
// pages. Within one conversion the decoded picture is freed just before the
// larger canvas is made, which grows out of the picture's pages; a host
// converting many pictures takes nearly all its pixel memory from the pool.
constexpr size_t kCacheBlocks = 8;
constexpr size_t kCacheBytes = size_t(160) << 20;
// Mapped blocks in use that Fill may give shared pages; more are simply filled.
constexpr size_t kLiveBlocks = 32;
// The shared source of a filled value: mapped again and again over the pages it fills.
constexpr size_t kValueFileBytes = size_t(1) << 20;
// Shorter runs of untouched pages are written: the file costs its own pages
// to write (once a process, for a conversion of one picture), so a run
// shares only when it is twice as long.
constexpr size_t kShareFrom = 2 * kValueFileBytes;

size_t PageSize() {
    static const size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? size_t(p) : size_t(4096);
    }();
    return page;
}

// Constant-initialised and with nothing to destroy, so blocks may be freed
// at any time during exit, and nothing is left behind at unload.
struct Cache {
    std::mutex lock;
    void* block[kCacheBlocks] = {};
    size_t length[kCacheBlocks] = {};
    size_t total = 0;
    uintptr_t liveStart[kLiveBlocks] = {};
    size_t liveLength[kLiveBlocks] = {};
    // The file of the last filled value, written once and kept until Trim:
    // a canvas is filled with white for every picture.
    int valueFd = -1;
    int value = 0;
};
constinit Cache g_cache;

Cache& cache() { return g_cache; }

// The caller holds the lock.
void AddLive(Cache& c, void* block, size_t length) {
    for (size_t i = 0; i < kLiveBlocks; ++i)
        if (!c.liveStart[i]) {
            c.liveStart[i] = uintptr_t(block);
            c.liveLength[i] = length;
            return;
        }
}

void DropLive(Cache& c, void* block) {
    for (size_t i = 0; i < kLiveBlocks; ++i)
        if (c.liveStart[i] == uintptr_t(block)) {
            c.liveStart[i] = 0;
            c.liveLength[i] = 0;
            return;
        }
}

bool InLiveBlock(uintptr_t from, uintptr_t to) {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    for (size_t i = 0; i < kLiveBlocks; ++i)
        if (c.liveStart[i] && from >= c.liveStart[i] && to <= c.liveStart[i] + c.liveLength[i]) return true;
    return false;
}

void* Map(size_t length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Small pages whatever the system's default: a huge page is cheap only
    // while its memory is still backed by the host, and costs several times
    // a small page's share once the host has taken it back.
    madvise(p, length, MADV_NOHUGEPAGE);  // advice only
    return p;
}

// Moves the pages of [from, from + n) to `to`. A range of several mappings
// (a fill shares pages) moves piece by piece; what cannot move is unmapped.
void Move(char* from, size_t n, char* to) {
    if (mremap(from, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) return;
    const size_t page = PageSize();
    if (n <= page) {
        munmap(from, n);
        return;
    }
    const size_t half = (n / 2) & ~(page - 1);
    Move(from, half, to);
    Move(from + half, n - half, to + half);
}

}  // namespace

namespace {

// The caller holds the lock. Keeps [block, block + length), or unmaps it when
// the cache has no room.
void KeepLocked(Cache& c, void* block, size_t length) {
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
        int slot = -1, smallest = -1;
        for (size_t i = 0; i < kCacheBlocks && slot < 0; ++i) {
            if (!c.block[i]) slot = int(i);
            else if (smallest < 0 || c.length[i] < c.length[smallest]) smallest = int(i);
        }
        if (slot < 0 && smallest >= 0 && c.length[smallest] < length) {
            munmap(c.block[smallest], c.length[smallest]);
            c.total -= c.length[smallest];
            c.block[smallest] = nullptr;
            slot = smallest;
        }
        if (slot >= 0) {
            c.block[slot] = block;
            c.length[slot] = length;
            c.total += length;
            return;
        }
    }
    munmap(block, length);
}

struct Piece {
    char* at;
    size_t length;
};

}  // namespace

void* Allocate(size_t bytes, bool zeroed) {
    if (bytes == 0) bytes = 1;
    if (bytes < kMapFrom) return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    const size_t length = MappedLength(bytes);
    // The smallest kept block that fits, cut to the length (the rest stays
    // kept); else, largest first, the kept blocks it takes to cover it.
    Piece taken[kCacheBlocks];
    size_t pieces = 0, gathered = 0;
    char* p = nullptr;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        int fits = -1;
        for (size_t i = 0; i < kCacheBlocks; ++i)
            if (c.block[i] && c.length[i] >= length && (fits < 0 || c.length[i] < c.length[fits])) fits = int(i);
        if (fits >= 0) {
            p = static_cast<char*>(c.block[fits]);
            c.total -= length;
            c.length[fits] -= length;
            c.block[fits] = c.length[fits] ? p + length : nullptr;
        } else {
            while (gathered < length) {
                int largest = -1;
                for (size_t i = 0; i < kCacheBlocks; ++i)
                    if (c.block[i] && (largest < 0 || c.length[i] > c.length[largest])) largest = int(i);
                if (largest < 0) break;
                taken[pieces++] = {static_cast<char*>(c.block[largest]), c.length[largest]};
                gathered += c.length[largest];
                c.total -= c.length[largest];
                c.block[largest] = nullptr;
            }
        }
    }
    if (p) {
        if (zeroed) std::memset(p, 0, bytes);
    } else {
        p = static_cast<char*>(Map(length));  // fresh pages are zero
        if (!p) {
            for (size_t i = 0; i < pieces; ++i) munmap(taken[i].at, taken[i].length);
            return nullptr;
        }
        // The largest kept piece goes to the middle of the new range, the
        // others around it, cut where the range ends. A block written whole
        // does not mind where they lie; a square canvas has its picture in
        // the middle band and white around it, and white pages that hold no
        // memory yet are shared by a fill rather than backed.
        const size_t page = PageSize();
        Piece gaps[2] = {{p, 0}, {nullptr, 0}};
        size_t gap = 0;
        for (size_t i = 0; i < pieces; ++i) {
            Piece& k = taken[i];
            while (k.length) {
                char* to;
                size_t n;
                if (i == 0) {
                    const size_t at = ((bytes > k.length ? bytes - k.length : 0) / 2) & ~(page - 1);
                    to = p + at;
                    n = k.length < length - at ? k.length : length - at;
                    gaps[0] = {p, at};
                    gaps[1] = {to + n, length - at - n};
                } else {
                    while (gap < 2 && gaps[gap].length == 0) ++gap;
                    if (gap == 2) break;
                    to = gaps[gap].at;
                    n = k.length < gaps[gap].length ? k.length : gaps[gap].length;
                    gaps[gap].at += n;
                    gaps[gap].length -= n;
                }
                Move(k.at, n, to);
                if (zeroed) std::memset(to, 0, n);
                k.at += n;
                k.length -= n;
            }
            if (k.length) {  // more than the range needed: the rest stays kept
                Cache& c = cache();
                std::lock_guard<std::mutex> g(c.lock);
                KeepLocked(c, k.at, k.length);
            }
        }
    }
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        AddLive(c, p, length);
    }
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
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    DropLive(c, block);
    KeepLocked(c, block, length);
}

void* Shrink(void* block, size_t from, size_t to) {
    if (from == 0) from = 1;
    if (to == 0) to = 1;
    if (from < kMapFrom) return std::realloc(block, to);
    if (to >= kMapFrom) {
        const size_t had = MappedLength(from), keep = MappedLength(to);
        if (had > keep) {
            Cache& c = cache();
            std::lock_guard<std::mutex> g(c.lock);
            DropLive(c, block);
            AddLive(c, block, keep);
            munmap(static_cast<char*>(block) + keep, had - keep);
        }
        return block;
    }
    void* small = std::malloc(to);  // below the mapping size: back to the C heap
    if (!small) return nullptr;
    std::memcpy(small, block, to);
    Free(block, from);
    return small;
}

namespace {

// A file of kValueFileBytes of `value`, made once and kept for the next
// fills of the same value. Returns a descriptor of the caller's own (a
// Trim may close the kept one meanwhile), or -1.
int ValueFile(int value) {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.valueFd < 0 || c.value != value) {
        if (c.valueFd >= 0) close(c.valueFd);
        c.valueFd = -1;
        const int fd = memfd_create("tavrel-fill", MFD_CLOEXEC);
        if (fd < 0) return -1;
        void* w = ftruncate(fd, off_t(kValueFileBytes)) == 0
                      ? mmap(nullptr, kValueFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
        if (w == MAP_FAILED) {
            close(fd);
            return -1;
        }
        std::memset(w, value, kValueFileBytes);
        munmap(w, kValueFileBytes);
        c.valueFd = fd;
        c.value = value;
    }
    return fcntl(c.valueFd, F_DUPFD_CLOEXEC, 0);
}

// Sets [at, at + n), whole pages, to the value: private views of the file
// `fd` (-1: none), copied on write; memset where mapping fails.
void MapOver(int fd, int value, char* at, size_t n) {
    size_t done = 0;
    if (fd >= 0)
        while (done < n) {
            const size_t step = n - done < kValueFileBytes ? n - done : kValueFileBytes;
            if (mmap(at + done, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) break;
            done += step;
        }
    if (done == n) return;
    // A failed fixed mapping may have taken the old pages with it.
    mmap(at + done, n - done, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    std::memset(at + done, value, n - done);
}

}  // namespace

void Fill(void* at, int value, size_t length) {
    char* p = static_cast<char*>(at);
    const size_t page = PageSize();
    const uintptr_t from = (uintptr_t(p) + page - 1) & ~uintptr_t(page - 1);
    const uintptr_t to = (uintptr_t(p) + length) & ~uintptr_t(page - 1);
    if (to <= from || to - from < kShareFrom || !InLiveBlock(from, to)) {
        std::memset(p, value, length);
        return;
    }
    std::memset(p, value, from - uintptr_t(p));
    std::memset(reinterpret_cast<char*>(to), value, uintptr_t(p) + length - to);
    // Pages that hold memory already are written, as are short runs of the
    // others; long runs of the others share the file's pages.
    const size_t count = (to - from) / page;
    std::vector<unsigned char> resident;
    bool known = false;
    try {
        resident.resize(count);
        known = mincore(reinterpret_cast<void*>(from), to - from, resident.data()) == 0;
    } catch (...) {
    }
    char* base = reinterpret_cast<char*>(from);
    if (!known) {
        std::memset(base, value, to - from);
        return;
    }
    int fd = -2;  // opened at the first run that shares
    for (size_t i = 0; i < count;) {
        size_t j = i;
        const bool held = resident[i] & 1;
        while (j < count && bool(resident[j] & 1) == held) ++j;
        char* run = base + i * page;
        const size_t n = (j - i) * page;
        if (held || n < kShareFrom)
            std::memset(run, value, n);
        else {
            if (fd == -2) fd = ValueFile(value);
            MapOver(fd, value, run, n);
        }
        i = j;
    }
    if (fd >= 0) close(fd);
}

void Prepare(void* at, size_t length) {
#ifdef MADV_POPULATE_WRITE
    const size_t page = PageSize();
    const uintptr_t from = (uintptr_t(at) + page - 1) & ~uintptr_t(page - 1);
    const uintptr_t to = (uintptr_t(at) + length) & ~uintptr_t(page - 1);
    if (to <= from || !InLiveBlock(from, to)) return;
    // Backing the pages in one call costs less than a fault for each.
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);  // advice only
#else
    (void)at;
    (void)length;
#endif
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
    if (c.valueFd >= 0) close(c.valueFd);
    c.valueFd = -1;
}

size_t KeptBytes() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    return c.total;
}

}  // namespace pages
