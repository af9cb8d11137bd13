#include "probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tavrel_probe.h"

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
    TavrelProbe v;
    tavrel_probe_bytes(data, size, &v);
    p.format = tavrel_probe_format_name(v.format);
    p.noSignature = !p.format;
    p.refusal = limits::Refusal(v.reason);
    p.reasonText = v.reason_text;
    switch (v.status) {
        case TAVREL_PROBE_PICTURE: p.header = PictureProbe::Header::Ok; break;
        case TAVREL_PROBE_REFUSED: p.header = PictureProbe::Header::TooLarge; return p;
        case TAVREL_PROBE_DAMAGED: p.header = PictureProbe::Header::Invalid; return p;
        case TAVREL_PROBE_OUT_OF_MEMORY: p.header = PictureProbe::Header::OutOfMemory; return p;
        default: p.format = nullptr; return p;  // not read: the library looks no further
    }
    p.width = v.width;
    p.height = v.height;
    p.orientation = v.orientation;
    p.decodeBytes = v.decode_bytes;
    return p;
}

uint32_t PackProbe(const PictureProbe& probe) {
    uint32_t format = 0;
    for (int i = 1; probe.format && tavrel_probe_format_name(i); ++i)
        if (std::strcmp(tavrel_probe_format_name(i), probe.format) == 0) format = uint32_t(i);
    return uint32_t(probe.noSignature) << 24 | uint32_t(probe.header) << 16 | uint32_t(probe.refusal) << 8 |
           format;
}

PictureProbe UnpackProbe(uint32_t packed) {
    PictureProbe p;
    p.format = tavrel_probe_format_name(int(packed & 0xFF));
    const uint32_t refusal = packed >> 8 & 0xFF, header = packed >> 16 & 0xFF;
    if (refusal <= uint32_t(limits::kLastRefusal)) p.refusal = limits::Refusal(refusal);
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
