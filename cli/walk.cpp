#include "walk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "leftovers.h"

namespace tavrel_cli {

Walker::Walker(const BatchOptions& o, std::vector<Job>& jobs) : o_(o), jobs_(jobs) {
    struct stat st;
    // Thumbnails written inside a folder being walked are not inputs.
    if (stat(o.outdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        skip_ = true;
        outDev_ = st.st_dev;
        outIno_ = st.st_ino;
    }
}

void Walker::Walk(const std::string& dir, const std::string& rel) {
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

// Without FNM_PATHNAME a '*' also stands for slashes, so "*.txt" leaves
// out a text file at any depth and "drafts/*" all below drafts/. A
// folder that matches is not walked at all.
bool Walker::Excluded(const std::string& rel) const {
    for (const std::string& pattern : o_.excludes)
        if (fnmatch(pattern.c_str(), rel.c_str(), 0) == 0) return true;
    return false;
}

}  // namespace tavrel_cli
