#include "platform/posix/kernel/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include "support.h"

using testing_support::AnonymousBytes;

namespace {

constexpr size_t MB = size_t(1) << 20;

bool AllZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

bool AllOf(const unsigned char* p, size_t n, unsigned char v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return false;
    return true;
}

bool CanShare() {
    const int fd = memfd_create("probe", MFD_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return AnonymousBytes() >= 0;
}

// A freed block is handed out again (as it is, cut down, or grown), and a
// zeroed request must never see what the previous owner wrote, nor what a
// fill shared into it.
TEST(Pages, ReusedBlocksComeBackZeroedAndWhole) {
    struct Case {
        size_t first, second;
        bool filled;  // the first owner filled it, so it holds shared pages
    } cases[] = {
        {8 * MB, 8 * MB, false},        // same size
        {40 * MB, 9 * MB + 17, false},  // cut down
        {3 * MB, 70 * MB + 5, false},   // grown past the kept pages
        {72 * MB, 108 * MB, false},     // a picture's block becoming a canvas
        {72 * MB, 108 * MB, true},      // the same, moved in pieces
        {16 * MB, 16 * MB, true},
    };
    for (const Case& c : cases) {
        pages::Trim();
        auto* a = static_cast<unsigned char*>(pages::Allocate(c.first, false));
        ASSERT_NE(a, nullptr);
        std::memset(a, 0xAB, c.first / 2);
        if (c.filled) pages::Fill(a + c.first / 2 + 5, 0xCD, c.first / 2 - 9);
        pages::Free(a, c.first);

        auto* b = static_cast<unsigned char*>(pages::Allocate(c.second, true));
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(AllZero(b, c.second)) << c.first << " -> " << c.second;
        std::memset(b, 0x5C, c.second);  // every byte is writable
        EXPECT_EQ(b[c.second - 1], 0x5C);
        pages::Free(b, c.second);
    }
    pages::Trim();
}

// Two live blocks never share pages, whatever the cache held.
TEST(Pages, LiveBlocksAreDistinct) {
    pages::Trim();
    void* a = pages::Allocate(4 * MB, false);
    pages::Free(a, 4 * MB);
    auto* b = static_cast<unsigned char*>(pages::Allocate(6 * MB, true));
    auto* c = static_cast<unsigned char*>(pages::Allocate(6 * MB, true));
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(b + 6 * MB <= c || c + 6 * MB <= b);
    std::memset(b, 1, 6 * MB);
    EXPECT_TRUE(AllZero(c, 6 * MB));
    pages::Free(b, 6 * MB);
    pages::Free(c, 6 * MB);
    pages::Trim();
}

// A fill sets exactly its bytes, wherever it starts and ends and whatever
// the block held, and its shared pages are copied on write: writing one
// filled byte changes no other.
TEST(Pages, FillSetsExactlyItsBytes) {
    struct Case {
        size_t block, offset, length;
        size_t touched;  // bytes written before the fill, from the start
        int value;
    } cases[] = {
        {2 * MB, 10, 100, 0, 0xFF},               // small: one memset
        {8 * MB, 4096, 6 * MB, 0, 0xFF},          // whole pages of a fresh block
        {8 * MB, 123, 7 * MB + 77, 0, 0xFF},      // ragged ends
        {8 * MB, 1000, 7 * MB, 3 * MB + 5, 0x7E}, // pages that hold memory and pages that do not
        {8 * MB, 4096, 6 * MB, 0, 0},             // zero is a value like any other
        {24 * MB, 0, 24 * MB, 0, 0xFF},           // the file is mapped again and again
    };
    for (const Case& c : cases) {
        pages::Trim();
        auto* b = static_cast<unsigned char*>(pages::Allocate(c.block, false));
        ASSERT_NE(b, nullptr);
        std::memset(b, 0x11, c.touched);
        // What lies outside the fill, written last where the block held memory.
        if (c.offset) std::memset(b, 0x22, c.offset);
        const size_t end = c.offset + c.length;
        if (end < c.block) std::memset(b + end, 0x33, c.block - end);
        pages::Fill(b + c.offset, c.value, c.length);
        const auto label = [&] { return std::to_string(c.offset) + "+" + std::to_string(c.length); };
        EXPECT_TRUE(AllOf(b, c.offset, 0x22)) << label();
        EXPECT_TRUE(AllOf(b + c.offset, c.length, (unsigned char)c.value)) << label();
        EXPECT_TRUE(AllOf(b + end, c.block - end, 0x33)) << label();
        // Two bytes a file's length apart may be views of the same page.
        const size_t first = c.offset + c.length / 4, second = first + MB;
        if (second < end) {
            b[first] = 0x44;
            EXPECT_EQ(b[second], (unsigned char)c.value) << label();
        }
        pages::Free(b, c.block);
    }
    pages::Trim();
}

// Descriptors the process holds open to the fills' file.
int FillFiles() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, size_t(len)).find("tavrel-fill") != std::string::npos) ++n;
    }
    closedir(d);
    return n;
}

