#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "identity.h"
#include "leftovers.h"
#include "library.h"
#include "manifest.h"
#include "results.h"
#include "walk.h"

namespace tavrel_cli {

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
