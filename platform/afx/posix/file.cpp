#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/afx/afx.h"
#include "platform/posix/seam/seam.h"

namespace {

int CauseOf(int err) {
    switch (err) {
        case ENOENT: return CFileException::fileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG: return CFileException::badPath;
        case EMFILE:
        case ENFILE: return CFileException::tooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS: return CFileException::accessDenied;
        case ENOSPC:
        case EDQUOT: return CFileException::diskFull;
        default: return CFileException::genericException;
    }
}

}  // namespace

IMPLEMENT_DYNAMIC(CFile, CObject)

CFile::~CFile() {
    // Never throws: a file still open is closed and any error dropped.
    if (m_hFile >= 0) Abort();
}

BOOL CFile::GetStatus(LPCWSTR lpszFileName, CFileStatus& rStatus, void*) {
    std::string path;
    if (!lpszFileName || !Utf16ToUtf8(lpszFileName, path) || path.empty()) return FALSE;
    if (SEAM_FAILS("CFile::GetStatus")) return FALSE;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FALSE;
    rStatus.m_ctime = st.st_ctime;
    rStatus.m_mtime = st.st_mtime;
    rStatus.m_atime = st.st_atime;
    rStatus.m_size = ULONGLONG(st.st_size);
    BYTE attribute = 0;
    if (S_ISDIR(st.st_mode))
        attribute = FILE_ATTRIBUTE_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
        attribute = FILE_ATTRIBUTE_DEVICE;  // pipes, sockets, devices
    else
        attribute = FILE_ATTRIBUTE_NORMAL;
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attribute |= FILE_ATTRIBUTE_READONLY;
    rStatus.m_attribute = attribute;
    return TRUE;
}

BOOL CFile::Open(LPCWSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
    if (m_hFile >= 0) return FALSE;
    std::string path;
    auto fail = [&](int err) {
        if (pError) {
            pError->m_cause = CauseOf(err);
            pError->m_lOsError = err;
        }
        return FALSE;
    };
    if (!lpszFileName || !Utf16ToUtf8(lpszFileName, path) || path.empty()) return fail(ENOENT);
    if (nOpenFlags & ~UINT(typeBinary)) return fail(EINVAL);
    if (SEAM_FAILS("CFile::Open")) return fail(EACCES);
    // Non-blocking, so a pipe or device never stalls the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(errno);
    m_hFile = fd;
    return TRUE;
}

UINT CFile::Read(void* lpBuf, UINT nCount) {
    if (m_hFile < 0) AfxThrowFileException(CFileException::invalidFile, EBADF);
    if (SEAM_FAILS("CFile::Read")) AfxThrowFileException(CFileException::hardIO, EIO);
    UINT done = 0;
    auto* p = static_cast<BYTE*>(lpBuf);
    while (done < nCount) {
        ssize_t n = ::read(m_hFile, p + done, nCount - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            AfxThrowFileException(CauseOf(errno), errno);
        }
        if (n == 0) break;
        done += UINT(n);
    }
    return done;
}

void CFile::Close() {
    if (m_hFile < 0) return;
    int fd = m_hFile;
    m_hFile = -1;
    bool injected = SEAM_FAILS("CFile::Close");
    if (::close(fd) != 0 && errno != EINTR) AfxThrowFileException(CauseOf(errno), errno);
    if (injected) AfxThrowFileException(CFileException::hardIO, EIO);
}

void CFile::Abort() {
    if (m_hFile < 0) return;
    ::close(m_hFile);
    m_hFile = -1;
}
