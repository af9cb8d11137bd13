// What the library would say of a file's bytes before it decodes a pixel:
// the format, the header's figures, or the refusal with its reason. The
// header readers alone: no platform object, no pixel memory, nothing kept
// between calls, so that a host can ask it of files it has not handed over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/gdiplus/codecs/decoder.h"

namespace imaging {

struct Verdict {
    const char* format = nullptr;  // the table's name ("jpeg"); null: no known signature
    uint32_t width = 0;            // with Ok, as stored
    uint32_t height = 0;
    int orientation = 1;           // with Ok; 5 to 8 turn the picture a quarter
    uint64_t decodeBytes = 0;      // with Ok: the most the decode holds at once
    DecodeResult result = DecodeResult::Invalid;  // Ok, Invalid, TooLarge or OutOfMemory
    limits::Refusal reason = limits::Refusal::None;
    char text[256] = {};           // the reason with its figures; empty with Ok
};

// Whether the square canvas of a picture of these sides could be made: the
// one limit the library checks at its load rather than in the header.
bool CanvasAllowed(uint32_t width, uint32_t height);

// The verdict on `size` bytes at `data` (null with 0 is an empty file).
Verdict JudgeBytes(const uint8_t* data, size_t size);

}  // namespace imaging
