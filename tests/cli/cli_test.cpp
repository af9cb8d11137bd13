#include <gtest/gtest.h>
#include <sys/wait.h>

#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

using namespace testing_support;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the command with its output captured, arguments quoted for the shell.
Outcome Tavrel(const std::vector<std::string>& args) {
    TempDir dir;
    std::string command = "'" + std::string(TAVREL_CLI_PATH) + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >" + dir.File("out") + " 2>" + dir.File("err") + " </dev/null";
    int raw = std::system(command.c_str());
    auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(ReadFile(dir.File("out"))), text(ReadFile(dir.File("err")))};
}

TEST(Cli, UsageErrorsExitTwoWithAUsageLine) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"only-one"}, {"a", "b", "300", "extra"}, {"a", "b", "abc"}, {"a", "b", "0"}, {"a", "b", "-5"},
        {"a", "b", "99999999999"}, {"--bogus"}, {"a\xff", "b"}};
    for (const auto& args : cases) {
        Outcome r = Tavrel(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("usage: tavrel SRC DST [SIDE]\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(Cli, HelpAndVersion) {
    Outcome help = Tavrel({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: tavrel SRC DST [SIDE]"), std::string::npos);
    Outcome version = Tavrel({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tavrel ", 0), 0u);
}

TEST(Cli, FailedConversionExitsOneWithTheMessages) {
    TempDir dir;
    const std::string source = dir.File("n\xC3\xA4me.png");
    Outcome r = Tavrel({source, dir.File("out.jpg"), "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Tavrel: " + source + "\nTavrel: hBmp\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(FileExists(dir.File("out.jpg")));
}

// The shared library opens libtiff itself on the first TIFF: through the real
// host, a TIFF must convert like any other picture.
TEST(Cli, ConvertsATiffThroughTheSharedLibrary) {
    TempDir dir;
    const std::string source = dir.File("band.tif"), out = dir.File("band.jpg");
    TIFF* t = TIFFOpen(source.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const uint32_t w = 40, h = 20;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<uint8_t> row(w * 3);
    for (uint32_t x = 0; x < w; ++x) row[x * 3] = 200, row[x * 3 + 1] = 30, row[x * 3 + 2] = 40;
    for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    TIFFClose(t);

    Outcome r = Tavrel({source, out, "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    Decoded d;
    ASSERT_TRUE(DecodeFile(out, d));
    ASSERT_EQ(d.width, 100);  // not enlarged: centred on the white 100 x 100 square
    EXPECT_LT(Distance(d.At(50, 50), Rgb{200, 30, 40}), 12);  // the band, rows 40..59
    EXPECT_LT(Distance(d.At(50, 35), Rgb{255, 255, 255}), 12);  // white above it
}

}  // namespace
