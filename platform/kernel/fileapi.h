// File-system calls of the platform stand-in beyond the framework's CFile:
// the handle-based file calls, names and replacement. Errors are reported
// through GetLastError, as the platform does.
#pragma once

#ifdef _WIN32
#include "platform/win/platform.h"
#else

#include "platform/wintypes.h"

// The platform's customary path buffer. The stand-in's calls take paths of
// any length (platform/posix/kernel/walk.h) and say how much room a name needs.
#define MAX_PATH 4096

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define FILE_NAME_NORMALIZED 0x0

#define REPLACEFILE_WRITE_THROUGH 0x00000001u
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002u

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_WRITE_FAULT 29L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_DIRECTORY 267L
#define ERROR_UNABLE_TO_REMOVE_REPLACED 1175L
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176L
#define ERROR_CANT_RESOLVE_FILENAME 1921L

typedef DWORD* LPDWORD;
typedef LONG* PLONG;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
DWORD GetCurrentProcessId();
DWORD GetTickCount();

// Opens or creates a file. A path through symbolic links reaches the file
// they finally name (a dangling link's target is created). Pipes and devices
// are opened without waiting for a peer. With OPEN_ALWAYS and CREATE_ALWAYS
// the last error is ERROR_ALREADY_EXISTS when the file was there before.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetEndOfFile(HANDLE hFile);
BOOL CloseHandle(HANDLE hObject);
DWORD GetFileType(HANDLE hFile);
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
// The absolute path of the file the handle designates, links resolved, of
// any length. The length without the terminator, or the size needed when
// cchFilePath is too small; 0 on failure.
DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags);
// The absolute form of a path; *lpFilePart points at its last component.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
// Follows symbolic links. FILE_ATTRIBUTE_DEVICE stands for anything that is
// neither a folder nor a regular file (pipes, sockets, devices).
DWORD GetFileAttributesW(LPCWSTR lpFileName);

// Replaces the file `lpReplacedFileName` designates (through any symbolic
// link) by `lpReplacementFileName`, which takes over its owner and group
// (where the caller may set them), its permission bits (without
// set-user-ID, set-group-ID and sticky), its access list and its extended
// attributes (those only privilege may set are skipped without it, file
// capabilities always). An attribute that cannot be copied fails the call,
// nothing replaced; with REPLACEFILE_IGNORE_MERGE_ERRORS it is left out,
// except an access list, whose loss would open the file to more users.
// Fails when the replaced file does not exist or is not a regular file;
// ERROR_ACCESS_DENIED when the caller may not take its name (another user's
// file in a sticky folder) or copy what it carries.
BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName,
                  DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved);
// Never replaces an existing name (a dangling link's too):
// ERROR_ALREADY_EXISTS. The save needs no other move, so any flag fails the
// call with ERROR_INVALID_PARAMETER.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL DeleteFileW(LPCWSTR lpFileName);

#endif  // _WIN32
