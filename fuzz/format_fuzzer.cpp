// The bytes straight into one decoder (FUZZ_FORMAT names it).
#include <cstddef>
#include <cstdint>

#include "platform/gdiplus/codecs/decoder.h"

#define FUZZ_CAT2(a, b) a##b
#define FUZZ_CAT(a, b) FUZZ_CAT2(a, b)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::Picture picture;
    FUZZ_CAT(imaging::Sniff, FUZZ_FORMAT)(data, size);
    imaging::DecodeResult r = FUZZ_CAT(imaging::Decode, FUZZ_FORMAT)(data, size, picture);
    if (imaging::Usable(r)) {
        // Touch every byte, so rows left uninitialised show up under the sanitizers.
        volatile uint8_t sink = 0;
        for (uint32_t y = 0; y < picture.height; ++y) {
            const uint8_t* row = picture.Row(y);
            for (size_t x = 0; x < size_t(picture.width) * picture.BytesPerPixel(); ++x) sink = sink ^ row[x];
        }
        imaging::ApplyColorProfile(picture);
        imaging::ApplyOrientation(picture);
    }
    return 0;
}
