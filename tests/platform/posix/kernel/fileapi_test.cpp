// File names through the file calls: a byte that is not UTF-8, held as
// U+DC80..U+DCFF, reaches the file system as that byte; any other lone
// surrogate names no file. Paths longer than the kernel takes in one call
// reach their files; a move never replaces a name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "deep_folder.h"
#include "platform/kernel/fileapi.h"
#include "support.h"

namespace {

using testing_support::DeepFolder;
using testing_support::ReadFile;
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

std::u16string FinalName(HANDLE h) {
    const DWORD room = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (room == 0) return u"";
    std::u16string name(room, u'\0');
    const DWORD length = GetFinalPathNameByHandleW(h, name.data(), room, FILE_NAME_NORMALIZED);
    name.resize(length < room ? length : 0);
    return name;
}

HANDLE Create(const std::string& path, DWORD disposition = CREATE_NEW) {
    return CreateFileW(U16(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The working folder moved for one test, and back after it.
struct WorkingFolder {
    explicit WorkingFolder(int to) : home(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), moved(fchdir(to) == 0) {}
    ~WorkingFolder() {
        if (fchdir(home) != 0) std::abort();  // the other tests would run elsewhere
        close(home);
    }
    int home;
    bool moved;
};

std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

TEST(LongPaths, EveryCallOfTheSaveReachesThem) {
    TempDir dir;
    DeepFolder deep(dir.path());
    ASSERT_TRUE(deep.made());
    const std::string a = deep.path() + "/a.jpg", b = deep.path() + "/b.jpg";
    HANDLE h = Create(a);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "one", 3, &written, nullptr));
    EXPECT_TRUE(FinalName(h) == U16(a)) << "a name of " << FinalName(h).size() << " characters";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileAttributesW(U16(a).c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ReadFile(deep.Short("a.jpg")), Bytes("one"));

    EXPECT_TRUE(MoveFileExW(U16(a).c_str(), U16(b).c_str(), 0)) << GetLastError();
    EXPECT_EQ(ReadFile(deep.Short("b.jpg")), Bytes("one"));
    testing_support::WriteFile(deep.Short("a.jpg"), Bytes("two"));
    EXPECT_TRUE(ReplaceFileW(U16(b).c_str(), U16(a).c_str(), nullptr, 0, nullptr, nullptr)) << GetLastError();
    EXPECT_EQ(ReadFile(deep.Short("b.jpg")), Bytes("two"));
    EXPECT_EQ(GetFileAttributesW(U16(a).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(DeleteFileW(U16(b).c_str())) << GetLastError();
    EXPECT_EQ(GetFileAttributesW(U16(b).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(LongPaths, TheFinalNameIsTheWholeAbsolutePath) {
    TempDir dir;
    DeepFolder deep(dir.path());
    ASSERT_TRUE(deep.made());
    // Through a link to a folder half-way down: a short path, a long final name.
    std::string half, through = dir.path() + "/hop";
    for (int i = 0; i < 10; ++i) half += std::string(i ? "/" : "") + std::string(200, 'd');
    ASSERT_EQ(symlink((dir.path() + "/" + half).c_str(), through.c_str()), 0);
    for (int i = 10; i < 21; ++i) through += "/" + std::string(200, 'd');
    ASSERT_LT(through.size() + 7, size_t(PATH_MAX));
    // From a working folder that deep, and through a link in it.
    ASSERT_EQ(symlink("b.jpg", (deep.Short("link.jpg")).c_str()), 0);
    const WorkingFolder there(deep.fd());
    ASSERT_TRUE(there.moved);
    struct Case {
        std::string opened, final;
    } cases[] = {
        {through + "/a.jpg", deep.path() + "/a.jpg"},
        {"b.jpg", deep.path() + "/b.jpg"},
        {deep.path() + "/link.jpg", deep.path() + "/b.jpg"},
    };
    for (const Case& c : cases) {
        HANDLE h = Create(c.opened, OPEN_ALWAYS);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.opened;
        const std::u16string final = FinalName(h);
        EXPECT_TRUE(final == U16(c.final)) << c.opened.substr(0, 40) << "...: a name of " << final.size()
                                           << " characters, not " << c.final.size();
        CloseHandle(h);
    }
    WCHAR* file = nullptr;
    std::u16string full(deep.path().size() + 16, u'\0');
    EXPECT_EQ(GetFullPathNameW(u"b.jpg", DWORD(full.size()), full.data(), &file), deep.path().size() + 6);
    EXPECT_TRUE(std::u16string(full.c_str()) == U16(deep.path() + "/b.jpg"));
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(std::u16string(file) == u"b.jpg");

    // Moved away after opening: no name rather than the old one.
    HANDLE h = Create("a.jpg", OPEN_EXISTING);
    ASSERT_EQ(renameat(deep.fd(), "a.jpg", deep.fd(), "moved.jpg"), 0);
    const std::u16string moved = FinalName(h);
    EXPECT_TRUE(moved.empty() || moved == U16(deep.path() + "/moved.jpg")) << moved.size();
    CloseHandle(h);
}

TEST(Moves, WithoutReplacingNeverTakeAnExistingName) {
    TempDir dir;
    testing_support::WriteFile(dir.File("file.jpg"), Bytes("old"));
    ASSERT_EQ(symlink("nowhere.jpg", dir.File("dangling.jpg").c_str()), 0);
    for (const char* taken : {"file.jpg", "dangling.jpg"}) {
        testing_support::WriteFile(dir.File("new.tmp"), Bytes("new"));
        EXPECT_FALSE(MoveFileExW(U16(dir.File("new.tmp")).c_str(), U16(dir.File(taken)).c_str(), 0)) << taken;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS)) << taken;
        EXPECT_EQ(ReadFile(dir.File("new.tmp")), Bytes("new")) << taken;
    }
    EXPECT_EQ(ReadFile(dir.File("file.jpg")), Bytes("old"));
    char target[64] = {};
    EXPECT_GT(readlink(dir.File("dangling.jpg").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "nowhere.jpg");
    EXPECT_FALSE(testing_support::FileExists(dir.File("nowhere.jpg")));
}

// Replacing moves are not offered: a flag fails the call, even to a free name.
TEST(Moves, AnyFlagIsRefusedAndNothingMoves) {
    TempDir dir;
    testing_support::WriteFile(dir.File("new.tmp"), Bytes("new"));
    testing_support::WriteFile(dir.File("file.jpg"), Bytes("old"));
    for (const char* to : {"file.jpg", "free.jpg"}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(MoveFileExW(U16(dir.File("new.tmp")).c_str(), U16(dir.File(to)).c_str(), 1)) << to;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << to;
    }
    EXPECT_EQ(ReadFile(dir.File("new.tmp")), Bytes("new"));
    EXPECT_EQ(ReadFile(dir.File("file.jpg")), Bytes("old"));
    EXPECT_FALSE(testing_support::FileExists(dir.File("free.jpg")));
}

}  // namespace
