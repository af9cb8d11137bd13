#include "support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <png.h>
#include <spng.h>

#include "Tavrel.h"
#include "profiles.h"
#include "platform/gdi/wingdi.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "shared/utf.h"
#include "platform/posix/seam/seam.h"

namespace testing_support {

std::u16string U16(const std::string& utf8) {
    std::u16string out;
    if (!utf::BytesToUtf16(utf8, out)) std::abort();  // a NUL: no test name holds one
    return out;
}

namespace {
void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                RemoveTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
}  // namespace

TempDir::TempDir() {
    std::string tmpl = "/tmp/tavrel-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "/tmp";
}

TempDir::~TempDir() { RemoveTree(path_); }

std::vector<uint8_t> MakeBmp24(int width, int height, const std::function<Rgb(int, int)>& pixel) {
    const int stride = (width * 3 + 3) & ~3;
    const uint32_t imageSize = uint32_t(stride) * uint32_t(height);
    std::vector<uint8_t> f(54 + imageSize, 0);
    f[0] = 'B';
    f[1] = 'M';
    Put32LE(f, 2, uint32_t(f.size()));
    Put32LE(f, 10, 54);
    Put32LE(f, 14, 40);
    Put32LE(f, 18, uint32_t(width));
    Put32LE(f, 22, uint32_t(height));
    Put16LE(f, 26, 1);
    Put16LE(f, 28, 24);
    Put32LE(f, 34, imageSize);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = f.data() + 54 + size_t(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            Rgb c = pixel(x, y);
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    return f;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> FixtureFiles() {
    auto note = [](const std::string& name) {
        return (name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0) ||
               (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0);
    };
    std::vector<std::string> files;
    DIR* top = opendir(TAVREL_FIXTURES);
    if (!top) return files;
    while (dirent* d = readdir(top)) {
        if (d->d_name[0] == '.') continue;
        const std::string sub = std::string(TAVREL_FIXTURES) + "/" + d->d_name;
        if (DIR* inner = opendir(sub.c_str())) {
            while (dirent* e = readdir(inner)) {
                const std::string name = e->d_name;
                if (name[0] == '.' || name.size() < 4 || note(name)) continue;
                files.push_back(sub + "/" + name);
            }
            closedir(inner);
        }
    }
    closedir(top);
    return files;
}

std::vector<uint8_t> MakePng(int width, int height, const std::function<Rgba(int, int)>& pixel) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgba c = pixel(x, y);
            uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = c.a;
        }
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

bool ReadBitmap(void* hbitmap, Decoded& out) {
    DIBSECTION ds;
    if (GetObjectW(hbitmap, sizeof(ds), &ds) != int(sizeof(ds)) || ds.dsBm.bmBitsPixel != 24) return false;
    out.width = ds.dsBm.bmWidth;
    out.height = ds.dsBm.bmHeight;
    out.pixels.clear();
    const bool bottomUp = ds.dsBmih.biHeight > 0;
    for (int y = 0; y < out.height; ++y) {
        const auto* row = static_cast<const uint8_t*>(ds.dsBm.bmBits) +
                          size_t(bottomUp ? out.height - 1 - y : y) * ds.dsBm.bmWidthBytes;
        for (int x = 0; x < out.width; ++x) out.pixels.push_back(Rgb{row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
    return true;
}

bool DecodeFile(const std::string& path, Decoded& out) { return DecodeBytes(ReadFile(path), out); }

bool DecodeBytes(const std::vector<uint8_t>& bytes, Decoded& out) {
    imaging::Picture p;
    if (!imaging::Usable(imaging::DecodePicture(bytes.data(), bytes.size(), p))) return false;
    out.width = int(p.width);
    out.height = int(p.height);
    out.pixels.clear();
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = p.Row(y);
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* px = row + size_t(x) * p.BytesPerPixel();
            out.pixels.push_back(Rgb{px[2], px[1], px[0]});
        }
    }
    return true;
}

int Distance(const Rgb& a, const Rgb& b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

void ConverterTest::SetUp() {
    seam::Reset();
    seam::RecordMessageBoxes(true);
    ASSERT_EQ(InitConvertSquareJpegImage(), 1);
}

void ConverterTest::TearDown() {
    ExitConvertSquareJpegImage();
    seam::Reset();
}

std::vector<std::u16string> ConverterTest::Boxes() const { return seam::MessageBoxes(); }

int ConverterTest::Convert(const std::string& source, const std::string& destination, int side) {
    return ConvertSquareJpegImage(U16(source).c_str(), U16(destination).c_str(), side);
}

void Put16LE(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}
void Put32LE(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
}
void Put32BE(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (24 - 8 * i));
}

void AppendLE(std::vector<uint8_t>& f, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f.push_back(uint8_t(v >> (8 * i)));
}
void AppendBE(std::vector<uint8_t>& f, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
}

void AppendRiffChunk(std::vector<uint8_t>& f, const char* fourcc, const std::vector<uint8_t>& payload) {
    f.insert(f.end(), fourcc, fourcc + 4);
    AppendLE(f, payload.size(), 4);
    f.insert(f.end(), payload.begin(), payload.end());
    if (payload.size() & 1) f.push_back(0);
}

std::vector<uint8_t> WebpFile(const std::vector<uint8_t>& chunks) {
    std::vector<uint8_t> f = {'R', 'I', 'F', 'F'};
    AppendLE(f, 4 + chunks.size(), 4);
    f.insert(f.end(), {'W', 'E', 'B', 'P'});
    f.insert(f.end(), chunks.begin(), chunks.end());
    return f;
}

std::vector<uint8_t> BytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

std::vector<uint8_t> WithJpegSize(std::vector<uint8_t> f, uint32_t w, uint32_t h) {
    for (size_t i = 2; i + 8 < f.size(); ++i)
        if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC2)) {
            f[i + 5] = uint8_t(h >> 8);
            f[i + 6] = uint8_t(h);
            f[i + 7] = uint8_t(w >> 8);
            f[i + 8] = uint8_t(w);
            break;
        }
    return f;
}

std::vector<uint8_t> WideRgbProfile() { return MatrixRgbProfile({0.64, 0.33, 0.21, 0.71, 0.15, 0.06}, 2.2); }

long long AnonymousBytes() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    while (kb < 0 && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "RssAnon:", 8) == 0) kb = std::atoll(line + 8);
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

std::vector<uint8_t> TakeEncodedPng(spng_ctx* ctx) {
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    std::vector<uint8_t> out;
    if (buf) out.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    free(buf);
    spng_ctx_free(ctx);
    return out;
}

}  // namespace testing_support
