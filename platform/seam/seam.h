// Test seam of the platform stand-in. Built into the static library that the
// tests link (TAVREL_SEAM defined) and absent from the shared library, where
// every hook below compiles to nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace seam {

// Makes calls nth, nth+1, ... nth+times-1 (1-based, counted from now) of the
// named platform call fail; times 0 fails every call from nth on.
void FailCall(const char* name, int nth = 1, int times = 1);
// Clears failures, counts, recordings, observations and substitutions.
void Reset();
// Counts a call of the named platform call and says whether it must fail.
bool ShouldFail(const char* name);
// How often the named call was made since the last Reset.
int CallCount(const char* name);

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

#ifdef TAVREL_SEAM
#define SEAM_FAILS(name) (::seam::ShouldFail(name))
#define SEAM_ADJUST(counter, delta) (::seam::Adjust((counter), (delta)))
#define SEAM_ACTIVE 1
#else
#define SEAM_FAILS(name) false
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
