// The folder walk: every regular file under an INPUT folder, in name order,
// with its thumbnail's place in the mirrored tree under OUTDIR.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "batch.h"

namespace tavrel_cli {

class Walker {
public:
    Walker(const BatchOptions& o, std::vector<Job>& jobs);

    // Appends a job for each file under `dir`, whose path below the walked
    // folder is `rel` ("" at its top).
    void Walk(const std::string& dir, const std::string& rel);

private:
    bool Excluded(const std::string& rel) const;

    const BatchOptions& o_;
    std::vector<Job>& jobs_;
    bool skip_ = false;
    dev_t outDev_ = 0;
    ino_t outIno_ = 0;
};

}  // namespace tavrel_cli
