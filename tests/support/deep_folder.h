// A chain of folders whose absolute path is longer than the kernel takes in
// one call (PATH_MAX, 4,096 bytes with the terminator), made, looked into
// and removed through descriptors, since no single path can reach it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

class DeepFolder {
public:
    // Under `root` (an existing folder), each level owned by `owner`.
    explicit DeepFolder(const std::string& root, uid_t owner = uid_t(-1), gid_t group = gid_t(-1)) {
        char* real = realpath(root.c_str(), nullptr);
        path_ = real ? real : root;
        std::free(real);
        int parent = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        levels_.push_back(parent);
        while (path_.size() < PATH_MAX + 100 && parent >= 0) {
            if (mkdirat(parent, kName.c_str(), 0755) != 0) break;
            if (owner != uid_t(-1)) fchownat(parent, kName.c_str(), owner, group, AT_SYMLINK_NOFOLLOW);
            parent = openat(parent, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            levels_.push_back(parent);
            path_ += "/" + kName;
        }
    }
    ~DeepFolder() {
        // The files in the deepest folder, then the chain from the bottom up.
        if (fd() >= 0)
            if (DIR* d = fdopendir(dup(fd()))) {
                std::vector<std::string> names;
                while (dirent* e = readdir(d))
                    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
                closedir(d);
                for (const std::string& name : names) unlinkat(fd(), name.c_str(), 0);
            }
        for (size_t i = levels_.size(); i-- > 1;) {
            if (levels_[i] >= 0) close(levels_[i]);
            unlinkat(levels_[i - 1], kName.c_str(), AT_REMOVEDIR);
        }
        if (!levels_.empty() && levels_[0] >= 0) close(levels_[0]);
    }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;

    bool made() const { return fd() >= 0 && path_.size() > PATH_MAX; }
    // Its absolute path, links resolved.
    const std::string& path() const { return path_; }
    // The deepest folder, for the *at calls.
    int fd() const { return levels_.back(); }
    // A short path to `name` in it, for calls that take a path.
    std::string Short(const std::string& name) const { return "/proc/self/fd/" + std::to_string(fd()) + "/" + name; }

private:
    const std::string kName = std::string(200, 'd');
    std::string path_;
    std::vector<int> levels_;
};

}  // namespace testing_support
