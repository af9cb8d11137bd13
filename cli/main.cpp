// tavrel: converts pictures into square JPEG thumbnails through
// libTavrel.so, loaded at run time as any host would load it. One picture
// (tavrel SRC DST [SIDE]) or many at once (batch.cpp).
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "fdio.h"
#include "identify.h"
#include "leftovers.h"
#include "library.h"
#include "shared/limits.h"
#include "reason.h"

using namespace tavrel_cli;

namespace {

// Each conversion allocates and frees a few MB through malloc (the JPEG
// encoder's coefficient buffers, bitmaps under a megabyte). By default glibc
// hands that memory back at every free and the next picture faults it in
// again 4 KB at a time, which on a virtual machine costs as much as the
// encode itself. This process keeps its heap instead. It takes no huge
// pages, whatever the system's default (its workers inherit that): on these
// machines a huge page costs several times its small pages' share to back
// once the host has taken the free memory back, which is the state a single
// conversion usually meets.
void KeepHeap() {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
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

// What SIGINT or SIGTERM must not leave behind in the single form: the
// library's temporary file of a save in progress (this process's, beside
// the destination or the file it finally names) and the private folder of
// "-" with what is in it. Recorded before the step that may leave them; the
// handler runs in place of whatever was interrupted, and makes system calls
// only, on paths kept here.
struct StopCleanup {
    static constexpr int kFolders = 2;  // TemporaryFolders gives at most two
    char folders[kFolders][PATH_MAX];
    volatile sig_atomic_t folderCount = 0;
    char streams[PATH_MAX], input[PATH_MAX], output[PATH_MAX];
    volatile sig_atomic_t hasStreams = 0;
} stopCleanup;

bool Keep(char (&to)[PATH_MAX], const std::string& path) {
    if (path.size() >= PATH_MAX) return false;
    std::memcpy(to, path.c_str(), path.size() + 1);
    return true;
}

void OnStopSignal(int signal) {
    const pid_t self = getpid();
    for (int i = 0; i < stopCleanup.folderCount; ++i) RemoveTemporaries(stopCleanup.folders[i], self);
    if (stopCleanup.hasStreams) {
        RemoveTemporaries(stopCleanup.streams, self);
        unlink(stopCleanup.input);
        unlink(stopCleanup.output);
        rmdir(stopCleanup.streams);
    }
    _exit(128 + signal);
}

void CleanUpOnStop() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Holds SIGINT and SIGTERM back while the cleanup's record and the files it
// names change together.
class StopsHeld {
public:
    StopsHeld() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_BLOCK, &stops, &saved_);
    }
    ~StopsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// "-" in the single form: the library takes paths and refuses pipes, so
// standard input goes into a file and the JPEG comes out of one, both in a
// folder of our own that goes away with this object, whatever happened.
class Streams {
public:
    ~Streams() {
        if (folder_.empty()) return;
        StopsHeld held;
        unlink(Source().c_str());
        unlink(Destination().c_str());
        rmdir(folder_.c_str());
        stopCleanup.hasStreams = 0;
    }
    bool Make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-XXXXXX";
        StopsHeld held;
        if (!mkdtemp(pattern.data())) return Fail("cannot make a temporary folder", pattern);
        folder_ = pattern;
        if (Keep(stopCleanup.streams, folder_) && Keep(stopCleanup.input, Source()) &&
            Keep(stopCleanup.output, Destination()))
            stopCleanup.hasStreams = 1;
        return true;
    }
    std::string Source() const { return folder_ + "/stdin"; }
    std::string Destination() const { return folder_ + "/stdout.jpg"; }

