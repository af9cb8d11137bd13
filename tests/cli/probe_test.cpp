// The host's look at a picture before the library's (cli/probe.cpp): the
// library's own header readers over a file read whole, the canvas limit the
// library checks at its load, the word a worker sends, and the reasons a
// failure is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "pipeline/steps.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "probe.h"
#include "reason.h"
#include "jpeg_writer.h"
#include "support.h"
#include "tiff_writer.h"

using namespace testing_support;
using tavrel_cli::PictureProbe;
using tavrel_cli::ProbeBytes;
using tavrel_cli::ProbeFile;
using Header = PictureProbe::Header;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fixture(const std::string& name) { return ReadFile(std::string(TAVREL_FIXTURES) + "/" + name); }

Bytes OneColourPng(int w, int h) { return MakePng(w, h, [](int, int) { return Rgba{10, 20, 30, 255}; }); }

// A JPEG written by libjpeg with three full-size APP segments before its
// frame header: the reader has to walk past 192 KB to find the size.
Bytes JpegBehindLargeSegments(int w, int h) {
    JpegRecipe r;
    r.width = w;
    r.height = h;
    const Bytes payload(65533, 'x');
    for (int i = 0; i < 3; ++i) r.markers.push_back({JPEG_APP0 + 1 + i, payload});
    return EncodeJpegRows(r, [&](int, uint8_t* row) { std::memset(row, 128, size_t(w) * 3); });
}

Bytes Tiff(uint32_t w, uint32_t h) {
    const Bytes rows(size_t(w) * h, 77);
    return EncodeTiff({w, h, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0}, rows);
}

Bytes Webp(int w, int h) {
    const Bytes rgb(size_t(w) * h * 3, 99);
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out);
    Bytes bytes(out, out + n);
    WebPFree(out);
    return bytes;
}

std::string Name(const char* format) { return format ? format : "(none)"; }

