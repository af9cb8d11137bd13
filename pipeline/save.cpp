#include <vector>

#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/kernel/fileapi.h"
#include "shared/temporary.h"

// Saving gives what opening the destination for writing would give (the
// same access checks, the same file through links, a new file where opening
// would create one) without ever showing a half-written picture: it is
// written to a new file in the final file's folder and then moved into
// place, over the old file, which hands on its owner, permissions and
// attributes, or, for a new destination, only where no file has appeared.
// Where no new file can take the old one's place (the file has several
// names, its folder takes no new file, the caller may not take its name),
// it is written in place, such that running out of room still leaves the
// old content. Any other failure leaves every file as it was.
namespace {

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset(HANDLE h) {
        Close();
        h_ = h;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    // False when closing reports an error (data may not have reached the file).
    bool Close() {
        if (!valid()) return true;
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) != FALSE;
    }

private:
    HANDLE h_;
};

// A path, terminated, of whatever length the platform gives.
typedef std::vector<WCHAR> Name;

void Append(Name& name, const WCHAR* text) {
    if (!name.empty() && name.back() == 0) name.pop_back();
    while (*text) name.push_back(*text++);
    name.push_back(0);
}

// The absolute path of the file, links resolved; the platform says how
// much room it needs.
bool FinalName(HANDLE file, Name& out) {
    const DWORD room = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED);
    if (room == 0) return false;
    out.assign(room, 0);
    const DWORD length = GetFinalPathNameByHandleW(file, out.data(), room, FILE_NAME_NORMALIZED);
    return length > 0 && length < room;
}

// The folder `path` names a file in, with its final separator.
bool FolderOf(LPCWSTR path, Name& out) {
    const DWORD room = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (room == 0) return false;
    out.assign(room, 0);
    WCHAR* file = nullptr;
    const DWORD length = GetFullPathNameW(path, room, out.data(), &file);
    if (length == 0 || length >= room || !file) return false;
    *file = 0;
    out.resize(size_t(file - out.data()) + 1);
    return true;
}

