#include "platform/kernel/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t MB = size_t(1) << 20;

bool AllZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// A freed block is handed out again (as it is, cut down, or grown), and a
// zeroed request must never see what the previous owner wrote.
TEST(Pages, ReusedBlocksComeBackZeroedAndWhole) {
    struct Case {
        size_t first, second;
    } cases[] = {
        {8 * MB, 8 * MB},        // same size
        {40 * MB, 9 * MB + 17},  // cut down
        {3 * MB, 70 * MB + 5},   // grown past the kept pages
        {72 * MB, 108 * MB},     // a picture's block becoming a canvas
    };
    for (const Case& c : cases) {
        pages::Trim();
        auto* a = static_cast<unsigned char*>(pages::Allocate(c.first, false));
        ASSERT_NE(a, nullptr);
        std::memset(a, 0xAB, c.first);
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

}  // namespace
