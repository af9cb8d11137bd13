// Batch mode's memory budget: each picture's need read by a worker from the
// picture's own header, admitted in turn, what workers keep between pictures
// counted, and each worker held to its share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/limits.h"
#include "host.h"
#include "jpeg_writer.h"
#include "support.h"

using namespace cli_host;
using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FlatPng(int w, int h) { return MakePng(w, h, [](int, int) { return Rgba{90, 90, 90, 255}; }); }

// An icon whose directory says 16 x 16 and whose picture, a 1-bit DIB with
// its mask, says `side` x `side` for itself.
Bytes IconLargerThanItsDirectory(uint32_t side) {
    const uint32_t stride = (side + 31) / 32 * 4;
    Bytes dib(40 + 8 + 2 * size_t(stride) * side, 0);
    Put32LE(dib, 0, 40);
    Put32LE(dib, 4, side);
    Put32LE(dib, 8, 2 * side);
    Put16LE(dib, 12, 1);
    Put16LE(dib, 14, 1);
    Put32LE(dib, 32, 2);
    for (size_t i = 44; i < 47; ++i) dib[i] = 0xFF;  // the second palette entry: white
    Bytes f(22, 0);
    Put16LE(f, 2, 1);
    Put16LE(f, 4, 1);
    f[6] = f[7] = 16;
    Put16LE(f, 10, 1);
    Put16LE(f, 12, 1);
    Put32LE(f, 14, uint32_t(dib.size()));
    Put32LE(f, 18, 22);
    f.insert(f.end(), dib.begin(), dib.end());
    return f;
}

