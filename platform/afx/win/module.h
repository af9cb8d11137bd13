// The library's module state (Windows build).
#pragma once

#include "platform/afx/afx.h"

namespace afx {
// The module's file name without folder and extension ("Tavrel").
LPCWSTR ModuleName();
}  // namespace afx
