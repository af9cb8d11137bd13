#include <memory>
#include <vector>

#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/kernel/fileapi.h"

// Saving gives what opening the destination in place would give (the same
// access checks, the same file through links, a new file where opening would
// create one), except that the old content stays until the whole new picture
// is on disk: it is written to a new file beside the final file and moved
// over it. Where that cannot keep what in-place writing keeps (more than one
// name for the file, or a folder that takes no new file), the file is
// written in place.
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

bool WriteAll(HANDLE file, const BYTE* bytes, UINT count) {
    DWORD written = 0;
    return WriteFile(file, bytes, count, &written, nullptr) && written == count;
}

bool WriteInPlace(Handle& file, const BYTE* bytes, UINT count) {
    if (SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(file.get()))
        return false;
    const bool written = WriteAll(file.get(), bytes, count);
    return file.Close() && written;
}

// A new file of a fresh name in `folder`, made exclusively so that no other
// file is ever opened by mistake; its name goes to `name`.
bool CreateTemporary(const WCHAR* folder, std::vector<WCHAR>& name, Handle& file) {
    UINT unique = (GetTickCount() ^ (GetCurrentProcessId() << 4)) & 0xFFFF;
    for (int attempt = 0; attempt < 64; ++attempt, unique = (unique + 1) & 0xFFFF) {
        if (unique == 0) unique = 1;
        if (!GetTempFileNameW(folder, TEXT("tav"), unique, name.data())) return false;
        HANDLE h = CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            file.Reset(h);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

bool Save(LPCWSTR path, const BYTE* bytes, UINT count) {
    // Folders, pipes and devices are never opened, so a save never waits on one.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return false;
    Handle destination(CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!destination.valid()) return false;
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;

    BY_HANDLE_FILE_INFORMATION info;
    WCHAR* name = nullptr;
    const bool regular = GetFileType(destination.get()) == FILE_TYPE_DISK &&
                         GetFileInformationByHandle(destination.get(), &info) &&
                         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!regular) return false;  // nothing was created: only regular files are
    // Names of the length they have: the platform says how much room each needs.
    const DWORD finalRoom = GetFinalPathNameByHandleW(destination.get(), nullptr, 0, FILE_NAME_NORMALIZED);
    std::vector<WCHAR> final(finalRoom ? finalRoom : 1);
    const DWORD finalLength = GetFinalPathNameByHandleW(destination.get(), final.data(), finalRoom, FILE_NAME_NORMALIZED);
    const bool known = finalLength > 0 && finalLength < finalRoom;
    const DWORD folderRoom = known ? GetFullPathNameW(final.data(), 0, nullptr, nullptr) : 0;
    std::vector<WCHAR> folder(folderRoom ? folderRoom : 1), temp(MAX_PATH);
    const DWORD folderLength = folderRoom ? GetFullPathNameW(final.data(), folderRoom, folder.data(), &name) : 0;

    bool saved = false;
    Handle file;
    if (info.nNumberOfLinks == 1 && folderLength > 0 && folderLength < folderRoom && name) {
        *name = 0;
        if (CreateTemporary(folder.data(), temp, file)) {
            destination.Close();
            const bool written = WriteAll(file.get(), bytes, count);
            saved = file.Close() && written &&
                    ReplaceFileW(final.data(), temp.data(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                 nullptr);
            if (!saved) DeleteFileW(temp.data());
        } else {
            saved = WriteInPlace(destination, bytes, count);  // the folder takes no new file
        }
    } else {
        saved = WriteInPlace(destination, bytes, count);  // every name sees the new picture
    }
    if (!saved && created && known) {
        destination.Close();
        DeleteFileW(final.data());
    }
    return saved;
}

}  // namespace

INT SaveSquare(CString path) {
    NConvertSquareJpegImage* converter = g_pConvert;
    UINT count = 0;
    std::unique_ptr<BYTE[]> jpeg(
        EncodeDibToJpeg(converter->m_pSquare->m_pBMI, converter->m_pSquare->m_pBits, &count, converter->m_nQuality));
    if (!jpeg) return 0;
    return Save(path, jpeg.get(), count) ? 1 : 0;
}
