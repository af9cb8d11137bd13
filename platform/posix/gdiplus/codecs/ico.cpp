// Icons and cursors: a directory of pictures, each a PNG or a DIB with an AND
// mask. We decode the largest, deepest one and trust its own header, not the
// directory, for its size: the bits are laid out by that header, as icon
// loaders read them, and the directory's bytes say 0 for 256 and are often
// wrong. The header reader and the decode pick the same picture, so the
// size and memory the header gives are the decode's.
#include <algorithm>
#include <cstring>

#include "platform/posix/gdiplus/codecs/bytes.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

namespace imaging {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kDirHeader = 6;
constexpr size_t kEntrySize = 16;

bool IconDibHeader(uint32_t s) { return s == 12 || s == 40 || s == 52 || s == 56 || s == 108 || s == 124; }

// Whether the picture starts with the first `n` bytes of PNG's signature.
bool StartsAsPng(ByteReader p, size_t n) {
    const uint8_t* head = p.Span(0, n);
    return head && std::memcmp(head, kPngSignature, n) == 0;
}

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
bool Inspect(ByteReader p, Candidate& c) {
    uint64_t w, h;
    if (StartsAsPng(p, 8)) {
        if (p.size < 26) return false;
        ByteReader be{p.data, p.size, true};
        w = be.U32At(16);
        h = be.U32At(20);
        static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const uint8_t type = p.U8At(25);
        c.depth = type < 7 ? uint32_t(p.U8At(24)) * kChannels[type] : 0;
        c.png = true;
    } else {
        if (p.size < 16) return false;
        const uint32_t hs = p.U32At(0);
        if (!IconDibHeader(hs)) return false;
        if (hs == 12) {
            w = p.U16At(4);
            h = p.U16At(6) / 2;
            c.depth = p.U16At(10);
        } else {
            const int64_t sw = int32_t(p.U32At(4)), sh = int32_t(p.U32At(8));
            w = uint64_t(sw < 0 ? -sw : sw);
            h = uint64_t(sh < 0 ? -sh : sh) / 2;
            c.depth = p.U16At(14);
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
    ByteReader file{data, size, false};
    const uint16_t type = file.U16At(2), count = file.U16At(4);
    if (file.U16At(0) != 0 || (type != 1 && type != 2) || count == 0 || count > limits::kMaxIconEntries) return false;
    ByteReader e = file.Sub(kDirHeader, kEntrySize);
    // Icons keep planes and bit count here; cursors keep their hot spot.
    if (type == 1) {
        const uint16_t planes = e.U16At(4), bits = e.U16At(6);
        if (planes > 1) return false;
        if (bits != 0 && bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return false;
    }
    const uint32_t length = e.U32At(8), offset = e.U32At(12);
    if (length == 0 || offset < kDirHeader + kEntrySize * count || offset > size - 4) return false;
    // The signature is weak: the first picture must also look like one.
    ByteReader p = file.Sub(offset);
    return StartsAsPng(p, 4) || IconDibHeader(p.U32At(0));
}

namespace {

// The directory's pictures that look readable, best first; 0 when the
// directory itself is not an icon's.
size_t Candidates(ByteReader file, Candidate (&found)[limits::kMaxIconEntries], Refused& why) {
    if (!file.data || file.size < kDirHeader) return Refuse(why, limits::Refusal::HeaderCut), 0;
    const uint16_t type = file.U16At(2);
    if (file.U16At(0) != 0 || (type != 1 && type != 2))
        return Refuse(why, limits::Refusal::BadHeader, What("icon directory")), 0;
    const size_t listed = std::min<size_t>(file.U16At(4), limits::kMaxIconEntries);
    const size_t present = std::min(listed, (file.size - kDirHeader) / kEntrySize);
    size_t n = 0;
    for (size_t i = 0; i < present; ++i) {
        ByteReader e = file.Sub(kDirHeader + kEntrySize * i, kEntrySize);
        Candidate c;
        c.index = i;
        c.offset = e.U32At(12);
        c.length = e.U32At(8);
        if (c.offset < kDirHeader || c.offset >= file.size) continue;
        // A length running past the end (or missing) is clipped to the data.
        const size_t rest = file.size - c.offset;
        if (c.length == 0 || c.length > rest) c.length = uint32_t(std::min<size_t>(rest, UINT32_MAX));
        if (!Inspect(file.Sub(c.offset, c.length), c)) continue;
        found[n++] = c;
    }
    if (n == 0) Refuse(why, limits::Refusal::NoPixelData, What("no readable picture in its directory"));
    std::sort(found, found + n, Better);
    return n;
}

// The picture the icon shows: of the distinct pictures, best first, the
// first whose header reads, trying at most kMaxIconAttempts. Its data
// failing later fails the icon: another picture would have other
// dimensions than the header gave. Null when none reads; then the result
// (and refusal) are the best one's.
const Candidate* Choose(ByteReader file, const Candidate* found, size_t n, Header& out, DecodeResult& result) {
    result = DecodeResult::Invalid;
    Refused refusal = out;
    size_t attempts = 0;
    for (size_t i = 0; i < n && attempts < limits::kMaxIconAttempts; ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || found[j].offset == found[i].offset;
        if (seen) continue;
        const Candidate& c = found[i];
        const uint8_t* p = file.Span(c.offset, c.length);
        Header header;
        const DecodeResult r = c.png ? ReadPngHeader(p, c.length, header) : ReadBmpDibHeader(p, c.length, true, header);
        if (r == DecodeResult::Ok || r == DecodeResult::OutOfMemory) {
            result = r;
            out = header;
            return r == DecodeResult::Ok ? &c : nullptr;
        }
        if (attempts++ == 0) {
            result = r;
            refusal = header;
        }
    }
    static_cast<Refused&>(out) = refusal;
    return nullptr;
}

DecodeResult LoadHeader(const uint8_t* data, size_t size, Header& out) {
    const ByteReader file{data, size, false};
    Candidate found[limits::kMaxIconEntries];
    DecodeResult r;
    Choose(file, found, Candidates(file, found, out), out, r);
    return r;
}

// The chosen picture runs through the registry on its own, so it comes
// already blanked where its data ended.
DecodeResult Load(const uint8_t* data, size_t size, Picture& out) {
    const ByteReader file{data, size, false};
    Candidate found[limits::kMaxIconEntries];
    Header header;
    DecodeResult r;
    const Candidate* c = Choose(file, found, Candidates(file, found, header), header, r);
    if (!c) return Pass(header, out, r);
    ByteReader chosen = file.Sub(c->offset, c->length);
    return c->png ? DecodePng(chosen.data, chosen.size, out) : DecodeBmpDib(chosen.data, chosen.size, true, out);
}

}  // namespace

// No signature check of its own: the table sniffs before it picks ICO, and
// the directory, read alone, keeps what SniffIco would refuse for the sake
// of a weak signature (a first entry past the end, a count too large).
const Loader kIcoLoader = {nullptr, nullptr, LoadHeader, Load};

}  // namespace imaging
