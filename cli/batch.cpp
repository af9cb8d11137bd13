#include "batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "cgroup.h"
#include "fdio.h"
#include "leftovers.h"
#include "library.h"
#include "shared/limits.h"
#include "reason.h"
#include "results.h"

namespace tavrel_cli {

// The conversion forms, in the usage line and at the top of the help.
#define TAVREL_USAGE_FORMS \
    "usage: tavrel SRC DST [SIDE]\n" \
    "       tavrel SRC... FOLDER/\n" \
    "       tavrel [-s SIDE] -o OUTDIR [-j JOBS] [--suffix S] [--keep-extension]\n" \
    "              [--skip-existing] [--timeout SECONDS] [--memory-limit SIZE]\n" \
    "              [--results FILE] [--quiet | --progress] [--exclude PATTERN]\n" \
    "              [--pictures-only] [--write-manifest FILE] [--] INPUT...\n" \
    "       tavrel [-s SIDE] [-o OUTDIR] [-j JOBS] [...] --manifest FILE\n"

const char kUsage[] = TAVREL_USAGE_FORMS "       tavrel -h | --help | --version\n";

namespace {

const char kHelp[] =
    TAVREL_USAGE_FORMS
    "\n"
    "Writes DST, a SIDE x SIDE JPEG (quality 90) of the picture in SRC,\n"
    "centred on white. Pictures smaller than SIDE are not enlarged.\n"
    "SIDE defaults to 500.\n";

// After the library's limit on a source's size, which PrintHelp adds from
// the limit itself.
const char kHelpBatch[] =
    "\n"
    "The second form converts each SRC into FOLDER/NAME.jpg, as -o FOLDER does.\n"
    "\n"
    "The third form converts every INPUT file, and every file under every\n"
    "INPUT folder, into OUTDIR/NAME<suffix>.jpg, mirroring the folders. A file\n"
    "a folder walk finds that has no picture format's signature is left alone\n"
    "and counted as not a picture; one named as an INPUT or in a manifest fails.\n"
    "\n"
    "  -s, --side SIDE       side of the squares (default 500)\n"
    "  -o, --output OUTDIR   folder for the thumbnails (created as needed)\n"
    "  -j, --jobs JOBS       worker processes (default: one per core)\n"
    "      --suffix S        appended to each output name before .jpg\n"
    "      --keep-extension  keep the source's extension: NAME.png<suffix>.jpg\n"
    "      --skip-existing   leave alone a destination newer than its source\n"
    "                        that is a whole SIDE x SIDE JPEG\n"
    "      --manifest FILE   SOURCE<TAB>DESTINATION lines to convert (- reads\n"
    "                        standard input); relative destinations go under\n"
    "                        OUTDIR when it is given\n"
    "      --timeout SECONDS time limit per file (default 60, 0 for none)\n"
    "      --memory-limit SIZE\n"
    "                        memory for all workers together, in bytes or with\n"
    "                        K, M, G or T, 1.5G too (default: half of what is\n"
    "                        available);\n"
    "                        a picture waits until its share fits, and fails if\n"
    "                        it cannot fit at all\n"
    "      --results FILE    a JSON line for every file as it ends (- for\n"
    "                        standard output): source, destination, status,\n"
    "                        messages, reason, seconds, signal\n"
    "      --exclude PATTERN leave out what a folder walk finds whose path below\n"
    "                        the INPUT folder matches (fnmatch, '*' matching '/'\n"
    "                        too: \"*.txt\", \"drafts/*\"); a folder that matches\n"
    "                        is not walked\n"
    "      --pictures-only   leave alone any source that is not a picture, named\n"
    "                        or in a manifest too\n"
    "      --write-manifest FILE\n"
    "                        convert nothing: write the job's SOURCE<TAB>\n"
    "                        DESTINATION lines to FILE (- for standard output),\n"
    "                        after the checks for clashing outputs, to be cut\n"
    "                        into shards and run with --pictures-only --manifest\n"
    "  -q, --quiet           no progress display\n"
    "      --progress        progress even when standard error is not a terminal\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "\n"
    "\n"
    "Options that take a value also take it as --option=VALUE; -- ends the\n"
    "options, so that a file name may start with -.\n"
    "\n"
    "Exit status: 0 all converted, 1 a conversion failed, 2 usage error,\n"
    "130 or 143 stopped by SIGINT or SIGTERM.\n";

#undef TAVREL_USAGE_FORMS

const char kLibrariesHelp[] =
    "\n"
    "In the single form, SRC \"-\" reads the picture from standard input and\n"
    "DST \"-\" writes the JPEG to standard output (nothing there on failure).\n"
    "DST may be SRC itself, or another name of the same file: the picture is\n"
    "then replaced by its thumbnail (the batch form refuses that). SIGINT or\n"
    "SIGTERM stops it with status 130 or 143, its temporary files removed.\n"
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

}  // namespace

void PrintHelp(std::FILE* out) {
    std::fputs(kHelp, out);
    std::fprintf(out, "SRC may hold at most %s bytes, the library's limit.\n", Grouped(limits::kMaxSourceBytes).c_str());
    std::fputs(kHelpBatch, out);
    std::fputs(kLibrariesHelp, out);
}

namespace {

int UsageError(const std::string& why) {
    std::fprintf(stderr, "tavrel: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The CPUs this process may run on, and no more than its cgroup's share of
// CPU time: more workers than that only take turns.
int CoreCount() {
    int cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cores = std::max(1, CPU_COUNT(&set));
    } else {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        cores = n > 0 ? int(n) : 1;
    }
    const int share = OwnCgroupLimits().cpus;
    return share > 0 ? std::min(cores, share) : cores;
}

bool IsUtf8(const std::string& s) {
    std::u16string ignored;
    return Utf8ToUtf16(s, ignored);
}

// "512M", "2G", "1.3G", "1500000": bytes, the suffixes in powers of 1024
// (what a cluster's memory settings give, "1.3G" among them); a fraction
// needs a suffix, and is rounded down to a byte.
bool ParseSize(const char* text, uint64_t& bytes) {
    unsigned __int128 whole = 0, fraction = 0, scale = 1;
    const char* p = text;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((whole = whole * 10 + unsigned(*p - '0')) > UINT64_MAX) return false;
    const bool fractional = *p == '.';
    if (fractional) {
        if (*++p < '0' || *p > '9') return false;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (scale < 1000000000000000000ull) {  // digits past the 18th change nothing
                fraction = fraction * 10 + unsigned(*p - '0');
                scale *= 10;
            }
    }
    int shift = 0;
    switch (*p) {
        case '\0': break;
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return false;
    }
    if ((*p && p[1]) || (fractional && shift == 0)) return false;
    const unsigned __int128 n = (whole << shift) + (fraction << shift) / scale;
    if (n == 0 || n > UINT64_MAX) return false;
    bytes = uint64_t(n);
    return true;
}

// Returns 0 to go on, else the exit status (help and version give 0 too,
// through `done`).
int ParseOptions(int argc, char** argv, BatchOptions& o, bool& done) {
    enum {
        kSuffix = 256, kManifest, kTimeout, kMemory, kProgress, kVersion, kKeep, kSkip, kResults, kExclude,
        kPicturesOnly, kWriteManifest
    };
    static const option kLong[] = {
        {"side", required_argument, nullptr, 's'},      {"output", required_argument, nullptr, 'o'},
        {"jobs", required_argument, nullptr, 'j'},      {"suffix", required_argument, nullptr, kSuffix},
        {"manifest", required_argument, nullptr, kManifest}, {"timeout", required_argument, nullptr, kTimeout},
        {"memory-limit", required_argument, nullptr, kMemory},
        {"quiet", no_argument, nullptr, 'q'},           {"progress", no_argument, nullptr, kProgress},
        {"keep-extension", no_argument, nullptr, kKeep}, {"skip-existing", no_argument, nullptr, kSkip},
        {"results", required_argument, nullptr, kResults}, {"exclude", required_argument, nullptr, kExclude},
        {"pictures-only", no_argument, nullptr, kPicturesOnly},
        {"write-manifest", required_argument, nullptr, kWriteManifest},
        {"help", no_argument, nullptr, 'h'},            {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    done = false;
    opterr = 0;
    optind = 1;
    long long value;
    for (;;) {
        const int c = getopt_long(argc, argv, ":s:o:j:qh", kLong, nullptr);
        if (c == -1) break;
        switch (c) {
            case 's':
                if (!ParseInteger(optarg, 1, INT32_MAX, value)) return UsageError("SIDE must be a positive integer");
                o.side = int32_t(value);
                break;
            case 'o':
                if (!*optarg || !IsUtf8(optarg)) return UsageError("OUTDIR must be a UTF-8 path");
                o.outdir = optarg;
                break;
            case 'j':
                if (!ParseInteger(optarg, 1, 256, value)) return UsageError("JOBS must be from 1 to 256");
                o.jobs = int(value);
                break;
            case kSuffix:
                if (std::strchr(optarg, '/') || !IsUtf8(optarg)) return UsageError("the suffix must be UTF-8 without '/'");
                o.suffix = optarg;
                break;
            case kManifest:
                o.manifests.push_back(optarg);
                break;
            case kTimeout: {
                char* end = nullptr;
                errno = 0;
                const double t = std::strtod(optarg, &end);
                if (errno || end == optarg || *end || !std::isfinite(t) || t < 0 || t > 1e7)
                    return UsageError("SECONDS must be a number of seconds, 0 for no limit");
                o.timeout = t;
                break;
            }
            case kMemory:
                if (!ParseSize(optarg, o.memoryLimit))
                    return UsageError("SIZE must be a positive number of bytes, with K, M, G or T if wanted");
                break;
            case kResults:
                if (!*optarg) return UsageError("--results needs a FILE, or - for standard output");
                o.results = optarg;
                break;
            case kExclude:
                if (!*optarg) return UsageError("--exclude needs a PATTERN");
                o.excludes.push_back(optarg);
                break;
            case 'q':
                o.progress = BatchOptions::Progress::Quiet;
                break;
            case kProgress:
                o.progress = BatchOptions::Progress::Show;
                break;
            case kKeep:
                o.keepExtension = true;
                break;
            case kSkip:
                o.skipExisting = true;
                break;
            case kPicturesOnly:
                o.picturesOnly = true;
                break;
            case kWriteManifest:
                if (!*optarg) return UsageError("--write-manifest needs a FILE, or - for standard output");
                o.writeManifest = optarg;
                break;
            case 'h':
                PrintHelp(stdout);
                done = true;
                return 0;
            case kVersion:
                std::printf("tavrel %s\n", TAVREL_VERSION);
                done = true;
                return 0;
            case ':':
                return UsageError(std::string(argv[optind - 1]) + " needs a value");
            default:
                // "--quiet=1": getopt names the option by its short letter.
                if (std::strncmp(argv[optind - 1], "--", 2) == 0 && std::strchr(argv[optind - 1], '='))
                    return UsageError(std::string(argv[optind - 1], std::strchr(argv[optind - 1], '=')) +
                                      " takes no value");
                return UsageError("unknown option " +
                                  (optopt ? std::string("-") + char(optopt) : std::string(argv[optind - 1])));
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (!*argv[i]) return UsageError("an INPUT is empty");
        o.inputs.push_back(argv[i]);
    }
    if (o.inputs.empty() && o.manifests.empty()) return UsageError("nothing to convert: give INPUTs or --manifest");
    if (!o.inputs.empty() && o.outdir.empty()) return UsageError("INPUT arguments need -o OUTDIR");
    if (!o.writeManifest.empty() && !o.results.empty())
        return UsageError("--write-manifest converts nothing: it has no --results");
    if (o.jobs == 0) o.jobs = CoreCount();
    return 0;
}

std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

// The name without its last extension; a leading dot starts no extension.
std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The thumbnail's name for a source's file name.
std::string OutputName(const BatchOptions& o, const std::string& name) {
    return (o.keepExtension ? name : Stem(name)) + o.suffix + ".jpg";
}

std::string BaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string NameInFolder(const std::string& folder, const std::string& source) {
    return Join(folder, OutputName(BatchOptions{}, BaseName(source)));
}

namespace {

class Walker {
public:
    Walker(const BatchOptions& o, std::vector<Job>& jobs) : o_(o), jobs_(jobs) {
        struct stat st;
        // Thumbnails written inside a folder being walked are not inputs.
        if (stat(o.outdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            skip_ = true;
            outDev_ = st.st_dev;
            outIno_ = st.st_ino;
        }
    }

    void Walk(const std::string& dir, const std::string& rel) {
        DIR* d = opendir(dir.c_str());
        if (!d) {
            jobs_.push_back({dir, "", std::string("cannot read the folder: ") + std::strerror(errno)});
            return;
        }
        std::vector<std::pair<std::string, unsigned char>> entries;
        errno = 0;
        while (dirent* e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            entries.emplace_back(e->d_name, e->d_type);
        }
        const int readError = errno;
        closedir(d);
        if (readError)
            jobs_.push_back({dir, "", std::string("cannot read the folder: ") + std::strerror(readError)});
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, type] : entries) {
            const std::string path = Join(dir, name);
            struct stat st;
            bool isDir = type == DT_DIR, isFile = type == DT_REG;
            if (type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0) {
                isDir = S_ISDIR(st.st_mode);
                isFile = S_ISREG(st.st_mode);
            } else if (type == DT_LNK) {
                // Links to files are followed, links to folders are not (no cycles).
                isFile = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            }
            if ((isDir || isFile) && Excluded(Join(rel, name))) continue;
            if (isDir) {
                if (skip_ && lstat(path.c_str(), &st) == 0 && st.st_dev == outDev_ && st.st_ino == outIno_) continue;
                Walk(path, Join(rel, name));
            } else if (isFile && !TemporaryOwner(name.c_str())) {  // a save in progress or left over
                jobs_.push_back({path, Join(o_.outdir, Join(rel, OutputName(o_, name))), "", true, true});
            }
        }
    }

private:
    // Without FNM_PATHNAME a '*' also stands for slashes, so "*.txt" leaves
    // out a text file at any depth and "drafts/*" all below drafts/. A
    // folder that matches is not walked at all.
    bool Excluded(const std::string& rel) const {
        for (const std::string& pattern : o_.excludes)
            if (fnmatch(pattern.c_str(), rel.c_str(), 0) == 0) return true;
        return false;
    }

    const BatchOptions& o_;
    std::vector<Job>& jobs_;
    bool skip_ = false;
    dev_t outDev_ = 0;
    ino_t outIno_ = 0;
};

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

struct ManifestTotals {
    size_t lines = 0;
    uint64_t bytes = 0;
};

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

std::string DevIno(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Which file a path names, whatever way it is spelt: a file's device and
// inode after links (so hard links and linked folders compare equal), or,
// for a file yet to be created, those of the nearest existing folder above
// where opening it would create it, plus the rest of the path. Empty for a
// source that is not there (the library reports it).
std::string Identity(std::string path, bool creatable) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return "=" + DevIno(st);
    if (!creatable) return "";
    path = FinalPath(path);  // a dangling link creates the file it points at
    std::string folder = path, rest;
    for (;;) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const size_t slash = folder.rfind('/');
        const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
        if (stat(folder.c_str(), &st) == 0) break;
        if (folder == "." || folder == "/") return "";
    }
    // Below the existing folder nothing is a link yet, so the rest reads as written.
    std::string tail = std::filesystem::path(rest).lexically_normal().string();
    while (tail.compare(0, 3, "../") == 0) {
        folder += "/..";
        tail.erase(0, 3);
    }
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real) || stat(real, &st) != 0) return "";
    return "+" + DevIno(st) + "/" + tail;
}

}  // namespace

bool CollectJobs(const BatchOptions& o, std::vector<Job>& jobs) {
    Walker walker(o, jobs);
    for (const std::string& input : o.inputs) {
        struct stat st;
        if (stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walker.Walk(input, "");
        else  // Anything else is offered as it is; the library says what it cannot read.
            jobs.push_back({input, Join(o.outdir, OutputName(o, BaseName(input))), "", true});
    }
    ManifestTotals totals;
    for (const std::string& manifest : o.manifests)
        if (!ReadManifest(manifest, o.outdir, jobs, totals)) return false;
    for (Job& job : jobs)
        if (job.error.empty() && (!IsUtf8(job.source) || !IsUtf8(job.destination)))
            job.error = "the path is not UTF-8";
    return true;
}

namespace {

// What --keep-extension would name a job's output: STEM<suffix>.jpg becomes
// NAME<suffix>.jpg.
std::string KeptName(const Job& job) {
    const std::string name = BaseName(job.source);
    return name + BaseName(job.destination).substr(Stem(name).size());
}

}  // namespace

bool CheckCollisions(const std::vector<Job>& jobs, Clashes* found, const std::string& results) {
    std::unordered_map<std::string, size_t> writers, readers;
    std::vector<std::string> sources(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].error.empty()) {
            sources[i] = Identity(jobs[i].source, false);
            if (!sources[i].empty()) readers.emplace(sources[i], i);
        }
    size_t clashes = 0;
    std::string sameStem;  // two names told apart only by their extensions, as --keep-extension names them
    if (found) *found = Clashes{std::vector<std::string>(jobs.size()), false};
    auto report = [&](const std::string& text, size_t writer, size_t other) {
        if (++clashes <= 20) std::fprintf(stderr, "tavrel: %s\n", text.c_str());
        if (!found) return;
        for (size_t job : {writer, other})
            if (job < jobs.size() && found->byJob[job].empty()) found->byJob[job] = text;
    };
    // The records must not land on a file the run reads or writes.
    const std::string resultsKey = results.empty() || results == "-" ? "" : Identity(results, true);
    auto resultsClash = [&](const std::string& text) {
        report("the results file " + results + " " + text, SIZE_MAX, SIZE_MAX);
        if (found) found->results = true;
    };
    if (!resultsKey.empty())
        if (auto reader = readers.find(resultsKey); reader != readers.end())
            resultsClash("is an input (" + jobs[reader->second].source + ")");
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].error.empty()) continue;
        const std::string key = Identity(jobs[i].destination, true);
        if (key.empty()) continue;  // no folder to create it in: the job fails on its own
        if (key == resultsKey) resultsClash("is the output of " + jobs[i].source);
        auto [it, fresh] = writers.emplace(key, i);
        if (!fresh) {
            const Job& other = jobs[it->second];
            report(other.source + " and " + jobs[i].source + " would both write " + jobs[i].destination, i, it->second);
            if (sameStem.empty() && other.named && jobs[i].named && BaseName(other.source) != BaseName(jobs[i].source))
                sameStem = KeptName(other) + " and " + KeptName(jobs[i]);
        }
        if (key == sources[i])
            report(jobs[i].source + " would be replaced by its own thumbnail " + jobs[i].destination, i, SIZE_MAX);
        else if (auto reader = readers.find(key); reader != readers.end())
            report(jobs[reader->second].source + " is an input and the output of " + jobs[i].source, i, SIZE_MAX);
    }
    if (clashes == 0) return true;
    if (clashes > 20) std::fprintf(stderr, "tavrel: ... %zu clashes in all\n", clashes);
    if (!sameStem.empty())
        std::fprintf(stderr, "tavrel: --keep-extension keeps the extensions apart (%s)\n", sameStem.c_str());
    std::fputs("tavrel: nothing was converted\n", stderr);
    return false;
}

