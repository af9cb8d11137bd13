// The C face of the header readers: the same code as the library's decoders
// run before they decode, for hosts that may call nothing of the library but
// its exports.
#include "tavrel_probe.h"

#include <cstring>

#include "platform/posix/gdiplus/codecs/verdict.h"
#include "shared/limits.h"

namespace {

int FormatNumber(const char* name) {
    size_t count = 0;
    const imaging::Format* formats = imaging::Formats(&count);
    for (size_t i = 0; name && i < count; ++i)
        if (std::strcmp(formats[i].name, name) == 0) return int(i + 1);
    return 0;
}

int Status(imaging::DecodeResult r) {
    switch (r) {
        case imaging::DecodeResult::Ok: return TAVREL_PROBE_PICTURE;
        case imaging::DecodeResult::TooLarge: return TAVREL_PROBE_REFUSED;
        case imaging::DecodeResult::OutOfMemory: return TAVREL_PROBE_OUT_OF_MEMORY;
        default: return TAVREL_PROBE_DAMAGED;
    }
}

}  // namespace

extern "C" void tavrel_probe_bytes(const unsigned char* data, size_t size, TavrelProbe* out) {
    if (!out) return;
    *out = TavrelProbe{};
    out->orientation = 1;
    if (!data) size = 0;
    // The library takes no more than its limit, and nothing from an empty
    // file; the signature still tells a picture too large from no picture.
    if (size == 0 || size > limits::kMaxSourceBytes) {
        out->status = TAVREL_PROBE_NOT_READ;
        if (const imaging::Format* f = imaging::FindFormat(data, size)) out->format = FormatNumber(f->name);
        return;
    }
    const imaging::Verdict v = imaging::JudgeBytes(data, size);
    out->status = Status(v.result);
    out->format = FormatNumber(v.format);
    out->reason = int(v.reason);
    static_assert(sizeof(out->reason_text) == sizeof(v.text));
    std::memcpy(out->reason_text, v.text, sizeof(v.text));
    if (out->status != TAVREL_PROBE_PICTURE) return;
    out->width = v.width;
    out->height = v.height;
    out->orientation = v.orientation;
    out->decode_bytes = v.decodeBytes;
}

extern "C" const char* tavrel_probe_format_name(int format) {
    size_t count = 0;
    const imaging::Format* formats = imaging::Formats(&count);
    return format >= 1 && size_t(format) <= count ? formats[format - 1].name : nullptr;
}

extern "C" const char* tavrel_probe_reason_name(int reason) {
    if (reason < 0 || reason > int(limits::kLastRefusal)) return nullptr;
    return limits::RefusalName(limits::Refusal(reason));
}

extern "C" uint64_t tavrel_probe_max_source_bytes(void) { return limits::kMaxSourceBytes; }
