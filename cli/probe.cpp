#include "probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrel_cli {

namespace {

// Bytes by offset, from memory or from a file; every read is checked against
// the size, so a damaged header can only make a read fail.
class Reader {
public:
    explicit Reader(uint64_t size) : size_(size) {}
    virtual ~Reader() = default;
    uint64_t Size() const { return size_; }
    bool Read(uint64_t offset, uint8_t* out, size_t n) {
        if (offset > size_ || n > size_ - offset) return false;
        return n == 0 || Fill(offset, out, n);
    }

protected:
    virtual bool Fill(uint64_t offset, uint8_t* out, size_t n) = 0;

private:
    uint64_t size_;
};

class MemoryReader : public Reader {
public:
    MemoryReader(const uint8_t* data, size_t size) : Reader(data ? size : 0), data_(data) {}

private:
    bool Fill(uint64_t offset, uint8_t* out, size_t n) override {
        std::memcpy(out, data_ + offset, n);
        return true;
    }
    const uint8_t* data_;
};

// Reads through a window, so that walking a JPEG's markers a byte at a time
// costs one system call per window rather than per byte.
class FileReader : public Reader {
public:
    FileReader(int fd, uint64_t size) : Reader(size), fd_(fd), window_(kWindow) {}

private:
    static constexpr size_t kWindow = 64 * 1024;

    bool Fill(uint64_t offset, uint8_t* out, size_t n) override {
        if (offset >= start_ && offset - start_ <= filled_ && n <= filled_ - (offset - start_)) {
            std::memcpy(out, window_.data() + (offset - start_), n);
            return true;
        }
        if (n > kWindow) return ReadAll(offset, out, n) == n;
        start_ = offset;
        filled_ = ReadAll(offset, window_.data(), size_t(std::min<uint64_t>(kWindow, Size() - offset)));
        if (n > filled_) return false;  // the file shrank meanwhile
        std::memcpy(out, window_.data(), n);
        return true;
    }

    size_t ReadAll(uint64_t offset, uint8_t* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = pread(fd_, out + done, n - done, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += size_t(got);
        }
        return done;
    }