// A picture of every format the library reads is sized as its reader sizes
// it, with the reader's figure for the decode's memory.
TEST(Probe, SizesEveryFormatAsTheLibrarysReaderDoes) {
    const struct {
        const char* format;
        Bytes bytes;
        uint32_t width, height;
    } cases[] = {
        {"jpeg", JpegBehindLargeSegments(70, 30), 70, 30},
        {"jpeg", Fixture("jpeg/progressive_grey.jpg"), 0, 0},
        {"png", OneColourPng(13, 17), 13, 17},
        {"png", Fixture("png/rgba16_adam7.png"), 0, 0},
        {"gif", Fixture("gif/interlaced.gif"), 0, 0},
        {"bmp", MakeBmp24(9, 4, [](int, int) { return Rgb{1, 2, 3}; }), 9, 4},
        {"tiff", Tiff(5, 3), 5, 3},
        {"ico", Fixture("ico/two.ico"), 0, 0},
        {"webp", Webp(6, 2), 6, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        imaging::Header h;
        ASSERT_EQ(imaging::ReadPictureHeader(c.bytes.data(), c.bytes.size(), h), imaging::DecodeResult::Ok);
        const PictureProbe p = ProbeBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(p.header, Header::Ok);
        EXPECT_EQ(Name(p.format), c.format);
        EXPECT_EQ(p.width, h.width);
        EXPECT_EQ(p.height, h.height);
        if (c.width) {
            EXPECT_EQ(p.width, c.width);
            EXPECT_EQ(p.height, c.height);
        }
        EXPECT_EQ(p.decodeBytes, h.decodeBytes);
        EXPECT_GE(p.decodeBytes, 4 * uint64_t(p.width) * p.height);
        EXPECT_EQ(p.fileBytes, c.bytes.size());
    }
}

// What the library refuses from the header is refused here, with the limit;
// the square canvas, which the library checks at its load, to the pixel.
TEST(Probe, RefusesWhatTheLibraryRefusesBeforeDecoding) {
    const uint32_t side = uint32_t(MaxCanvasSide());
    const Bytes widest = OneColourPng(int(side), 1), wider = OneColourPng(int(side) + 1, 1);
    PictureProbe p = ProbeBytes(widest.data(), widest.size());
    EXPECT_EQ(p.header, Header::Ok);
    EXPECT_EQ(p.width, side);
    p = ProbeBytes(wider.data(), wider.size());
    EXPECT_EQ(p.header, Header::TooLarge);
    EXPECT_EQ(p.refusal, limits::Refusal::Canvas);
    EXPECT_STREQ(p.format, "png");
    EXPECT_EQ(p.width, 0u);

    // A header past the pixel limit: whatever limit the reader names.
    Bytes huge = OneColourPng(1, 1);
    Put32BE(huge, 16, 20000);
    Put32BE(huge, 20, 20000);
    Put32BE(huge, 29, Crc32(huge.data() + 12, 17));
    imaging::Header h;
    ASSERT_EQ(imaging::ReadPictureHeader(huge.data(), huge.size(), h), imaging::DecodeResult::TooLarge);
    p = ProbeBytes(huge.data(), huge.size());
    EXPECT_EQ(p.header, Header::TooLarge);
    EXPECT_EQ(p.refusal, h.refusal);
    EXPECT_STREQ(p.format, "png");

    // Damaged: a format, but no header its reader takes; no format at all.
    const Bytes cut(widest.begin(), widest.begin() + 33);
    p = ProbeBytes(cut.data(), cut.size());
    EXPECT_EQ(p.header, Header::Invalid);
    EXPECT_STREQ(p.format, "png");
    const char text[] = "hello, world, not a picture";
    p = ProbeBytes(reinterpret_cast<const uint8_t*>(text), sizeof text);
    EXPECT_EQ(p.header, Header::Invalid);
    EXPECT_EQ(p.format, nullptr);
    // Nothing to read: the library refuses it before looking.
    EXPECT_EQ(ProbeBytes(nullptr, 10).header, Header::NotRead);
    EXPECT_EQ(ProbeBytes(widest.data(), 0).header, Header::NotRead);
}

// A file is read whole, however the reads come, and probed as its bytes;
// what the library would not read is not read.
TEST(Probe, FilesAreReadWholeAsTheLibraryReadsThem) {
    TempDir dir;
    const Bytes jpeg = JpegBehindLargeSegments(70, 30);
    WriteFile(dir.File("a.jpg"), jpeg);
    const PictureProbe a = ProbeFile(dir.File("a.jpg"));
    EXPECT_EQ(a.header, Header::Ok);
    EXPECT_EQ(a.width, 70u);
    EXPECT_EQ(a.fileBytes, jpeg.size());

    for (size_t window : {size_t(1), size_t(4093), tavrel_cli::FileBytes::kWholeFile}) {
        SCOPED_TRACE(window);
        const int fd = open(dir.File("a.jpg").c_str(), O_RDONLY);
        tavrel_cli::FileBytes bytes;
        ASSERT_TRUE(bytes.Read(fd, window));
        close(fd);
        EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), jpeg);
    }
    // One buffer for one file after another, as a worker reads them: the
    // shorter second file is all there is.
    tavrel_cli::FileBytes reused;
    const Bytes png = OneColourPng(3, 3);
    WriteFile(dir.File("b.png"), png);
    const PictureProbe first = tavrel_cli::ProbeFile(dir.File("a.jpg"), reused);
    const PictureProbe second = tavrel_cli::ProbeFile(dir.File("b.png"), reused);
    EXPECT_EQ(first.width, 70u);
    EXPECT_STREQ(second.format, "png");
    EXPECT_EQ(second.fileBytes, png.size());
    EXPECT_EQ(Bytes(reused.data(), reused.data() + reused.size()), png);
    EXPECT_EQ(reused.touched(), jpeg.size());
    // Short reads from a pipe, written in pieces.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < jpeg.size(); at += 1000)
            ASSERT_GT(write(ends[1], jpeg.data() + at, std::min<size_t>(1000, jpeg.size() - at)), 0);
        close(ends[1]);
    });
    tavrel_cli::FileBytes piped;
    EXPECT_TRUE(piped.Read(ends[0]));
    writer.join();
    close(ends[0]);
    EXPECT_EQ(Bytes(piped.data(), piped.data() + piped.size()), jpeg);

    // The library's size limit, and a byte over it.
    Bytes padded = OneColourPng(4, 4);
    padded.resize(limits::kMaxSourceBytes, 0);
    WriteFile(dir.File("limit.png"), padded);
    EXPECT_EQ(ProbeFile(dir.File("limit.png")).header, Header::Ok);
    padded.push_back(0);
    WriteFile(dir.File("over.png"), padded);
    const PictureProbe over = ProbeFile(dir.File("over.png"));
    EXPECT_EQ(over.header, Header::NotRead);
    EXPECT_EQ(over.fileBytes, limits::kMaxSourceBytes + 1);

    WriteFile(dir.File("empty"), {});
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);  // must not wait for a writer
    for (const std::string& path : {dir.File("missing.png"), dir.path(), dir.File("fifo"), dir.File("empty")})
        EXPECT_EQ(ProbeFile(path).header, Header::NotRead) << path;
}