// Inodes of the fills' files mapped now.
std::set<std::string> MappedFillFiles() {
    std::set<std::string> inodes;
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return inodes;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (!std::strstr(line, "tavrel-fill")) continue;
        char range[64], perms[8], offset[32], dev[16], inode[32];
        if (std::sscanf(line, "%63s %7s %31s %15s %31s", range, perms, offset, dev, inode) == 5) inodes.insert(inode);
    }
    std::fclose(f);
    return inodes;
}

// Fills share one file, written once, until Trim hands it back; a fill of
// another value gets a file of its own value, and earlier fills keep theirs.
TEST(Pages, FillsShareOneFileUntilTrim) {
    if (!CanShare() || FillFiles() < 0) GTEST_SKIP() << "no memfd_create or /proc/self here";
    pages::Trim();
    EXPECT_EQ(FillFiles(), 0);
    const size_t n = 16 * MB;
    auto* a = static_cast<unsigned char*>(pages::Allocate(n, false));
    auto* b = static_cast<unsigned char*>(pages::Allocate(n, false));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    pages::Fill(a, 0xFF, n);
    pages::Fill(b, 0xFF, n);
    EXPECT_EQ(FillFiles(), 1);
    EXPECT_EQ(MappedFillFiles().size(), 1u);
    auto* c = static_cast<unsigned char*>(pages::Allocate(n, false));
    ASSERT_NE(c, nullptr);
    pages::Fill(c, 0x00, n);
    EXPECT_TRUE(AllOf(c, n, 0x00));
    EXPECT_TRUE(AllOf(a, n, 0xFF));
    EXPECT_TRUE(AllOf(b, n, 0xFF));
    EXPECT_EQ(FillFiles(), 1);
    pages::Free(a, n);
    pages::Free(b, n);
    pages::Free(c, n);
    pages::Trim();
    EXPECT_EQ(FillFiles(), 0);
}

// Filling a fresh block takes next to no memory of its own; filling memory
// that is not a block of ours is a plain memset, since its pages may not be
// replaced by views.
TEST(Pages, FillSharesPagesOnlyInsideBlocks) {
    if (!CanShare()) GTEST_SKIP() << "no memfd_create or /proc/self/status RssAnon here";
    pages::Trim();
    const size_t n = 64 * MB;
    auto* b = static_cast<unsigned char*>(pages::Allocate(n, false));
    ASSERT_NE(b, nullptr);
    long long before = AnonymousBytes();
    pages::Fill(b, 0xFF, n);
    EXPECT_TRUE(AllOf(b, n, 0xFF));
    EXPECT_LT(AnonymousBytes() - before, static_cast<long long>(4 * MB));
    pages::Free(b, n);
    pages::Trim();

    void* other = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(other, MAP_FAILED);
    before = AnonymousBytes();
    pages::Fill(other, 0xFF, n);
    EXPECT_TRUE(AllOf(static_cast<unsigned char*>(other), n, 0xFF));
    EXPECT_GT(AnonymousBytes() - before, static_cast<long long>(n / 2));
    munmap(other, n);
}

// A block grown from a smaller kept one has the kept pages in its middle:
// for a canvas grown from its picture's block, the picture's band needs no
// new memory and the bands around it are left to a fill.
TEST(Pages, GrownBlocksKeepTheirPagesInTheMiddle) {
    if (AnonymousBytes() < 0) GTEST_SKIP() << "no RssAnon in /proc/self/status";
    pages::Trim();
    const size_t picture = 72 * MB, canvas = 108 * MB, band = (canvas - picture) / 2;
    auto* p = static_cast<unsigned char*>(pages::Allocate(picture, false));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, picture);
    pages::Free(p, picture);
    auto* c = static_cast<unsigned char*>(pages::Allocate(canvas, false));
    ASSERT_NE(c, nullptr);
    const long long before = AnonymousBytes();
    std::memset(c + band + 2 * MB, 2, picture - 4 * MB);
    EXPECT_LT(AnonymousBytes() - before, static_cast<long long>(2 * MB));
    std::memset(c, 3, band);
    EXPECT_GT(AnonymousBytes() - before, static_cast<long long>(band / 2));
    pages::Free(c, canvas);
    pages::Trim();
}


// Preparing a range backs its pages and keeps every byte; memory that is not
// a block of ours is left as it is.
TEST(Pages, PrepareBacksPagesAndKeepsBytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), n = 8 * MB, pages = n / page;
    const auto resident = [&](void* at) {
        std::vector<unsigned char> v(pages);
        size_t count = 0;
        if (mincore(at, n, v.data()) != 0) return size_t(-1);
        for (unsigned char r : v) count += r & 1;
        return count;
    };
    pages::Trim();
    auto* b = static_cast<unsigned char*>(pages::Allocate(n, false));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5A, n / 2 + 3);
    pages::Prepare(b + 1, n - 1);
    EXPECT_TRUE(AllOf(b, n / 2 + 3, 0x5A));
    EXPECT_GE(resident(b), pages - 1);
    pages::Free(b, n);
    pages::Trim();

    void* other = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(other, MAP_FAILED);
    pages::Prepare(other, n);
    EXPECT_EQ(resident(other), 0u);
    munmap(other, n);
}

}  // namespace
