#include "platform/kernel/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/utf.h"
#include "platform/posix/kernel/walk.h"
#include "platform/posix/seam/seam.h"

namespace {

thread_local DWORD g_lastError = ERROR_SUCCESS;

DWORD ErrorOf(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ENXIO:
        case ETXTBSY: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        default: return ERROR_WRITE_FAULT;
    }
}

template <class R>
R Fail(DWORD error, R result) {
    g_lastError = error;
    return result;
}

int Fd(HANDLE h) { return h == INVALID_HANDLE_VALUE ? -1 : int(intptr_t(h)); }

bool ToWide(const std::string& name, LPWSTR out, size_t capacity, size_t* length = nullptr) {
    std::basic_string<WCHAR> wide;
    if (!utf::BytesToUtf16(name, wide)) return false;
    if (length) *length = wide.size();
    if (wide.size() + 1 > capacity) return false;
    for (size_t i = 0; i < wide.size(); ++i) out[i] = wide[i];
    out[wide.size()] = 0;
    return true;
}

// Copies a name out in the platform's way: its length, or the room it needs
// (with the terminator) when the buffer is too small.
DWORD PutName(const std::string& name, LPWSTR out, DWORD capacity) {
    size_t length = 0;
    if (ToWide(name, out, capacity, &length)) return DWORD(length);
    if (length == 0 && !name.empty()) return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
    return DWORD(length + 1);
}

