#include "platform/posix/kernel/walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace walk {
namespace {

// The kernel's own bound on links in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Closes `fd` (unless AT_FDCWD) keeping errno, so that a failure reports
// what failed rather than the clean-up.
void Drop(int fd) {
    if (fd == AT_FDCWD || fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

int Duplicate(int fd) { return fd == AT_FDCWD ? AT_FDCWD : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Opens `folder` (ending in '/') relative to `base`, in pieces shorter than
// PATH_MAX cut at component boundaries; -1 with errno on failure.
int OpenFolder(const std::string& folder, int base) {
    size_t at = 0;
    int dir = base;
    bool owned = false;
    if (folder[0] == '/') {
        dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return -1;
        owned = true;
        while (at < folder.size() && folder[at] == '/') ++at;
    }
    while (at < folder.size()) {
        size_t length = folder.size() - at;
        if (length > PATH_MAX - 1) {
            const size_t cut = folder.rfind('/', at + PATH_MAX - 2);
            if (cut == std::string::npos || cut < at) {
                if (owned) Drop(dir);
                errno = ENAMETOOLONG;
                return -1;
            }
            length = cut + 1 - at;
        }
        const int next = ::openat(dir, folder.substr(at, length).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (owned) Drop(dir);
        if (next < 0) return -1;
        dir = next;
        owned = true;
        at += length;
    }
    return owned ? dir : Duplicate(base);
}

}  // namespace

bool DescriptorPath(int fd, std::string& out) {
    std::vector<char> buffer(PATH_MAX);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (size_t(n) >= buffer.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (n == 0 || buffer[0] != '/') {
        errno = ENOENT;
        return false;
    }
    out.assign(buffer.data(), size_t(n));
    return true;
}

namespace {

// The name under which folder `parent` holds the folder `child` is; false
// with errno when none does (it was moved away meanwhile).
bool NameIn(int parent, const struct stat& child, std::string& out) {
    const int listing = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        Drop(listing);
        return false;
    }
    bool found = false;
    // A folder's entry carries its inode number, except where another file
    // system is mounted on it: there the entries are asked one by one.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        ::rewinddir(d);
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || (pass == 0 && e->d_ino != child.st_ino)) continue;
            struct stat st;
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == child.st_dev &&
                st.st_ino == child.st_ino) {
                out = name;
                found = true;
                break;
            }
        }
    }
    ::closedir(d);
    if (!found) errno = ENOENT;
    return found;
}

}  // namespace

Place& Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        Reset(other.dir_, std::move(other.name_));
        other.dir_ = AT_FDCWD;
    }
    return *this;
}

void Place::Reset(int dir, std::string name) {
    if (dir_ != dir) Drop(dir_);
    dir_ = dir;
    name_ = std::move(name);
}

namespace {

// Reach, with the folder always opened, so that the name is one component.
bool ReachFolder(const std::string& path, Place& out, int base) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // The last component keeps its trailing slashes, which say "a folder".
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        const int dir = Duplicate(base);
        if (base != AT_FDCWD && dir < 0) return false;
        out.Reset(dir, path);
        return true;
    }
    const int dir = OpenFolder(path.substr(0, slash + 1), base);
    if (dir < 0 && dir != AT_FDCWD) return false;
    out.Reset(dir, path.substr(slash + 1));
    return true;
}

}  // namespace

bool Reach(const std::string& path, Place& out, int base) {
    if (!path.empty() && path.size() < PATH_MAX && base == AT_FDCWD) {
        out.Reset(AT_FDCWD, path);
        return true;
    }
    return ReachFolder(path, out, base);
}

bool Follow(Place& place) {
    // A relative target is read from the link's own folder: the place is
    // split into that folder and one name first.
    if (std::string(place.name()).find('/') != std::string::npos) {
        Place split;
        if (!ReachFolder(place.name(), split, place.dir())) return false;
        place = std::move(split);
    }
    for (int links = 0;; ++links) {
        struct stat st;
        if (::fstatat(place.dir(), place.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        if (links == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        std::vector<char> target(PATH_MAX);
        const ssize_t n = ::readlinkat(place.dir(), place.name(), target.data(), target.size());
        if (n < 0) return false;
        if (n == 0 || size_t(n) >= target.size()) {
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        Place next;
        if (!ReachFolder(std::string(target.data(), size_t(n)), next, place.dir())) return false;
        place = std::move(next);
    }
}

bool FolderPath(int dir, std::string& out) {
    if (dir == AT_FDCWD) {
        // glibc walks up itself where the kernel cannot name the folder.
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) return false;
        out = cwd;
        std::free(cwd);
        return true;
    }
    // Up through ".." until /proc can name a folder, noting each name on
    // the way, since /proc names nothing longer than a page.
    std::vector<std::string> names;
    int current = Duplicate(dir);
    if (current < 0) return false;
    std::string prefix;
    while (!DescriptorPath(current, prefix)) {
        struct stat self;
        std::string name;
        if (errno != ENAMETOOLONG || ::fstat(current, &self) != 0) {
            Drop(current);
            return false;
        }
        const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        Drop(current);
        if (parent < 0) return false;
        current = parent;
        if (!NameIn(parent, self, name)) {
            Drop(current);
            return false;
        }
        names.push_back(name);
    }
    Drop(current);
    out = prefix;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (out.back() != '/') out += '/';
        out += *name;
    }
    return true;
}

}  // namespace walk
