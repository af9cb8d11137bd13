// Refusals by name in test failures, rather than as a byte.
#pragma once

#include <ostream>

#include "shared/limits.h"

namespace limits {
inline void PrintTo(Refusal r, std::ostream* os) { *os << RefusalName(r); }
}  // namespace limits
