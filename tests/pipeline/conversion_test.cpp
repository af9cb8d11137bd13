#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/posix/seam/seam.h"
#include "shared/limits.h"
#include "support.h"

using namespace testing_support;

namespace {

const Rgb kRed{220, 30, 40};
const Rgb kWhite{255, 255, 255};

class Conversion : public ConverterTest {
protected:
    void ExpectSlotsEmpty() {
        EXPECT_EQ(g_pConvert->m_pClone, nullptr);
        EXPECT_EQ(g_pConvert->m_pTemp, nullptr);
        EXPECT_EQ(g_pConvert->m_pSquare, nullptr);
    }
    void ExpectRefused(const std::string& source, bool opened) {
        const int opens = seam::CallCount("CFile::Open");
        EXPECT_EQ(Convert(source, dir.File("out.jpg")), 0);
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"}));
        EXPECT_EQ(seam::CallCount("CFile::Open") - opens, opened ? 1 : 0) << source;
        EXPECT_FALSE(FileExists(dir.File("out.jpg")));
        ExpectSlotsEmpty();
        seam::Reset();
        seam::RecordMessageBoxes(true);
    }
    std::string Picture(const std::string& name, int w, int h, Rgb colour = kRed) {
        WriteFile(dir.File(name), MakeBmp24(w, h, [&](int, int) { return colour; }));
        return dir.File(name);
    }
    TempDir dir;
};

TEST_F(Conversion, SizeLimitIsTenMebibytes) {
    std::vector<uint8_t> bytes = MakeBmp24(8, 8, [](int, int) { return kRed; });
    bytes.resize(limits::kMaxSourceBytes, 0);
    WriteFile(dir.File("limit.bmp"), bytes);
    EXPECT_EQ(Convert(dir.File("limit.bmp"), dir.File("limit.jpg")), 1);
    EXPECT_TRUE(Boxes().empty());

    bytes.push_back(0);
    WriteFile(dir.File("over.bmp"), bytes);
    ExpectRefused(dir.File("over.bmp"), false);

    // 4 GiB + 100 bytes, sparse: the low 32 bits alone would pass.
    int fd = open(dir.File("huge.bmp").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t(1) << 32) + 100), 0);
    close(fd);
    ExpectRefused(dir.File("huge.bmp"), false);
}

