// Shared helpers for the tests: temporary folders, UTF-16 paths, small
// picture files, and a converter started with message boxes recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct spng_ctx;

namespace testing_support {

// Anonymous memory the process holds, in bytes (pages of its own, not views
// of shared ones); -1 where the kernel does not say.
long long AnonymousBytes();
// The PNG a libspng encoder made, taken out of it; the context is freed.
std::vector<uint8_t> TakeEncodedPng(spng_ctx* ctx);

std::u16string U16(const std::string& utf8);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// An uncompressed 24-bit BMP file of the picture; pixel(x, y) from the top-left.
std::vector<uint8_t> MakeBmp24(int width, int height, const std::function<Rgb(int, int)>& pixel);
struct Rgba {
    uint8_t r, g, b, a;
};
// A PNG file (8-bit RGBA) of the picture, written with libpng's simple API.
std::vector<uint8_t> MakePng(int width, int height, const std::function<Rgba(int, int)>& pixel);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Integers written into a file's bytes at `at`, for hand-made headers...
void Put16LE(std::vector<uint8_t>& f, size_t at, uint32_t v);
void Put32LE(std::vector<uint8_t>& f, size_t at, uint32_t v);
void Put32BE(std::vector<uint8_t>& f, size_t at, uint32_t v);
// ...or appended to them, `n` bytes wide.
void AppendLE(std::vector<uint8_t>& f, uint64_t v, int n);
void AppendBE(std::vector<uint8_t>& f, uint64_t v, int n);
// A RIFF chunk (WebP): its four-letter code, length, payload and pad byte.
void AppendRiffChunk(std::vector<uint8_t>& f, const char* fourcc, const std::vector<uint8_t>& payload);
// A WebP file of the RIFF chunks given.
std::vector<uint8_t> WebpFile(const std::vector<uint8_t>& chunks);
// A text's bytes, as a file holds them.
std::vector<uint8_t> BytesOf(const std::string& text);
// The CRC-32 of PNG chunks and zlib.
uint32_t Crc32(const uint8_t* p, size_t n);
// A JPEG file with its frame header's dimensions replaced.
std::vector<uint8_t> WithJpegSize(std::vector<uint8_t> jpeg, uint32_t width, uint32_t height);
// An ICC profile (made with lcms2) of wide-gamut primaries and a plain 2.2
// gamma: far enough from sRGB that saturated colours move a lot.
std::vector<uint8_t> WideRgbProfile();
std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The names in a folder, "." and ".." aside; none when it cannot be read.
std::set<std::string> Listing(const std::string& dir);
// Every committed picture one level below tests/fixtures/, with its path:
// names starting with a dot and the notes beside them (.txt, .md) aside.
std::vector<std::string> FixtureFiles();

// A decoded output file: width, height and pixels from the top-left.
struct Decoded {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb At(int x, int y) const { return pixels[size_t(y) * width + x]; }
};
bool DecodeFile(const std::string& path, Decoded& out);
bool DecodeBytes(const std::vector<uint8_t>& bytes, Decoded& out);
// Pixels of a bottom-up 24-bit bitmap handle, from the top-left.
bool ReadBitmap(void* hbitmap, Decoded& out);

// Colour distance for lossy comparisons: the largest channel difference.
int Distance(const Rgb& a, const Rgb& b);

// Resets the seam, records message boxes, starts a converter; exits it after.
class ConverterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<std::u16string> Boxes() const;
    int Convert(const std::string& source, const std::string& destination, int side = 0);
};

}  // namespace testing_support
