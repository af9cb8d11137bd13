// Straight-alpha pixels laid over an opaque background colour, for bitmaps
// made from pictures with transparency.
#pragma once

#include <cstddef>
#include <cstdint>

namespace composite {

// Composites `height` rows of `width` B,G,R,A pixels, `fromStride` bytes
// apart, over the background (0xAARRGGBB, alpha ignored) into B,G,R rows
// `toStride` bytes apart in the same block, each row's padding zeroed.
// In place: toStride <= fromStride, so each 3-byte pixel lands at or
// before the 4-byte one it comes from, which has been read by then.
void OverInPlace(uint8_t* block, uint32_t width, uint32_t height, size_t fromStride, size_t toStride,
                 uint32_t background);

}  // namespace composite
