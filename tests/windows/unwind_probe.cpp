// A DLL of the library's run-time support alone (platform/win/frames.cpp,
// tls.cpp) and code that throws: reload_test loads it, throws through it on
// its own thread and on a thread that then ends, and unloads it, cycle after
// cycle. The library itself throws only on failures a test cannot cause
// under Wine (a read error, no memory).
#include <windows.h>

#include <stdexcept>

#include "platform/win/runtime.h"

namespace {

thread_local int t_unwound = 0;

struct Counted {
    ~Counted() { ++t_unwound; }
};

[[gnu::noinline]] int Deep(int depth) {
    Counted c;
    if (depth == 0) throw std::runtime_error("bottom");
    return Deep(depth - 1) + 1;
}

int Unwound(int depth) {
    t_unwound = 0;
    try {
        Deep(depth);
    } catch (const std::runtime_error&) {
        return t_unwound;
    }
    return -1;
}

DWORD WINAPI UnwoundOnThread(LPVOID depth) { return DWORD(Unwound(int(reinterpret_cast<INT_PTR>(depth)))); }

// The last error a failed call left, read after an exception thrown and
// caught meanwhile, on a thread whose variables are new.
DWORD WINAPI LastErrorOnThread(LPVOID) {
    SetLastError(ERROR_SHARING_VIOLATION);
    try {
        throw std::runtime_error("after a failed call");
    } catch (const std::runtime_error&) {
    }
    return GetLastError();
}

int OnThread(LPTHREAD_START_ROUTINE body, LPVOID argument) {
    HANDLE thread = CreateThread(nullptr, 0, body, argument, 0, nullptr);
    if (!thread) return -1;
    DWORD result = 0;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    return int(result);
}

}  // namespace

// How many frames were unwound to the catch: depth + 1.
extern "C" __declspec(dllexport) int __cdecl ThrowThrough(int depth) { return Unwound(depth); }

// The same on a new thread, which then ends.
extern "C" __declspec(dllexport) int __cdecl ThrowOnThread(int depth) {
    return OnThread(UnwoundOnThread, reinterpret_cast<LPVOID>(INT_PTR(depth)));
}

extern "C" __declspec(dllexport) int __cdecl LastErrorThroughThrow(void) {
    return OnThread(LastErrorOnThread, nullptr);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_DETACH) runtime::ReleaseThreadVariables();
    if (reason == DLL_PROCESS_DETACH && !reserved) runtime::ReleaseAllThreadVariables();
    return TRUE;
}
