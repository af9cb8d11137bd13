// The temporary file's name: what the save writes, the host reads back, on
// the library's UTF-16 names and the host's bytes alike.
#include <gtest/gtest.h>

#include <string>

#include "shared/temporary.h"

namespace {

TEST(TemporaryName, WhatIsWrittenIsReadBackWithItsProcess) {
    const struct {
        uint32_t pid, unique;
        const char* name;
    } cases[] = {
        {1, 1, ".tav-1-1.tmp"},
        {4321, 0xAB0, ".tav-4321-AB0.tmp"},
        {0x7FFFFFFF, 0xFFFFFFFF, ".tav-2147483647-FFFFFFFF.tmp"},  // the longest
    };
    for (const auto& c : cases) {
        char bytes[temporary::kMaxNameChars];
        char16_t wide[temporary::kMaxNameChars];
        EXPECT_EQ(temporary::FormatName(bytes, c.pid, c.unique), std::char_traits<char>::length(c.name));
        EXPECT_STREQ(bytes, c.name);
        temporary::FormatName(wide, c.pid, c.unique);
        EXPECT_EQ(std::u16string(wide), std::u16string(c.name, c.name + std::char_traits<char>::length(c.name)));
        EXPECT_EQ(temporary::Owner(bytes), c.pid) << c.name;
        EXPECT_EQ(temporary::Owner(wide), c.pid) << c.name;
    }
}

TEST(TemporaryName, OtherNamesHaveNoOwner) {
    for (const char* name : {".tav-12-ab.tmp", ".tav-x.tmp", ".tav--1.tmp", ".tav-12-.tmp", ".tav-12-1.tmpx",
                             ".tav-12-1.tm", "x.tav-12-1.tmp", ".tav-012-1.tmp", ".tav-12-01.tmp",
                             ".tav-12-123456789.tmp", ".tav-2147483648-1.tmp", ".tav-12-1", ".tav-", ""})
        EXPECT_EQ(temporary::Owner(name), 0u) << name;
}

}  // namespace
