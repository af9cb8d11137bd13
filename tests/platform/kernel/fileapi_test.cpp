// File names through the file calls: a byte that is not UTF-8, held as
// U+DC80..U+DCFF, reaches the file system as that byte; any other lone
// surrogate names no file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/kernel/fileapi.h"
#include "support.h"

namespace {

using testing_support::TempDir;
using testing_support::U16;

TEST(FileNames, AByteThatIsNotUtf8IsCreatedAsThatByte) {
    TempDir dir;
    const std::u16string name = U16(dir.File("caf")) + char16_t(0xDCE9);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    struct stat st;
    EXPECT_EQ(::stat(dir.File("caf\xE9").c_str(), &st), 0);
    EXPECT_NE(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(FileNames, OtherLoneSurrogatesNameNoFile) {
    TempDir dir;
    const char16_t units[] = {0xD800, 0xDBFF, 0xDC00, 0xDC7F, 0xDFFF};
    for (const char16_t unit : units) {
        const std::u16string name = U16(dir.File("x")) + unit + u"y";
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << std::hex << unsigned(unit);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << std::hex << unsigned(unit);
        EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES) << std::hex << unsigned(unit);
    }
}

}  // namespace
