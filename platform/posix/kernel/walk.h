// Paths of any length for the file calls. The kernel takes at most PATH_MAX
// bytes of path in one call; a longer path is opened in pieces, each shorter
// than that and relative to the folder the piece before it reached, and the
// file calls then name the last component relative to its folder (openat,
// renameat, ...). Resolution is the kernel's own, piece by piece: links and
// ".." mean what they mean in one call.
#pragma once

#include <fcntl.h>

#include <string>

namespace walk {

// A name relative to a folder: AT_FDCWD, or a folder this place holds open.
class Place {
public:
    Place() = default;
    ~Place() { Reset(AT_FDCWD, std::string()); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place(Place&& other) noexcept : dir_(other.dir_), name_(std::move(other.name_)) { other.dir_ = AT_FDCWD; }
    Place& operator=(Place&& other) noexcept;

    int dir() const { return dir_; }
    const char* name() const { return name_.c_str(); }
    // Takes `dir` over (closed with the place unless AT_FDCWD).
    void Reset(int dir, std::string name);

private:
    int dir_ = AT_FDCWD;
    std::string name_;
};

// The place of `path`, relative to `base` (AT_FDCWD or an open folder) when
// it is not absolute: its folder reached in pieces where the path is too long
// for one call. False with errno set.
bool Reach(const std::string& path, Place& out, int base = AT_FDCWD);

// Follows symbolic links in the place's last component, as opening it would:
// afterwards it names the file they lead to, or the missing name a dangling
// link gives. ELOOP after as many links as the kernel follows.
bool Follow(Place& place);

// What the kernel says an open descriptor's path is: ENAMETOOLONG past a
// page, which is all /proc names.
bool DescriptorPath(int fd, std::string& out);

// The absolute path of an open folder (AT_FDCWD: the working folder), links
// resolved, whatever its length. False with errno set.
bool FolderPath(int dir, std::string& out);

}  // namespace walk
