// Batch mode: many pictures converted by worker processes, each of which
// loads the library once (it keeps one converter per process and serialises
// its calls, so parallelism has to come from processes).
#pragma once

#include <string>
#include <vector>

#include "names.h"
#include "options.h"

namespace tavrel_cli {

struct Job {
    std::string source, destination;
    std::string error;  // set when the job fails before reaching a worker
    bool named = false;  // the destination's name was made from the source's
    // Found in a folder walk: a file that is no picture (by its signature)
    // is left alone there, while one named on its own fails.
    bool walked = false;
};

// Parses the batch command line and runs it; the process exit status.
int RunBatch(int argc, char** argv);

// The jobs of the options in order: files, folders walked, manifest lines.
// False after printing why when the request itself is wrong (exit 2).
bool CollectJobs(const BatchOptions& options, std::vector<Job>& jobs);

// Creates the destination folders; jobs whose folder cannot be made fail.
void MakeFolders(std::vector<Job>& jobs);

struct Library;
class ResultsFile;

// Runs the jobs on worker processes; the exit status (0 all converted, 1 not).
// With `results`, each job's record goes there as it ends.
int RunJobs(const Library& library, const BatchOptions& options, const std::vector<Job>& jobs,
            ResultsFile* results = nullptr);

}  // namespace tavrel_cli
