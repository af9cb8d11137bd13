#include "probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/dibstride.h"
#include "platform/posix/gdiplus/codecs/decoder.h"

#if defined(__SANITIZE_ADDRESS__)
// The host links libjpeg and libspng for the header readers. Opening either
// again by name (--version, a failure's reason) makes the dynamic linker list
// its dependencies once, in memory it keeps for good, which the leak check
// without thread-local storage (GCC 12's crashes scanning that of libraries
// opened with dlopen, so the tests leave it out) takes for a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_map_object_deps\n"; }
#endif

namespace tavrel_cli {

namespace {
// Untouched pages cost nothing: only what is read becomes resident.
constexpr size_t kMapped = size_t(limits::kMaxSourceBytes) + 1;
}  // namespace

FileBytes::~FileBytes() {
    if (data_) munmap(data_, kMapped);
}

bool FileBytes::Read(int fd, size_t window) {
    size_ = 0;
    if (!data_) {
        void* p = mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<uint8_t*>(p);
    }
    window = std::max<size_t>(window, 1);
    bool ok = true;
    while (size_ < kMapped) {
        const ssize_t n = read(fd, data_ + size_, std::min(window, kMapped - size_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size_ += size_t(n);
    }
    touched_ = std::max(touched_, size_);
    return ok;
}

PictureProbe ProbeBytes(const uint8_t* data, size_t size) {
    PictureProbe p;
    if (!data) size = 0;
    p.fileBytes = size;
    const imaging::Format* f = imaging::FindFormat(data, size);
    p.noSignature = !f;
    // The library takes no more than its limit, and nothing from an empty file.
    if (size == 0 || size > limits::kMaxSourceBytes) return p;
    if (f) p.format = f->name;
    imaging::Header h;
    switch (imaging::ReadPictureHeader(data, size, h)) {
        case imaging::DecodeResult::Ok: break;
        case imaging::DecodeResult::TooLarge:
            p.header = PictureProbe::Header::TooLarge;
            p.refusal = h.refusal;
            return p;
        case imaging::DecodeResult::OutOfMemory: p.header = PictureProbe::Header::OutOfMemory; return p;
        default: p.header = PictureProbe::Header::Invalid; return p;
    }
    // The library refuses a picture whose canvas could never be made at its
    // load, from these dimensions, before any pixel is decoded.
    const uint64_t longer = std::max(h.width, h.height);
    if (DibStride(uint64_t(24), longer) * longer > limits::Current().maxCanvasBytes) {
        p.header = PictureProbe::Header::TooLarge;
        p.refusal = limits::Refusal::Canvas;
        return p;
    }
    p.header = PictureProbe::Header::Ok;
    p.width = h.width;
    p.height = h.height;
    p.orientation = h.orientation;
    p.decodeBytes = h.decodeBytes;
    return p;
}

uint32_t PackProbe(const PictureProbe& probe) {
    size_t count = 0, format = 0;
    const imaging::Format* formats = imaging::Formats(&count);
    for (size_t i = 0; probe.format && i < count; ++i)
        if (std::strcmp(formats[i].name, probe.format) == 0) format = i + 1;
    return uint32_t(probe.noSignature) << 24 | uint32_t(probe.header) << 16 | uint32_t(probe.refusal) << 8 |
           uint32_t(format);
}

PictureProbe UnpackProbe(uint32_t packed) {
    PictureProbe p;
    size_t count = 0;
    const imaging::Format* formats = imaging::Formats(&count);
    const size_t format = packed & 0xFF;
    if (format >= 1 && format <= count) p.format = formats[format - 1].name;
    const uint32_t refusal = packed >> 8 & 0xFF, header = packed >> 16 & 0xFF;
    p.refusal = limits::Refusal(refusal);
    if (header <= uint32_t(PictureProbe::Header::OutOfMemory)) p.header = PictureProbe::Header(header);
    p.noSignature = (packed >> 24 & 1) != 0;
    return p;
}

PictureProbe ProbeFile(const std::string& path, FileBytes& buffer) {
    // Non-blocking, so that a FIFO named by mistake does not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    PictureProbe p;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && buffer.Read(fd)) p = ProbeBytes(buffer.data(), buffer.size());
    close(fd);
    return p;
}

PictureProbe ProbeFile(const std::string& path) {
    FileBytes buffer;
    return ProbeFile(path, buffer);
}

}  // namespace tavrel_cli
