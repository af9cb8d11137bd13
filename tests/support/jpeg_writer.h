// JPEG files written by libjpeg itself, to the tests' own recipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <jpeglib.h>

namespace testing_support {

struct JpegMarker {
    int code;
    std::vector<uint8_t> payload;
};

// What one file is made of. Unset fields keep what jpeg_set_defaults gives.
struct JpegRecipe {
    int width = 32, height = 32;
    int components = 3;
    J_COLOR_SPACE in = JCS_RGB;
    J_COLOR_SPACE space = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for `in`
    std::optional<bool> adobe;          // Adobe APP14; libjpeg writes it for CMYK / YCCK
    bool progressive = false;           // libjpeg's own progression
    bool arithmetic = false;
    int quality = 0;                    // 0: libjpeg's default (75)
    int lumaSampling = 0;               // 0: libjpeg's default for the space
    unsigned restartInterval = 0;
    std::vector<jpeg_scan_info> scans;  // a scan script of the test's own
    std::vector<uint8_t> icc;
    std::vector<JpegMarker> markers;    // written after the ICC profile
};

// Rows in the input colour space, `components` samples a pixel, each filled
// by `row(y, samples)` when libjpeg asks for it.
std::vector<uint8_t> EncodeJpegRows(const JpegRecipe& recipe, const std::function<void(int, uint8_t*)>& row);

}  // namespace testing_support
