// The bounded reader BMP and ICO parse with: a read past the end gives 0
// and fails for good; a sub-reader is clipped to its parent.
#include <gtest/gtest.h>

#include "platform/posix/gdiplus/codecs/bytes.h"

using imaging::ByteReader;

namespace {

const uint8_t kBytes[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

TEST(ByteReader, ReadsInsideAndFailsForGoodOutside) {
    const struct {
        const char* name;
        uint64_t at;
        int width;  // 1, 2 or 4 bytes
        bool bigEndian;
        uint32_t want;
        bool fails;
    } cases[] = {
        {"first byte", 0, 1, false, 0x01, false},     {"last byte", 5, 1, false, 0x06, false},
        {"past the end", 6, 1, false, 0, true},       {"16 bits little", 4, 2, false, 0x0605, false},
        {"16 bits big", 4, 2, true, 0x0506, false},   {"16 bits over the end", 5, 2, false, 0, true},
        {"32 bits little", 2, 4, false, 0x06050403, false}, {"32 bits big", 0, 4, true, 0x01020304, false},
        {"32 bits over the end", 3, 4, false, 0, true}, {"an offset that wraps", UINT64_MAX - 1, 4, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader r{kBytes, sizeof(kBytes), c.bigEndian};
        const uint32_t got = c.width == 1 ? r.U8At(c.at) : c.width == 2 ? r.U16At(c.at) : r.U32At(c.at);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(r.failed, c.fails);
        // Sticky: a good read after a bad one leaves it failed.
        EXPECT_EQ(r.U8At(0), 0x01);
        EXPECT_EQ(r.failed, c.fails);
    }
}

TEST(ByteReader, SpansAndSubReadersStayInside) {
    ByteReader r{kBytes, sizeof(kBytes), false};
    EXPECT_EQ(r.Span(2, 4), kBytes + 2);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.Span(3, 4), nullptr);
    EXPECT_TRUE(r.failed);

    const ByteReader parent{kBytes, sizeof(kBytes), true};
    const struct {
        uint64_t at, n;
        size_t size;
    } subs[] = {{0, 6, 6}, {2, 2, 2}, {4, 10, 2}, {6, 1, 0}, {100, 1, 0}, {1, UINT64_MAX, 5}};
    for (const auto& s : subs) {
        SCOPED_TRACE(s.at);
        ByteReader sub = parent.Sub(s.at, s.n);
        EXPECT_EQ(sub.size, s.size);
        EXPECT_TRUE(sub.bigEndian);
        EXPECT_GE(sub.data, kBytes);
        EXPECT_LE(sub.data + sub.size, kBytes + sizeof(kBytes));
        sub.U8At(sub.size);
        EXPECT_TRUE(sub.failed);
    }
    EXPECT_EQ(parent.Sub(2, 2).U16At(0), 0x0304);
    EXPECT_EQ(parent.Left(4), 2u);
    EXPECT_EQ(parent.Left(9), 0u);
}

}  // namespace
