// The framework's files over the platform's handle calls (Windows build).
#include "platform/afx/afx.h"

namespace {

int CauseOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return CFileException::fileNotFound;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE: return CFileException::badPath;
        case ERROR_TOO_MANY_OPEN_FILES: return CFileException::tooManyOpenFiles;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return CFileException::accessDenied;
        case ERROR_SHARING_VIOLATION: return CFileException::sharingViolation;
        case ERROR_LOCK_VIOLATION: return CFileException::lockViolation;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL: return CFileException::diskFull;
        default: return CFileException::genericException;
    }
}

LONGLONG Seconds(const FILETIME& t) {
    const ULONGLONG ticks = (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return LONGLONG(ticks / 10000000ull) - 11644473600ll;
}

}  // namespace

IMPLEMENT_DYNAMIC(CFile, CObject)

CFile::~CFile() {
    // Never throws: a file still open is closed and any error dropped.
    if (m_hFile != INVALID_HANDLE_VALUE) Abort();
}

BOOL CFile::GetStatus(LPCWSTR lpszFileName, CFileStatus& rStatus, void*) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!lpszFileName || !*lpszFileName || !GetFileAttributesExW(lpszFileName, GetFileExInfoStandard, &data))
        return FALSE;
    rStatus.m_ctime = Seconds(data.ftCreationTime);
    rStatus.m_mtime = Seconds(data.ftLastWriteTime);
    rStatus.m_atime = Seconds(data.ftLastAccessTime);
    rStatus.m_size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    rStatus.m_attribute = BYTE(data.dwFileAttributes);
    return TRUE;
}

BOOL CFile::Open(LPCWSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
    if (m_hFile != INVALID_HANDLE_VALUE) return FALSE;
    auto fail = [&](DWORD error) {
        if (pError) {
            pError->m_cause = CauseOf(error);
            pError->m_lOsError = LONG(error);
        }
        return FALSE;
    };
    if (!lpszFileName || !*lpszFileName) return fail(ERROR_FILE_NOT_FOUND);
    if (nOpenFlags & ~UINT(typeBinary)) return fail(ERROR_INVALID_PARAMETER);
    HANDLE h = CreateFileW(lpszFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
    // Pipes and devices are no files: reading one could wait for ever.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return fail(ERROR_ACCESS_DENIED);
    }
    m_hFile = h;
    return TRUE;
}

UINT CFile::Read(void* lpBuf, UINT nCount) {
    if (m_hFile == INVALID_HANDLE_VALUE) AfxThrowFileException(CFileException::invalidFile, ERROR_INVALID_HANDLE);
    UINT done = 0;
    auto* p = static_cast<BYTE*>(lpBuf);
    while (done < nCount) {
        DWORD n = 0;
        if (!ReadFile(m_hFile, p + done, nCount - done, &n, nullptr)) {
            const DWORD error = GetLastError();
            AfxThrowFileException(CauseOf(error), LONG(error));
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

void CFile::Close() {
    if (m_hFile == INVALID_HANDLE_VALUE) return;
    HANDLE h = m_hFile;
    m_hFile = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) {
        const DWORD error = GetLastError();
        AfxThrowFileException(CauseOf(error), LONG(error));
    }
}

void CFile::Abort() {
    if (m_hFile == INVALID_HANDLE_VALUE) return;
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
}
