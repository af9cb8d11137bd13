// Memory functions of the platform stand-in.
#pragma once

#ifdef _WIN32
#include "platform/win/platform.h"
#else

#include "platform/wintypes.h"

// Sets Length bytes at Destination to Fill. Large fills of pixel memory take
// shared pages instead of new ones (platform/posix/kernel/pages.h).
void FillMemory(VOID* Destination, size_t Length, BYTE Fill);

#endif  // _WIN32
