// What the host can tell about a picture file without the library: its
// format by signature and its dimensions from the header. The host may only
// call the library's exports, so it reads the headers itself; the signatures
// are those the library's decoders accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrel_cli {

struct PictureProbe {
    const char* format = nullptr;    // "jpeg", "png", "gif", "bmp", "tiff", "ico", "webp"; null: no known signature
    uint32_t width = 0, height = 0;  // 0 when the header does not show them
};

// Reads the start of the bytes: the format by its signature and, where the
// header shows them, the dimensions.
PictureProbe ProbeBytes(const uint8_t* data, size_t size);

// The same for a file (reads at most what it needs; a JPEG's frame header
// may sit after large APPn segments). No format when it cannot be read.
PictureProbe ProbeFile(const std::string& path);

}  // namespace tavrel_cli
