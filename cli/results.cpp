#include "results.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fdio.h"
#include "shared/utf.h"

namespace tavrel_cli {

const char* StatusName(JobStatus status) {
    switch (status) {
        case JobStatus::Converted: return "converted";
        case JobStatus::Skipped: return "skipped";
        case JobStatus::Failed: return "failed";
        case JobStatus::TimedOut: return "timed-out";
        case JobStatus::Stopped: return "stopped";
        case JobStatus::NotAPicture: return "not-a-picture";
    }
    return "failed";
}

namespace {

void AppendEscaped(std::string& out, unsigned unit) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", unit);
    out += text;
}

// One stretch without NUL bytes: through UTF-16 as the library takes names,
// where a byte that is not UTF-8 is already its lone surrogate.
void AppendPart(std::string& out, const std::string& part) {
    std::u16string wide;
    utf::BytesToUtf16(part, wide);
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t u = wide[i];
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u == '\n') {
            out += "\\n";
        } else if (u == '\r') {
            out += "\\r";
        } else if (u == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            AppendEscaped(out, u);
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size()) {
            utf::AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(wide[++i]) - 0xDC00));
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            AppendEscaped(out, u);  // a byte that is not UTF-8
        } else {
            utf::AppendUtf8(out, u);
        }
    }
}

std::string SignalName(int signal) {
    if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
    return std::to_string(signal);
}

}  // namespace

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    for (size_t at = 0;;) {
        const size_t nul = bytes.find('\0', at);
        AppendPart(out, bytes.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos) break;
        out += "\\u0000";
        at = nul + 1;
    }
    return out + "\"";
}

std::string JsonLine(const JobRecord& r) {
    auto orNull = [](const std::string& text) { return text.empty() ? std::string("null") : JsonString(text); };
    std::string line = "{\"source\":" + JsonString(r.source) + ",\"destination\":" + orNull(r.destination) +
                       ",\"status\":\"" + StatusName(r.status) + "\",\"messages\":[";
    for (size_t i = 0; i < r.messages.size(); ++i) line += (i ? "," : "") + JsonString(r.messages[i]);
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds > 0 ? r.seconds : 0.0);
    line += "],\"reason\":" + orNull(r.reason) + ",\"seconds\":" + seconds +
            ",\"signal\":" + (r.signal ? "\"" + SignalName(r.signal) + "\"" : std::string("null")) + "}\n";
    return line;
}

ResultsFile::~ResultsFile() {
    if (owned_ && fd_ >= 0) close(fd_);
}

bool ResultsFile::Open(const std::string& path) {
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
    } else {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd_ < 0) {
            std::fprintf(stderr, "tavrel: cannot write the results %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        owned_ = true;
    }
    struct stat st;
    pollable_ = fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    return true;
}

bool ResultsFile::Write(const JobRecord& record) {
    if (fd_ < 0 || broken_) return false;
    const std::string line = JsonLine(record);
    if (WriteAll(fd_, line.data(), line.size())) return true;
    broken_ = true;
    error_ = errno == 0 ? "the write ended short" : std::strerror(errno);
    return false;
}

void ResultsFile::MarkGone() {
    broken_ = true;
    error_ = std::strerror(EPIPE);
}

}  // namespace tavrel_cli
