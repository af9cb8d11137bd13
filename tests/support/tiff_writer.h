// TIFF files written by libtiff itself, in memory, to the tests' own recipe.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <tiffio.h>

namespace testing_support {

struct TiffRecipe {
    TiffRecipe(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits, uint16_t photometric,
               uint16_t compression = COMPRESSION_NONE, uint32_t rowsPerStrip = 1,
               std::function<void(TIFF*)> fields = {})
        : width(width), height(height), samples(samples), bits(bits), photometric(photometric),
          compression(compression), rowsPerStrip(rowsPerStrip), fields(std::move(fields)) {}
    uint32_t width, height;
    uint16_t samples, bits, photometric, compression;
    uint32_t rowsPerStrip;              // 0: the whole picture in one strip
    std::function<void(TIFF*)> fields;  // set last: tiles, separate planes, a colour map, extra samples...
};

// Whole strips (JBIG has no row-by-row encoder) or tiles, each plane apart
// when the fields ask for separate planes. `row(y, samples)` fills row y's
// pixels, interleaved and packed as TIFFScanlineSize packs them for one plane
// (times the planes, when they are separate; whole bytes a sample then).
std::vector<uint8_t> EncodeTiffRows(const TiffRecipe& recipe, const std::function<void(uint32_t, uint8_t*)>& row);
// The same from every row at once, top to bottom.
std::vector<uint8_t> EncodeTiff(const TiffRecipe& recipe, const std::vector<uint8_t>& rows);

// A bi-level page (white is zero) in `compression`, `rowsPerStrip` rows a
// strip (0: one strip), with black marks on `marksPerMillion` of the pixels,
// placed from a fixed seed as dust and marks on a scan; 0 is a blank page.
std::vector<uint8_t> BilevelPage(uint32_t width, uint32_t height, uint16_t compression, uint32_t rowsPerStrip,
                                 uint32_t marksPerMillion);

// Each strip's stored bytes, as libtiff reads them back: none when it cannot.
std::vector<std::vector<uint8_t>> RawTiffStrips(const std::vector<uint8_t>& file);

}  // namespace testing_support