// A grey JPEG with one junk byte before its frame header, which libjpeg
// skips with a warning.
Bytes JpegWithJunkBeforeItsFrame(int side) {
    JpegRecipe r;
    r.width = r.height = side;
    r.components = 1;
    r.in = JCS_GRAYSCALE;
    Bytes bytes = EncodeJpegRows(r, [&](int, uint8_t* row) { std::memset(row, 100, size_t(side)); });
    for (size_t i = 2; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes.insert(bytes.begin() + long(i), 0x00);
            break;
        }
    return bytes;
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Pictures whose size a second reading of their headers got wrong: the need
// comes from the library's own reader, so two of some 32M each never run
// together where there is room for one (80M leaves some 58M beside two
// workers), and where there is no room for one (40M leaves some 29M beside
// one worker) they are refused before the library is asked.
TEST(Budget, TheNeedComesFromThePicturesOwnHeader) {
    const struct {
        const char* name;
        std::function<Bytes()> make;
    } cases[] = {
        {"ico", [] { return IconLargerThanItsDirectory(1500); }},
        {"jpg", [] { return JpegWithJunkBeforeItsFrame(1500); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeHost host;
        const std::string a = dir.File(std::string("wait-a.") + c.name), b = dir.File(std::string("wait-b.") + c.name);
        WriteFile(a, c.make());
        WriteFile(b, c.make());
        const pid_t tavrel = Start({"-j", "2", "--memory-limit", "80M", "-o", dir.File("out"), a, b}, dir.File("err"),
                                   "", "/dev/null", host.program());
        const std::string seen = AwaitWhileRunning(tavrel, {a + ".waiting", b + ".waiting"});
        ASSERT_NE(seen, "") << Slurp(dir.File("err"));
        const std::string first = seen == a + ".waiting" ? a : b, second = first == a ? b : a;
        // Time for the other worker to take the second picture, were it allowed to: it must not be.
        usleep(200000);
        EXPECT_FALSE(FileExists(second + ".waiting"));
        WriteFile(first + ".go", {'g', 'o'});
        ASSERT_NE(AwaitWhileRunning(tavrel, {second + ".waiting"}), std::string()) << Slurp(dir.File("err"));
        WriteFile(second + ".go", {'g', 'o'});
        EXPECT_EQ(Wait(tavrel), 0) << Slurp(dir.File("err"));

        unlink((a + ".waiting").c_str());
        const Result refused =
            Tavrel({"-j", "1", "--memory-limit", "40M", "-o", dir.File("out2"), a}, "", "/dev/null", host.program());
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("tavrel: failed: " + a + ": needs about "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(" of memory; the limit of 40M leaves "), std::string::npos) << refused.err;
        EXPECT_FALSE(FileExists(a + ".waiting"));  // the library was not asked
    }
}

// The next picture waits for room in its turn: a small one that would fit
// beside the picture in hand does not pass the large one waiting before it.
// The two large ones are read at once, so either may go first.
TEST(Budget, PicturesAreAdmittedInTurn) {
    TempDir dir;
    FakeHost host;
    const std::string big1 = dir.File("wait-1.png"), big2 = dir.File("wait-2.png"), small = dir.File("small.bmp");
    WriteFile(big1, FlatPng(1500, 1500));
    WriteFile(big2, FlatPng(1500, 1500));
    WriteFile(small, MakeBmp24(30, 30, [](int, int) { return Rgb{1, 2, 3}; }));
    // Largest file first: the small one is read last.
    ASSERT_GT(ReadFile(big2).size(), ReadFile(small).size());
    const std::string out = dir.File("out");
    const pid_t tavrel =
        Start({"-j", "2", "--memory-limit", "80M", "-o", out, big1, big2, small}, dir.File("err"), "", "/dev/null",
              host.program());
    const std::string seen = AwaitWhileRunning(tavrel, {big1 + ".waiting", big2 + ".waiting"});
    ASSERT_NE(seen, "") << Slurp(dir.File("err"));
    const std::string first = seen == big1 + ".waiting" ? big1 : big2, second = first == big1 ? big2 : big1;
    // Time for the small one to be read and passed through, were it allowed to.
    usleep(200000);
    EXPECT_FALSE(FileExists(out + "/small.jpg"));
    EXPECT_FALSE(FileExists(second + ".waiting"));
    WriteFile(first + ".go", {'g', 'o'});
    ASSERT_NE(AwaitWhileRunning(tavrel, {second + ".waiting"}), std::string()) << Slurp(dir.File("err"));
    WriteFile(second + ".go", {'g', 'o'});
    EXPECT_EQ(Wait(tavrel), 0) << Slurp(dir.File("err"));
    EXPECT_TRUE(FileExists(out + "/small.jpg"));
}

// A worker holds memory between pictures (the library keeps freed pixel
// blocks): when the next picture would not fit beside it, the worker ends,
// which hands the memory back, and a fresh one converts the picture; when
// it fits, the worker and what it keeps stay.
TEST(Budget, WhatAWorkerKeepsCountsAgainstTheBudget) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer's own memory hides what a worker keeps: not counted there";
    for (const char* limit : {"70M", "1G"}) {
        SCOPED_TRACE(limit);
        const bool room = std::string(limit) == "1G";
        TempDir dir;
        FakeHost host;
        // One worker: 70M leaves some 60M beside it, room for the first picture
        // (some 54M), which keeps 40M of it; the kept 40M and the next
        // picture's 32M do not fit together.
        const std::string keep = dir.File("keep.png"), next = dir.File("wait.png");
        WriteFile(keep, FlatPng(2500, 2500));
        WriteFile(next, FlatPng(1500, 1500));
        ASSERT_GT(ReadFile(keep).size(), ReadFile(next).size());
        const pid_t tavrel =
            Start({"-j", "1", "--memory-limit", limit, "-o", dir.File("out"), keep, next}, dir.File("err"), "",
                  "/dev/null", host.program());
        ASSERT_NE(AwaitWhileRunning(tavrel, {next + ".waiting"}), std::string()) << Slurp(dir.File("err"));
        EXPECT_EQ(FileExists(keep + ".handed-back"), !room);
        WriteFile(next + ".go", {'g', 'o'});
        EXPECT_EQ(Wait(tavrel), 0) << Slurp(dir.File("err"));
        EXPECT_TRUE(FileExists(keep + ".handed-back"));  // the run's end ends every worker
    }
}

// A picture whose estimate is wrong (here made a tenth of itself) fails
// alone, at its worker's share, with that reason, and leaves no file; the
// worker's limit is lifted again for the next picture, and the same picture
// converts under its true estimate.
TEST(Budget, AWorkersShareStopsAPictureWhoseEstimateIsWrong) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no data limit there";
    TempDir dir;
    const std::string big = dir.File("big.png"), small = dir.File("small.bmp"), out = dir.File("out");
    WriteFile(big, FlatPng(3000, 3000));
    WriteFile(small, MakeBmp24(30, 30, [](int, int) { return Rgb{200, 20, 20}; }));
    ASSERT_GT(ReadFile(big).size(), ReadFile(small).size());  // the big one first, in the same worker
    const Result wrong =
        Tavrel({"-j", "1", "-o", out, big, small}, "", "/dev/null", TAVREL_CLI_PATH, "TAVREL_TEST_ESTIMATE_PERCENT=10");
    EXPECT_EQ(wrong.status, 1) << wrong.err;
    EXPECT_NE(wrong.err.find("tavrel: failed: " + big + ": "), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find(" (needed more memory than its estimate of "), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("tavrel: 1 converted, 0 skipped, 1 failed"), std::string::npos) << wrong.err;
    EXPECT_FALSE(FileExists(out + "/big.jpg"));
    Decoded d;
    ASSERT_TRUE(DecodeFile(out + "/small.jpg", d));
    EXPECT_EQ(d.width, 500);

    const Result right = Tavrel({"-j", "1", "-o", out, big, small});
    EXPECT_EQ(right.status, 0) << right.err;
    ASSERT_TRUE(DecodeFile(out + "/big.jpg", d));
    EXPECT_EQ(d.width, 500);
}

// A picture refused from its header gives the limit it breaks, as the
// worker's read found it; here the canvas, which the library checks at its load.
TEST(Budget, ARefusedPictureFailsWithTheLimitItBreaks) {
    TempDir dir;
    const std::string wide = dir.File("wide.png");
    WriteFile(wide, FlatPng(30000, 2));
    const Result r = Tavrel({"-o", dir.File("out"), wide});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavrel: failed: " + wide + ": hBmp (" +
                         limits::RefusalText(limits::Refusal::Canvas) + ")\n"),
              std::string::npos)
        << r.err;
}

}  // namespace

