#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/afx/afx.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

TEST(Utf16ToUtf8, ConvertsWithoutTheLocale) {
    struct Case {
        std::u16string in;
        bool ok;
        std::string out;
    } cases[] = {
        {u"plain", true, "plain"},
        {u"caf\u00e9", true, "caf\xC3\xA9"},
        {u"\u20ac", true, "\xE2\x82\xAC"},
        {u"\U0001F4F7", true, "\xF0\x9F\x93\xB7"},  // a surrogate pair
        {std::u16string(1, char16_t(0xD83D)), false, ""},
        {std::u16string{u'a', char16_t(0xD83D), u'b'}, false, ""},
        // A name byte that was not UTF-8, held as U+DC80..U+DCFF, is that byte again.
        {std::u16string{char16_t(0xDCF7), u'a'}, true, "\xF7" "a"},
        {std::u16string{u'c', u'a', u'f', char16_t(0xDCE9)}, true, "caf\xE9"},
        {std::u16string{char16_t(0xDC80), char16_t(0xDCFF)}, true, "\x80\xFF"},
        // Lone surrogates outside that range have no byte.
        {std::u16string{u'a', char16_t(0xDC7F)}, false, ""},
        {std::u16string{char16_t(0xDD00)}, false, ""},
        {std::u16string{char16_t(0xDFFF)}, false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Utf16ToUtf8(c.in.c_str(), out), c.ok);
        EXPECT_EQ(out, c.out);
    }
    // Display text keeps a replacement for such a byte.
    EXPECT_EQ(Utf16ToUtf8Lossy(std::u16string{u'a', char16_t(0xDCE9)}.c_str()), "a\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8Lossy(std::u16string{u'a', char16_t(0xD800)}.c_str()), "a\xEF\xBF\xBD");
}

// The names the file system hands back: every byte string converts, and
// back again to the same bytes.
TEST(Utf8ToUtf16, EveryNameConvertsAndComesBackTheSame) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00e9"},
        {"\xF0\x9F\x93\xB7", u"\U0001F4F7"},
        {"caf\xE9", std::u16string{u'c', u'a', u'f', char16_t(0xDCE9)}},
        // A truncated sequence, a stray continuation, an overlong form, an
        // encoded surrogate and one above U+10FFFF: each byte on its own.
        {"\xE2\x82" "A", std::u16string{char16_t(0xDCE2), char16_t(0xDC82), u'A'}},
        {"\x80", std::u16string{char16_t(0xDC80)}},
        {"\xC0\xAF", std::u16string{char16_t(0xDCC0), char16_t(0xDCAF)}},
        {"\xED\xA0\x80", std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80)}},
        {"\xF4\x90\x80\x80", std::u16string{char16_t(0xDCF4), char16_t(0xDC90), char16_t(0xDC80), char16_t(0xDC80)}},
        {"\xFF\xC3\xA9", std::u16string{char16_t(0xDCFF), u'\u00e9'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::basic_string<WCHAR> wide;
        ASSERT_TRUE(Utf8ToUtf16(c.in, wide));
        EXPECT_EQ(wide, c.out);
        std::string back;
        ASSERT_TRUE(Utf16ToUtf8(wide.c_str(), back));
        EXPECT_EQ(back, c.in);
    }
    std::basic_string<WCHAR> wide;
    EXPECT_FALSE(Utf8ToUtf16(std::string("a\0b", 3), wide));
}