TEST_F(Conversion, UnusableSourcesAreRefused) {
    WriteFile(dir.File("empty.png"), {});
    ExpectRefused(dir.File("empty.png"), true);
    WriteFile(dir.File("text.png"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    ExpectRefused(dir.File("text.png"), true);
    ExpectRefused(dir.File("missing.png"), false);
    mkdir(dir.File("folder.png").c_str(), 0755);
    ExpectRefused(dir.File("folder.png"), false);
    ASSERT_EQ(mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
    ExpectRefused(dir.File("pipe.png"), false);
    ExpectRefused("/dev/zero", false);
    // A read error on the opened source takes the load's failure path.
    const std::string picture = Picture("ok.bmp", 4, 4);
    seam::Fail("CFile::Read");
    ExpectRefused(picture, true);
}

// Each framework file call of the load failing: the path and hBmp, and the
// destination as it was, whether a file or none. A failed status opens
// nothing; a failed close after a whole read still fails the load.
TEST_F(Conversion, FailedLoadsLeaveTheDestinationAsItWas) {
    const std::string source = Picture("in.bmp", 8, 8);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const struct {
        const char* call;
        int opens;
    } cases[] = {
        {"CFile::GetStatus", 0},
        {"CFile::Open", 1},
        {"CFile::Read", 1},
        {"CFile::Close", 1},
    };
    for (const auto& c : cases) {
        for (const bool existing : {false, true}) {
            const std::string where = std::string(c.call) + (existing ? ", over a file" : ", a new file");
            const std::string out = dir.File("out.jpg");
            if (existing) WriteFile(out, old);
            const std::set<std::string> before = Listing(dir.path());
            seam::Reset();
            seam::RecordMessageBoxes(true);
            seam::Fail(c.call);
            EXPECT_EQ(Convert(source, out), 0) << where;
            EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"})) << where;
            EXPECT_EQ(seam::CallCount("CFile::Open"), c.opens) << where;
            if (existing) {
                EXPECT_EQ(ReadFile(out), old) << where;
            } else {
                EXPECT_FALSE(FileExists(out)) << where;
            }
            EXPECT_EQ(Listing(dir.path()), before) << where;
            ExpectSlotsEmpty();
            unlink(out.c_str());
        }
    }
    // The same source converts once nothing fails.
    seam::Reset();
    EXPECT_EQ(Convert(source, dir.File("out.jpg")), 1);
}

TEST_F(Conversion, PicturesLandCentredOnWhite) {
    struct Case {
        int w, h, side;
        int outside_x, outside_y, inside_x, inside_y;
    } cases[] = {
        {300, 500, 500, 50, 250, 250, 250},   // portrait: margins left and right
        {500, 300, 500, 250, 50, 250, 250},   // landscape: margins top and bottom
        {40, 25, 500, 200, 250, 250, 250},    // small: never enlarged
        {800, 400, 400, 200, 40, 200, 200},   // reduced, with margins
        {1000, 1000, 300, -1, -1, 150, 150},  // square, reduced
    };
    for (const Case& c : cases) {
        const std::string source = Picture("p.bmp", c.w, c.h);
        ASSERT_EQ(Convert(source, dir.File("p.jpg"), c.side), 1) << c.w << "x" << c.h;
        Decoded out;
        ASSERT_TRUE(DecodeFile(dir.File("p.jpg"), out));
        EXPECT_EQ(out.width, c.side);
        EXPECT_EQ(out.height, c.side);
        EXPECT_LE(Distance(out.At(c.inside_x, c.inside_y), kRed), 8);
        if (c.outside_x >= 0) {
            EXPECT_LE(Distance(out.At(c.outside_x, c.outside_y), kWhite), 8);
        }
        ExpectSlotsEmpty();
    }
    // The small one sits at its own size in the middle: 40 x 25 at (230, 237).
    Picture("s.bmp", 40, 25);
    ASSERT_EQ(Convert(dir.File("s.bmp"), dir.File("s.jpg"), 500), 1);
    Decoded small;
    ASSERT_TRUE(DecodeFile(dir.File("s.jpg"), small));
    EXPECT_LE(Distance(small.At(232, 239), kRed), 24);
    EXPECT_LE(Distance(small.At(267, 259), kRed), 24);
    EXPECT_LE(Distance(small.At(226, 250), kWhite), 24);
    EXPECT_LE(Distance(small.At(250, 233), kWhite), 24);
}

TEST_F(Conversion, SideIsKeptForTheNextConversion) {
    const std::string source = Picture("a.bmp", 640, 480);
    ASSERT_EQ(Convert(source, dir.File("a.jpg"), 300), 1);
    ASSERT_EQ(Convert(source, dir.File("b.jpg"), 0), 1);
    for (const char* name : {"a.jpg", "b.jpg"}) {
        Decoded d;
        ASSERT_TRUE(DecodeFile(dir.File(name), d));
        EXPECT_EQ(d.width, 300);
        EXPECT_EQ(d.height, 300);
    }
}

TEST_F(Conversion, DestinationMayBeTheSource) {
    const std::string source = Picture("same.bmp", 64, 32);
    ASSERT_EQ(Convert(source, source, 100), 1);
    Decoded d;
    ASSERT_TRUE(DecodeFile(source, d));
    EXPECT_EQ(d.width, 100);
    EXPECT_EQ(ReadFile(source)[0], 0xFF);  // now a JPEG
}

// Each step of the save failing, over a file, over a file of two names
// (written in place) and for a new one: afterwards the old content or no
// file, and nothing else in the folder.
TEST_F(Conversion, FailedSavesLeaveTheDestinationAsItWas) {
    const std::string source = Picture("in.bmp", 50, 50);
    EXPECT_EQ(Convert(source, dir.File("no/such/folder/out.jpg")), 0);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"bSaveSquare"}));
    EXPECT_FALSE(FileExists(dir.File("no")));

    enum Old { kNone, kFile, kLinked, kLinkedLonger };
    const char* const kinds[] = {"new file", "file", "file of two names", "longer file of two names"};
    const std::vector<uint8_t> shorter = {'o', 'l', 'd'}, longer(1 << 20, 'o');
    const struct {
        const char* point;
        Old old;
    } cases[] = {
        {"GdipSaveImageToStream", kFile},
        {"GdipSaveImageToStream", kNone},
        {"destination open", kFile},
        {"destination open", kNone},
        {"GetFinalPathNameByHandleW", kFile},
        {"temporary open", kFile},
        {"temporary open", kNone},
        {"WriteFile", kFile},
        {"WriteFile", kNone},
        {"temporary close", kFile},
        {"CloseHandle", kNone},  // the temporary file's: no destination was open
        {"ReplaceFileW", kFile},
        {"MoveFileExW", kNone},
        // In place: the part beyond the old end first, then over the old
        // content; a shorter picture over it, then the file cut.
        {"WriteFile", kLinked},
        {"second write", kLinked},
        {"WriteFile", kLinkedLonger},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string where = std::string(c.point) + ", " + kinds[c.old];
        const std::string folder = dir.File("case" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string out = folder + "/out.jpg";
        const std::vector<uint8_t>& old = c.old == kLinkedLonger ? longer : shorter;
        if (c.old != kNone) WriteFile(out, old);
        if (c.old == kLinked || c.old == kLinkedLonger) {
            ASSERT_EQ(link(out.c_str(), (folder + "/other.jpg").c_str()), 0);
        }
        const std::set<std::string> before = Listing(folder);
        seam::Reset();
        seam::RecordMessageBoxes(true);
        seam::Fail(c.point);
        EXPECT_EQ(Convert(source, out), 0) << where;
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"bSaveSquare"})) << where;
        if (c.old == kNone) {
            EXPECT_FALSE(FileExists(out)) << where;
        } else {
            EXPECT_TRUE(ReadFile(out) == old) << where << ": " << ReadFile(out).size() << " bytes";
        }
        EXPECT_EQ(Listing(folder), before) << where;  // no temporary file left
        ExpectSlotsEmpty();
    }
}

