// Test seam of the platform stand-in. Built into the static library that the
// tests link (TAVREL_SEAM defined) and absent from the shared library, where
// every hook below compiles to nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace seam {

// Failure points, listed in points.def so that a misspelt name is an error
// rather than a failure that never happens: a platform call, or a named
// place in a sequence of calls ("canvas section").
namespace points {
struct Point {
    const char* name;
    const char* call;
    int nth;  // the call's number, counted from Fail
};
inline constexpr const char* kCalls[] = {
#define SEAM_CALL(name) name,
#include "platform/posix/seam/points.def"
#undef SEAM_CALL
};
inline constexpr Point kPoints[] = {
#define SEAM_POINT(name, call, nth) {name, call, nth},
#include "platform/posix/seam/points.def"
#undef SEAM_POINT
};

constexpr bool Same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr int Count(const char* name) {
    int n = 0;
    for (const char* c : kCalls) n += Same(c, name);
    for (const Point& p : kPoints) n += Same(p.name, name);
    return n;
}
constexpr bool IsCall(const char* name) {
    for (const char* c : kCalls)
        if (Same(c, name)) return true;
    return false;
}
constexpr bool WellFormed() {
    for (const char* c : kCalls)
        if (Count(c) != 1) return false;
    for (const Point& p : kPoints)
        if (Count(p.name) != 1 || !IsCall(p.call) || p.nth < 1) return false;
    return true;
}
static_assert(WellFormed(), "points.def: a name listed twice, or a point on an unlisted call");

// Never defined: reaching it in a constant evaluation is the compile error
// that names the mistake.
void SEAM_FAILS_names_a_call_missing_from_points_def();
consteval const char* ListedCall(const char* name) {
    if (!IsCall(name)) SEAM_FAILS_names_a_call_missing_from_points_def();
    return name;
}
}  // namespace points

// Every call from now on, for Fail's `times`.
inline constexpr int kEveryCall = 0;
// Makes the point's call fail from the point on (its next call for a
// platform call, its nth from now for a named place): `times` calls in a
// row, or every one with kEveryCall. An unlisted name aborts.
void Fail(const char* point, int times = 1);
// Ends the process with SIGKILL when the point's call is reached, before
// the call does anything: a crash at a known step, for a forked child.
void Kill(const char* point);
// Clears failures, counts, recordings, observations and substitutions.
void Reset();
// Counts a call of the named platform call and says whether it must fail.
// An unlisted name aborts.
bool ShouldFail(const char* call);
// How often the named platform call was made since the last Reset. An
// unlisted name aborts, so that a misspelt count is not a silent zero.
int CallCount(const char* call);

// Live-object counters kept by the platform (for example "gdi.objects").
void Adjust(const char* counter, long delta);
long Counter(const char* counter);

// Message boxes: while recording, texts are kept here instead of presented.
void RecordMessageBoxes(bool on);
bool RecordingMessageBoxes();
void AddMessageBox(const char16_t* text);
std::vector<std::u16string> MessageBoxes();

// Observations of what a platform call was given.
struct StretchCall {
    int xDest, yDest, destWidth, destHeight;
    int xSrc, ySrc, srcWidth, srcHeight;
    const void* bits;
    const void* info;
    UINT usage;
    DWORD rop;
    int mode;
};
void ObserveStretch(const StretchCall& call);
bool LastStretch(StretchCall* out);

struct SaveParameter {
    GUID guid;
    ULONG numberOfValues;
    ULONG type;
    long value;  // first value, read as a 32-bit integer when type is 4
};
void ObserveSave(const std::vector<SaveParameter>& parameters);
bool LastSave(std::vector<SaveParameter>* out);

// Substitute encoder list: MIME types in order; the entry whose clsid is
// the real JPEG encoder's can encode, the others are inert records.
struct EncoderEntry {
    std::u16string mimeType;
    CLSID clsid;
};
void SubstituteEncoders(const std::vector<EncoderEntry>& entries);
bool SubstitutedEncoders(std::vector<EncoderEntry>* out);

// New DIB section memory: filled with this byte (kNewPixelsByte unless set),
// so that a caller reading pixels it never wrote sees a colour no step paints;
// -1 leaves it as the allocator gives it, as in the shipped library.
inline constexpr int kNewPixelsByte = 0xA5;
void FillNewPixels(int byte);
int NewPixelsFill();

}  // namespace seam

// The name must be listed in points.def, checked at compile time in both builds.
#ifdef TAVREL_SEAM
#define SEAM_FAILS(name) (::seam::ShouldFail(::seam::points::ListedCall(name)))
#define SEAM_ADJUST(counter, delta) (::seam::Adjust((counter), (delta)))
#define SEAM_ACTIVE 1
#else
#define SEAM_FAILS(name) ((void)::seam::points::ListedCall(name), false)
#define SEAM_ADJUST(counter, delta) ((void)0)
#define SEAM_ACTIVE 0
#endif

// What a platform call was given, recorded for the tests in one line of the
// call: SEAM_OBSERVE_STRETCH with StretchCall's fields in order, and
// SEAM_OBSERVE_SAVE with the encoder parameters (or null). Nothing in the
// shipped library, where the arguments are not evaluated.
#if SEAM_ACTIVE
#define SEAM_OBSERVE_STRETCH(...) (::seam::ObserveStretch(::seam::StretchCall{__VA_ARGS__}))
#define SEAM_OBSERVE_SAVE(params)                                                                            \
    (::seam::ObserveSave([&] {                                                                               \
        std::vector<::seam::SaveParameter> observed;                                                         \
        for (UINT i = 0; (params) && i < (params)->Count; ++i) {                                             \
            const auto& prm = (params)->Parameter[i];                                                        \
            const bool isLong =                                                                              \
                prm.Type == ::Gdiplus::EncoderParameterValueTypeLong && prm.NumberOfValues > 0 && prm.Value; \
            const long first = isLong ? long(*static_cast<const LONG*>(prm.Value)) : 0;                      \
            observed.push_back({prm.Guid, prm.NumberOfValues, prm.Type, first});                             \
        }                                                                                                    \
        return observed;                                                                                     \
    }()))
#else
#define SEAM_OBSERVE_STRETCH(...) ((void)0)
#define SEAM_OBSERVE_SAVE(params) ((void)0)
#endif
