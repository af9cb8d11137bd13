// What the host can tell about a picture file before the library converts
// it: the format and the header, read with the library's own header readers
// through the probe's C interface (tavrel_probe.h: the same sources, linked
// into the host, which may call nothing of the library but its exports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/limits.h"

namespace tavrel_cli {

struct PictureProbe {
    // What became of the header: not read (no such file, not a regular file,
    // empty, over the library's size limit, a read error: the library refuses
    // such a file before it looks inside), read, refused by a limit,
    // unreadable (damaged, or its codec library missing), or the reader ran
    // out of memory.
    enum class Header : uint8_t { NotRead, Ok, TooLarge, Invalid, OutOfMemory };
    Header header = Header::NotRead;
    const char* format = nullptr;    // "jpeg", "png", ... by signature; null: no known one
    uint32_t width = 0, height = 0;  // with Ok, as stored
    int orientation = 1;             // with Ok; 5 to 8 turn the picture a quarter
    limits::Refusal refusal = limits::Refusal::None;  // with TooLarge or Invalid: why
    uint64_t decodeBytes = 0;        // with Ok: the most the decode holds at once
    uint64_t fileBytes = 0;          // what the read found
    // The file was read and no format's signature matches its first bytes
    // (an empty file included), whatever its size: a folder walk's word for
    // a file that is no picture at all, as opposed to a damaged one.
    bool noSignature = false;
    // The reason with its figures, from this process's own read (a packed
    // probe carries only `refusal`).
    std::string reasonText;
};

// The library's verdict on bytes it might read from a file.
PictureProbe ProbeBytes(const uint8_t* data, size_t size);

class FileBytes;

// The same for a file, read whole as the library reads it (at most its size
// limit and one byte more). Not read when it is no regular file or cannot
// be read; a FIFO does not wait for a writer. A worker that reads one file
// after another passes its own `buffer`, whose pages then serve every read.
PictureProbe ProbeFile(const std::string& path);
PictureProbe ProbeFile(const std::string& path, FileBytes& buffer);

// A probe in one word, as a worker tells the parent about its read: the
// header's outcome, the refusal, the format (its place in the library's
// table) and noSignature; not the dimensions or sizes.
uint32_t PackProbe(const PictureProbe& probe);
PictureProbe UnpackProbe(uint32_t packed);

// A file's bytes in a mapping of their own, handed back to the system when
// dropped, so that a worker's header reads leave its heap as it was. Each
// read reuses the pages of the last: fresh pages cost more than the read.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // The most bytes any read has put in it: what it keeps resident.
    size_t touched() const { return touched_; }

    // Reads `fd` to its end, at most limits::kMaxSourceBytes + 1 bytes, in
    // reads of at most `window` bytes. False on a read error.
    bool Read(int fd, size_t window = kWholeFile);
    static constexpr size_t kWholeFile = ~size_t(0);

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0, touched_ = 0;
};

}  // namespace tavrel_cli