// Killed at each step of its save, a conversion leaves the old file or no
// file, and at most its temporary file .tav-<pid>-<HEX>.tmp: beside the
// final file (through links) over an existing one, in the destination's
// folder for a new one.
TEST_F(Conversion, KilledSavesLeaveTheOldFileOrNone) {
    const std::string source = Picture("in.bmp", 50, 50);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const struct {
        const char* point;
        bool existing;
    } cases[] = {
        {"destination open", true}, {"GetFinalPathNameByHandleW", true},
        {"temporary open", true},   {"WriteFile", true},
        {"temporary close", true},  {"ReplaceFileW", true},
        {"destination open", false}, {"temporary open", false},
        {"WriteFile", false},        {"CloseHandle", false},
        {"MoveFileExW", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string where = std::string(c.point) + (c.existing ? ", over a file" : ", a new file");
        const std::string folder = dir.File("kill" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/real").c_str(), 0755), 0);
        const std::string out = folder + "/out.jpg", final = folder + "/real/out.jpg";
        if (c.existing) {
            WriteFile(final, old);
            ASSERT_EQ(symlink("real/out.jpg", out.c_str()), 0);
        }
        const pid_t child = fork();
        if (child == 0) {
            seam::Reset();
            seam::Kill(c.point);
            Convert(source, out);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where << ": never reached";

        std::set<std::string> left = Listing(folder + "/real"), outside = Listing(folder);
        if (c.existing) {
            EXPECT_EQ(ReadFile(final), old) << where;
            left.erase("out.jpg");
        } else {
            std::swap(left, outside);
            left.erase("real");
        }
        const std::set<std::string> expected =
            c.existing ? std::set<std::string>{"out.jpg", "real"} : std::set<std::string>{};
        EXPECT_EQ(outside, expected) << where << ": nothing but the temporary file, and only there";
        EXPECT_LE(left.size(), 1u) << where;
        const std::string start = ".tav-" + std::to_string(child) + "-";
        for (const std::string& name : left) {
            const std::string hex = name.substr(std::min(name.size(), start.size()));
            EXPECT_TRUE(name.compare(0, start.size(), start) == 0 && hex.size() > 4 &&
                        hex.compare(hex.size() - 4, 4, ".tmp") == 0 &&
                        hex.substr(0, hex.size() - 4).find_first_not_of("0123456789ABCDEF") == std::string::npos)
                << where << ": " << name;
        }
    }
}

TEST_F(Conversion, PictureWhoseCanvasCannotExistIsRefusedAtLoad) {
    // One row, a side longer than any square canvas can have.
    const int side = MaxCanvasSide() + 1;
    WriteFile(dir.File("wide.png"), MakePng(side, 1, [](int, int) { return Rgba{0, 0, 0, 255}; }));
    const int sections = seam::CallCount("CreateDIBSection");
    EXPECT_EQ(Convert(dir.File("wide.png"), dir.File("out.jpg")), 0);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(dir.File("wide.png")), u"hBmp"}));
    EXPECT_EQ(seam::CallCount("CreateDIBSection"), sections);  // not even the decoded bitmap was made
    EXPECT_FALSE(FileExists(dir.File("out.jpg")));
    ExpectSlotsEmpty();
}

