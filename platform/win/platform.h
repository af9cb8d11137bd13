// The Windows build: the real platform's headers in place of the stand-in,
// with the names the code above the platform uses, as the stand-in offers
// them on Linux.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <algorithm>

#include <windows.h>
#include <objidl.h>
// The imaging library's headers use min and max unqualified.
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

// The flat calls live in Gdiplus::DllExports; the stand-in has them beside
// the rest of the library's names.
namespace Gdiplus {
using namespace DllExports;
}  // namespace Gdiplus