// A file whose name is not UTF-8 is found and read under the name a host gives it.
TEST(CFileTest, ANameThatIsNotUtf8) {
    TempDir dir;
    WriteFile(dir.File("caf\xE9"), std::vector<uint8_t>(10, 1));
    std::basic_string<WCHAR> name;
    ASSERT_TRUE(Utf8ToUtf16(dir.File("caf\xE9"), name));
    CFileStatus st;
    ASSERT_TRUE(CFile::GetStatus(name.c_str(), st));
    EXPECT_EQ(st.m_size, 10u);
    CFile f;
    ASSERT_TRUE(f.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
}

TEST(CFileTest, StatusSizeAndKinds) {
    TempDir dir;
    WriteFile(dir.File("f \xF0\x9F\x93\xB7"), std::vector<uint8_t>(1234, 7));
    CFileStatus st;
    ASSERT_TRUE(CFile::GetStatus(U16(dir.File("f \xF0\x9F\x93\xB7")).c_str(), st));
    EXPECT_EQ(st.m_size, 1234u);
    EXPECT_TRUE(st.m_attribute & FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(CFile::GetStatus(U16(dir.path()).c_str(), st));
    EXPECT_TRUE(st.m_attribute & FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    ASSERT_TRUE(CFile::GetStatus(U16(dir.File("pipe")).c_str(), st));
    EXPECT_TRUE(st.m_attribute & FILE_ATTRIBUTE_DEVICE);
    EXPECT_FALSE(CFile::GetStatus(U16(dir.File("none")).c_str(), st));
}

TEST(CFileTest, OpenFailsAsAResultAndIoErrorsAsExceptions) {
    TempDir dir;
    CFile missing;
    CFileException error;
    EXPECT_FALSE(missing.Open(U16(dir.File("none")).c_str(), CFile::modeRead | CFile::typeBinary, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);

    // Only reading is offered: any other flag fails, and opens nothing.
    WriteFile(dir.File("r"), {'a', 'b', 'c'});
    for (const UINT flags : {0x0001u, 0x0002u, 0x1000u}) {
        CFile other;
        CFileException refused;
        EXPECT_FALSE(other.Open(U16(dir.File("r")).c_str(), flags | CFile::typeBinary, &refused)) << flags;
        EXPECT_EQ(refused.m_cause, CFileException::genericException) << flags;
        EXPECT_EQ(other.m_hFile, -1) << flags;
    }

    CFile in;
    ASSERT_TRUE(in.Open(U16(dir.File("r")).c_str(), CFile::modeRead | CFile::typeBinary));
    seam::Reset();
    seam::Fail("CFile::Read");
    bool thrown = false;
    BYTE bytes[8] = {};
    try {
        in.Read(bytes, sizeof bytes);
    } catch (CException* e) {
        thrown = e->IsKindOf(RUNTIME_CLASS(CFileException));
        e->Delete();
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(in.Read(bytes, sizeof bytes), 3u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{'a', 'b', 'c'}));
    in.Close();
    seam::Reset();
}

TEST(GdiObjectWrappers, RuntimeClassesChain) {
    CGdiObject object;
    EXPECT_STREQ(object.GetRuntimeClass()->m_lpszClassName, "CGdiObject");
    EXPECT_TRUE(object.IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(object.IsKindOf(RUNTIME_CLASS(CDC)));
    EXPECT_FALSE(object.Attach(nullptr));
    EXPECT_EQ(object.Detach(), nullptr);
}

TEST(MessageBoxes, RecordedInOrder) {
    seam::Reset();
    seam::RecordMessageBoxes(true);
    AfxMessageBox(u"first", MB_OK, 0);
    AfxMessageBox(u"zweite \u00fc", MB_OK, 0);
    EXPECT_EQ(seam::MessageBoxes(), (std::vector<std::u16string>{u"first", u"zweite \u00fc"}));
    seam::Reset();
}

// What AfxMessageBox writes to standard error for the text.
std::string ShownLine(const std::u16string& text) {
    TempDir dir;
    const std::string file = dir.File("stderr");
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const int saved = dup(STDERR_FILENO);
    EXPECT_TRUE(fd >= 0 && saved >= 0);
    dup2(fd, STDERR_FILENO);
    AfxMessageBox(text.c_str(), MB_OK, 0);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    const std::vector<uint8_t> bytes = ReadFile(file);
    return std::string(bytes.begin(), bytes.end());
}

// A box is one line whatever its text holds, and the text can be read back:
// control characters and the backslash escaped, everything else as UTF-8.
TEST(MessageBoxes, OneLineEachWithControlCharactersEscaped) {
    seam::Reset();
    const struct {
        std::u16string text;
        std::string shown;
    } cases[] = {
        {u"plain /a/b.png", "plain /a/b.png"},
        {u"x\nTavrel: bSaveSquare.png", "x\\nTavrel: bSaveSquare.png"},
        {u"tab\there\rcr", "tab\\there\\rcr"},
        {u"back\\slash\\n", "back\\\\slash\\\\n"},
        {u"\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
        {u"\u00e4 \u0080 \U0001F600 ~", "\xC3\xA4 \xC2\x80 \xF0\x9F\x98\x80 ~"},  // not controls in ASCII
        {u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(ShownLine(c.text), "Tavrel: " + c.shown + "\n");
    }
    // Recorded boxes keep the text as it was given.
    seam::RecordMessageBoxes(true);
    AfxMessageBox(u"a\nb", MB_OK, 0);
    EXPECT_EQ(seam::MessageBoxes(), (std::vector<std::u16string>{u"a\nb"}));
    seam::Reset();
}

}  // namespace
