#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/temporary.h"

namespace tavrel_cli {

namespace {

// The folder part of a path as written: "." for a bare name.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Calls `f(name, owner)` for each temporary file's name in the open folder
// `dir`. getdents64 on a buffer of the caller's stack: no allocation, so
// that the signal handler of the single form may call it.
template <class F>
void ForEachTemporary(int dir, F f) {
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t n = getdents64(dir, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const dirent64* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            if (const pid_t owner = TemporaryOwner(e->d_name)) f(e->d_name, owner);
        }
    }
}

}  // namespace

pid_t TemporaryOwner(const char* name) { return pid_t(temporary::Owner(name)); }

std::string FinalPath(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (stat(path.c_str(), &st) == 0) {
        char real[PATH_MAX];
        return realpath(path.c_str(), real) ? std::string(real) : path;
    }
    // A dangling link: opening it creates the file it points at.
    std::string at = path;
    for (int hop = 0; hop < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hop) {
        char target[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        const size_t slash = at.rfind('/');
        at = target[0] == '/' || slash == std::string::npos ? std::string(target) : at.substr(0, slash + 1) + target;
    }
    return at;
}

std::vector<std::string> TemporaryFolders(const std::string& destination) {
    std::vector<std::string> folders;
    std::vector<std::pair<dev_t, ino_t>> seen;
    auto add = [&](const std::string& folder) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        for (const auto& s : seen)
            if (s.first == st.st_dev && s.second == st.st_ino) return;
        seen.emplace_back(st.st_dev, st.st_ino);
        folders.push_back(folder);
    };
    add(FolderOf(destination));
    struct stat st;
    if (lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) add(FolderOf(FinalPath(destination)));
    return folders;
}

void RemoveTemporaries(const char* folder, pid_t pid) {
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ForEachTemporary(dir, [&](const char* name, pid_t owner) {
        struct stat st;
        if (owner == pid && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dir, name, 0);
    });
    close(dir);
}

StaleSweep::StaleSweep() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now_ = ts.tv_sec;
}

void StaleSweep::Beside(const std::string& destination) {
    struct stat st;
    const bool link = lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // A file that is no link is saved in its own folder: one look per folder.
    if (!named_.insert(FolderOf(destination)).second && !link) return;
    for (const std::string& folder : TemporaryFolders(destination)) Sweep(folder);
}

void StaleSweep::Sweep(const std::string& folder) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st;
    if (fstat(dir, &st) != 0 || !swept_.emplace(st.st_dev, st.st_ino).second) {
        close(dir);
        return;
    }
    ForEachTemporary(dir, [&](const char* name, pid_t owner) {
        struct stat file;
        if (fstatat(dir, name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) return;
        if (file.st_mtim.tv_sec >= now_ - kStaleTemporarySeconds) return;
        if (kill(owner, 0) == 0 || errno != ESRCH) return;  // alive, or another user's
        unlinkat(dir, name, 0);
    });
    close(dir);
}

}  // namespace tavrel_cli
