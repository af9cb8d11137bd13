// Icons and cursors: a directory of pictures, each a PNG or a DIB with an AND
// mask. We decode the largest, deepest one and trust its own header, not the
// directory, for its size: the bits are laid out by that header, as icon
// loaders read them, and the directory's bytes say 0 for 256 and are often
// wrong. The header reader and the decode pick the same picture, so the
// size and memory the header gives are the decode's.
#include <algorithm>
#include <cstring>

#include "platform/gdiplus/codecs/bytes.h"
#include "platform/gdiplus/codecs/decoder.h"

namespace imaging {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kDirHeader = 6;
constexpr size_t kEntrySize = 16;

bool IconDibHeader(uint32_t s) { return s == 12 || s == 40 || s == 52 || s == 56 || s == 108 || s == 124; }

bool IsPng(const uint8_t* p, size_t n) { return n >= 8 && std::memcmp(p, kPngSignature, 8) == 0; }

struct Candidate {
    uint32_t offset = 0;
    uint32_t length = 0;
    bool png = false;
    bool allowed = false;
    uint64_t area = 0;
    uint32_t depth = 0;
    size_t index = 0;
};

// Size and depth from the picture's own header; false when unreadable.
bool Inspect(const uint8_t* p, size_t n, Candidate& c) {
    uint64_t w, h;
    if (IsPng(p, n)) {
        if (n < 26) return false;
        w = Be32(p + 16);
        h = Be32(p + 20);
        static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const uint8_t type = p[25];
        c.depth = type < 7 ? uint32_t(p[24]) * kChannels[type] : 0;
        c.png = true;
    } else {
        if (n < 16) return false;
        const uint32_t hs = Le32(p);
        if (!IconDibHeader(hs)) return false;
        if (hs == 12) {
            w = Le16(p + 4);
            h = Le16(p + 6) / 2;
            c.depth = Le16(p + 10);
        } else {
            const int64_t sw = int32_t(Le32(p + 4)), sh = int32_t(Le32(p + 8));
            w = uint64_t(sw < 0 ? -sw : sw);
            h = uint64_t(sh < 0 ? -sh : sh) / 2;
            c.depth = Le16(p + 14);
        }
    }
    c.allowed = DimensionsAllowed(w, h);
    c.area = w * h;
    return true;
}

bool Better(const Candidate& a, const Candidate& b) {
    if (a.allowed != b.allowed) return a.allowed;
    if (a.area != b.area) return a.area > b.area;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.index < b.index;
}

}  // namespace

bool SniffIco(const uint8_t* data, size_t size) {
    if (!data || size < kDirHeader + kEntrySize) return false;
    const uint16_t type = Le16(data + 2), count = Le16(data + 4);
    if (Le16(data) != 0 || (type != 1 && type != 2) || count == 0 || count > limits::kMaxIconEntries) return false;
    const uint8_t* e = data + kDirHeader;
    // Icons keep planes and bit count here; cursors keep their hot spot.
    if (type == 1) {
        const uint16_t planes = Le16(e + 4), bits = Le16(e + 6);
        if (planes > 1) return false;
        if (bits != 0 && bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return false;
    }
    const uint32_t length = Le32(e + 8), offset = Le32(e + 12);
    if (length == 0 || offset < kDirHeader + kEntrySize * count || offset > size - 4) return false;
    // The signature is weak: the first picture must also look like one.
    const uint8_t* p = data + offset;
    return std::memcmp(p, kPngSignature, 4) == 0 || IconDibHeader(Le32(p));
}

namespace {

// The directory's pictures that look readable, best first; 0 when the
// directory itself is not an icon's.
size_t Candidates(const uint8_t* data, size_t size, Candidate (&found)[limits::kMaxIconEntries]) {
    if (!data || size < kDirHeader) return 0;
    const uint16_t type = Le16(data + 2);
    if (Le16(data) != 0 || (type != 1 && type != 2)) return 0;
    const size_t listed = std::min<size_t>(Le16(data + 4), limits::kMaxIconEntries);
    const size_t present = std::min(listed, (size - kDirHeader) / kEntrySize);
    size_t n = 0;
    for (size_t i = 0; i < present; ++i) {
        const uint8_t* e = data + kDirHeader + kEntrySize * i;
        Candidate c;
        c.index = i;
        c.offset = Le32(e + 12);
        c.length = Le32(e + 8);
        if (c.offset < kDirHeader || c.offset >= size) continue;
        // A length running past the end (or missing) is clipped to the data.
        const size_t rest = size - c.offset;
        if (c.length == 0 || c.length > rest) c.length = uint32_t(std::min<size_t>(rest, UINT32_MAX));
        if (!Inspect(data + c.offset, c.length, c)) continue;
        found[n++] = c;
    }
    std::sort(found, found + n, Better);
    return n;
}

// The picture the icon shows: of the distinct pictures, best first, the
// first whose header reads, trying at most kMaxIconAttempts. Its data
// failing later fails the icon: another picture would have other
// dimensions than the header gave. Null when none reads; then the result
// (and refusal) are the best one's.
const Candidate* Choose(const uint8_t* data, const Candidate* found, size_t n, Header& out, DecodeResult& result) {
    result = DecodeResult::Invalid;
    limits::Refusal refusal = limits::Refusal::None;
    size_t attempts = 0;
    for (size_t i = 0; i < n && attempts < limits::kMaxIconAttempts; ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || found[j].offset == found[i].offset;
        if (seen) continue;
        const Candidate& c = found[i];
        const uint8_t* p = data + c.offset;
        Header header;
        const DecodeResult r = c.png ? ReadPngHeader(p, c.length, header) : ReadBmpDibHeader(p, c.length, true, header);
        if (r == DecodeResult::Ok || r == DecodeResult::OutOfMemory) {
            result = r;
            out = header;
            return r == DecodeResult::Ok ? &c : nullptr;
        }
        if (attempts++ == 0) {
            result = r;
            refusal = header.refusal;
        }
    }
    out.refusal = refusal;
    return nullptr;
}

DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) {
    Candidate found[limits::kMaxIconEntries];
    DecodeResult r;
    Choose(data, found, Candidates(data, size, found), out, r);
    return r;
}

// The chosen picture runs through the registry on its own, so it comes
// already blanked where its data ended.
DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    Candidate found[limits::kMaxIconEntries];
    Header header;
    DecodeResult r;
    const Candidate* c = Choose(data, found, Candidates(data, size, found), header, r);
    if (!c) return r;
    const uint8_t* p = data + c->offset;
    return c->png ? DecodePng(p, c->length, out) : DecodeBmpDib(p, c->length, true, out);
}

}  // namespace

// No signature check of its own: the table sniffs before it picks ICO, and
// the directory, read alone, keeps what SniffIco would refuse for the sake
// of a weak signature (a first entry past the end, a count too large).
const Loader kIcoLoader = {nullptr, nullptr, LoadHeader, Load};

}  // namespace imaging
