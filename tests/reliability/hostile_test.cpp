// Hostile input through the whole library: pictures that declare huge sizes,
// damaged files, awkward paths. Each must end in a picture or a clean refusal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "Tavrel.h"
#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {


std::vector<uint8_t> Bmp(uint32_t w, uint32_t h) {
    std::vector<uint8_t> f = MakeBmp24(1, 1, [](int, int) { return Rgb{1, 2, 3}; });
    Put32LE(f, 18, w);
    Put32LE(f, 22, h);
    return f;
}

std::vector<uint8_t> Png(uint32_t w, uint32_t h) {
    std::vector<uint8_t> f = MakePng(1, 1, [](int, int) { return Rgba{1, 2, 3, 255}; });
    Put32BE(f, 16, w);
    Put32BE(f, 20, h);
    Put32BE(f, 29, Crc32(f.data() + 12, 17));
    return f;
}

std::vector<uint8_t> Jpeg(uint32_t w, uint32_t h) {
    const uint8_t px[3 * 8 * 8] = {};
    std::vector<uint8_t> f;
    EXPECT_TRUE(imaging::EncodeJpeg(px, 24, 8, 8, 90, f));
    return WithJpegSize(f, w, h);
}

std::vector<uint8_t> Gif(uint32_t w, uint32_t h) {
    std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                              0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};
    Put16LE(f, 6, w);
    Put16LE(f, 8, h);
    Put16LE(f, 24, w);
    Put16LE(f, 26, h);
    return f;
}

std::vector<uint8_t> Tiff(uint32_t w, uint32_t h) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry entries[] = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                             {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 4, 1, h}, {279, 4, 1, 1}};
    const size_t n = sizeof(entries) / sizeof(entries[0]);
    std::vector<uint8_t> f(8 + 2 + 12 * n + 4, 0);
    f[0] = 'I';
    f[1] = 'I';
    Put16LE(f, 2, 42);
    Put32LE(f, 4, 8);
    Put16LE(f, 8, uint16_t(n));
    for (size_t i = 0; i < n; ++i) {
        const size_t at = 10 + 12 * i;
        Put16LE(f, at, entries[i].tag);
        Put16LE(f, at + 2, entries[i].type);
        Put32LE(f, at + 4, entries[i].count);
        if (entries[i].type == 3)
            Put16LE(f, at + 8, entries[i].value);
        else
            Put32LE(f, at + 8, entries[i].value);
    }
    return f;
}

std::vector<uint8_t> Webp(uint32_t w, uint32_t h) {
    // An extended header whose canvas is the declared size, then a 1 x 1 lossless frame.
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                              0,   0,   0,   0,   0, 0, 0, 0, 0,   0,   'V', 'P', '8', 'L', 5, 0, 0, 0, 0x2F, 0,
                              0,   0,   0,   0};
    const uint32_t cw = w - 1, ch = h - 1;
    f[24] = uint8_t(cw);
    f[25] = uint8_t(cw >> 8);
    f[26] = uint8_t(cw >> 16);
    f[27] = uint8_t(ch);
    f[28] = uint8_t(ch >> 8);
    f[29] = uint8_t(ch >> 16);
    Put32LE(f, 4, uint32_t(f.size() - 8));
    return f;
}

std::vector<uint8_t> Ico(uint32_t w, uint32_t h) {
    std::vector<uint8_t> f(22 + 40 + 16, 0);
    Put16LE(f, 2, 1);
    Put16LE(f, 4, 1);
    f[6] = 16;  // the directory claims 16 x 16
    f[7] = 16;
    Put16LE(f, 10, 1);
    Put16LE(f, 12, 32);
    Put32LE(f, 14, 40 + 16);
    Put32LE(f, 18, 22);
    Put32LE(f, 22, 40);
    Put32LE(f, 26, w);
    Put32LE(f, 30, 2 * h);  // colour rows plus mask rows
    Put16LE(f, 34, 1);
    Put16LE(f, 36, 32);
    return f;
}