DWORD AttributesOf(const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a = FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        a = FILE_ATTRIBUTE_DEVICE;
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= FILE_ATTRIBUTE_READONLY;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME FileTimeOf(const struct timespec& t) {
    // 100-nanosecond steps since 1601, as the platform counts.
    const ULONGLONG ticks = (ULONGLONG(t.tv_sec) + 11644473600ull) * 10000000ull + ULONGLONG(t.tv_nsec) / 100;
    return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

// A descriptor closed when it goes.
struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// Final names longer than /proc gives (it names nothing over a page), found
// when the file is opened: nothing can name an open file afterwards.
struct LongNames {
    std::mutex lock;
    std::map<int, std::string> names;
};

LongNames& longNames() {
    static LongNames* names = new LongNames;  // never destroyed: handles may close during exit
    return *names;
}

bool SameFile(const std::string& path, int fd) {
    walk::Place place;
    struct stat a, b;
    return walk::Reach(path, place) && ::fstatat(place.dir(), place.name(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void NoteLongName(int fd, walk::Place place) {
    std::string name;
    if (walk::DescriptorPath(fd, name) || errno != ENAMETOOLONG) return;
    if (!walk::Follow(place) || !walk::FolderPath(place.dir(), name)) return;
    std::string last = place.name();
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    if (name.back() != '/') name += '/';
    name += last;
    if (!SameFile(name, fd)) return;
    LongNames& n = longNames();
    std::lock_guard<std::mutex> g(n.lock);
    n.names[fd] = name;
}

void ForgetLongName(int fd) {
    LongNames& n = longNames();
    std::lock_guard<std::mutex> g(n.lock);
    n.names.erase(fd);
}

bool FinalName(int fd, std::string& out) {
    if (walk::DescriptorPath(fd, out)) return true;
    if (errno != ENAMETOOLONG) return false;
    {
        LongNames& n = longNames();
        std::lock_guard<std::mutex> g(n.lock);
        const auto it = n.names.find(fd);
        if (it == n.names.end()) return false;
        out = it->second;
    }
    return SameFile(out, fd);  // not moved away since
}

// An extended attribute's names or value, read again while it grows.
template <class Read>
bool ReadAttribute(std::vector<char>& out, Read read) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) return false;
        out.resize(size_t(size));
        if (size == 0) return true;  // a zero size would ask for the size again
        const ssize_t n = read(out.data(), out.size());
        if (n >= 0) {
            out.resize(size_t(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

constexpr const char* kAccessList = "system.posix_acl_access";

// Gives the new file `fd` what the replaced one (`old`, `oldFd` opened with
// O_PATH) says about who may use it: owner and group as far as the caller
// may set them, permission bits, access list and extended attributes.
DWORD Merge(const struct stat& old, int oldFd, int fd, bool ignoreErrors) {
    // A process may give a file away only with privilege, but may pick any
    // of its own groups.
    struct stat mine;
    if (::fstat(fd, &mine) != 0) return ErrorOf(errno);
    if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && mine.st_gid != old.st_gid) {
            [[maybe_unused]] int ignored = ::fchown(fd, uid_t(-1), old.st_gid);
        }
    }
    // The O_PATH descriptor's /proc link reaches the file itself.
    const std::string from = "/proc/self/fd/" + std::to_string(oldFd);
    std::vector<char> list, accessList;
    if (!ReadAttribute(list, [&](char* b, size_t n) { return ::listxattr(from.c_str(), b, n); })) {
        if (errno != ENOTSUP) return ErrorOf(errno);
        list.clear();
    }
    std::vector<std::string> names;
    list.push_back(0);  // each name ends in a NUL; this one ends the last for certain
    for (size_t at = 0; at + 1 < list.size(); at += names.back().size() + 1) names.emplace_back(&list[at]);
    bool hasAccessList = false;
    for (const std::string& name : names)
        if (name == kAccessList) {
            if (!ReadAttribute(accessList,
                               [&](char* b, size_t n) { return ::getxattr(from.c_str(), kAccessList, b, n); }))
                return ErrorOf(errno);
            hasAccessList = true;
        }
    // One the new file took from its folder's default goes.
    if (!hasAccessList && ::fremovexattr(fd, kAccessList) != 0 && errno != ENODATA && errno != ENOTSUP)
        return ErrorOf(errno);
    // Set-user-ID, set-group-ID and sticky are not carried over to a new file.
    if (::fchmod(fd, old.st_mode & 0777) != 0) return ErrorOf(errno);
    // After the mode, which would otherwise rewrite its mask. Never skipped:
    // without it the group bits (the list's mask) would open the file to
    // its whole owning group.
    if (hasAccessList && ::fsetxattr(fd, kAccessList, accessList.data(), accessList.size(), 0) != 0)
        return ErrorOf(errno);
    for (const std::string& name : names) {
        // File capabilities, like set-user-ID, do not pass to new content.
        if (name == kAccessList || name == "security.capability") continue;
        std::vector<char> value;
        if (ReadAttribute(value, [&](char* b, size_t n) { return ::getxattr(from.c_str(), name.c_str(), b, n); }) &&
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0)
            continue;
        // Namespaces only privilege may set are skipped without it.
        const bool guarded = StartsWith(name, "security.") || StartsWith(name, "trusted.");
        if (ignoreErrors || (guarded && (errno == EPERM || errno == ENOTSUP))) continue;
        return ErrorOf(errno);
    }
    return ERROR_SUCCESS;
}

// A plain move's errors: the platform says "already exists" for a name taken.
DWORD MoveError(int err) { return err == EEXIST ? DWORD(ERROR_ALREADY_EXISTS) : ErrorOf(err); }

}  // namespace

DWORD GetLastError() { return g_lastError; }
void SetLastError(DWORD dwErrCode) { g_lastError = dwErrCode; }
DWORD GetCurrentProcessId() { return DWORD(::getpid()); }

DWORD GetTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return DWORD(ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec) / 1000000);
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
    std::string path;
    if (!lpFileName || !utf::Utf16ToBytes(lpFileName, path) || path.empty())
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    if (SEAM_FAILS("CreateFileW")) return Fail(ERROR_TOO_MANY_OPEN_FILES, INVALID_HANDLE_VALUE);
    walk::Place place;
    if (!walk::Reach(path, place)) return Fail(ErrorOf(errno), INVALID_HANDLE_VALUE);
    const int dir = place.dir();
    const char* name = place.name();
    // Non-blocking, so that opening a pipe or device never waits for a peer.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const bool read = dwDesiredAccess & GENERIC_READ, write = dwDesiredAccess & GENERIC_WRITE;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // A temporary file is its creator's alone until it is renamed.
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY) ? 0600 : 0666;

    int fd = -1;
    bool existed = false;
    switch (dwCreationDisposition) {
        case CREATE_NEW: fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, mode); break;
        case OPEN_EXISTING: fd = ::openat(dir, name, flags); existed = true; break;
        case TRUNCATE_EXISTING: fd = ::openat(dir, name, flags | O_TRUNC); existed = true; break;
        case OPEN_ALWAYS:
        case CREATE_ALWAYS:
            // Tell an existing file from a new one without racing: open it as
            // it is, else create it exclusively, else (a dangling symbolic
            // link, whose target opening creates) create through the link.
            for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
                fd = ::openat(dir, name, flags);
                if (fd >= 0) { existed = true; break; }
                if (errno != ENOENT) break;
                fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, mode);
                if (fd >= 0 || errno != EEXIST) break;
                struct stat link;
                if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
                    fd = ::openat(dir, name, flags | O_CREAT, mode);
                    break;
                }
            }
            if (fd >= 0 && existed && dwCreationDisposition == CREATE_ALWAYS) {
                struct stat st;
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
                    const int err = errno;
                    ::close(fd);
                    return Fail(ErrorOf(err), INVALID_HANDLE_VALUE);
                }
            }
            break;
        default: return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    if (fd < 0) return Fail(ErrorOf(errno), INVALID_HANDLE_VALUE);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    NoteLongName(fd, std::move(place));
    const bool reportExisted =
        existed && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS);
    g_lastError = reportExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return HANDLE(intptr_t(fd));
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    const int fd = Fd(hFile);
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (SEAM_FAILS("WriteFile")) return Fail(ERROR_DISK_FULL, FALSE);
    const auto* p = static_cast<const BYTE*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        const ssize_t n = ::write(fd, p + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            return Fail(ErrorOf(errno), FALSE);
        }
        done += DWORD(n);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    const int fd = Fd(hFile);
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    const int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    const LONGLONG distance = lpDistanceToMoveHigh
                                  ? LONGLONG((ULONGLONG(DWORD(*lpDistanceToMoveHigh)) << 32) | DWORD(lDistanceToMove))
                                  : LONGLONG(lDistanceToMove);
    const off_t at = ::lseek(fd, off_t(distance), whence);
    if (at < 0) return Fail(ErrorOf(errno), INVALID_SET_FILE_POINTER);
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = LONG(ULONGLONG(at) >> 32);
    g_lastError = ERROR_SUCCESS;
    return DWORD(ULONGLONG(at));
}

