// tavrel: converts pictures into square JPEG thumbnails through
// libTavrel.so, loaded at run time as any host would load it. One picture
// (tavrel SRC DST [SIDE]) or many at once (batch.cpp).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "library.h"
#include "reason.h"

using namespace tavrel_cli;

namespace {

// Each conversion allocates and frees a few MB through malloc (the JPEG
// encoder's coefficient buffers, bitmaps under a megabyte). By default glibc
// hands that memory back at every free and the next picture faults it in
// again 4 KB at a time, which on a virtual machine costs as much as the
// encode itself. This process keeps its heap instead, and lets 14 MB or
// more of it be backed by huge pages, touched only as used.
void KeepHeap() {
    constexpr size_t kArena = size_t(16) << 20, kHuge = size_t(2) << 20;
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // so that the arena comes from the heap
    if (void* arena = std::malloc(kArena)) {
        const uintptr_t start = uintptr_t(arena);
        const uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = (start + kArena) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        std::free(arena);
        // Later blocks are carved from the lowest free address: fill the
        // stretch below the first huge page, untouched, for good.
        [[maybe_unused]] static void* below = nullptr;
        if (begin - start > 64) below = std::malloc(begin - start - 32);
    }
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

// A closed descriptor 0, 1 or 2 would be taken by the next file or pipe
// opened (batch mode's worker pipes, say), and the library's messages would
// go into it: each gets /dev/null instead. A reader that went away gives
// EPIPE on the next write rather than end tavrel with SIGPIPE, so that the
// exit status still says how the conversions went.
void SafeStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

const char kLibrariesHelp[] =
    "\n"
    "Codec libraries (--version lists those found): libjpeg and libspng are\n"
    "needed to start at all. libtiff, giflib, libwebp with libwebpdemux and\n"
    "lcms2 are opened at the first picture that needs them: without one of\n"
    "the first three that format is not read, and without lcms2 a picture\n"
    "with a colour profile other than sRGB is refused.\n"
    "\n"
    "A failed conversion shows the library's messages, one line each, then a\n"
    "line \"tavrel: failed: SRC: MESSAGES (REASON)\" with what tavrel could\n"
    "tell about the files, such as \"no such file\".\n";

int Version() {
    std::printf("tavrel %s\n", TAVREL_VERSION);
    PrintCodecLibraries(stdout);
    return 0;
}

// What the library writes on standard error during one call, passed on as
// it is once the call returns, and its message lines kept to say why the
// call failed. Without a place to keep it, the call runs uncaught.
class Capture {
public:
    Capture() {
        std::fflush(stderr);
        fd_ = memfd_create("tavrel-messages", MFD_CLOEXEC);
        if (fd_ < 0) return;
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || dup2(fd_, STDERR_FILENO) < 0) {
            if (saved_ >= 0) close(saved_);
            close(fd_);
            fd_ = saved_ = -1;
        }
    }
    ~Capture() { End(); }
    bool Active() const { return fd_ >= 0; }

    // Gives standard error back, writes what was caught to it and returns
    // the library's lines without their prefix.
    std::vector<std::string> End() {
        std::vector<std::string> messages;
        if (fd_ < 0) return messages;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, size_t(n));
            at += n;
        }
        close(fd_);
        fd_ = saved_ = -1;
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        static const std::string kPrefix = "Tavrel: ";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (text.compare(at, kPrefix.size(), kPrefix) == 0)
                messages.push_back(text.substr(at + kPrefix.size(), end - at - kPrefix.size()));
            at = end + 1;
        }
        return messages;
    }

private:
    int fd_ = -1, saved_ = -1;
};

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int ConvertOne(int argc, char** argv) {
    if (argc < 3 || argc > 4) return Usage();
    std::u16string source, destination;
    if (!Utf8ToUtf16(argv[1], source) || !Utf8ToUtf16(argv[2], destination)) {
        std::fputs("tavrel: paths must be UTF-8\n", stderr);
        return Usage();
    }
    long long side = 0;
    if (argc == 4 && !ParseInteger(argv[3], 1, INT32_MAX, side)) {
        std::fputs("tavrel: SIDE must be a positive integer\n", stderr);
        return Usage();
    }

    Library library;
    std::string error;
    if (!LoadTavrel(library, error)) {
        std::fprintf(stderr, "tavrel: %s\n", error.c_str());
        return 1;
    }
    int status = 1;
    if (library.init() == 1) {
        Capture capture;
        const bool caught = capture.Active();
        if (library.convert(source.c_str(), destination.c_str(), int32_t(side)) == 1) status = 0;
        const std::vector<std::string> messages = capture.End();
        if (status != 0 && caught) std::fprintf(stderr, "%s\n", FailureLine(argv[1], argv[2], messages).c_str());
    }
    library.exit();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    SafeStandardStreams();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        std::fputs(kLibrariesHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return Version();
    KeepHeap();
    // Any option at all means the batch form; the single form takes none.
    // "--" ends the options: it and what follows are none.
    std::vector<char*> args(argv, argv + argc);
    for (size_t i = 1; i < args.size(); ++i) {
        if (std::strcmp(args[i], "--") == 0) {
            args.erase(args.begin() + long(i));
            break;
        }
        if (args[i][0] == '-' && args[i][1] != '\0') return RunBatch(argc, argv);
    }
    args.push_back(nullptr);
    return ConvertOne(int(args.size()) - 1, args.data());
}
