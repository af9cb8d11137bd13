#include "platform/kernel/heap.h"

#include <cstdlib>

#include "platform/posix/seam/seam.h"

namespace {
int g_processHeap;  // its address is the heap's handle
}

HANDLE GetProcessHeap() { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, size_t dwBytes) {
    if (hHeap != &g_processHeap || SEAM_FAILS("HeapAlloc")) return nullptr;
    void* p = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
    if (p) SEAM_ADJUST("heap.blocks", 1);
    return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != &g_processHeap) return FALSE;
    if (lpMem) SEAM_ADJUST("heap.blocks", -1);
    std::free(lpMem);
    return TRUE;
}
