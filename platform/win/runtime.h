// What the library's own run-time support (Windows build: platform/win/
// frames.cpp, tls.cpp) needs from the module's entry point.
#pragma once

namespace runtime {

// At DLL_THREAD_DETACH: the ending thread's thread-local variables.
void ReleaseThreadVariables();
// At DLL_PROCESS_DETACH of an unload: every thread's, and the TLS slot.
void ReleaseAllThreadVariables();

}  // namespace runtime