    int fd_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
uint32_t Le32(const uint8_t* p) { return Le24(p) | (uint32_t(p[3]) << 24); }
uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The library's decoders accept these header sizes (bmp.cpp, ico.cpp).
bool BmpHeaderSize(uint32_t s) { return s == 12 || s == 40 || s == 52 || s == 56 || s == 64 || s == 108 || s == 124; }
bool IconDibHeaderSize(uint32_t s) { return s == 12 || s == 40 || s == 52 || s == 56 || s == 108 || s == 124; }

// The first bytes, enough for every signature but an icon's picture.
constexpr size_t kHead = 32;

// The library tries the formats in this order, so a file that two
// signatures fit is read as the first.
const char* Sniff(Reader& r, const uint8_t* h, size_t n) {
    if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "jpeg";
    if (n >= 8 && std::memcmp(h, kPngSignature, 8) == 0) return "png";
    if (n >= 6 && std::memcmp(h, "GIF8", 4) == 0 && (h[4] == '7' || h[4] == '9') && h[5] == 'a') return "gif";
    if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return "webp";
    if (n >= 8 && ((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) {
        const bool ii = h[0] == 'I';
        const uint16_t version = ii ? Le16(h + 2) : Be16(h + 2);
        const uint16_t offsetSize = ii ? Le16(h + 4) : Be16(h + 4);
        if (version == 42 || (version == 43 && offsetSize == 8 && h[6] == 0 && h[7] == 0)) return "tiff";
    }
    if (n >= 18 && h[0] == 'B' && h[1] == 'M' && BmpHeaderSize(Le32(h + 14))) return "bmp";
    if (n >= 22) {
        const uint16_t type = Le16(h + 2), count = Le16(h + 4);
        if (Le16(h) != 0 || (type != 1 && type != 2) || count == 0 || count > 256) return nullptr;
        const uint8_t* e = h + 6;
        // Icons keep planes and bit count here; cursors keep their hot spot.
        if (type == 1) {
            const uint16_t planes = Le16(e + 4), bits = Le16(e + 6);
            if (planes > 1) return nullptr;
            if (bits != 0 && bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 &&
                bits != 32)
                return nullptr;
        }
        const uint32_t length = Le32(e + 8), offset = Le32(e + 12);
        if (length == 0 || offset < 6 + 16 * uint32_t(count) || offset > r.Size() - 4) return nullptr;
        // The signature is weak: the first picture must also look like one.
        uint8_t p[4];
        if (!r.Read(offset, p, 4)) return nullptr;
        if (std::memcmp(p, kPngSignature, 4) == 0 || IconDibHeaderSize(Le32(p))) return "ico";
    }
    return nullptr;
}

// A run of markers too long for any real file: a damaged one, read no further.
constexpr int kMaxSegments = 1 << 16;

void JpegSize(Reader& r, PictureProbe& p) {
    uint64_t at = 2;
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        uint8_t b;
        if (!r.Read(at, &b, 1) || b != 0xFF) return;
        int fill = 0;
        do {
            if (++fill > 1 << 16 || !r.Read(++at, &b, 1)) return;
        } while (b == 0xFF);
        ++at;
        const uint8_t code = b;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;  // no length
        if (code == 0x00 || code == 0xD9 || code == 0xDA) return;        // no frame before the data
        uint8_t s[7];
        if (!r.Read(at, s, 2)) return;
        const uint16_t length = Be16(s);
        if (length < 2) return;
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            if (length < 7 || !r.Read(at, s, 7)) return;
            p.height = Be16(s + 3);  // 0: given later by a DNL marker
            p.width = Be16(s + 5);
            return;
        }
        at += length;
    }
}

void PngSize(Reader& r, PictureProbe& p) {
    uint8_t h[24];
    if (!r.Read(0, h, sizeof h) || std::memcmp(h + 12, "IHDR", 4) != 0) return;
    p.width = Be32(h + 16);
    p.height = Be32(h + 20);
}

// The logical screen; a writer that leaves it empty sizes it by the first
// image, and so does the library.
void GifSize(Reader& r, PictureProbe& p) {
    uint8_t h[13];
    if (!r.Read(0, h, sizeof h)) return;
    if (Le16(h + 6) != 0 && Le16(h + 8) != 0) {
        p.width = Le16(h + 6);
        p.height = Le16(h + 8);
        return;
    }
    uint64_t at = 13 + ((h[10] & 0x80) ? 3u << ((h[10] & 7) + 1) : 0u);
    for (int block = 0; block < kMaxSegments; ++block) {
        uint8_t b[9];
        if (!r.Read(at, b, 1)) return;
        if (b[0] == 0x2C) {
            if (!r.Read(at + 1, b, 8)) return;
            p.width = uint32_t(Le16(b)) + Le16(b + 4);
            p.height = uint32_t(Le16(b + 2)) + Le16(b + 6);
            return;
        }
        if (b[0] != 0x21) return;
        at += 2;  // introducer and label, then sub-blocks up to an empty one
        for (;;) {
            if (++block > kMaxSegments || !r.Read(at, b, 1)) return;
            at += 1 + b[0];
            if (b[0] == 0) break;
        }
    }
}

void BmpSize(Reader& r, PictureProbe& p) {
    uint8_t h[26];
    if (!r.Read(0, h, 22)) return;
    if (Le32(h + 14) == 12) {
        p.width = Le16(h + 18);
        p.height = Le16(h + 20);
        return;
    }
    if (!r.Read(0, h, 26)) return;
    const int64_t w = int32_t(Le32(h + 18)), height = int32_t(Le32(h + 22));
    if (w <= 0) return;
    p.width = uint32_t(w);
    p.height = uint32_t(height < 0 ? -height : height);  // negative: rows top-down
}

void TiffSize(Reader& r, PictureProbe& p) {
    uint8_t h[16];
    if (!r.Read(0, h, 8)) return;
    const bool ii = h[0] == 'I';
    auto u16 = [ii](const uint8_t* q) { return ii ? Le16(q) : Be16(q); };
    auto u32 = [ii](const uint8_t* q) { return ii ? Le32(q) : Be32(q); };
    auto u64 = [&](const uint8_t* q) {
        return ii ? uint64_t(u32(q)) | (uint64_t(u32(q + 4)) << 32) : (uint64_t(u32(q)) << 32) | u32(q + 4);
    };
    const bool big = u16(h + 2) == 43;
    uint64_t ifd, count;
    if (big) {
        if (!r.Read(8, h, 8)) return;
        ifd = u64(h);
        if (!r.Read(ifd, h, 8)) return;
        count = u64(h);
        ifd += 8;
    } else {
        ifd = u32(h + 4);
        if (!r.Read(ifd, h, 2)) return;
        count = u16(h);
        ifd += 2;
    }
    const size_t entrySize = big ? 20 : 12;
    count = std::min<uint64_t>(count, 65535);
    uint32_t width = 0, height = 0;
    for (uint64_t i = 0; i < count && (width == 0 || height == 0); ++i) {
        uint8_t e[20];
        if (!r.Read(ifd + i * entrySize, e, entrySize)) break;
        const uint16_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        const uint8_t* value = e + (big ? 12 : 8);
        const uint64_t n = big ? u64(e + 4) : u32(e + 4);
        if (n == 0) continue;
        uint64_t v;
        if (type == 3) {
            v = u16(value);
        } else if (type == 4) {
            v = u32(value);
        } else if (type == 16 && big) {
            v = u64(value);
        } else {
            continue;
        }
        (tag == 256 ? width : height) = uint32_t(std::min<uint64_t>(v, UINT32_MAX));
    }
    p.width = width;
    p.height = height;
}

// The largest picture in the directory, as the library picks it. An entry's
// size bytes say 256 as 0; a PNG entry's own header says more.
void IcoSize(Reader& r, PictureProbe& p) {
    uint8_t h[6];
    if (!r.Read(0, h, 6)) return;
    const uint64_t count = std::min<uint64_t>(Le16(h + 4), 256);
    uint64_t best = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t e[16], q[24];
        if (!r.Read(6 + 16 * i, e, 16)) break;
        uint32_t w = e[0] ? e[0] : 256, height = e[1] ? e[1] : 256;
        const uint32_t offset = Le32(e + 12);
        if (r.Read(offset, q, sizeof q) && std::memcmp(q, kPngSignature, 8) == 0 && std::memcmp(q + 12, "IHDR", 4) == 0) {
            w = Be32(q + 16);
            height = Be32(q + 20);
        }
        if (uint64_t(w) * height > best) {
            best = uint64_t(w) * height;
            p.width = w;
            p.height = height;
        }
    }
}

void WebpSize(Reader& r, PictureProbe& p) {
    uint8_t h[30];
    if (!r.Read(0, h, 21)) return;
    if (std::memcmp(h + 12, "VP8L", 4) == 0) {
        if (!r.Read(0, h, 25) || h[20] != 0x2F) return;
        const uint32_t bits = Le32(h + 21);
        p.width = (bits & 0x3FFF) + 1;
        p.height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (std::memcmp(h + 12, "VP8X", 4) == 0) {
        if (!r.Read(0, h, 30)) return;
        p.width = Le24(h + 24) + 1;
        p.height = Le24(h + 27) + 1;
    } else if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
        if (!r.Read(0, h, 30) || h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) return;
        p.width = Le16(h + 26) & 0x3FFF;
        p.height = Le16(h + 28) & 0x3FFF;
    }
}

PictureProbe Probe(Reader& r) {
    PictureProbe p;
    uint8_t head[kHead];
    const size_t n = size_t(std::min<uint64_t>(r.Size(), kHead));
    if (n == 0 || !r.Read(0, head, n)) return p;
    p.format = Sniff(r, head, n);
    if (!p.format) return p;
    static const struct {
        const char* format;
        void (*size)(Reader&, PictureProbe&);
    } kSizes[] = {{"jpeg", JpegSize}, {"png", PngSize},   {"gif", GifSize}, {"webp", WebpSize},
                  {"tiff", TiffSize}, {"bmp", BmpSize}, {"ico", IcoSize}};
    for (const auto& s : kSizes)
        if (std::strcmp(s.format, p.format) == 0) s.size(r, p);
    // Both or neither: one without the other says nothing about the size.
    if (p.width == 0 || p.height == 0) p.width = p.height = 0;
    return p;
}

}  // namespace

PictureProbe ProbeBytes(const uint8_t* data, size_t size) {
    MemoryReader r(data, size);
    return Probe(r);
}

PictureProbe ProbeFile(const std::string& path) {
    // Non-blocking, so that a FIFO named by mistake does not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    PictureProbe p;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        FileReader r(fd, uint64_t(st.st_size));
        p = Probe(r);
    }
    close(fd);
    return p;
}

}  // namespace tavrel_cli
