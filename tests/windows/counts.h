/* What a process holds, counted by looking rather than asked for: under Wine
 * GetProcessHandleCount and GetGuiResources answer 0 whatever is held, so a
 * check of them could never fail. */
#ifndef TAVREL_TESTS_WINDOWS_COUNTS_H
#define TAVREL_TESTS_WINDOWS_COUNTS_H

#include <windows.h>

/* Kernel handles are multiples of 4, given out from the lowest free entry
 * of the process's table, so the scan ends after a long run of free ones
 * (each probe is a request to the Wine server: scanning the whole space
 * would take seconds). */
static DWORD CountHandles(void) {
    DWORD n = 0, flags, free = 0;
    for (ULONG_PTR v = 4; free < 1024; v += 4) {
        if (GetHandleInformation((HANDLE)v, &flags)) {
            ++n;
            free = 0;
        } else {
            ++free;
        }
    }
    return n;
}

/* A graphics object's handle carries its table index in the low word; the
 * platform takes the index alone for the object there. */
static DWORD CountGdiObjects(void) {
    DWORD n = 0;
    for (ULONG_PTR i = 1; i < 0x10000; ++i)
        if (GetObjectType((HGDIOBJ)i)) ++n;
    return n;
}

/* The TLS slots still free: taken until none is left, then handed back. */
static DWORD CountFreeTlsSlots(void) {
    static DWORD taken[4096];
    DWORD n = 0, slot;
    while (n < sizeof taken / sizeof taken[0] && (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES) taken[n++] = slot;
    for (DWORD i = 0; i < n; ++i) TlsFree(taken[i]);
    return n;
}

/* Whether the counts see what they are meant to: a handle, a graphics
 * object and a TLS slot held on purpose are each counted once, and once
 * freed, no more. */
static int CountsSeeLeaks(void) {
    const DWORD handles = CountHandles(), gdi = CountGdiObjects(), tls = CountFreeTlsSlots();
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    HBITMAP bitmap = CreateBitmap(1, 1, 1, 1, NULL);
    const DWORD slot = TlsAlloc();
    const int seen = CountHandles() == handles + 1 && CountGdiObjects() == gdi + 1 && CountFreeTlsSlots() + 1 == tls;
    CloseHandle(event);
    DeleteObject(bitmap);
    TlsFree(slot);
    return seen && CountHandles() == handles && CountGdiObjects() == gdi && CountFreeTlsSlots() == tls;
}

#endif