// A file is no picture when no format's signature matches its bytes,
// whatever else is wrong with it: an empty file, text, a video over the
// size limit. A damaged picture or one over the limit still has its format.
TEST(Probe, SaysWhenNoFormatsSignatureMatches) {
    TempDir dir;
    Bytes video(limits::kMaxSourceBytes + 100, 0);
    std::memcpy(video.data(), "\0\0\0\x20" "ftypisom", 12);
    Bytes bigJpeg = Fixture("jpeg/progressive_grey.jpg");
    bigJpeg.resize(limits::kMaxSourceBytes + 1, 0);
    Bytes damaged = OneColourPng(8, 8);
    std::fill(damaged.begin() + 16, damaged.begin() + 20, 0);
    const Bytes png = OneColourPng(3, 3);
    const struct {
        const char* name;
        Bytes bytes;
        bool noSignature;
    } cases[] = {
        {"empty", {}, true},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, true},
        {"a video over the limit", video, true},
        {"a picture", png, false},
        {"a damaged picture", damaged, false},
        {"a JPEG over the limit", bigJpeg, false},
        {"the first bytes of a PNG signature", Bytes(png.begin(), png.begin() + 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir.File("f"), c.bytes);
        EXPECT_EQ(ProbeFile(dir.File("f")).noSignature, c.noSignature);
    }
    // Nothing read says nothing of signatures.
    EXPECT_FALSE(ProbeFile(dir.File("missing")).noSignature);
    EXPECT_FALSE(ProbeFile(dir.path()).noSignature);
}

