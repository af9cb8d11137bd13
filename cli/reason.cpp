#include "reason.h"

#include "shared/utf.h"
#include "shared/limits.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "library.h"
#include "probe.h"

namespace tavrel_cli {

namespace {

const char* const kSteps[] = {"hBmp", "bClone", "bMakeTemp", "bMakeSquare", "bSaveSquare"};

// The step the library names last; null when it names none.
const char* FailedStep(const std::vector<std::string>& messages) {
    for (auto m = messages.rbegin(); m != messages.rend(); ++m)
        for (const char* step : kSteps)
            if (*m == step) return step;
    return nullptr;
}

std::string SourceReason(const std::string& source, const PictureProbe* known) {
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "no such file";
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size == 0) return "empty";
    if (static_cast<unsigned long long>(st.st_size) > limits::kMaxSourceBytes)
        return OverSourceLimit();
    if (access(source.c_str(), R_OK) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    const PictureProbe probe = known ? *known : ProbeFile(source);
    if (!probe.format) return "not a known picture format";
    // A format read through a library opened on first use needs it here.
    for (const CodecLibrary& codec : kCodecLibraries) {
        std::string error;
        if (codec.format && std::strcmp(codec.format, probe.format) == 0 && !CanOpen(codec.soname, error))
            return std::string(probe.format) + " pictures need " + codec.soname + ": " + error;
    }
    // Refused from its header: the limit it breaks or what is wrong with it,
    // with the figures when this process read them.
    if (probe.header == PictureProbe::Header::TooLarge || probe.header == PictureProbe::Header::Invalid) {
        if (!probe.reasonText.empty()) return probe.reasonText;
        if (*limits::RefusalText(probe.refusal)) return limits::RefusalText(probe.refusal);
    }
    return "damaged or unsupported picture";
}

std::string DestinationReason(const std::string& destination) {
    struct stat st;
    if (stat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "the destination is not a regular file";
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return "the destination folder does not exist";
        if (errno == ENOTDIR) return "the destination folder is not a folder";
        return std::string("the destination folder cannot be reached: ") + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "the destination folder is not a folder";
    // The JPEG is written beside the destination first, then put in its place.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        if (errno == EROFS) return "the destination folder is on a read-only file system";
        return "the destination folder is not writable";
    }
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0) return "the destination's file system is full";
    return "";
}

}  // namespace

std::string FailureReason(const std::string& source, const std::string& destination,
                          const std::vector<std::string>& messages, const PictureProbe* known) {
    const char* step = FailedStep(messages);
    if (!step) return "";
    if (std::strcmp(step, "hBmp") == 0) return SourceReason(source, known);
    if (std::strcmp(step, "bSaveSquare") == 0) return DestinationReason(destination);
    return "";
}

std::string EscapeControls(const std::string& text) { return utf::EscapeControls(text); }

std::string FailureLine(const std::string& source, const std::string& destination,
                        const std::vector<std::string>& messages, const PictureProbe* known,
                        const std::string& reason) {
    const std::string shown = EscapeControls(DisplayName(source));
    std::string text;
    for (size_t i = 0; i < messages.size(); ++i) {
        // The library names the source in its first box; the line names it already.
        if (i == 0 && messages.size() > 1 && messages[0] == shown) continue;
        text += (text.empty() ? "" : "; ") + messages[i];
    }
    std::string line = "tavrel: failed: " + shown + ": " + (text.empty() ? "no message" : text);
    const std::string why = reason.empty() ? FailureReason(source, destination, messages, known) : reason;
    if (!why.empty()) line += " (" + why + ")";
    return line;
}

}  // namespace tavrel_cli