long PeakKilobytes() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

class Hostile : public ConverterTest {
protected:
    TempDir dir;
};

TEST_F(Hostile, HugeDeclaredPicturesAreRefusedQuicklyAndSmall) {
    using Maker = std::vector<uint8_t> (*)(uint32_t, uint32_t);
    // Every format of the list needs its maker above, by the list's Name.
    const std::pair<const char*, Maker> formats[] = {
#define TAVREL_FORMAT(Name, name, ext) {ext, Name},
#include "platform/posix/gdiplus/codecs/formats.def"
#undef TAVREL_FORMAT
    };
    const std::pair<uint32_t, uint32_t> sizes[] = {{60000, 60000}, {16385, 16384}};  // the second just over 2^28 pixels
    for (const auto& [ext, make] : formats)
        for (const auto& [w, h] : sizes) {
            const std::string source = dir.File("huge." + std::string(ext));
            WriteFile(source, make(w, h));
            seam::Reset();
            seam::RecordMessageBoxes(true);
            const long before = PeakKilobytes();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Convert(source, dir.File("out.jpg")), 0) << ext << " " << w << "x" << h;
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"})) << ext << " " << w << "x" << h;
            // Refused from the header: nothing near the picture's size was
            // allocated (a wall-clock bound would depend on the machine).
            EXPECT_LT(PeakKilobytes() - before, 32 * 1024) << ext << ": grew the peak by KB";
            std::printf("  %-4s %5ux%-5u refused in %.1f ms\n", ext, w, h, seconds * 1000);
        }
}

TEST_F(Hostile, ALongThinPictureIsRefusedCleanly) {
    // 1 x 27000: its square canvas would need 27000 * 27000 * 3 bytes, past
    // 2^31. It is refused at the load, before any bitmap is made.
    const std::string source = dir.File("thin.bmp");
    WriteFile(source, MakeBmp24(1, 27000, [](int, int) { return Rgb{9, 9, 9}; }));
    const int sections = seam::CallCount("CreateDIBSection");
    const long before = PeakKilobytes();
    EXPECT_EQ(Convert(source, dir.File("out.jpg")), 0);
    EXPECT_EQ(seam::CallCount("CreateDIBSection"), sections);
    EXPECT_LT(PeakKilobytes() - before, 32 * 1024) << "grew the peak by KB";  // no attempt at the canvas
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(source), u"hBmp"}));
    EXPECT_FALSE(FileExists(dir.File("out.jpg")));
}

// Decodes and checks the result is a usable bitmap or nothing.
// A refusal always says why, a limit's as TooLarge and only then; a
// usable result says nothing.
void ExpectNamed(imaging::DecodeResult r, limits::Refusal why, const std::string& what) {
    if (r == imaging::DecodeResult::Invalid || r == imaging::DecodeResult::TooLarge) {
        EXPECT_NE(why, limits::Refusal::None) << what;
        EXPECT_EQ(limits::IsLimit(why), r == imaging::DecodeResult::TooLarge) << what << ": " << limits::RefusalName(why);
    } else {
        EXPECT_EQ(why, limits::Refusal::None) << what;
    }
}

void DecodeOrRefuse(const std::vector<uint8_t>& bytes, const std::string& what) {
    imaging::Header header;
    const imaging::DecodeResult read = imaging::ReadPictureHeader(bytes.data(), bytes.size(), header);
    ExpectNamed(read, header.refusal, what + " (header)");
    imaging::Picture picture;
    const imaging::DecodeResult decoded = imaging::DecodePicture(bytes.data(), bytes.size(), picture);
    ExpectNamed(decoded, picture.refusal, what);
    HBITMAP bitmap = DecodeImageBytes(bytes.data(), UINT(bytes.size()));
    if (!bitmap) return;
    BITMAP bm;
    ASSERT_EQ(GetObjectW(bitmap, sizeof(bm), &bm), int(sizeof(bm))) << what;
    EXPECT_GT(bm.bmWidth, 0) << what;
    EXPECT_GT(bm.bmHeight, 0) << what;
    EXPECT_EQ(bm.bmBitsPixel, 24) << what;
    DeleteObject(bitmap);
}

