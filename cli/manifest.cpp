#include "manifest.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fdio.h"
#include "reason.h"
#include "shared/temporary.h"

namespace tavrel_cli {

namespace {

// True when the relative path, read component by component, goes above
// where it starts ("a/../../x", "../x").
bool Climbs(const std::string& path) {
    long depth = 0;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        at = end + 1;
    }
    return false;
}

// What manifests may hold, checked as their text arrives, so that an
// endless input (/dev/zero, `yes`) stops with a line number instead of
// taking memory until the process is killed.
//
// A line: each path open() accepts is under PATH_MAX bytes, so a longer line
// names no pair of files tavrel could convert; four times that is room to spare.
constexpr size_t kMaxManifestLine = 4 * PATH_MAX;
// All the manifests of one run, held until it ends: some 300 bytes of
// bookkeeping a line beyond its text (a million lines of 69 bytes peak at
// 365 MB before the first conversion). A larger job is cut into shards,
// each a run of its own. Blank lines count, so that endless empty lines end
// too.
constexpr size_t kMaxManifestLines = 1000000;
constexpr uint64_t kMaxManifestBytes = uint64_t(256) << 20;

// One line of a manifest, without its newline: a job, or why not.
const char* ManifestLine(std::string entry, const std::string& outdir, std::vector<Job>& jobs) {
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();  // CRLF
    if (entry.empty()) return nullptr;
    // A path cut short at a NUL, or one with a carriage return or a tab
    // in it, would name a file other than the one the line shows.
    if (entry.find('\0') != std::string::npos) return "a NUL byte in the line";
    const size_t tab = entry.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == entry.size()) return "expected SOURCE<TAB>DESTINATION";
    if (entry.find('\t', tab + 1) != std::string::npos) return "more than one tab in the line";
    for (unsigned char c : entry)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return "a control character in a path";
    std::string destination = entry.substr(tab + 1);
    if (!outdir.empty() && destination[0] != '/') {
        if (Climbs(destination)) return "the destination climbs out of OUTDIR";
        destination = Join(outdir, destination);
    }
    jobs.push_back({entry.substr(0, tab), destination, ""});
    return nullptr;
}

}  // namespace

// Plain read(2), not iostreams: their static set-up would cost every start
// of tavrel.
bool ReadManifest(const std::string& file, const std::string& outdir, std::vector<Job>& jobs,
                  ManifestTotals& totals) {
    const int fd = file == "-" ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "tavrel: cannot read the manifest %s: %s\n", file.c_str(), std::strerror(errno));
        return false;
    }
    size_t line = 0;  // the lines ended so far
    auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "tavrel: %s:%zu: %s\n", file.c_str(), line, why.c_str());
        if (fd > STDIN_FILENO) close(fd);
        return false;
    };
    std::string entry;  // the line being read
    auto end = [&]() -> bool {
        ++line;
        totals.bytes += entry.size() + 1;
        if (++totals.lines > kMaxManifestLines)
            return refuse("more than " + std::to_string(kMaxManifestLines) +
                          " lines in the manifests of one run: cut the job into shards");
        if (totals.bytes > kMaxManifestBytes)
            return refuse("more than " + std::to_string(kMaxManifestBytes >> 20) +
                          " MiB in the manifests of one run: cut the job into shards");
        // Editors on other systems start a UTF-8 file with a byte-order mark.
        if (line == 1 && entry.compare(0, 3, "\xEF\xBB\xBF") == 0) entry.erase(0, 3);
        if (const char* why = ManifestLine(std::move(entry), outdir, jobs)) return refuse(why);
        entry.clear();
        return true;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            if (fd > STDIN_FILENO) close(fd);
            std::fprintf(stderr, "tavrel: cannot read the manifest %s: %s\n", file.c_str(), std::strerror(error));
            return false;
        }
        if (n == 0) break;
        for (const char *at = buffer, *stop = buffer + n; at < stop;) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', size_t(stop - at)));
            const char* part = newline ? newline : stop;
            if (entry.size() + size_t(part - at) > kMaxManifestLine) {
                ++line;
                return refuse("the line is longer than " + std::to_string(kMaxManifestLine) + " bytes");
            }
            entry.append(at, part);
            at = part;
            if (newline) {
                ++at;
                if (!end()) return false;
            }
        }
    }
    if (!entry.empty() && !end()) return false;  // the last line, without its newline
    if (fd > STDIN_FILENO) close(fd);
    return true;
}


bool WriteManifest(const BatchOptions& o, const std::vector<Job>& jobs, int& status) {
    std::string text;
    bool all = true;
    for (const Job& job : jobs) {
        std::string why = job.error;
        for (const std::string* path : {&job.source, &job.destination})
            for (unsigned char c : *path)
                if (why.empty() && (c < 0x20 || c == 0x7F)) why = "a control character in a path, which a manifest cannot hold";
        if (!why.empty()) {
            std::fprintf(stderr, "tavrel: failed: %s: %s\n", EscapeControls(job.source).c_str(), why.c_str());
            all = false;
            continue;
        }
        text += job.source + "\t" + job.destination + "\n";
    }
    status = all ? 0 : 1;
    if (o.writeManifest == "-") {
        if (!WriteAll(STDOUT_FILENO, text.data(), text.size())) {
            std::fprintf(stderr, "tavrel: cannot write standard output: %s\n", std::strerror(errno));
            status = 1;
        }
        return all;
    }
    // Beside it under a temporary name, then renamed over it: a failure
    // leaves what was there.
    const std::string temporary = o.writeManifest + temporary::kPrefix + std::to_string(getpid()) + "-manifest";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
    const int error = errno;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), o.writeManifest.c_str()) != 0) ok = false;
    if (!ok) {
        if (fd >= 0) unlink(temporary.c_str());
        std::fprintf(stderr, "tavrel: cannot write the manifest %s: %s\n", o.writeManifest.c_str(),
                     std::strerror(fd < 0 ? error : errno));
        status = 2;
    }
    return all;
}


}  // namespace tavrel_cli
