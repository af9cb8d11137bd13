// Manifests: SOURCE<TAB>DESTINATION lines, read as jobs (--manifest) and
// written from them (--write-manifest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch.h"

namespace tavrel_cli {

// What the manifests of one run have held so far, against their limits.
struct ManifestTotals {
    size_t lines = 0;
    uint64_t bytes = 0;
};

// Appends the jobs of `file` ("-": standard input); relative destinations
// go under `outdir` when it is given. False after printing where and why the
// manifest is refused.
bool ReadManifest(const std::string& file, const std::string& outdir, std::vector<Job>& jobs,
                  ManifestTotals& totals);

// --write-manifest: the job's lines, written whole or not at all. A job
// that cannot be a line (its own error, a control character a manifest
// refuses) is said and left out; true when none was. `status` is the run's
// exit status.
bool WriteManifest(const BatchOptions& o, const std::vector<Job>& jobs, int& status);

}  // namespace tavrel_cli
