// Process heap of the platform stand-in.
#pragma once

#ifdef _WIN32
#include "platform/win/platform.h"
#else

#include "platform/wintypes.h"

#define HEAP_ZERO_MEMORY 0x00000008u

HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, size_t dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

#endif  // _WIN32
