// The host's look at a picture (cli/probe.cpp) against the library's own
// verdict on the same bytes. With one header reader there is nothing left to
// parse differently; what can still differ is how the host gets there and
// what the decode then does:
//  - the probe of the bytes, of a file holding them (read whole, or in
//    windows, as a worker reads it), and the word a worker sends the parent
//    all say what imaging::ReadPictureHeader says, with the canvas limit the
//    library checks at its load (MaxCanvasSide) applied to its dimensions;
//  - a decode (imaging::DecodePicture) never yields a picture the header
//    reader refused, nor one of other dimensions than it reported (turned by
//    the orientation; an icon falls back to a lesser entry when its best
//    fails, which the reader cannot know: no larger in area).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_limits.h"
#include "pipeline/steps.h"
#include "platform/posix/gdiplus/codecs/decoder.h"
#include "probe.h"

namespace {

using tavrel_cli::PictureProbe;
using Header = PictureProbe::Header;

bool Same(const PictureProbe& a, const PictureProbe& b) {
    return a.header == b.header && a.format == b.format && a.width == b.width && a.height == b.height &&
           a.orientation == b.orientation && a.refusal == b.refusal && a.decodeBytes == b.decodeBytes &&
           a.fileBytes == b.fileBytes;
}

// What the probe must say, from the library's own calls.
void CheckAgainstTheLibrary(const uint8_t* data, size_t size, const PictureProbe& p) {
    if (size == 0) {
        if (p.header != Header::NotRead) __builtin_trap();
        return;
    }
    const imaging::Format* format = imaging::FindFormat(data, size);
    if (p.format != (format ? format->name : nullptr) || p.fileBytes != size) __builtin_trap();
    imaging::Header h;
    switch (imaging::ReadPictureHeader(data, size, h)) {
        case imaging::DecodeResult::Ok:
            if (std::max(h.width, h.height) > uint32_t(MaxCanvasSide())) {
                if (p.header != Header::TooLarge || p.refusal != limits::Refusal::Canvas) __builtin_trap();
            } else if (p.header != Header::Ok || p.width != h.width || p.height != h.height ||
                       p.orientation != h.orientation || p.decodeBytes != h.decodeBytes) {
                __builtin_trap();
            }
            break;
        case imaging::DecodeResult::TooLarge:
            if (p.header != Header::TooLarge || p.refusal != h.refusal) __builtin_trap();
            break;
        case imaging::DecodeResult::OutOfMemory:
            if (p.header != Header::OutOfMemory) __builtin_trap();
            break;
        default:
            if (p.header != Header::Invalid) __builtin_trap();
    }
}

void CheckTheDecode(const uint8_t* data, size_t size) {
    imaging::Header h;
    const imaging::DecodeResult r = imaging::ReadPictureHeader(data, size, h);
    imaging::Picture picture;
    if (!imaging::Usable(imaging::DecodePicture(data, size, picture))) return;
    if (r != imaging::DecodeResult::Ok) __builtin_trap();
    const bool turned = h.orientation >= 5 && h.orientation <= 8;
    const uint32_t w = turned ? h.height : h.width, hh = turned ? h.width : h.height;
    // PNG's and WebP's readers stop before the EXIF block the decoder then
    // turns the picture by: the size stays, the sides swapped.
    const bool unreportedTurn = h.orientation == 1 && picture.width == h.height && picture.height == h.width;
    const imaging::Format* format = imaging::FindFormat(data, size);
    if (format && std::strcmp(format->name, "ico") == 0) {
        if (uint64_t(picture.width) * picture.height > uint64_t(h.width) * h.height) __builtin_trap();
    } else if ((picture.width != w || picture.height != hh) && !unreportedTurn) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::UseFuzzingLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > limits::kMaxSourceBytes) return 0;
    const PictureProbe bytes = tavrel_cli::ProbeBytes(data, size);
    CheckAgainstTheLibrary(data, size, bytes);

    // The same bytes as a file, which is what a worker probes.
    static const int fd = memfd_create("probe", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != ssize_t(size))) __builtin_trap();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!Same(tavrel_cli::ProbeFile(path), bytes)) __builtin_trap();
    // Read in windows of any size, the same bytes.
    for (size_t window : {size_t(1) + size % 4093, tavrel_cli::FileBytes::kWholeFile}) {
        tavrel_cli::FileBytes read;
        if (lseek(fd, 0, SEEK_SET) != 0 || !read.Read(fd, window) || read.size() != size ||
            (size && std::memcmp(read.data(), data, size) != 0))
            __builtin_trap();
    }
    // What the parent learns from the worker's word.
    const PictureProbe word = tavrel_cli::UnpackProbe(tavrel_cli::PackProbe(bytes));
    if (word.header != bytes.header || word.format != bytes.format || word.refusal != bytes.refusal) __builtin_trap();

    CheckTheDecode(data, size);
    return 0;
}
