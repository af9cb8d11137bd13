#include "options.h"

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cgroup.h"
#include "library.h"
#include "names.h"
#include "shared/limits.h"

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

const char kUsage[] = TAVREL_USAGE_FORMS "       tavrel --identify FILE...\n       tavrel -h | --help | --version\n";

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
    "tell about the files, such as \"no such file\".\n"
    "\n"
    "--identify converts nothing: it prints one JSON line a FILE with what the\n"
    "library would make of it from its header alone (status, format, size, or\n"
    "the reason it would refuse it), and exits 0 only when every FILE is a\n"
    "picture the library would decode.\n";

}  // namespace

void PrintHelp(std::FILE* out) {
    std::fputs(kHelp, out);
    std::fprintf(out, "SRC may hold at most %s bytes, the library's limit.\n", Grouped(limits::kMaxSourceBytes).c_str());
    std::fputs(kHelpBatch, out);
    std::fputs(kLibrariesHelp, out);
}

int UsageError(const std::string& why) {
    std::fprintf(stderr, "tavrel: %s\n%s", why.c_str(), kUsage);
    return 2;
}

namespace {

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


enum OptionCode {
    kSuffix = 256, kManifest, kTimeout, kMemory, kProgress, kVersion, kKeep, kSkip, kResults, kExclude,
    kPicturesOnly, kWriteManifest
};

const option kLong[] = {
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

// An option without a value; false for any other.
bool SetFlag(int c, BatchOptions& o) {
    switch (c) {
        case 'q': o.progress = BatchOptions::Progress::Quiet; return true;
        case kProgress: o.progress = BatchOptions::Progress::Show; return true;
        case kKeep: o.keepExtension = true; return true;
        case kSkip: o.skipExisting = true; return true;
        case kPicturesOnly: o.picturesOnly = true; return true;
        default: return false;
    }
}

bool ParseSeconds(const char* text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double t = std::strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(t) || t < 0 || t > 1e7) return false;
    seconds = t;
    return true;
}

// An option with a value: "" when taken, else why the value is refused;
// nothing for an option that takes none.
std::optional<std::string> SetValue(int c, const char* value, BatchOptions& o) {
    long long n;
    switch (c) {
        case 's':
            if (!ParseInteger(value, 1, INT32_MAX, n)) return "SIDE must be a positive integer";
            o.side = int32_t(n);
            return "";
        case 'o':
            if (!*value || !IsUtf8(value)) return "OUTDIR must be a UTF-8 path";
            o.outdir = value;
            return "";
        case 'j':
            if (!ParseInteger(value, 1, 256, n)) return "JOBS must be from 1 to 256";
            o.jobs = int(n);
            return "";
        case kSuffix:
            if (std::strchr(value, '/') || !IsUtf8(value)) return "the suffix must be UTF-8 without '/'";
            o.suffix = value;
            return "";
        case kManifest:
            o.manifests.push_back(value);
            return "";
        case kTimeout:
            if (!ParseSeconds(value, o.timeout)) return "SECONDS must be a number of seconds, 0 for no limit";
            return "";
        case kMemory:
            if (!ParseSize(value, o.memoryLimit))
                return "SIZE must be a positive number of bytes, with K, M, G or T if wanted";
            return "";
        case kResults:
            if (!*value) return "--results needs a FILE, or - for standard output";
            o.results = value;
            return "";
        case kExclude:
            if (!*value) return "--exclude needs a PATTERN";
            o.excludes.push_back(value);
            return "";
        case kWriteManifest:
            if (!*value) return "--write-manifest needs a FILE, or - for standard output";
            o.writeManifest = value;
            return "";
        default:
            return std::nullopt;
    }
}

// What getopt could not take: the argument it stopped at, argv[optind - 1].
int OptionError(int c, const char* argument) {
    if (c == ':') return UsageError(std::string(argument) + " needs a value");
    // "--quiet=1": getopt names the option by its short letter.
    if (std::strncmp(argument, "--", 2) == 0 && std::strchr(argument, '='))
        return UsageError(std::string(argument, std::strchr(argument, '=')) + " takes no value");
    return UsageError("unknown option " + (optopt ? std::string("-") + char(optopt) : std::string(argument)));
}

// The operands after the options, and what the options ask of each other.
int TakeInputs(int argc, char** argv, int first, BatchOptions& o) {
    for (int i = first; i < argc; ++i) {
        if (!*argv[i]) return UsageError("an INPUT is empty");
        o.inputs.push_back(argv[i]);
    }
    if (o.inputs.empty() && o.manifests.empty()) return UsageError("nothing to convert: give INPUTs or --manifest");
    if (!o.inputs.empty() && o.outdir.empty()) return UsageError("INPUT arguments need -o OUTDIR");
    if (!o.writeManifest.empty() && !o.results.empty())
        return UsageError("--write-manifest converts nothing: it has no --results");
    return 0;
}

}  // namespace

int ParseOptions(int argc, char** argv, BatchOptions& o, bool& done) {
    done = false;
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, ":s:o:j:qh", kLong, nullptr);
        if (c == -1) break;
        if (c == 'h' || c == kVersion) {
            if (c == 'h')
                PrintHelp(stdout);
            else
                std::printf("tavrel %s\n", TAVREL_VERSION);
            done = true;
            return 0;
        }
        if (SetFlag(c, o)) continue;
        const std::optional<std::string> why = SetValue(c, optarg, o);
        if (!why) return OptionError(c, argv[optind - 1]);
        if (!why->empty()) return UsageError(*why);
    }
    if (const int status = TakeInputs(argc, argv, optind, o); status != 0) return status;
    if (o.jobs == 0) o.jobs = CoreCount();
    return 0;
}

}  // namespace tavrel_cli