TEST_F(Conversion, ReplacingKeepsPermissionsAndFollowsLinks) {
    const std::string source = Picture("in.bmp", 20, 20);
    WriteFile(dir.File("kept.jpg"), {'x'});
    ASSERT_EQ(chmod(dir.File("kept.jpg").c_str(), 0640), 0);
    ASSERT_EQ(Convert(source, dir.File("kept.jpg")), 1);
    struct stat st;
    ASSERT_EQ(stat(dir.File("kept.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    mkdir(dir.File("real").c_str(), 0755);
    WriteFile(dir.File("real/target.jpg"), {'x'});
    ASSERT_EQ(symlink("real/target.jpg", dir.File("link.jpg").c_str()), 0);
    ASSERT_EQ(Convert(source, dir.File("link.jpg")), 1);
    ASSERT_EQ(lstat(dir.File("link.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Decoded d;
    ASSERT_TRUE(DecodeFile(dir.File("real/target.jpg"), d));
    EXPECT_EQ(d.width, 500);
}

TEST_F(Conversion, StepFailuresShowTheirMessage) {
    const std::string source = Picture("in.bmp", 900, 600);
    struct Case {
        const char* point;
        std::vector<std::u16string> messages;
    } cases[] = {
        {"decoded section", {U16(source), u"hBmp"}},
        {"new", {u"bClone"}},  // the clone's NDib
        {"clone section", {u"bClone"}},
        {"clone pixel read", {u"bClone"}},
        {"canvas section", {u"bMakeTemp"}},
        {"square section", {u"bMakeSquare"}},
        {"StretchDIBits", {u"bMakeSquare"}},
    };
    for (const Case& c : cases) {
        seam::Reset();
        seam::RecordMessageBoxes(true);
        seam::Fail(c.point);
        EXPECT_EQ(Convert(source, dir.File("out.jpg")), 0) << c.point;
        EXPECT_EQ(Boxes(), c.messages) << c.point;
        EXPECT_FALSE(FileExists(dir.File("out.jpg")));
        ExpectSlotsEmpty();
    }
}

}  // namespace
