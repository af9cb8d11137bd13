// The library's temporary files: a save writes the new picture to
// .tav-PID-HEX.tmp beside the file it replaces and renames it over that
// file, so a process that dies mid-save leaves one. Telling them by name,
// finding where a save puts them, and removing those of a process that is gone.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrel_cli {

// The PID in a name of exactly the form the library writes
// (shared/temporary.h); 0 for any other name. Allocates nothing: a signal
// handler calls it.
pid_t TemporaryOwner(const char* name);

// Where opening `path` for writing lands: the file itself when it is there
// (through links), else the end of its chain of links, the file a dangling
// link would create; `path` as given when it is no link.
std::string FinalPath(const std::string& path);

// The folders, each once, where a save to `destination` may put its
// temporary file: the destination's own folder, and, for a link, the folder
// of the file it finally names.
std::vector<std::string> TemporaryFolders(const std::string& destination);

// Removes the temporary files of process `pid` from `folder`. Only system
// calls, on the stack: a signal handler calls it.
void RemoveTemporaries(const char* folder, pid_t pid);

// A temporary file whose process is gone may still be another machine's
// (shared storage, or another PID namespace, has PIDs this one does not
// know), so it must also have been left alone for this long: a save writes
// its file in one go and renames it at once, and clocks of machines that
// share a folder can disagree by minutes. A leftover kept too long costs
// disk space until the next run; one removed too early fails a save.
inline constexpr time_t kStaleTemporarySeconds = 10 * 60;

// Removes, beside the destinations of a run, the temporary files of
// processes that are gone from this machine (kill(pid, 0) gives ESRCH) and
// that were last written over kStaleTemporarySeconds ago. Each folder is
// looked at once.
class StaleSweep {
public:
    StaleSweep();
    void Beside(const std::string& destination);

private:
    void Sweep(const std::string& folder);

    time_t now_;
    std::set<std::string> named_;                 // destination folders as written
    std::set<std::pair<dev_t, ino_t>> swept_;      // folders looked at
};

}  // namespace tavrel_cli
