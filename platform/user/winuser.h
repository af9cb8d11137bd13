// Window-manager part of the platform stand-in: what the framework's
// message boxes take and give back.
#pragma once

#ifdef _WIN32
#include "platform/win/platform.h"
#else

#include "platform/wintypes.h"

#define MB_OK 0x00000000u
#define IDOK 1

#endif  // _WIN32