TEST(Damaged, TruncatedAndBitFlippedFixturesDecodeOrAreRefused) {
    seam::Reset();
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
    const long objects = seam::Counter("gdi.objects"), images = seam::Counter("gdiplus.images");
    const std::vector<std::string> files = FixtureFiles();
    ASSERT_GE(files.size(), 7u);
    std::mt19937 random(12345);
    for (const std::string& file : files) {
        const std::vector<uint8_t> bytes = ReadFile(file);
        const size_t step = bytes.size() / 24 + 1;
        for (size_t cut = 0; cut < bytes.size(); cut += step)
            DecodeOrRefuse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut), file + " cut at " + std::to_string(cut));
        for (int flip = 0; flip < 48; ++flip) {
            std::vector<uint8_t> damaged = bytes;
            for (int k = 0; k < 1 + flip % 4; ++k) damaged[random() % damaged.size()] ^= uint8_t(1u << (random() % 8));
            DecodeOrRefuse(damaged, file + " flip " + std::to_string(flip));
        }
    }
    EXPECT_EQ(seam::Counter("gdi.objects"), objects);
    EXPECT_EQ(seam::Counter("gdiplus.images"), images);
    GdiplusShutdown(token);
}

TEST_F(Hostile, AwkwardPaths) {
    const std::string picture = dir.File("in.bmp");
    WriteFile(picture, MakeBmp24(30, 20, [](int, int) { return Rgb{50, 100, 150}; }));
    // Names beyond the 16-bit range arrive as surrogate pairs and survive.
    const std::string wide = dir.File("\xF0\x9F\x93\xB7 caf\xC3\xA9 \xE6\x97\xA5.bmp");
    WriteFile(wide, ReadFile(picture));
    EXPECT_EQ(Convert(wide, dir.File("\xF0\x9F\x96\xBC out.jpg")), 1);
    EXPECT_TRUE(FileExists(dir.File("\xF0\x9F\x96\xBC out.jpg")));

    // A path longer than the system takes.
    std::string longPath = dir.path() + "/";
    for (int i = 0; i < 40; ++i) longPath += std::string(200, 'a') + "/";
    longPath += "x.bmp";
    EXPECT_EQ(Convert(longPath, dir.File("long.jpg")), 0);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{U16(longPath), u"hBmp"}));

    seam::Reset();
    seam::RecordMessageBoxes(true);
    mkdir(dir.File("afolder").c_str(), 0755);
    EXPECT_EQ(Convert(picture, dir.File("afolder")), 0);
    EXPECT_EQ(Boxes(), (std::vector<std::u16string>{u"bSaveSquare"}));
    struct stat st;
    ASSERT_EQ(stat(dir.File("afolder").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Hostile, FolderWithoutWritePermission) {
    if (geteuid() != 0 && access("/", W_OK) == 0) GTEST_SKIP() << "cannot drop to a user without the permission";
    const std::string locked = dir.File("locked");
    mkdir(locked.c_str(), 0555);
    const std::string picture = dir.File("in.bmp");
    WriteFile(picture, MakeBmp24(10, 10, [](int, int) { return Rgb{1, 2, 3}; }));
    chmod(dir.path().c_str(), 0755);
    chmod(picture.c_str(), 0644);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As an unprivileged user the folder really refuses the write.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        if (access(locked.c_str(), W_OK) == 0) _exit(4);
        const int r = ConvertSquareJpegImage(U16(picture).c_str(), U16(locked + "/out.jpg").c_str(), 0);
        const auto boxes = seam::MessageBoxes();
        _exit(r == 0 && boxes.size() == 1 && boxes[0] == u"bSaveSquare" ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "no unprivileged user to test as";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    DIR* d = opendir(locked.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++entries;
    closedir(d);
    EXPECT_EQ(entries, 0);
}

}  // namespace
