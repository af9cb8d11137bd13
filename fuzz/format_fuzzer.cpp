// The bytes straight into one decoder (FUZZ_FORMAT names it), then the
// colour profile and the orientation, as DecodePicture runs them.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_limits.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

#define FUZZ_CAT2(a, b) a##b
#define FUZZ_CAT(a, b) FUZZ_CAT2(a, b)
#define FUZZ_STR2(a) #a
#define FUZZ_STR(a) FUZZ_STR2(a)

namespace {

constexpr bool kIcon = std::string_view(FUZZ_STR(FUZZ_FORMAT)) == "Ico";

// A usable picture must hold all its rows inside its own memory; a row that
// reaches past it is a fault even where no decoder wrote it.
void CheckPicture(const imaging::Picture& p) {
    const size_t rowBytes = size_t(p.width) * p.BytesPerPixel();
    if (p.width == 0 || p.height == 0 || !p.pixels.data() || p.stride < rowBytes) __builtin_trap();
    if (!imaging::DimensionsAllowed(p.width, p.height)) __builtin_trap();
    if (p.pixels.size() < p.stride * (p.height - 1) + rowBytes) __builtin_trap();
    if (p.orientation < 1 || p.orientation > 8) __builtin_trap();
    // One range check instead of a load per byte: the rows are up to 64 MiB.
    if (__asan_region_is_poisoned(p.pixels.data(), p.stride * (p.height - 1) + rowBytes)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseFuzzingLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::Picture picture;
    FUZZ_CAT(imaging::Sniff, FUZZ_FORMAT)(data, size);
    imaging::DecodeResult r = FUZZ_CAT(imaging::Decode, FUZZ_FORMAT)(data, size, picture);
    if (!imaging::Usable(r)) {
        // A refusal leaves nothing behind.
        if (picture.pixels.data() || picture.width || picture.height) __builtin_trap();
        return 0;
    }
    // No row decoded: DecodePicture refuses it, whatever was allocated.
    if (!imaging::HasPixels(r, picture)) return 0;
    CheckPicture(picture);
    if (picture.rowsDecoded > picture.height) __builtin_trap();
    // What decodes has a header that reads alone, with the same size (an
    // icon's header may come from another of its entries than the one decoded).
    imaging::Header header;
    const imaging::DecodeResult h = FUZZ_CAT(imaging::Read, FUZZ_CAT(FUZZ_FORMAT, Header))(data, size, header);
    if (!kIcon && (h != imaging::DecodeResult::Ok || header.width != picture.width ||
                         header.height != picture.height))
        __builtin_trap();
    imaging::ApplyColorProfile(picture);
    CheckPicture(picture);
    if (imaging::ApplyOrientation(picture)) CheckPicture(picture);
    return 0;
}