void MakeFolders(std::vector<Job>& jobs) {
    std::map<std::string, std::string> made;  // folder -> why it could not be made ("" when made)
    for (Job& job : jobs) {
        if (!job.error.empty()) continue;
        const size_t slash = job.destination.rfind('/');
        if (slash == std::string::npos || slash == 0) continue;
        const std::string folder = job.destination.substr(0, slash);
        auto [it, fresh] = made.emplace(folder, "");
        if (fresh) {
            for (size_t i = 1; i <= folder.size(); ++i) {
                if (i < folder.size() && folder[i] != '/') continue;
                const std::string prefix = folder.substr(0, i);
                if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                    it->second = "cannot create the folder " + prefix + ": " + std::strerror(errno);
                    break;
                }
            }
            struct stat st;
            if (it->second.empty()) {
                const int why = stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
                if (why) it->second = "cannot create the folder " + folder + ": " + std::strerror(why);
            }
        }
        if (!it->second.empty()) job.error = it->second;
    }
}

namespace {

// The records of a run that ends before any work: each job's own error, or
// its part in a clash, or what stopped the run.
void RecordUnstarted(ResultsFile& results, const std::vector<Job>& jobs, const std::vector<std::string>& clashes,
                     const std::string& why) {
    for (size_t i = 0; i < jobs.size() && !results.Broken(); ++i) {
        JobRecord r{jobs[i].source, jobs[i].destination, JobStatus::Stopped, {}, "not started: " + why, 0, 0};
        if (!jobs[i].error.empty() || (i < clashes.size() && !clashes[i].empty())) {
            r.status = JobStatus::Failed;
            r.reason = jobs[i].error.empty() ? clashes[i] : jobs[i].error;
        }
        results.Write(r);
    }
}

// True when the results file is none of the manifests read (they are read
// whole by now, but are the caller's).
bool ResultsApart(const BatchOptions& o) {
    if (o.results.empty() || o.results == "-") return true;
    struct stat results, manifest;
    if (stat(o.results.c_str(), &results) != 0) return true;
    for (const std::string& m : o.manifests)
        if (m != "-" && stat(m.c_str(), &manifest) == 0 && manifest.st_dev == results.st_dev &&
            manifest.st_ino == results.st_ino) {
            std::fprintf(stderr, "tavrel: the results file %s is the manifest %s\ntavrel: nothing was converted\n",
                         o.results.c_str(), m.c_str());
            return false;
        }
    return true;
}

// Why no thumbnail could be written under OUTDIR, or "" when one could: it
// is a folder we may write in, or the nearest folder above it that is there
// is one (the rest is made later, after the clash checks). Told once for
// the run, instead of once for each of its files.
std::string OutdirProblem(const std::string& outdir) {
    if (outdir.empty()) return "";
    std::string at = outdir;
    for (;;) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0) {
            const bool named = at == outdir;
            if (!S_ISDIR(st.st_mode))
                return named ? "-o " + outdir + " is not a folder"
                             : "cannot create the folder " + outdir + ": " + at + " is not a folder";
            if (access(at.c_str(), W_OK | X_OK) != 0)
                return (named ? "cannot write in the folder " + outdir : "cannot create the folder " + outdir) +
                       ": " + std::strerror(errno);
            return "";
        }
        if (errno != ENOENT || at == ".") return "cannot create the folder " + outdir + ": " + std::strerror(errno);
        struct stat link;
        if (lstat(at.c_str(), &link) == 0)  // a link to nothing: mkdir would not follow it
            return "cannot create the folder " + outdir + ": " + at + " is a link to nothing";
        while (at.size() > 1 && at.back() == '/') at.pop_back();
        const size_t slash = at.rfind('/');
        if (slash == std::string::npos) {
            at = ".";
        } else {
            at.resize(slash == 0 ? 1 : slash);
        }
    }
}

