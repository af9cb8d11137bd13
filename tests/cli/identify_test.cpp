// tavrel --identify: one JSON line a file, from the same header read the
// library makes before it decodes, with the reason a failed load would give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "support.h"

using namespace testing_support;
using cli_host::Tavrel;

namespace {

std::vector<uint8_t> Png(int w, int h) { return MakePng(w, h, [](int, int) { return Rgba{10, 20, 30, 255}; }); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

TEST(Identify, EachFileGetsOneLineWithWhatTheLibraryWouldMakeOfIt) {
    TempDir dir;
    WriteFile(dir.File("ok.png"), Png(13, 17));
    WriteFile(dir.File("ok.bmp"), MakeBmp24(9, 4, [](int, int) { return Rgb{1, 2, 3}; }));
    WriteFile(dir.File("notes.txt"), {'h', 'i', '\n'});
    WriteFile(dir.File("empty.png"), {});
    std::vector<uint8_t> cut = Png(8, 8);
    cut.resize(20);  // inside IHDR
    WriteFile(dir.File("cut.png"), cut);
    std::vector<uint8_t> crc = Png(8, 8);
    crc[16] ^= 1;  // IHDR's width, its checksum left as it was
    WriteFile(dir.File("crc.png"), crc);
    WriteFile(dir.File("wide.png"), Png(26755, 1));
    const struct {
        std::string name, line;
    } cases[] = {
        {"ok.png", R"("status":"picture","format":"png","width":13,"height":17,"orientation":1,"decode_bytes":)"},
        {"ok.bmp", R"("status":"picture","format":"bmp","width":9,"height":4,)"},
        {"notes.txt", R"("status":"not-a-picture","format":null,"reason":"not_a_picture","text":"not a known picture format"})"},
        {"empty.png", R"("status":"not-read","format":null,"reason":null,"text":"empty"})"},
        {"missing.png", R"("status":"not-read","format":null,"reason":null,"text":"no such file"})"},
        {"cut.png", R"("status":"damaged","format":"png","reason":"header_cut",)"},
        {"crc.png", R"("status":"damaged","format":"png","reason":"bad_crc","text":"IHDR chunk: bad CRC, damaged after it was written"})"},
        {"wide.png", R"("status":"refused","format":"png","reason":"canvas","text":"26755 x 1 pixels: longer side over 26,754 pixels)"},
    };
    std::vector<std::string> args = {"--identify"};
    for (const auto& c : cases) args.push_back(dir.File(c.name));
    const cli_host::Result r = Tavrel(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(lines[i].rfind("{\"source\":\"" + dir.File(cases[i].name) + "\",", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(cases[i].line), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].back(), '}');
    }
}

TEST(Identify, ExitsZeroOnlyWhenEveryFileIsAPicture) {
    TempDir dir;
    WriteFile(dir.File("-a.png"), Png(3, 3));
    WriteFile(dir.File("b.txt"), {'x'});
    // "--" lets a name start with "-".
    cli_host::Result r = Tavrel({"--identify", "--", "-a.png"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 1u);
    r = Tavrel({"--identify", "-a.png", "b.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.out).size(), 2u);
    r = Tavrel({"--identify"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: tavrel --identify FILE..."), std::string::npos) << r.err;
}

}  // namespace