BOOL SetEndOfFile(HANDLE hFile) {
    const int fd = Fd(hFile);
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd, at) != 0) return Fail(ErrorOf(errno), FALSE);
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    const int fd = Fd(hObject);
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const bool injected = SEAM_FAILS("CloseHandle");
    ForgetLongName(fd);
    // After EINTR the descriptor is gone all the same.
    if (::close(fd) != 0 && errno != EINTR) return Fail(ErrorOf(errno), FALSE);
    if (injected) return Fail(ERROR_WRITE_FAULT, FALSE);
    return TRUE;
}

DWORD GetFileType(HANDLE hFile) {
    struct stat st;
    const int fd = Fd(hFile);
    if (fd < 0 || ::fstat(fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE, DWORD(FILE_TYPE_UNKNOWN));
    g_lastError = ERROR_SUCCESS;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION info) {
    struct stat st;
    const int fd = Fd(hFile);
    if (!info) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (fd < 0 || ::fstat(fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE, FALSE);
    info->dwFileAttributes = AttributesOf(st);
    info->ftCreationTime = FileTimeOf(st.st_ctim);
    info->ftLastAccessTime = FileTimeOf(st.st_atim);
    info->ftLastWriteTime = FileTimeOf(st.st_mtim);
    info->dwVolumeSerialNumber = DWORD(st.st_dev);
    info->nFileSizeHigh = DWORD(ULONGLONG(st.st_size) >> 32);
    info->nFileSizeLow = DWORD(ULONGLONG(st.st_size));
    info->nNumberOfLinks = DWORD(st.st_nlink);
    info->nFileIndexHigh = DWORD(ULONGLONG(st.st_ino) >> 32);
    info->nFileIndexLow = DWORD(ULONGLONG(st.st_ino));
    return TRUE;
}

DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD) {
    const int fd = Fd(hFile);
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE, DWORD(0));
    if (SEAM_FAILS("GetFinalPathNameByHandleW")) return Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD(0));
    std::string name;
    if (!FinalName(fd, name)) return Fail(ERROR_PATH_NOT_FOUND, DWORD(0));
    return PutName(name, lpszFilePath, cchFilePath);
}

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
    std::string path;
    if (lpFilePart) *lpFilePart = nullptr;
    if (!lpFileName || !utf::Utf16ToBytes(lpFileName, path) || path.empty())
        return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
    if (path[0] != '/') {
        std::string folder;
        if (!walk::FolderPath(AT_FDCWD, folder)) return Fail(ErrorOf(errno), DWORD(0));
        if (folder.back() != '/') folder += '/';
        path = folder + path;
    }
    const DWORD length = PutName(path, lpBuffer, nBufferLength);
    if (length == 0 || length >= nBufferLength) return length;
    if (lpFilePart) {
        DWORD last = length;
        while (last > 0 && lpBuffer[last - 1] != u'/') --last;
        *lpFilePart = last < length ? lpBuffer + last : nullptr;
    }
    return length;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    std::string path;
    if (!lpFileName || !utf::Utf16ToBytes(lpFileName, path) || path.empty())
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    walk::Place place;
    struct stat st;
    if (!walk::Reach(path, place) || ::fstatat(place.dir(), place.name(), &st, 0) != 0)
        return Fail(ErrorOf(errno), INVALID_FILE_ATTRIBUTES);
    return AttributesOf(st);
}

BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR, DWORD dwReplaceFlags, LPVOID,
                  LPVOID) {
    std::string replaced, replacement;
    if (!utf::Utf16ToBytes(lpReplacedFileName, replaced) || !utf::Utf16ToBytes(lpReplacementFileName, replacement))
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (SEAM_FAILS("ReplaceFileW")) return Fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT, FALSE);
    walk::Place target, mine;
    if (!walk::Reach(replaced, target) || !walk::Follow(target) || !walk::Reach(replacement, mine))
        return Fail(ErrorOf(errno), FALSE);
    // The replaced file is looked at through a descriptor that needs no
    // access to its content: a write-only file is replaced all the same.
    const Descriptor old(::openat(target.dir(), target.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (old.fd < 0 || ::fstat(old.fd, &st) != 0) return Fail(ErrorOf(errno), FALSE);
    if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    Descriptor fresh(::openat(mine.dir(), mine.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fresh.fd < 0 && errno == EACCES)
        fresh.fd = ::openat(mine.dir(), mine.name(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat own;
    if (fresh.fd < 0 || ::fstat(fresh.fd, &own) != 0) return Fail(ErrorOf(errno), FALSE);
    if (!S_ISREG(own.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    const DWORD merged = Merge(st, old.fd, fresh.fd, dwReplaceFlags & REPLACEFILE_IGNORE_MERGE_ERRORS);
    if (merged != ERROR_SUCCESS) return Fail(merged, FALSE);
    if (::renameat(mine.dir(), mine.name(), target.dir(), target.name()) != 0) return Fail(ErrorOf(errno), FALSE);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    std::string from, to;
    if (!utf::Utf16ToBytes(lpExistingFileName, from) || !utf::Utf16ToBytes(lpNewFileName, to))
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (dwFlags != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (SEAM_FAILS("MoveFileExW")) return Fail(ERROR_ACCESS_DENIED, FALSE);
    walk::Place source, target;
    if (!walk::Reach(from, source) || !walk::Reach(to, target)) return Fail(ErrorOf(errno), FALSE);
    // A name that exists, even a dangling link's, is never replaced.
    if (::renameat2(source.dir(), source.name(), target.dir(), target.name(), RENAME_NOREPLACE) == 0) return TRUE;
    if (errno != EINVAL && errno != ENOSYS) return Fail(MoveError(errno), FALSE);
    // A file system without that flag: a second name, made only where none
    // is, then the first one taken away.
    if (::linkat(source.dir(), source.name(), target.dir(), target.name(), 0) != 0)
        return Fail(MoveError(errno), FALSE);
    ::unlinkat(source.dir(), source.name(), 0);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::string path;
    if (!utf::Utf16ToBytes(lpFileName, path)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    walk::Place place;
    if (!walk::Reach(path, place) || ::unlinkat(place.dir(), place.name(), 0) != 0) return Fail(ErrorOf(errno), FALSE);
    return TRUE;
}