TEST(Probe, LimitsAreShownWithTheirThousandsGrouped) {
    const struct {
        uint64_t n;
        const char* shown;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {65535, "65,535"}, {10485760, "10,485,760"},
                 {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) EXPECT_EQ(tavrel_cli::Grouped(c.n), c.shown);
}

// The word a worker sends keeps the outcome, the refusal, the format and
// whether no signature matched.
TEST(Probe, AWorkersWordKeepsWhatTheReasonsNeed) {
    size_t count = 0;
    const imaging::Format* formats = imaging::Formats(&count);
    for (size_t f = 0; f <= count; ++f)
        for (Header header : {Header::NotRead, Header::Ok, Header::TooLarge, Header::Invalid, Header::OutOfMemory})
            for (limits::Refusal refusal : {limits::Refusal::None, limits::Refusal::Canvas, limits::Refusal::Memory})
                for (bool noSignature : {false, true}) {
                    PictureProbe p;
                    p.format = f < count ? formats[f].name : nullptr;
                    p.header = header;
                    p.refusal = refusal;
                    p.noSignature = noSignature;
                    const PictureProbe back = tavrel_cli::UnpackProbe(tavrel_cli::PackProbe(p));
                    EXPECT_EQ(Name(back.format), Name(p.format));
                    EXPECT_EQ(back.header, header);
                    EXPECT_EQ(back.refusal, refusal);
                    EXPECT_EQ(back.noSignature, noSignature);
                }
}

// The reason follows the step the library names: the source's state only
// for a load failure, the destination's only for a save failure, nothing
// for the steps in between or when no step is named.
TEST(FailureReason, FollowsTheStepTheLibraryNamed) {
    TempDir dir;
    const std::string missing = dir.File("missing.png"), nowhere = dir.File("no/o.jpg");
    const struct {
        std::vector<std::string> messages;
        std::string reason;
    } cases[] = {
        {{missing, "hBmp"}, "no such file"},
        {{"bSaveSquare"}, "the destination folder does not exist"},
        {{"bClone"}, ""},
        {{"bMakeTemp"}, ""},
        {{"bMakeSquare"}, ""},
        {{}, ""},
        {{"something else"}, ""},
        {{missing, "hBmp", "bSaveSquare"}, "the destination folder does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages.empty() ? "(none)" : c.messages.back());
        EXPECT_EQ(tavrel_cli::FailureReason(missing, nowhere, c.messages), c.reason);
    }
    // A destination whose folder is there gives no reason of its own.
    EXPECT_EQ(tavrel_cli::FailureReason(missing, dir.File("o.jpg"), {"bSaveSquare"}), "");
}

// A picture refused from its header gives why: from the file, with the
// figures that make it concrete; from what a worker found, the named reason
// alone. A probe that names none stays "damaged or unsupported".
TEST(FailureReason, ARefusedPictureGivesItsReason) {
    TempDir dir;
    const std::string wide = dir.File("wide.png"), out = dir.File("o.jpg");
    WriteFile(wide, OneColourPng(MaxCanvasSide() + 1, 1));
    EXPECT_EQ(tavrel_cli::FailureReason(wide, out, {wide, "hBmp"}),
              std::to_string(MaxCanvasSide() + 1) + " x 1 pixels: " + limits::RefusalText(limits::Refusal::Canvas));
    const struct {
        Header header;
        limits::Refusal refusal;
        std::string reason;
    } known_cases[] = {
        {Header::TooLarge, limits::Refusal::Pixels, limits::RefusalText(limits::Refusal::Pixels)},
        {Header::TooLarge, limits::Refusal::None, "damaged or unsupported picture"},
        {Header::Invalid, limits::Refusal::BadCrc, limits::RefusalText(limits::Refusal::BadCrc)},
        {Header::Invalid, limits::Refusal::Unsupported, limits::RefusalText(limits::Refusal::Unsupported)},
        {Header::Invalid, limits::Refusal::None, "damaged or unsupported picture"},
    };
    for (const auto& c : known_cases) {
        SCOPED_TRACE(limits::RefusalName(c.refusal));
        PictureProbe known;
        known.format = "png";
        known.header = c.header;
        known.refusal = c.refusal;
        EXPECT_EQ(tavrel_cli::FailureReason(wide, out, {wide, "hBmp"}, &known), c.reason);
        // What a worker sends the parent keeps the reason.
        EXPECT_EQ(tavrel_cli::UnpackProbe(tavrel_cli::PackProbe(known)).refusal, c.refusal);
    }
    // A reason given replaces the host's own.
    EXPECT_EQ(tavrel_cli::FailureLine(wide, out, {wide, "bMakeTemp"}, nullptr, "needed more"),
              "tavrel: failed: " + wide + ": bMakeTemp (needed more)");
}

TEST(CodecLibraries, AMissingOneGivesTheLoadersMessage) {
    std::string error;
    EXPECT_FALSE(tavrel_cli::CanOpen("libtavrel-absent-codec.so.9", error));
    EXPECT_NE(error.find("libtavrel-absent-codec.so.9"), std::string::npos) << error;
    EXPECT_TRUE(tavrel_cli::CanOpen(tavrel_cli::kCodecLibraries[0].soname, error)) << error;
}

}  // namespace