// Sizes as a cluster's settings give them, fractions among them ("1.3G"),
// in powers of 1024 and rounded down to a byte; a fraction of a byte, or
// one without a suffix, is no size.
TEST(Budget, MemoryLimitsTakeDecimalSizes) {
    TempDir dir;
    WriteFile(dir.File("huge.png"), FlatPng(2000, 2000));  // some 40M, more than any of these leaves
    const struct {
        const char* size;
        const char* shown;  // as the refusal gives the limit
    } accepted[] = {
        {"0.046875G", "the limit of 48M leaves 38M beside the workers"},
        {"49152K", "the limit of 48M leaves 38M beside the workers"},
        {"0.04G", "the limit of 41M leaves "},  // 42,949,672 bytes
        {"0.0000457763671875T", "the limit of 48M leaves 38M beside the workers"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.size);
        const Result r = Tavrel({"-j", "1", "--memory-limit", c.size, "-o", dir.File("out"), dir.File("huge.png")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(" of memory; ") + c.shown), std::string::npos) << r.err;
    }
    for (const char* size : {"1.5", ".5G", "1.G", "1.5.2G", "1,5G", "0.0000000001K", "1.5GB", "-0.5G"}) {
        SCOPED_TRACE(size);
        const Result r = Tavrel({"--memory-limit", size, "-o", dir.File("refused"), dir.File("huge.png")});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("tavrel: SIZE must be a positive number of bytes"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(FileExists(dir.File("refused")));
}
