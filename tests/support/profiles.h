// ICC profiles made with lcms2 for the colour tests.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace testing_support {

// The profile's bytes; closes it.
std::vector<uint8_t> SavedProfile(cmsHPROFILE profile);

// A matrix RGB profile of these primaries (x, y of red, green, blue), a D65
// white and one gamma for all three channels.
struct Primaries {
    double rx, ry, gx, gy, bx, by;
};
std::vector<uint8_t> MatrixRgbProfile(const Primaries& primaries, double gamma);

// A version 4.3 profile from `space` (of `inputs` channels) to Lab through a
// grid of `points` a side sampled from `sampler`, with identity curves
// around it (the shape the AToB0 tag is saved in).
std::vector<uint8_t> GridProfile(cmsProfileClassSignature deviceClass, cmsColorSpaceSignature space, int inputs,
                                 int points, cmsSAMPLER16 sampler);

}  // namespace testing_support
