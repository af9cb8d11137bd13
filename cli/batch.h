// Batch mode: many pictures converted by worker processes, each of which
// loads the library once (it keeps one converter per process and serialises
// its calls, so parallelism has to come from processes).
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

struct Job {
    std::string source, destination;
    std::string error;  // set when the job fails before reaching a worker
    bool named = false;  // the destination's name was made from the source's
    // Found in a folder walk: a file that is no picture (by its signature)
    // is left alone there, while one named on its own fails.
    bool walked = false;
};

// FOLDER/NAME.jpg for a source, as a batch run with -o FOLDER names it.
std::string NameInFolder(const std::string& folder, const std::string& source);

// Parses the batch command line and runs it; the process exit status.
int RunBatch(int argc, char** argv);

// The jobs of the options in order: files, folders walked, manifest lines.
// False after printing why when the request itself is wrong (exit 2).
bool CollectJobs(const BatchOptions& options, std::vector<Job>& jobs);

// What CheckCollisions found, for the records of a refused run.
struct Clashes {
    std::vector<std::string> byJob;  // the clash each job takes part in as a writer; "" for none
    bool results = false;            // the results file is one of the run's files
};

// Refuses (printing each clash, false) two jobs writing the same file, a
// job writing over another's source, or a results file (when named) that is
// a source or a destination, before anything is written.
bool CheckCollisions(const std::vector<Job>& jobs, Clashes* clashes = nullptr, const std::string& results = "");

// Creates the destination folders; jobs whose folder cannot be made fail.
void MakeFolders(std::vector<Job>& jobs);

struct Library;
class ResultsFile;

// Runs the jobs on worker processes; the exit status (0 all converted, 1 not).
// With `results`, each job's record goes there as it ends.
int RunJobs(const Library& library, const BatchOptions& options, const std::vector<Job>& jobs,
            ResultsFile* results = nullptr);

}  // namespace tavrel_cli