    // Standard input into Source(), reading no more than one byte past the
    // library's limit.
    bool ReadInput() {
        const int fd = open(Source().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return Fail("cannot make a temporary file", Source());
        std::vector<char> buffer(1 << 16);
        unsigned long long total = 0;
        bool ok = true;
        while (ok && total <= limits::kMaxSourceBytes) {
            const size_t want =
                size_t(std::min<unsigned long long>(buffer.size(), limits::kMaxSourceBytes + 1 - total));
            const ssize_t n = read(STDIN_FILENO, buffer.data(), want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = Fail("cannot read standard input", "");
                break;
            }
            if (n == 0) break;
            total += size_t(n);
            ok = WriteAll(fd, buffer.data(), size_t(n)) || Fail("cannot write a temporary file", Source());
        }
        if (close(fd) != 0 && ok) ok = Fail("cannot write a temporary file", Source());
        if (ok && total > limits::kMaxSourceBytes) {
            std::fprintf(stderr, "tavrel: failed: -: standard input is %s\n", OverSourceLimit().c_str());
            return false;
        }
        return ok;
    }

    // Destination() onto standard output.
    bool WriteOutput() {
        const int fd = open(Destination().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail("cannot read the temporary file", Destination());
        std::vector<char> buffer(1 << 16);
        bool ok = true;
        for (;;) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = Fail("cannot read the temporary file", Destination());
            if (n <= 0) break;
            if (!WriteAll(STDOUT_FILENO, buffer.data(), size_t(n))) {
                ok = Fail("cannot write standard output", "");
                break;
            }
        }
        close(fd);
        return ok;
    }

private:
    static bool Fail(const char* what, const std::string& path) {
        const int error = errno;
        std::fprintf(stderr, "tavrel: %s%s%s: %s\n", what, path.empty() ? "" : " ",
                     EscapeControls(path).c_str(), std::strerror(error));
        return false;
    }

    std::string folder_;
};

bool IsFolder(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A DST that names a folder: an existing one, or a name ending in '/'.
bool NamesFolder(const char* path) {
    const size_t length = std::strlen(path);
    return length > 0 && std::strcmp(path, "-") != 0 && (IsFolder(path) || path[length - 1] == '/');
}

// Every folder of PATH that is not there yet, as -o makes them.
bool MakeFolder(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "tavrel: cannot create the folder %s: %s\n", EscapeControls(prefix).c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    if (IsFolder(path.c_str())) return true;
    std::fprintf(stderr, "tavrel: cannot create the folder %s: %s\n", EscapeControls(path).c_str(),
                 std::strerror(ENOTDIR));
    return false;
}

// The common spelling mistake of a destination: a JPEG under another
// format's name is still written, as callers may rely on.
void WarnOfExtension(const std::string& destination) {
    const size_t slash = destination.rfind('/'), dot = destination.rfind('.');
    std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? ""
                                : destination.substr(dot);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".jpg" && extension != ".jpeg")
        std::fprintf(stderr, "tavrel: warning: %s holds a JPEG, though its name does not end in .jpg or .jpeg\n",
                     EscapeControls(destination).c_str());
}

int ConvertOne(const char* sourceArg, const char* destinationArg, const char* sideArg) {
    long long side = 0;
    if (sideArg && !ParseInteger(sideArg, 1, INT32_MAX, side)) {
        std::fputs("tavrel: SIDE must be a positive integer\n", stderr);
        return Usage();
    }
    // Into a folder, as cp copies into one: FOLDER/NAME.jpg, named as -o names it.
    std::string intoFolder;
    if (NamesFolder(destinationArg)) {
        if (std::strcmp(sourceArg, "-") == 0) {
            std::fputs("tavrel: standard input has no name for its thumbnail in a folder: give DST a file name\n",
                       stderr);
            return 2;
        }
        intoFolder = NameInFolder(destinationArg, sourceArg);
        struct stat source, existing;
        // Only a DST named as such may be the source itself.
        if (stat(sourceArg, &source) == 0 && stat(intoFolder.c_str(), &existing) == 0 &&
            source.st_dev == existing.st_dev && source.st_ino == existing.st_ino) {
            std::fprintf(stderr, "tavrel: %s would be replaced by its own thumbnail: give DST a file name\n",
                         EscapeControls(sourceArg).c_str());
            return 2;
        }
        if (!MakeFolder(destinationArg)) return 1;
        destinationArg = intoFolder.c_str();
    }
    const bool fromStdin = std::strcmp(sourceArg, "-") == 0, toStdout = std::strcmp(destinationArg, "-") == 0;

    CleanUpOnStop();
    Library library;
    std::string error;
    if (!LoadTavrel(library, error)) {
        std::fprintf(stderr, "tavrel: %s\n", error.c_str());
        return 1;
    }
    Streams streams;
    if ((fromStdin || toStdout) && !streams.Make()) return 1;
    if (fromStdin && !streams.ReadInput()) return 1;
    const std::string sourceName = fromStdin ? streams.Source() : sourceArg;
    const std::string destinationName = toStdout ? streams.Destination() : destinationArg;
    // Every name converts: bytes that are not UTF-8 travel as lone surrogates.
    std::u16string source, destination;
    Utf8ToUtf16(sourceName, source);
    Utf8ToUtf16(destinationName, destination);

    {
        StopsHeld held;
        int folders = 0;
        for (const std::string& folder : TemporaryFolders(destinationName))
            if (folders < StopCleanup::kFolders && Keep(stopCleanup.folders[folders], folder)) ++folders;
        stopCleanup.folderCount = folders;
    }

    int status = 1;
    if (library.init() == 1) {
        Capture capture;
        const bool caught = capture.Active();
        if (library.convert(source.c_str(), destination.c_str(), int32_t(side)) == 1) status = 0;
        const std::vector<std::string> messages = capture.End();
        if (status != 0 && caught)
            std::fprintf(stderr, "%s\n", FailureLine(sourceName, destinationName, messages).c_str());
    }
    library.exit();
    if (status == 0 && toStdout && !streams.WriteOutput()) status = 1;
    if (status == 0 && !toStdout) WarnOfExtension(destinationName);
    return status;
}

// The operands of a command line without options: SRC DST [SIDE], or
// SRC... FOLDER, which converts the sources into the folder as a batch run
// with -o FOLDER does.
int Operands(char* program, std::vector<char*> operands) {
    const size_t n = operands.size();
    if (n >= 3 && NamesFolder(operands.back())) {
        std::vector<char*> batch = {program, const_cast<char*>("-o"), operands.back(), const_cast<char*>("--")};
        batch.insert(batch.end(), operands.begin(), operands.end() - 1);
        batch.push_back(nullptr);
        return RunBatch(int(batch.size()) - 1, batch.data());
    }
    if (n == 2 || n == 3) return ConvertOne(operands[0], operands[1], n == 3 ? operands[2] : nullptr);
    const std::string count = n == 0 ? "no operands" : std::to_string(n) + (n == 1 ? " operand" : " operands");
    std::fprintf(stderr, "tavrel: %s; expected SRC DST [SIDE], or SRC... FOLDER/\n", count.c_str());
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    SafeStandardStreams();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintHelp(stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return Version();
    if (argc >= 2 && std::strcmp(argv[1], "--identify") == 0) return Identify(argc - 2, argv + 2);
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
    return Operands(args[0], std::vector<char*>(args.begin() + 1, args.end()));
}