// --write-manifest: the job's lines, written whole or not at all. A job
// that cannot be a line (its own error, a control character a manifest
// refuses) is said and left out; true when none was.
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
    const std::string temporary = o.writeManifest + ".tav-" + std::to_string(getpid()) + "-manifest";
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

}  // namespace

int RunBatch(int argc, char** argv) {
    BatchOptions options;
    bool done = false;
    if (int status = ParseOptions(argc, argv, options, done); status != 0 || done) return status;
    if (const std::string why = OutdirProblem(options.outdir); !why.empty()) {
        std::fprintf(stderr, "tavrel: %s\n", why.c_str());
        return 2;
    }
    std::vector<Job> jobs;
    if (!CollectJobs(options, jobs) || !ResultsApart(options)) return 2;
    Clashes clashes;
    const bool apart = CheckCollisions(jobs, &clashes, options.results);
    if (clashes.results) return 2;  // nothing may be written there, records neither
    if (!options.writeManifest.empty()) {
        if (!apart) return 2;
        // The manifest must not land on a file the job reads or writes.
        const std::string key = options.writeManifest == "-" ? "" : Identity(options.writeManifest, true);
        for (const Job& job : jobs)
            if (!key.empty() && (key == Identity(job.source, false) || key == Identity(job.destination, true))) {
                std::fprintf(stderr, "tavrel: the manifest %s is a file of the job (%s)\n",
                             options.writeManifest.c_str(), job.source.c_str());
                return 2;
            }
        int status = 0;
        WriteManifest(options, jobs, status);
        return status;
    }
    ResultsFile results;
    if (!options.results.empty() && !results.Open(options.results)) return 2;
    if (!apart) {
        if (results.IsOpen()) RecordUnstarted(results, jobs, clashes.byJob, "the run has clashing outputs");
        return 2;
    }
    Library library;
    std::string error;
    if (!LoadTavrel(library, error)) {
        std::fprintf(stderr, "tavrel: %s\n", error.c_str());
        if (results.IsOpen()) RecordUnstarted(results, jobs, {}, error);
        return 1;
    }
    MakeFolders(jobs);
    // What earlier runs that were killed mid-save left beside these files.
    StaleSweep sweep;
    for (const Job& job : jobs)
        if (job.error.empty()) sweep.Beside(job.destination);
    return RunJobs(library, options, jobs, results.IsOpen() ? &results : nullptr);
}

}  // namespace tavrel_cli
