// Which file a path names, and the checks that keep a run's files apart:
// no two jobs write one file, none writes over a source, and the records go
// to no file of the run.
#pragma once

#include <string>
#include <vector>

#include "batch.h"

namespace tavrel_cli {

// Which file a path names, whatever way it is spelt: a file's device and
// inode after links (so hard links and linked folders compare equal), or,
// for a file yet to be created (`creatable`), those of the nearest existing
// folder above where opening it would create it, plus the rest of the path.
// Empty for a source that is not there (the library reports it).
std::string Identity(std::string path, bool creatable);

// What CheckCollisions found, for the records of a refused run.
struct Clashes {
    std::vector<std::string> byJob;  // the clash each job takes part in as a writer; "" for none
    bool results = false;            // the results file is one of the run's files
};

// Refuses (printing each clash, false) two jobs writing the same file, a
// job writing over another's source, or a results file (when named) that is
// a source or a destination, before anything is written.
bool CheckCollisions(const std::vector<Job>& jobs, Clashes* clashes = nullptr, const std::string& results = "");

// True when the results file is none of the manifests read (they are read
// whole by now, but are the caller's); else says so.
bool ResultsApart(const BatchOptions& o);

}  // namespace tavrel_cli
