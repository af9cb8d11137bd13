// Every input that ever found a fault (tests/regressions/<format>/) goes
// through the format table, its own format's decoder and the bitmap path
// again. Each must end as a picture or a clean refusal, in bounded time, and
// leave no platform object behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/bridge.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/posix/seam/seam.h"
#include "support.h"

using namespace testing_support;

namespace {

const std::string kRegressions = std::string(TAVREL_FIXTURES) + "/../regressions";

struct Input {
    std::string format;  // the folder: a name in the format table
    std::string path;
};

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsNote(const std::string& name) {
    auto ends = [&](const char* s) {
        const size_t n = std::strlen(s);
        return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
    };
    return ends(".txt") || ends(".md");
}

std::vector<Input> Inputs() {
    std::vector<Input> inputs;
    for (const std::string& format : Entries(kRegressions))
        for (const std::string& name : Entries(kRegressions + "/" + format))
            if (!IsNote(name)) inputs.push_back({format, kRegressions + "/" + format + "/" + name});
    return inputs;
}

const imaging::Format* FormatNamed(const std::string& name) {
    size_t count = 0;
    const imaging::Format* formats = imaging::Formats(&count);
    for (size_t i = 0; i < count; ++i)
        if (name == formats[i].name) return &formats[i];
    return nullptr;
}

// A usable result is a whole picture; anything else leaves the picture empty.
void ExpectPictureOrRefusal(imaging::DecodeResult r, const imaging::Picture& p) {
    // A refusal says why: a limit's as TooLarge and only then.
    if (r == imaging::DecodeResult::Invalid || r == imaging::DecodeResult::TooLarge) {
        EXPECT_NE(p.refusal, limits::Refusal::None);
        EXPECT_EQ(limits::IsLimit(p.refusal), r == imaging::DecodeResult::TooLarge) << limits::RefusalName(p.refusal);
    }
    if (!imaging::Usable(r)) {
        EXPECT_EQ(p.pixels.data(), nullptr);
        EXPECT_EQ(p.width, 0u);
        EXPECT_EQ(p.height, 0u);
        return;
    }
    ASSERT_NE(p.pixels.data(), nullptr);
    EXPECT_TRUE(imaging::DimensionsAllowed(p.width, p.height)) << p.width << " x " << p.height;
    const size_t rowBytes = size_t(p.width) * p.BytesPerPixel();
    EXPECT_GE(p.stride, rowBytes);
    EXPECT_GE(p.pixels.size(), p.stride * (p.height - 1) + rowBytes);
}

std::array<long, 5> LiveObjects() {
    return {seam::Counter("gdi.objects"), seam::Counter("gdi.dcs"), seam::Counter("gdiplus.images"),
            seam::Counter("ole.streams"), seam::Counter("heap.blocks")};
}

class Regressions : public ::testing::Test {
protected:
    void SetUp() override {
        seam::Reset();
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    }
    void TearDown() override { GdiplusShutdown(token_); }

private:
    ULONG_PTR token_ = 0;
};

TEST_F(Regressions, EveryInputEndsAsAPictureOrACleanRefusal) {
    const std::vector<Input> inputs = Inputs();
    ASSERT_FALSE(inputs.empty()) << "no inputs under " << kRegressions;
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.path);
        const imaging::Format* own = FormatNamed(input.format);
        ASSERT_NE(own, nullptr) << "folder " << input.format << " names no format";
        const std::vector<uint8_t> bytes = ReadFile(input.path);
        ASSERT_FALSE(bytes.empty());
        const auto before = LiveObjects();

        imaging::Picture picture;
        imaging::DecodeResult r = imaging::DecodePicture(bytes.data(), bytes.size(), picture);
        ExpectPictureOrRefusal(r, picture);
        picture = imaging::Picture();
        r = own->decode(bytes.data(), bytes.size(), picture);
        ExpectPictureOrRefusal(r, picture);
        picture = imaging::Picture();

        if (HBITMAP bitmap = DecodeImageBytes(bytes.data(), UINT(bytes.size()))) {
            BITMAP bm;
            ASSERT_EQ(GetObjectW(bitmap, sizeof(bm), &bm), int(sizeof(bm)));
            EXPECT_GT(bm.bmWidth, 0);
            EXPECT_GT(bm.bmHeight, 0);
            EXPECT_EQ(bm.bmBitsPixel, 24);
            DeleteObject(bitmap);
        }

        EXPECT_EQ(LiveObjects(), before);
    }
}

TEST(RegressionNotes, EveryFolderSaysWhatItsInputsFound) {
    // An input nobody can explain is one nobody can judge when it fails.
    for (const std::string& format : Entries(kRegressions)) {
        SCOPED_TRACE(format);
        const std::string notes = kRegressions + "/" + format + "/README.txt";
        ASSERT_TRUE(FileExists(notes));
        const std::vector<uint8_t> text = ReadFile(notes);
        const std::string readme(text.begin(), text.end());
        for (const std::string& name : Entries(kRegressions + "/" + format)) {
            if (IsNote(name)) continue;
            EXPECT_NE(readme.find(name), std::string::npos) << name << " is not described";
        }
    }
}

}  // namespace
