// The batch form's command line: what it asks for, its help, its parsing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "unknown"
#endif

namespace tavrel_cli {

extern const char kUsage[];
// The whole help, --help's text.
void PrintHelp(std::FILE* out);

struct BatchOptions {
    int32_t side = 500;
    std::string outdir;  // empty: not given (a manifest alone needs none)
    std::string suffix;
    bool keepExtension = false;  // ladybird.png -> ladybird.png.jpg
    bool skipExisting = false;   // leave a destination newer than its source
    bool picturesOnly = false;   // leave alone any file that is no picture, not only those a walk finds
    std::vector<std::string> inputs, manifests;
    std::vector<std::string> excludes;  // fnmatch patterns for the paths a walk finds, relative to its folder
    std::string writeManifest;  // --write-manifest: the job's lines there, nothing converted ("-": standard output)
    std::string results;  // --results: a JSON line per job there ("-": standard output); empty: none
    int jobs = 0;           // 0: one per core
    double timeout = 60.0;  // seconds per file; 0: no limit
    uint64_t memoryLimit = 0;  // bytes for all workers together; 0: half of what is available at the start
    enum class Progress { Auto, Quiet, Show } progress = Progress::Auto;
};

// Prints why, then the usage lines; the exit status of a usage error.
int UsageError(const std::string& why);

// Returns 0 to go on, else the exit status (help and version give 0 too,
// through `done`).
int ParseOptions(int argc, char** argv, BatchOptions& options, bool& done);

}  // namespace tavrel_cli
