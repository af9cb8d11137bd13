#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jpeg_writer.h"
#include "shared/limits.h"
#include "profiles.h"
#include "support.h"
#include "tiff_writer.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the command with its output captured, arguments quoted for the shell.
// GCC 12's LeakSanitizer crashes scanning the dynamic TLS of a library the
// host loaded with dlopen (libjpeg's, once a JPEG is decoded), so the child's
// leak check leaves TLS out, and does not list the suppressions it used on
// standard error; without the sanitizers the variable does nothing.
Outcome Tavrel(const std::vector<std::string>& args) {
    TempDir dir;
    std::string command =
        "LSAN_OPTIONS=\"${LSAN_OPTIONS:+$LSAN_OPTIONS:}use_tls=0:print_suppressions=0\" '" + std::string(TAVREL_CLI_PATH) + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >" + dir.File("out") + " 2>" + dir.File("err") + " </dev/null";
    int raw = std::system(command.c_str());
    auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(ReadFile(dir.File("out"))), text(ReadFile(dir.File("err")))};
}

TEST(Cli, UsageErrorsExitTwoWithAUsageLine) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"only-one"}, {"a", "b", "300", "extra"}, {"a", "b", "abc"}, {"a", "b", "0"}, {"a", "b", "-5"},
        {"a", "b", "99999999999"}, {"--bogus"}};
    for (const auto& args : cases) {
        Outcome r = Tavrel(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("usage: tavrel SRC DST [SIDE]\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// The side of the square JPEG at `path`, 0 when there is none.
int SquareSide(const std::string& path) {
    Decoded d;
    return DecodeFile(path, d) && d.width == d.height ? d.width : 0;
}

// What a new user types: a folder as DST (cp's way), many sources into a
// folder, a count of operands that fits no form, a destination named as
// another format.
TEST(Cli, TheUsualSlips) {
    TempDir dir;
    const std::string a = dir.File("a.bmp"), b = dir.File("b.png"), thumbs = dir.File("thumbs");
    WriteFile(a, MakeBmp24(60, 40, [](int, int) { return Rgb{200, 0, 0}; }));
    WriteFile(b, MakePng(40, 60, [](int, int) { return Rgba{0, 0, 200, 255}; }));
    ASSERT_EQ(mkdir(thumbs.c_str(), 0755), 0);

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, int> made;  // below the test's folder: the side of each
    } into[] = {
        {"an existing folder", {a, thumbs}, {{"thumbs/a.jpg", 500}}},
        {"a folder with SIDE", {a, thumbs + "/", "50"}, {{"thumbs/a.jpg", 50}}},
        {"a new folder", {b, dir.File("new/deeper/")}, {{"new/deeper/b.jpg", 500}}},
        {"many sources", {a, b, thumbs}, {{"thumbs/a.jpg", 500}, {"thumbs/b.jpg", 500}}},
        {"many sources, a new folder", {a, b, dir.File("more/")}, {{"more/a.jpg", 500}, {"more/b.jpg", 500}}},
    };
    for (const auto& c : into) {
        SCOPED_TRACE(c.name);
        Outcome r = Tavrel(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.made.size() > 1)
            EXPECT_EQ(r.err.rfind("tavrel: " + std::to_string(c.made.size()) + " converted, 0 skipped, 0 failed in ", 0), 0u)
                << r.err;
        else
            EXPECT_EQ(r.err, "");
        for (const auto& [name, side] : c.made) {
            EXPECT_EQ(SquareSide(dir.File(name)), side) << name;
            unlink(dir.File(name).c_str());
        }
    }

    // The folder a source is in, given as DST, would turn it into its thumbnail.
    const std::string jpeg = dir.File("thumbs/c.jpg");
    ASSERT_EQ(Tavrel({a, jpeg}).status, 0);
    const std::vector<uint8_t> before = ReadFile(jpeg);
    Outcome own = Tavrel({jpeg, thumbs, "20"});
    EXPECT_EQ(own.status, 2);
    EXPECT_EQ(own.err, "tavrel: " + jpeg + " would be replaced by its own thumbnail: give DST a file name\n");
    EXPECT_EQ(ReadFile(jpeg), before);
    Outcome fromStdin = Tavrel({"-", thumbs});
    EXPECT_EQ(fromStdin.status, 2);
    EXPECT_EQ(fromStdin.err, "tavrel: standard input has no name for its thumbnail in a folder: give DST a file name\n");

    const struct {
        std::vector<std::string> args;
        const char* said;
    } counts[] = {
        {{}, "no operands"},
        {{a}, "1 operand"},
        {{a, b, dir.File("x.jpg"), dir.File("y.jpg")}, "4 operands"},  // the last is no folder
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.said);
        Outcome r = Tavrel(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("tavrel: "s + c.said + "; expected SRC DST [SIDE], or SRC... FOLDER/\nusage: tavrel SRC DST [SIDE]\n", 0),
                  0u)
            << r.err;
    }
    EXPECT_FALSE(FileExists(dir.File("x.jpg")));

    // JPEG data under another format's name is written all the same, with a word.
    const struct {
        const char* name;
        bool warned;
    } names[] = {{"out.png", true}, {"out", true}, {"out.jpg.webp", true}, {"dots.d/out", true},
                 {"out.jpg", false}, {"OUT.JPG", false}, {"out.jpeg", false}, {"out.Jpeg", false}};
    mkdir(dir.File("dots.d").c_str(), 0755);
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.File(c.name);
        Outcome r = Tavrel({a, out, "20"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warned ? "tavrel: warning: " + out + " holds a JPEG, though its name does not end in .jpg or .jpeg\n" : "");
        EXPECT_EQ(SquareSide(out), 20);
    }
    // No word when nothing was written.
    Outcome failed = Tavrel({dir.File("missing.bmp"), dir.File("none.png")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.find("warning"), std::string::npos) << failed.err;
    // An empty DST names no folder, nor anything else.
    Outcome empty = Tavrel({a, ""});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("tavrel: failed: " + a + ": bSaveSquare"), std::string::npos) << empty.err;
}

TEST(Cli, HelpAndVersion) {
    Outcome help = Tavrel({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: tavrel SRC DST [SIDE]"), std::string::npos);
    EXPECT_NE(help.out.find("without lcms2"), std::string::npos);
    EXPECT_NE(help.out.find("SRC may hold at most 10,485,760 bytes, the library's limit.\n"), std::string::npos)
        << help.out;
    // The batch form's -h is the same help.
    EXPECT_EQ(Tavrel({"-o", "out", "-h"}).out, help.out);
}

// All seven codec libraries, linked or opened on first use, each with its
// run-time name and whether the loader found it (all are installed here).
TEST(Cli, VersionListsTheCodecLibraries) {
    Outcome version = Tavrel({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tavrel ", 0), 0u);
    const std::string names[] = {"libjpeg", "libspng", "libtiff", "giflib", "libwebp", "libwebpdemux", "lcms2"};
    const std::string sonames[] = {"libjpeg.so.", "libspng.so.", "libtiff.so.", "libgif.so.",
                                   "libwebp.so.", "libwebpdemux.so.", "liblcms2.so."};
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = version.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(version.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 8u) << version.out;
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(lines[i + 1]);
        char name[64], soname[64], state[64];
        ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), "%63s %63s %63s", name, soname, state), 3);
        EXPECT_EQ(name, names[i]);
        EXPECT_EQ(std::string(soname).rfind(sonames[i], 0), 0u);
        EXPECT_STREQ(state, "found");
        void* h = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
        if (!h) h = dlopen(soname, RTLD_LAZY);
        EXPECT_NE(h, nullptr) << "the name given is not one the loader knows";
        if (h) dlclose(h);
    }
}

TEST(Cli, FailedConversionExitsOneWithTheMessages) {
    TempDir dir;
    const std::string source = dir.File("n\xC3\xA4me.png");
    Outcome r = Tavrel({source, dir.File("out.jpg"), "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Tavrel: " + source + "\nTavrel: hBmp\ntavrel: failed: " + source + ": hBmp (no such file)\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(FileExists(dir.File("out.jpg")));
}

// A name holding a line break or another control character still gives one
// line per message box, escaped, and tavrel's own line escapes it alike; no
// line can pass for another message.
TEST(Cli, ControlCharactersInAPathStayOnTheirLine) {
    TempDir dir;
    const struct {
        std::string name, shown;
    } cases[] = {
        {"x\nTavrel: bSaveSquare.png", "x\\nTavrel: bSaveSquare.png"},
        {"cr\rtab\t.png", "cr\\rtab\\t.png"},
        {"esc\x1b[2K\x7f.png", "esc\\x1b[2K\\x7f.png"},
        {"back\\n.png", "back\\\\n.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string source = dir.File(c.name), shown = dir.File(c.shown);
        Outcome r = Tavrel({source, dir.File("out.jpg")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Tavrel: " + shown + "\nTavrel: hBmp\ntavrel: failed: " + shown + ": hBmp (no such file)\n");
    }
}

// After the library's lines, tavrel says what it could tell about the files.
TEST(Cli, FailureLineSaysWhyFromTheFiles) {
    TempDir dir;
    const std::string picture = dir.File("ok.bmp");
    WriteFile(picture, MakeBmp24(8, 8, [](int, int) { return Rgb{1, 2, 3}; }));
    auto sized = [&](const std::string& name, off_t size, char fill) {
        const std::string path = dir.File(name);
        WriteFile(path, std::vector<uint8_t>(size_t(size), uint8_t(fill)));
        return path;
    };
    std::vector<uint8_t> damaged = MakePng(8, 8, [](int, int) { return Rgba{1, 2, 3, 255}; });
    std::fill(damaged.begin() + 16, damaged.begin() + 20, 0);  // IHDR width 0
    WriteFile(dir.File("damaged.png"), damaged);
    WriteFile(dir.File("plain"), {1});
    const struct {
        std::string source, destination, step, reason;
    } cases[] = {
        {dir.File("missing.png"), dir.File("o.jpg"), "hBmp", "no such file"},
        {dir.File("plain/x.png"), dir.File("o.jpg"), "hBmp", "no such file"},
        {dir.path(), dir.File("o.jpg"), "hBmp", "not a regular file"},
        {sized("empty.png", 0, 0), dir.File("o.jpg"), "hBmp", "empty"},
        {sized("huge.jpg", off_t(limits::kMaxSourceBytes) + 1, '\xFF'), dir.File("o.jpg"), "hBmp",
         "larger than 10,485,760 bytes, the library's limit"},
        // At the limit exactly the library reads it, and finds no picture.
        {sized("limit.jpg", off_t(limits::kMaxSourceBytes), 'x'), dir.File("o.jpg"), "hBmp", "not a known picture format"},
        {dir.File("damaged.png"), dir.File("o.jpg"), "hBmp", "IHDR chunk: bad CRC, damaged after it was written"},
        {picture, dir.File("no/such/o.jpg"), "bSaveSquare", "the destination folder does not exist"},
        {picture, dir.File("plain/o.jpg"), "bSaveSquare", "the destination folder is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        Outcome r = Tavrel({c.source, c.destination, "50"});
        EXPECT_EQ(r.status, 1);
        const std::string boxes = c.step == "hBmp" ? "Tavrel: " + c.source + "\nTavrel: hBmp\n" : "Tavrel: " + c.step + "\n";
        EXPECT_EQ(r.err, boxes + "tavrel: failed: " + c.source + ": " + c.step + " (" + c.reason + ")\n");
    }
}

// Starts `program` with the arguments after `child` has set up its
// descriptors (between fork and exec).
pid_t Launch(const std::string& program, const std::vector<std::string>& args, const std::function<void()>& child) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) env.push_back(*e);
    const char* lsan = std::getenv("LSAN_OPTIONS");
    env.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") + "use_tls=0:print_suppressions=0");
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        child();
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The same, waited for: the exit status, or 128 + the signal that ended it.
int Spawn(const std::string& program, const std::vector<std::string>& args, const std::function<void()>& child) {
    const pid_t pid = Launch(program, args, child);
    int raw = 0;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

// How many entries a folder holds.
int FilesIn(const std::string& folder) { return int(Listing(folder).size()); }

void Quiet() {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
}

// Closed standard streams get /dev/null: else batch mode's pipes to its
// workers take descriptor 2 and every file fails without a word. Both forms,
// each with standard error alone closed and with all three closed.
TEST(Cli, RunsWithStandardStreamsClosed) {
    TempDir dir;
    const std::string picture = dir.File("p.bmp");
    WriteFile(picture, MakeBmp24(30, 20, [](int, int) { return Rgb{9, 99, 199}; }));
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "0, 1 and 2 closed" : "2 closed");
        auto closing = [all] {
            Quiet();
            close(2);
            if (all) close(0), close(1);
        };
        const std::string single = dir.File(all ? "single-all.jpg" : "single.jpg");
        const std::string out = dir.File(all ? "batch-all" : "batch");
        EXPECT_EQ(Spawn(TAVREL_CLI_PATH, {picture, single, "40"}, closing), 0);
        EXPECT_EQ(Spawn(TAVREL_CLI_PATH, {"-q", "-j", "2", "-s", "40", "-o", out, picture}, closing), 0);
        for (const std::string& file : {single, out + "/p.jpg"}) {
            Decoded d;
            EXPECT_TRUE(DecodeFile(file, d) && d.width == 40) << file;
        }
        EXPECT_EQ(Spawn(TAVREL_CLI_PATH, {dir.File("missing.png"), dir.File("o.jpg")}, closing), 1);
    }
}

// Standard error a pipe nobody reads any more: the messages are lost, the
// exit status still says what happened (not 141, SIGPIPE).
TEST(Cli, StandardErrorWithoutAReaderKeepsTheExitStatus) {
    TempDir dir;
    const std::string picture = dir.File("p.bmp");
    WriteFile(picture, MakeBmp24(30, 20, [](int, int) { return Rgb{9, 99, 199}; }));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    auto broken = [&] {
        Quiet();
        dup2(fds[1], 2);
    };
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{dir.File("missing.png"), dir.File("o.jpg")}, 1},
        {{picture, dir.File("no/such/o.jpg")}, 1},
        {{picture, dir.File("single.jpg"), "40"}, 0},
        {{"-q", "-o", dir.File("batch"), picture, dir.File("missing.png")}, 1},
        {{"--progress", "-o", dir.File("batch2"), picture}, 0},
        {{"--bogus"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(Spawn(TAVREL_CLI_PATH, c.args, broken), c.status);
    }
    close(fds[1]);
}

// A copy of tavrel with a damaged libTavrel.so.1 beside it says what the
// loader said about that file, not that no library was found.
TEST(Cli, BrokenLibraryBesideItShowsTheLoadersError) {
    TempDir dir;
    const std::string copy = dir.File("tavrel"), library = dir.File("libTavrel.so.1");
    WriteFile(copy, ReadFile(TAVREL_CLI_PATH));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    WriteFile(library, std::vector<uint8_t>(4096, 'x'));
    ASSERT_EQ(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    const std::string loader = dlerror();
    ASSERT_NE(loader.find(library), std::string::npos) << loader;
    const std::string err = dir.File("err");
    const int status = Spawn(copy, {dir.File("in.png"), dir.File("out.jpg")}, [&] {
        Quiet();
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
    });
    EXPECT_EQ(status, 1);
    const std::vector<uint8_t> text = ReadFile(err);
    EXPECT_EQ(std::string(text.begin(), text.end()), "tavrel: cannot load libTavrel: " + loader + "\n");
}

// Fixtures for the libraries the shared library opens on first use: a
// 40 x 20 band of kBand in each format.
constexpr uint32_t kW = 40, kH = 20;
constexpr Rgb kBand{200, 30, 40};

void WriteTiff(const std::string& path) {
    std::vector<uint8_t> rows(kW * kH * 3);
    for (size_t i = 0; i < rows.size(); i += 3) rows[i] = kBand.r, rows[i + 1] = kBand.g, rows[i + 2] = kBand.b;
    const std::vector<uint8_t> tiff = EncodeTiff({kW, kH, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0}, rows);
    ASSERT_FALSE(tiff.empty());
    WriteFile(path, tiff);
}

void WriteGif(const std::string& path) {
    int err = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
    ASSERT_NE(gif, nullptr);
    GifColorType colours[2] = {{kBand.r, kBand.g, kBand.b}, {0, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EXPECT_EQ(EGifPutScreenDesc(gif, kW, kH, 1, 0, map), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, kW, kH, false, nullptr), GIF_OK);
    std::vector<GifPixelType> row(kW, 0);
    for (uint32_t y = 0; y < kH; ++y) EXPECT_EQ(EGifPutLine(gif, row.data(), kW), GIF_OK);
    EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
    GifFreeMapObject(map);
}

void WriteWebp(const std::string& path) {
    std::vector<uint8_t> bgr(kW * kH * 3);
    for (size_t i = 0; i < bgr.size(); i += 3) bgr[i] = kBand.b, bgr[i + 1] = kBand.g, bgr[i + 2] = kBand.r;
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessBGR(bgr.data(), kW, kH, kW * 3, &out);
    ASSERT_GT(n, 0u);
    WriteFile(path, std::vector<uint8_t>(out, out + n));
    WebPFree(out);
}

// Linear-light RGB: every mid-tone moves a long way on the way to sRGB.
std::vector<uint8_t> LinearProfile() { return MatrixRgbProfile({0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, 1.0); }

// kBand as lcms2 itself shows it through LinearProfile.
Rgb BandThroughProfile() {
    const std::vector<uint8_t> icc = LinearProfile();
    cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    uint8_t px[3] = {kBand.r, kBand.g, kBand.b};
    cmsDoTransform(t, px, px, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(srgb);
    return {px[0], px[1], px[2]};
}

void WriteJpegWithProfile(const std::string& path) {
    JpegRecipe r;
    r.width = int(kW);
    r.height = int(kH);
    r.quality = 95;
    r.icc = LinearProfile();
    WriteFile(path, EncodeJpegRows(r, [](int, uint8_t* row) {
        for (uint32_t x = 0; x < kW; ++x) row[x * 3] = kBand.r, row[x * 3 + 1] = kBand.g, row[x * 3 + 2] = kBand.b;
    }));
    ASSERT_TRUE(FileExists(path));
}

// The shared library opens libtiff, giflib, libwebp and lcms2 itself on first
// use (the test programs have them loaded already): through the real host,
// such pictures must convert like any other, and a profile must be applied.
TEST(Cli, ConvertsThroughLibrariesOpenedOnFirstUse) {
    const Rgb profiled = BandThroughProfile();
    ASSERT_GT(Distance(profiled, kBand), 40);  // else the profile case shows nothing
    const struct {
        const char* file;
        void (*write)(const std::string& path);
        Rgb shown;
    } cases[] = {
        {"band.tif", WriteTiff, kBand},
        {"band.gif", WriteGif, kBand},
        {"band.webp", WriteWebp, kBand},
        {"band-profile.jpg", WriteJpegWithProfile, profiled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string source = dir.File(c.file), out = dir.File("out.jpg");
        c.write(source);
        if (HasFatalFailure()) return;
        Outcome r = Tavrel({source, out, "100"});
        ASSERT_EQ(r.status, 0) << r.err;
        Decoded d;
        ASSERT_TRUE(DecodeFile(out, d));
        ASSERT_EQ(d.width, 100);  // not enlarged: centred on the white 100 x 100 square
        EXPECT_LT(Distance(d.At(50, 50), c.shown), 12);  // the band, rows 40..59
        EXPECT_LT(Distance(d.At(50, 35), Rgb{255, 255, 255}), 12);  // white above it
    }
}

// Linux names are bytes: one that is not UTF-8 reaches the library as lone
// surrogates and the file written carries the same bytes, in either form.
TEST(Cli, NamesThatAreNotUtf8) {
    TempDir dir;
    const std::vector<uint8_t> png = MakePng(60, 30, [](int, int) { return Rgba{200, 20, 20, 255}; });
    WriteFile(dir.File("caf\xE9.png"), png);
    Outcome single = Tavrel({dir.File("caf\xE9.png"), dir.File("caf\xE9.jpg"), "40"});
    ASSERT_EQ(single.status, 0) << single.err;
    Decoded d;
    ASSERT_TRUE(DecodeFile(dir.File("caf\xE9.jpg"), d));
    EXPECT_EQ(d.width, 40);
    EXPECT_LT(Distance(d.At(20, 20), Rgb{200, 20, 20}), 12);

    ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
    WriteFile(dir.File("in/caf\xE9.png"), png);
    Outcome batch = Tavrel({"-o", dir.File("out"), dir.File("in")});
    ASSERT_EQ(batch.status, 0) << batch.err;
    ASSERT_TRUE(DecodeFile(dir.File("out/caf\xE9.jpg"), d)) << batch.err;
    EXPECT_LT(Distance(d.At(d.width / 2, d.height / 2), Rgb{200, 20, 20}), 12);

    // The message boxes and tavrel's line show such a byte alike, replaced.
    Outcome missing = Tavrel({dir.File("n\xE9.png"), dir.File("o.jpg")});
    const std::string shown = dir.File("n\xEF\xBF\xBD.png");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Tavrel: " + shown + "\nTavrel: hBmp\ntavrel: failed: " + shown + ": hBmp (no such file)\n");
}

// Standard input and output for "-": the picture from a pipe or a file, the
// JPEG onto standard output only when the conversion worked, and no
// temporary file left in TMPDIR whatever happened.
TEST(Cli, DashReadsStandardInputAndWritesStandardOutput) {
    TempDir dir;
    const std::string picture = dir.File("p.png"), notPicture = dir.File("text"), huge = dir.File("huge");
    WriteFile(picture, MakePng(200, 100, [](int, int) { return Rgba{20, 40, 220, 255}; }));
    WriteFile(notPicture, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    WriteFile(huge, std::vector<uint8_t>(limits::kMaxSourceBytes + 1 + 100000, 0xFF));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;  // a file on standard input, else the picture through a pipe
        int status;
        const char* says;      // in standard error, when it fails
        std::string written;   // the JPEG's file, "-" for standard output
    } cases[] = {
        {"pipe to pipe", {"-", "-", "50"}, "", 0, "", "-"},
        {"pipe to a file", {"-", dir.File("o1.jpg"), "50"}, "", 0, "", dir.File("o1.jpg")},
        {"a file to standard output", {picture, "-", "50"}, "/dev/null", 0, "", "-"},
        {"not a picture", {"-", "-", "50"}, notPicture, 1, "hBmp (not a known picture format)", ""},
        {"no such source", {dir.File("none.png"), "-", "50"}, "/dev/null", 1, "hBmp (no such file)", ""},
        {"over the limit", {"-", "-", "50"}, huge, 1, "larger than 10,485,760 bytes, the library's limit", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        setenv("TMPDIR", tmp.path().c_str(), 1);
        int feed[2] = {-1, -1};
        int input = -1;
        if (c.input.empty()) {
            // Small enough for the pipe's buffer: written in full before tavrel starts.
            ASSERT_EQ(pipe(feed), 0);
            const std::vector<uint8_t> bytes = ReadFile(picture);
            ASSERT_EQ(write(feed[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(feed[1]);
            input = feed[0];
        } else {
            input = open(c.input.c_str(), O_RDONLY);
            ASSERT_GE(input, 0);
        }
        const std::string out = dir.File("stdout"), err = dir.File("stderr");
        const int status = Spawn(TAVREL_CLI_PATH, c.args, [&] {
            dup2(input, 0);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        });
        unsetenv("TMPDIR");
        const off_t consumed = lseek(input, 0, SEEK_CUR);
        close(input);
        const std::string errText = [&] {
            const std::vector<uint8_t> v = ReadFile(err);
            return std::string(v.begin(), v.end());
        }();
        EXPECT_EQ(status, c.status) << errText;
        const std::vector<uint8_t> stdoutBytes = ReadFile(out);
        if (c.written == "-") {
            Decoded d;
            ASSERT_TRUE(DecodeBytes(stdoutBytes, d)) << errText;
            EXPECT_EQ(d.width, 50);
            EXPECT_LT(Distance(d.At(25, 25), Rgb{20, 40, 220}), 12);
        } else {
            EXPECT_TRUE(stdoutBytes.empty());
        }
        if (!c.written.empty() && c.written != "-") {
            Decoded d;
            ASSERT_TRUE(DecodeFile(c.written, d));
            EXPECT_EQ(d.width, 50);
        }
        if (*c.says) {
            EXPECT_NE(errText.find(c.says), std::string::npos) << errText;
        }
        if (c.input == huge) {
            EXPECT_EQ(consumed, off_t(limits::kMaxSourceBytes + 1));  // no further than one byte past the limit
        }
        EXPECT_EQ(FilesIn(tmp.path()), 0) << "a temporary file remains";
    }
}

// Every file under `root`, by its path below it, with its bytes (a link:
// where it points).
std::map<std::string, std::string> Tree(const std::string& root, const std::string& below = "") {
    std::map<std::string, std::string> out;
    DIR* d = opendir((root + below).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string name = below + "/" + e->d_name, path = root + name;
        struct stat st;
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || lstat(path.c_str(), &st) != 0) continue;
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (S_ISDIR(st.st_mode)) {
            const auto inside = Tree(root, name);
            out.insert(inside.begin(), inside.end());
            out[name + "/"] = "";
        } else if (n >= 0) {
            out[name] = "-> " + std::string(target, size_t(n));
        } else {
            const std::vector<uint8_t> bytes = ReadFile(path);
            out[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    closedir(d);
    return out;
}

// SIGINT or SIGTERM while the single form reads "-" or while the library
// saves: it ends with 128 + the signal, as the batch form does, leaving none
// of its own files (the private folder of "-", the library's temporary
// file) and every other file as it was. The stand-in library beside a copy
// of tavrel (tests/cli/fake_library.cpp) holds a save of "tmphang" open.
TEST(Cli, AStopSignalLeavesNothingOfTheSingleForm) {
    TempDir host;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{TAVREL_CLI_PATH, "tavrel"},
                                   {TAVREL_FAKE_LIBRARY_PATH, "libTavrel.so.1"}}) {
        WriteFile(host.File(to), ReadFile(from));
        ASSERT_EQ(chmod(host.File(to).c_str(), 0755), 0);
    }
    const struct {
        const char* name;
        int signal;
        std::vector<std::string> args;  // in the case's folder
        bool saving;                    // else reading standard input, through the real library
    } cases[] = {
        {"reading standard input", SIGTERM, {"-", "out/new.jpg"}, false},
        {"reading standard input for standard output", SIGINT, {"-", "-"}, false},
        {"saving a new file", SIGTERM, {"in/tmphang.bmp", "out/new.jpg"}, true},
        {"saving over a file", SIGINT, {"in/tmphang.bmp", "out/old.jpg"}, true},
        {"saving through a link", SIGTERM, {"in/tmphang.bmp", "to-old.jpg"}, true},
        {"saving to standard output", SIGTERM, {"in/tmphang.bmp", "-"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, tmp, logs;
        ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.File("out").c_str(), 0700), 0);
        WriteFile(dir.File("in/tmphang.bmp"), MakeBmp24(20, 20, [](int, int) { return Rgb{9, 99, 199}; }));
        WriteFile(dir.File("out/old.jpg"), {'o', 'l', 'd'});
        WriteFile(dir.File("out/.tav-1-5.tmp"), {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'});
        ASSERT_EQ(symlink("out/old.jpg", dir.File("to-old.jpg").c_str()), 0);
        const auto before = Tree(dir.path());
        // Standard input: a pipe held open, so that reading it never ends.
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        const std::string part = "part of a picture";
        ASSERT_EQ(write(feed[1], part.data(), part.size()), ssize_t(part.size()));
        setenv("TMPDIR", tmp.path().c_str(), 1);
        const pid_t tavrel = Launch(c.saving ? host.File("tavrel") : TAVREL_CLI_PATH, c.args, [&] {
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            dup2(feed[0], 0);
            dup2(open(logs.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open(logs.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            close(feed[1]);
        });
        unsetenv("TMPDIR");
        close(feed[0]);
        ASSERT_GT(tavrel, 0);
        // Until the library holds its save, or standard input is being read.
        auto there = [&] {
            if (c.saving) return FileExists(dir.File("in/tmphang.bmp.waiting"));
            DIR* d = opendir(tmp.path().c_str());
            bool read = false;
            while (dirent* e = d ? readdir(d) : nullptr)
                if (e->d_name[0] != '.')
                    read = ReadFile(tmp.File(std::string(e->d_name) + "/stdin")).size() == part.size();
            if (d) closedir(d);
            return read;
        };
        bool ended = false;
        while (!there() && !(ended = waitpid(tavrel, nullptr, WNOHANG) == tavrel)) usleep(1000);
        ASSERT_FALSE(ended) << [&] {
            const std::vector<uint8_t> err = ReadFile(logs.File("err"));
            return std::string(err.begin(), err.end());
        }();
        ASSERT_EQ(kill(tavrel, c.signal), 0);
        int raw = 0;
        ASSERT_EQ(waitpid(tavrel, &raw, 0), tavrel);
        close(feed[1]);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + c.signal)
            << (WIFSIGNALED(raw) ? "killed by signal " + std::to_string(WTERMSIG(raw)) : "status " + std::to_string(raw));
        auto after = Tree(dir.path());
        after.erase("/in/tmphang.bmp.waiting");  // the stand-in's marker
        EXPECT_EQ(after, before);
        EXPECT_EQ(FilesIn(tmp.path()), 0) << "a temporary file remains";
        EXPECT_TRUE(ReadFile(logs.File("out")).empty());
    }
}

// Without a place for its temporary files tavrel says so and writes nothing.
TEST(Cli, DashWithoutATemporaryFolderFails) {
    TempDir dir;
    setenv("TMPDIR", dir.File("none").c_str(), 1);
    Outcome r = Tavrel({"-", "-"});
    unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavrel: cannot make a temporary folder " + dir.File("none") + "/tavrel-"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
