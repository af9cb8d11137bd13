#include "platform/posix/gdiplus/codecs/verdict.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "shared/dibstride.h"

namespace imaging {

namespace {

// Appends to a fixed buffer, as snprintf counts: `need` grows past `n`.
struct Line {
    char* out;
    size_t n;
    size_t need = 0;

    __attribute__((format(printf, 2, 3))) void Add(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        char* at = need < n ? out + need : nullptr;
        const int wrote = std::vsnprintf(at, at ? n - need : 0, fmt, args);
        va_end(args);
        if (wrote > 0) need += size_t(wrote);
    }
    // Before every figure but the first.
    void Space() {
        if (need) Add(" ");
    }
};

}  // namespace

size_t DescribeRefusal(const Refused& why, const char* format, char* out, size_t n) {
    if (n) out[0] = 0;
    Line line{out, n};
    const Figures& f = why.figures;
    if (f.what) line.Add("%s", f.what);
    if (f.chunk[0]) {
        // The type is the file's: only letters are shown as they are.
        char type[5] = {};
        for (int i = 0; i < 4 && f.chunk[i]; ++i) {
            const char c = f.chunk[i];
            type[i] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '?';
        }
        line.Space();
        line.Add("%s chunk", type);
    }
    if (f.width || f.height) {
        line.Space();
        line.Add("%u x %u pixels", f.width, f.height);
    }
    if (f.dataBytes) {
        char name[16] = {};
        for (size_t i = 0; format && format[i] && i + 1 < sizeof(name); ++i)
            name[i] = format[i] >= 'a' && format[i] <= 'z' ? char(format[i] - 'a' + 'A') : format[i];
        line.Space();
        line.Add("%s%llu bytes of %s data", f.width || f.height ? "in " : "", static_cast<unsigned long long>(f.dataBytes),
                 name[0] ? name : "its");
    }
    const char* text = limits::RefusalText(why.refusal);
    if (line.need && *text) line.Add(": ");
    line.Add("%s", text);
    return line.need;
}

bool CanvasAllowed(uint32_t width, uint32_t height) {
    const uint64_t longer = std::max(width, height);
    return DibStride(uint64_t(24), longer) * longer <= limits::Current().maxCanvasBytes;
}

Verdict JudgeBytes(const uint8_t* data, size_t size) {
    Verdict v;
    if (!data) size = 0;
    if (const Format* f = FindFormat(data, size)) v.format = f->name;
    Header h;
    v.result = ReadPictureHeader(data, size, h);
    if (v.result == DecodeResult::Ok && !CanvasAllowed(h.width, h.height)) {
        const Figures claim = Claim(h.width, h.height);
        h = Header();
        v.result = Refuse(h, limits::Refusal::Canvas, claim);
    }
    if (v.result == DecodeResult::Ok) {
        v.width = h.width;
        v.height = h.height;
        v.orientation = h.orientation;
        v.decodeBytes = h.decodeBytes;
        return v;
    }
    v.reason = h.refusal;
    DescribeRefusal(h, v.format, v.text, sizeof(v.text));
    return v;
}

}  // namespace imaging
