// File-system calls of the platform stand-in beyond the framework's CFile.
#pragma once

#include "platform/wintypes.h"

// Room for any path this stand-in hands back.
#define MAX_PATH 4096

#define MOVEFILE_REPLACE_EXISTING 0x00000001u

// Creates a new, empty file with a unique name in `lpPathName` and writes its
// path to `lpTempFileName` (MAX_PATH units). Returns 0 on failure.
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);
// Replaces the file `lpReplacedFileName` designates (through any symbolic
// link) by `lpReplacementFileName`, which takes over its permission bits.
// Fails when the replaced file does not exist.
BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName,
                  DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved);
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL DeleteFileW(LPCWSTR lpFileName);