// A new file of a fresh name in `folder`, made exclusively so that no other
// file is ever opened by mistake: .tav-<process id>-<HEX>.tmp, the id
// letting a host tell what a worker it killed left behind (the host reads
// the name with the same shared/temporary.h).
bool CreateTemporary(const Name& folder, DWORD attributes, Name& name, Handle& file) {
    const DWORD process = GetCurrentProcessId();
    DWORD unique = (GetTickCount() ^ (process << 4)) & 0xFFFF;
    for (int attempt = 0; attempt < 64; ++attempt, unique = (unique + 1) & 0xFFFF) {
        if (unique == 0) unique = 1;
        WCHAR temporaryName[temporary::kMaxNameChars];
        temporary::FormatName(temporaryName, process, unique);
        name = folder;
        Append(name, temporaryName);
        HANDLE h = CreateFileW(name.data(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            file.Reset(h);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

bool WriteAll(HANDLE file, const BYTE* bytes, UINT count) {
    DWORD written = 0;
    return WriteFile(file, bytes, count, &written, nullptr) && written == count;
}

bool Seek(HANDLE file, ULONGLONG at) {
    LONG high = LONG(at >> 32);
    SetLastError(ERROR_SUCCESS);
    return SetFilePointer(file, LONG(DWORD(at)), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER ||
           GetLastError() == ERROR_SUCCESS;
}

// Over the old content, such that running out of room leaves it: the part
// beyond the old end is written first (the only part that needs new room),
// and the file cut back to its old size when anything fails.
bool WriteInPlace(Handle& file, ULONGLONG oldSize, const BYTE* bytes, UINT count) {
    bool written;
    if (count > oldSize) {
        const UINT head = UINT(oldSize);
        written = Seek(file.get(), head) && WriteAll(file.get(), bytes + head, count - head) && Seek(file.get(), 0) &&
                  WriteAll(file.get(), bytes, head);
        if (!written && Seek(file.get(), oldSize)) SetEndOfFile(file.get());
    } else {
        written = Seek(file.get(), 0) && WriteAll(file.get(), bytes, count) && SetEndOfFile(file.get());
    }
    return file.Close() && written;
}

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Saves over the regular file `destination` is open on; one it has just
// `created` is removed again when the save fails.
bool SaveOver(Handle& destination, bool created, const BYTE* bytes, UINT count) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(destination.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(destination.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;  // opening creates only regular files: nothing was
    const ULONGLONG oldSize = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Every name of a file with several sees the new picture.
    if (info.nNumberOfLinks > 1) return WriteInPlace(destination, oldSize, bytes, count);

    Name final, folder, temp;
    if (!FinalName(destination.get(), final)) return false;
    bool saved = false;
    Handle file;
    const bool placed = FolderOf(final.data(), folder);
    if (placed && CreateTemporary(folder, FILE_ATTRIBUTE_TEMPORARY, temp, file)) {
        destination.Close();
        const bool written = WriteAll(file.get(), bytes, count);
        saved = file.Close() && written &&
                ReplaceFileW(final.data(), temp.data(), nullptr, 0, nullptr, nullptr);
        if (!saved) {
            const DWORD error = written ? GetLastError() : ERROR_SUCCESS;
            DeleteFileW(temp.data());
            // Its name is not the caller's to take (another user's file in
            // a sticky folder), or what it carries cannot pass to a new
            // file: written in place, as opening it allows.
            if (error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED) {
                BY_HANDLE_FILE_INFORMATION now;
                destination.Reset(CreateFileW(final.data(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
                if (destination.valid() && GetFileInformationByHandle(destination.get(), &now) && SameFile(now, info))
                    saved = WriteInPlace(destination, (ULONGLONG(now.nFileSizeHigh) << 32) | now.nFileSizeLow, bytes,
                                         count);
            }
        }
    } else if (placed && GetLastError() == ERROR_ACCESS_DENIED) {
        // A folder that takes no new file: written in place, as opening it
        // allows. Any other failure (no room, no descriptor) saves nothing.
        saved = WriteInPlace(destination, oldSize, bytes, count);
    }
    if (!saved && created) {
        destination.Close();
        DeleteFileW(final.data());
    }
    return saved;
}

// A destination opening did not find: the picture appears under its name
// whole or not at all.
bool SaveNew(LPCWSTR path, const BYTE* bytes, UINT count) {
    Name folder, temp;
    Handle file;
    // Made as opening would make it (the caller's umask, the folder's
    // defaults): nothing about it is private.
    if (!FolderOf(path, folder) || !CreateTemporary(folder, FILE_ATTRIBUTE_NORMAL, temp, file)) return false;
    const bool written = WriteAll(file.get(), bytes, count);
    if (file.Close() && written && MoveFileExW(temp.data(), path, 0)) return true;
    const DWORD error = GetLastError();
    DeleteFileW(temp.data());
    if (!written || (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)) return false;
    // A name opening did not find: a dangling symbolic link, whose target
    // opening creates, or a file made meanwhile. Saved as opening it would.
    Handle destination(
        CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!destination.valid()) return false;
    return SaveOver(destination, GetLastError() != ERROR_ALREADY_EXISTS, bytes, count);
}

bool Save(LPCWSTR path, const BYTE* bytes, UINT count) {
    // Folders, pipes and devices are never opened, so a save never waits on one.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return false;
    // For writing only, as the save needs: a write-only file is saved too.
    Handle destination(
        CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (destination.valid()) return SaveOver(destination, false, bytes, count);
    return GetLastError() == ERROR_FILE_NOT_FOUND && SaveNew(path, bytes, count);
}

}  // namespace

INT SaveSquare(CString path) {
    NConvertSquareJpegImage* converter = g_pConvert;
    // Written from the encoder's stream itself: no copy of the file.
    EncodedJpeg jpeg;
    if (!EncodeDibToJpeg(converter->m_pSquare->m_pBMI, converter->m_pSquare->m_pBits, converter->m_nQuality, jpeg))
        return 0;
    return Save(path, jpeg.data(), jpeg.size()) ? 1 : 0;
}
